// The database driver client: opening the device (present, brought up by the registration,
// missing for good) against the real database driver, and the exchange of records against a
// scripted driver that can answer in ways the database driver never does.
#include "activitylog/driver_client.h"
#include "diag/trace.h"
#include "platform/dbengine.h"
#include "platform/device.h"
#include "platform/time.h"
#include "support/scratch_root.h"
#include "support/scripted_driver.h"
#include "support/trace_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <unistd.h>

using testing_support::ScratchRoot;
using testing_support::ScriptedDriver;
using testing_support::TraceCapture;

namespace {

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Ends a request whose responses the test read itself.
void ReleaseRequest(SqlDriverClient& client) {
    client.RequestPending = false;
    platform::LeaveCriticalSection(&client.Lock);
}

// Whether another thread can take the client's lock now.
bool LockFreeForOthers(SqlDriverClient& client) {
    bool taken = false;
    std::thread other([&] {
        taken = platform::TryEnterCriticalSection(&client.Lock);
        if (taken)
            platform::LeaveCriticalSection(&client.Lock);
    });
    other.join();
    return taken;
}

class ClientTest : public ::testing::Test {
  protected:
    void SetUp() override { ZoneMask() = ZONE_ERROR; }
    void MakePermStore() { std::filesystem::create_directories(root.host("\\PermStore")); }
    ScratchRoot root;
};

TEST_F(ClientTest, DevicePresentOpensAtTheFirstAttempt) {
    MakePermStore();
    ASSERT_NE(platform::RegisterDevice(u"SQL", 0, u"DbEngine.dll", 0), 0);
    const int before = platform::DeviceOpenAttempts();

    SqlDriverClient client;

    EXPECT_TRUE(client.IsConnected());
    EXPECT_EQ(platform::DeviceOpenAttempts() - before, 1); // no registration, no retry, no pause
}

TEST_F(ClientTest, MissingDeviceIsBroughtUpByTheRegistration) {
    MakePermStore();
    const int before = platform::DeviceOpenAttempts();

    SqlDriverClient client;

    EXPECT_TRUE(client.IsConnected());
    EXPECT_EQ(platform::DeviceOpenAttempts() - before, 2); // the first retry opens it
    EXPECT_TRUE(root.exists("\\PermStore\\DbEngine.db"));

    // The registration outlives the client: the next one opens at once.
    SqlDriverClient next;
    EXPECT_TRUE(next.IsConnected());
    EXPECT_EQ(platform::DeviceOpenAttempts() - before, 3);
}

TEST_F(ClientTest, DeviceMissingForGoodCostsFourAttemptsAndOneLine) {
    // No \PermStore: the database cannot be created, so the driver never comes up.
    const int before = platform::DeviceOpenAttempts();
    TraceCapture trace;
    const uint64_t start = platform::GetTickCount64();

    SqlDriverClient client;

    EXPECT_GE(platform::GetTickCount64() - start, 300u); // three pauses of 100 ms
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(client.Device, 0);
    EXPECT_EQ(platform::DeviceOpenAttempts() - before, 4);
    EXPECT_EQ(Count(trace.stderrText(), "CreateFile(SQL0:)"), 1) << trace.stderrText();
    EXPECT_FALSE(root.exists("\\PermStore"));

    // Not connected: nothing is sent, nothing traced, the lock stays free.
    EXPECT_FALSE(client.SendRequest(0, 0, "SELECT 1;"));
    client.WaitForLastResponse();
    EXPECT_TRUE(LockFreeForOthers(client));
    EXPECT_EQ(Count(trace.stderrText(), "\n"), 1) << trace.stderrText();
}

// A driver file that is missing, refused by the host's loader, or without the driver entry: the
// one failure line names the file and the folders searched (beside the program, then its run
// path, which holds the build folder, then the system's) instead of the open's "cannot find the
// file".
TEST_F(ClientTest, DriverFileThatDoesNotLoadIsNamedWithTheFoldersSearched) {
    MakePermStore();
    testing_support::TraceAsWritten();
    const std::string buildFolder = std::string(SMTPMAIL_BINARY_DIR) + "/";
    const std::string refused = "libsmtpmail_refused_" + std::to_string(getpid()) + ".so";
    std::filesystem::copy_file(root.write("\\refused", "not a shared object"),
                               buildFolder + refused);
    struct Case {
        std::string file;
        std::string wantStart; // the report after "RegisterDevice(SQL0:, DbEngine.dll): "
        bool wantFolders;      // the folders searched, the build folder among them
        std::string wantError;
    } const cases[] = {
        {.file = "libsmtpmail_no_such_driver.so",
         .wantStart = "libsmtpmail_no_such_driver.so not found in ",
         .wantFolders = true,
         .wantError = ":  126 -> The specified module could not be found."},
        {.file = refused,
         .wantStart = buildFolder + refused + " does not load: ",
         .wantFolders = true,
         .wantError = "):  126 -> The specified module could not be found."},
        {.file = "libm.so.6",
         .wantStart = "libm.so.6 has no entry StreamDriverEntry:",
         .wantFolders = false,
         .wantError = ":  127 -> The specified procedure could not be found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        platform::AddDriverLibraryFile(u"DbEngine.dll", c.file.c_str());
        TraceCapture trace;

        SqlDriverClient client;

        const std::string got = trace.stderrText();
        EXPECT_FALSE(client.IsConnected());
        EXPECT_EQ(Count(got, "\n"), 1) << got;
        EXPECT_TRUE(got.starts_with("RegisterDevice(SQL0:, DbEngine.dll): " + c.wantStart)) << got;
        EXPECT_EQ(got.find(", " + buildFolder + ", ") != std::string::npos, c.wantFolders) << got;
        EXPECT_NE(got.find(c.wantError), std::string::npos) << got;
    }
    std::filesystem::remove(buildFolder + refused);
    platform::AddDriverLibraryFile(u"DbEngine.dll", platform::DBENGINE_LIBRARY_FILE);
}

TEST_F(ClientTest, RealDriverAnswersRowsThenOk) {
    MakePermStore();
    SqlDriverClient client;
    ASSERT_TRUE(client.IsConnected());

    ASSERT_TRUE(client.SendRequest(0, 0, "SELECT 'a', NULL, 3 UNION ALL SELECT 'b', 'c', 4;"));
    ASSERT_TRUE(client.ReadResponse());
    EXPECT_STREQ(client.ResponseText, "a||3");
    EXPECT_FALSE(client.LastResponse);
    ASSERT_TRUE(client.ReadResponse());
    EXPECT_STREQ(client.ResponseText, "b|c|4");
    ASSERT_TRUE(client.ReadResponse());
    EXPECT_TRUE(client.LastResponse);
    EXPECT_STREQ(client.ResponseText, "OK");
    ReleaseRequest(client);

    // The database's own message for a refused statement; a second statement is refused whole.
    struct Case {
        const char* request;
        const char* last;
    } cases[] = {
        {"SELECT * FROM nowhere;", "no such table: nowhere"},
        {"INSERT INTO v5Log VALUES ('t', 'c', 'x'); DROP TABLE v5Log;",
         "Error: a request is one statement; trailing statements are refused"},
        {"SELECT count(*) FROM v5Log; -- a comment is not a statement", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        ASSERT_TRUE(client.SendRequest(0, 0, c.request));
        ASSERT_TRUE(client.ReadResponse());
        if (c.last == nullptr) {
            EXPECT_STREQ(client.ResponseText, "0"); // the refused INSERT stored nothing
            ASSERT_TRUE(client.ReadResponse());
            EXPECT_STREQ(client.ResponseText, "OK");
        } else {
            EXPECT_STREQ(client.ResponseText, c.last);
        }
        EXPECT_TRUE(client.LastResponse);
        ReleaseRequest(client);
    }
}

class ScriptedClientTest : public ClientTest {
  protected:
    void SetUp() override {
        ClientTest::SetUp();
        ASSERT_TRUE(ScriptedDriver::RegisterAsSql0());
    }
};

TEST_F(ScriptedClientTest, RequestIsOneWriteOfHeaderAndText) {
    struct Case {
        size_t length;
        bool written;
    } cases[] = {{.length = 0, .written = true},
                 {.length = 298, .written = true},
                 {.length = 495, .written = true},
                 {.length = 496, .written = false}};
    SqlDriverClient client;
    ASSERT_TRUE(client.IsConnected());
    TraceCapture trace;
    size_t writes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::string text(c.length, 'x');
        if (c.length > 0)
            text.back() = 'Z';
        EXPECT_EQ(client.SendRequest(0x11223344, 0xA5, text.c_str()), c.written);
        EXPECT_EQ(client.RequestPending, c.written);
        if (c.written) {
            ++writes;
            ReleaseRequest(client);
        }
        EXPECT_TRUE(LockFreeForOthers(client));
        ASSERT_EQ(ScriptedDriver::Writes().size(), writes);
        if (!c.written)
            continue;
        const std::string got = ScriptedDriver::Writes().back();
        ASSERT_EQ(got.size(), 16 + c.length);
        const std::string header("\0\0\0\0\x44\x33\x22\x11\xA5\0\0\0\xFF\0\0\0", 16);
        EXPECT_EQ(got.substr(0, 16), header);
        EXPECT_EQ(got.substr(16), text);
    }
    EXPECT_NE(trace.stderrText().find("WriteRequest(): Error: Request of 496 characters"),
              std::string::npos)
        << trace.stderrText();
    // The 298-character request of the log's longest statement: 314 bytes, its last character
    // last.
    ASSERT_TRUE(client.SendRequest(0, 0, std::string(297, 'q').append("!").c_str()));
    ReleaseRequest(client);
    EXPECT_EQ(ScriptedDriver::Writes().back().size(), 314u);
    EXPECT_EQ(ScriptedDriver::Writes().back().back(), '!');
}

TEST_F(ScriptedClientTest, FailedWriteTracesAndReleasesTheLock) {
    SqlDriverClient client;
    ScriptedDriver::FailWrites(true);
    TraceCapture trace;

    EXPECT_FALSE(client.SendRequest(0, 0, "SELECT 1;"));

    EXPECT_FALSE(client.RequestPending);
    EXPECT_TRUE(LockFreeForOthers(client));
    EXPECT_EQ(Count(trace.stderrText(), "Client Write"), 1) << trace.stderrText();
}

TEST_F(ScriptedClientTest, WaitReadsUntilTheLastResponseAndFreesTheLock) {
    SqlDriverClient client;
    ScriptedDriver::QueueResponse(0x00, "row 1");
    ScriptedDriver::QueueResponse(0x7F, "row 2"); // every bit but RESPONSE_LAST
    ScriptedDriver::QueueResponse(0x80, "OK");
    ScriptedDriver::QueueResponse(0x80, "never read");
    ASSERT_TRUE(client.SendRequest(0, 0, "SELECT 1;"));
    EXPECT_FALSE(LockFreeForOthers(client));

    client.WaitForLastResponse();

    EXPECT_EQ(ScriptedDriver::Reads(), 3);
    EXPECT_STREQ(client.ResponseText, "OK");
    EXPECT_FALSE(client.RequestPending);
    EXPECT_TRUE(LockFreeForOthers(client));
}

TEST_F(ScriptedClientTest, OnlyBitSevenOfTheFlagsEndsTheWait) {
    struct Case {
        uint8_t flags;
        bool last;
    } cases[] = {{.flags = 0x00, .last = false},
                 {.flags = 0x7F, .last = false},
                 {.flags = 0x80, .last = true},
                 {.flags = 0xFF, .last = true},
                 {.flags = 0x81, .last = true}};
    SqlDriverClient client;
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.flags));
        ScriptedDriver::QueueResponse(c.flags, "x");
        ASSERT_TRUE(client.ReadResponse());
        EXPECT_EQ(client.LastResponse, c.last);
    }
}

TEST_F(ScriptedClientTest, FullSizeResponseIsTerminatedInsideTheBuffer) {
    SqlDriverClient client;
    ScriptedDriver::QueueResponse(0x80, "", 512);
    ASSERT_TRUE(client.SendRequest(0, 0, "SELECT 1;"));

    client.WaitForLastResponse();

    EXPECT_EQ(client.BytesRead, 512u);
    EXPECT_EQ(client.ResponseBuffer[512], 0);
    EXPECT_EQ(std::strlen(client.ResponseText), 496u);
    EXPECT_TRUE(LockFreeForOthers(client)); // the lock behind the buffer is whole
}

// The wait ends 5 s after the request, whatever the reads return: failures, successes of 0 bytes,
// responses that are never the last. Each read moves the clock on by 1 s, so the fifth read is
// the last one and no test waits the 5 s.
TEST_F(ScriptedClientTest, WaitGivesUpFiveSecondsAfterTheRequestWhateverTheReadsReturn) {
    struct Case {
        const char* what;
        void (*script)();
    } const cases[] = {
        {.what = "every read fails", .script = [] {}},
        {.what = "every read succeeds with 0 bytes",
         .script = [] { ScriptedDriver::AnswerWhenIdle(0x00, "", true); }},
        {.what = "every response is not the last",
         .script = [] { ScriptedDriver::AnswerWhenIdle(0x7F, "row"); }},
        {.what = "a few rows, then failures",
         .script =
             [] {
                 ScriptedDriver::QueueResponse(0x00, "row 1");
                 ScriptedDriver::QueueResponse(0x00, "row 2");
             }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedDriver::Reset();
        c.script();
        ScriptedDriver::AdvanceClockOnRead(1000);
        SqlDriverClient client;
        ASSERT_TRUE(client.SendRequest(0, 0, "SELECT 1;"));
        TraceCapture trace;

        client.WaitForLastResponse();

        EXPECT_EQ(ScriptedDriver::Reads(), 5);
        EXPECT_EQ(Count(trace.stderrText(), "WaitForLastResponse(): Error: No last response from "
                                            "the database after 5 s!\n"),
                  1)
            << trace.stderrText();
        EXPECT_FALSE(client.RequestPending);
        EXPECT_TRUE(LockFreeForOthers(client));
    }
}

// Failures, rows and reads of nothing before the last response cost nothing as long as it comes
// within 5 s: here 17 reads of 200 ms each.
TEST_F(ScriptedClientTest, LastResponseWithinTheBoundEndsTheWaitQuietly) {
    ScriptedDriver::AdvanceClockOnRead(200);
    for (int i = 0; i < 10; ++i)
        ScriptedDriver::QueueFailure();
    ScriptedDriver::QueueResponse(0x00, "row");
    for (int i = 0; i < 5; ++i)
        ScriptedDriver::QueueEmptyRead();
    ScriptedDriver::QueueResponse(0x80, "OK");
    SqlDriverClient client;
    ASSERT_TRUE(client.SendRequest(0, 0, "SELECT 1;"));
    TraceCapture trace;

    client.WaitForLastResponse();

    EXPECT_EQ(ScriptedDriver::Reads(), 17);
    EXPECT_STREQ(client.ResponseText, "OK");
    EXPECT_EQ(trace.stderrText().find("WaitForLastResponse()"), std::string::npos);
    EXPECT_TRUE(LockFreeForOthers(client));
}

} // namespace
