// A stream driver for tests that answers as a test scripts it, including in ways the database
// driver never does: responses of any flags and size, reads that fail, writes that fail.
//
// Install() makes it known as the library u"TestDrv.dll"; RegisterAsSql0() registers it as the
// device "SQL0:", so a database client finds it instead of the database driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct ScriptedDriver {
    static constexpr const char16_t* LIBRARY = u"TestDrv.dll";

    static void Install();
    // Install() and RegisterDevice(u"SQL", 0, LIBRARY, 0); true when the device came up.
    static bool RegisterAsSql0();

    // Queues a response for a later read: a 16-byte header with `flags` at offset 13, then
    // `text`. With `size` above the natural length the record is padded with 'p' to `size` bytes.
    static void QueueResponse(uint8_t flags, const std::string& text, size_t size = 0);
    // Queues a read that fails (ERROR_READ_FAULT), or one that succeeds with 0 bytes, in its turn
    // among the responses.
    static void QueueFailure();
    static void QueueEmptyRead();
    // Forgets everything scripted and counted so far.
    static void Reset();
    // What a read gives when the queue is empty: by default it fails (ERROR_READ_FAULT); after
    // this, every such read succeeds with the record of `flags` and `text` (no bytes at all when
    // `empty`).
    static void AnswerWhenIdle(uint8_t flags, const std::string& text, bool empty = false);
    // Every read moves the platform's clock (GetTickCount64) forward by `milliseconds`, so that a
    // bound of seconds is reached after a known number of reads and without the real wait.
    static void AdvanceClockOnRead(uint32_t milliseconds);
    // Writes fail while this is set.
    static void FailWrites(bool fail);

    // Every record written so far, and how many reads were made.
    static std::vector<std::string> Writes();
    static int Reads();
};

} // namespace testing_support
