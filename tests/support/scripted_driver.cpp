/*
 * Plays a test's script as a stream driver: the static setters fill one process-wide Script, and
 * the Read and Write callbacks in DRIVER act on it and log the calls. The mutex lets the driver
 * run on another thread than the test. Because the script outlives a single test, Reset() is
 * needed between tests that must not see each other's answers, counts or settings.
 */
#include "support/scripted_driver.h"

#include "platform/device.h"
#include "platform/error.h"
#include "platform/time.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

namespace testing_support {

namespace {

using platform::DWORD;

struct Script {
    std::mutex mutex;
    std::deque<std::optional<std::string>> responses; // nullopt: a read that fails
    std::optional<std::string> idle;                  // the answer to a read with none queued
    uint32_t clockStepMs = 0;
    std::vector<std::string> writes;
    int reads = 0;
    bool failWrites = false;
};

Script& TheScript() {
    static Script script;
    return script;
}

DWORD Init(DWORD) {
    return 1;
}
bool Deinit(DWORD) {
    return true;
}
DWORD Open(DWORD, DWORD, DWORD) {
    return 7;
}
bool Close(DWORD) {
    return true;
}

DWORD Read(DWORD, void* buffer, DWORD count) {
    Script& s = TheScript();
    std::lock_guard guard(s.mutex);
    // Failing and idle reads count too, and the clock moves before the answer is chosen: with a
    // step of 500 ms, ten reads advance it by 5000 ms whatever they return.
    ++s.reads;
    platform::AdvanceTickCount64(s.clockStepMs);
    std::optional<std::string> answer = s.idle;
    // A queued entry wins over idle, even a queued nullopt, which must fail the read and not fall
    // back to idle. An empty string still holds a value, so that read succeeds with 0 bytes.
    if (!s.responses.empty()) {
        answer = s.responses.front();
        s.responses.pop_front();
    }
    if (!answer) {
        platform::SetLastError(platform::ERROR_READ_FAULT);
        return DWORD(-1);
    }
    const std::string& r = *answer;
    // A record longer than count loses its tail, since its entry is already popped: 21 bytes read
    // with a count of 16 give 16, and the next read takes the next entry.
    const DWORD n = std::min<DWORD>(count, static_cast<DWORD>(r.size()));
    std::memcpy(buffer, r.data(), n);
    return n;
}

DWORD Write(DWORD, const void* buffer, DWORD count) {
    Script& s = TheScript();
    std::lock_guard guard(s.mutex);
    // A refused write leaves no trace in writes.
    if (s.failWrites) {
        platform::SetLastError(platform::ERROR_WRITE_FAULT);
        return DWORD(-1);
    }
    s.writes.emplace_back(static_cast<const char*>(buffer), count);
    return count;
}

constexpr platform::StreamDriver DRIVER{Init, Deinit, Open, Close, Read, Write};

// A response record: 16 bytes of header with `flags` at offset 13, then `text`, padded with 'p'
// to `size` bytes.
std::string Record(uint8_t flags, const std::string& text, size_t size) {
    std::string r(16, '\0');
    r[13] = static_cast<char>(flags);
    r += text;
    // size is a minimum and never cuts: the text "abc" makes 19 bytes, so a size of 64 adds 45 'p'
    // and a size of 10 adds none.
    if (r.size() < size)
        r.resize(size, 'p');
    return r;
}

} // namespace

void ScriptedDriver::Install() {
    platform::AddDriverLibrary(LIBRARY, &DRIVER);
}

bool ScriptedDriver::RegisterAsSql0() {
    Install();
    return platform::RegisterDevice(u"SQL", 0, LIBRARY, 0) != 0;
}

void ScriptedDriver::QueueResponse(uint8_t flags, const std::string& text, size_t size) {
    Script& s = TheScript();
    std::lock_guard guard(s.mutex);
    s.responses.push_back(Record(flags, text, size));
}

void ScriptedDriver::QueueFailure() {
    Script& s = TheScript();
    std::lock_guard guard(s.mutex);
    s.responses.push_back(std::nullopt);
}

void ScriptedDriver::QueueEmptyRead() {
    Script& s = TheScript();
    std::lock_guard guard(s.mutex);
    s.responses.push_back(std::string());
}

void ScriptedDriver::Reset() {
    Script& s = TheScript();
    std::lock_guard guard(s.mutex);
    s.responses.clear();
    s.idle.reset();
    s.clockStepMs = 0;
    s.writes.clear();
    s.reads = 0;
    s.failWrites = false;
}

void ScriptedDriver::AnswerWhenIdle(uint8_t flags, const std::string& text, bool empty) {
    Script& s = TheScript();
    std::lock_guard guard(s.mutex);
    s.idle = empty ? std::string() : Record(flags, text, 0);
}

void ScriptedDriver::AdvanceClockOnRead(uint32_t milliseconds) {
    Script& s = TheScript();
    std::lock_guard guard(s.mutex);
    s.clockStepMs = milliseconds;
}

void ScriptedDriver::FailWrites(bool fail) {
    Script& s = TheScript();
    std::lock_guard guard(s.mutex);
    s.failWrites = fail;
}

std::vector<std::string> ScriptedDriver::Writes() {
    Script& s = TheScript();
    std::lock_guard guard(s.mutex);
    return s.writes;
}

int ScriptedDriver::Reads() {
    Script& s = TheScript();
    std::lock_guard guard(s.mutex);
    return s.reads;
}

} // namespace testing_support
