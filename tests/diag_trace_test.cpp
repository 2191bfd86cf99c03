// The trace line: prefix and console copy by style, the 1021-character limit, values that look
// like formats, and the three forms of a system error report.
#include "diag/trace.h"
#include "platform/error.h"
#include "platform/message.h"
#include "platform/wide.h"
#include "support/trace_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using testing_support::TraceCapture;

namespace {

// The settings as the load-time set-up would leave them; every test sets what it depends on.
void SetTrace(platform::DWORD style, const char16_t* prefix, platform::DWORD mask = ZONE_ERROR) {
    TraceStyle = style;
    ZoneMask() = mask;
    std::fill(std::begin(TracePrefix), std::end(TracePrefix), 0);
    std::copy_n(prefix, std::char_traits<char16_t>::length(prefix), TracePrefix);
}

TEST(TraceMsg, StyleSelectsPrefixAndConsoleCopy) {
    struct Case {
        platform::DWORD style;
        const char* wantErr;
        const char* wantOut;
    } const cases[] = {
        // the default: prefix, no console
        {.style = 0x12, .wantErr = "mod(proc): value 7 text\n", .wantOut = ""},
        // no prefix
        {.style = 0x02, .wantErr = "value 7 text\n", .wantOut = ""},
        // both
        {.style = 0x1A,
         .wantErr = "mod(proc): value 7 text\n",
         .wantOut = "mod(proc): value 7 text\n"},
        // the debug library's bits only
        {.style = 0xE5, .wantErr = "value 7 text\n", .wantOut = ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.style);
        SetTrace(c.style, u"mod(proc): ");
        TraceCapture capture(/*alsoStdout=*/true);
        TraceMsg(u"value %d %hs\n", 7, "text");
        EXPECT_EQ(capture.stderrText(), c.wantErr);
        EXPECT_EQ(capture.stdoutText(), c.wantOut);
    }
}

TEST(TraceMsg, LineHoldsAtMost1021CharactersWithThePrefix) {
    const std::u16string prefix = u"eighteen-char-pfx:"; // L = 18, so 1003 message characters fit
    ASSERT_EQ(prefix.size(), 18u);
    struct Case {
        platform::DWORD style;
        size_t messageLength;
        size_t wantMessage; // characters of the message that reach the line
    } const cases[] = {
        {.style = 0x12, .messageLength = 2000, .wantMessage = 1003},
        {.style = 0x12, .messageLength = 1004, .wantMessage = 1003}, // 1021 - L written whole
        {.style = 0x12, .messageLength = 1003, .wantMessage = 1003},
        {.style = 0x12, .messageLength = 1002, .wantMessage = 1002},
        {.style = 0x02, .messageLength = 2000, .wantMessage = 1021},
        {.style = 0x02, .messageLength = 1021, .wantMessage = 1021},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.style << "/" << c.messageLength);
        SetTrace(c.style, prefix.c_str());
        std::string message(c.messageLength, 'x');
        for (size_t i = 0; i < message.size(); ++i)
            message[i] = static_cast<char>('a' + i % 26); // shows where the cut falls
        TraceCapture capture;
        TraceMsg(u"%hs", message.c_str());
        const std::string want =
            ((c.style & TRACE_STYLE_PREFIX) != 0 ? std::string("eighteen-char-pfx:") : "") +
            message.substr(0, c.wantMessage);
        EXPECT_EQ(capture.stderrText(), want);
    }
}

TEST(TraceMsg, FormatsInsideValuesReachTheOutputLiterally) {
    SetTrace(0x02, u"");
    TraceCapture capture;
    TraceMsg(u"send2smtp(): %hs|%ls\n", "100%s %d %ls", u"50%% %hs");
    EXPECT_EQ(capture.stderrText(), "send2smtp(): 100%s %d %ls|50%% %hs\n");
}

// The system's text for a code, as TraceSysError must append it.
std::string SystemText(platform::DWORD code) {
    platform::WCHAR* text = nullptr;
    if (platform::FormatMessage(code, platform::LANG_USER_DEFAULT, &text) == 0)
        return {};
    std::string out = platform::ToUtf8(text);
    platform::LocalFree(text);
    return out;
}

TEST(TraceSysError, WithTheSystemTextCodeInDecimalOrHex) {
    const std::string fileNotFound = SystemText(platform::ERROR_FILE_NOT_FOUND);
    ASSERT_FALSE(fileNotFound.empty()) << "the system has no text for ERROR_FILE_NOT_FOUND";
    SetTrace(0x12, u"P: ");
    {
        TraceCapture capture;
        TraceSysError(platform::ERROR_FILE_NOT_FOUND, u"CreateFile(%ls)", u"SQL0:");
        EXPECT_EQ(capture.stderrText(), "P: CreateFile(SQL0:):    2 -> " + fileNotFound);
    }
    // A code with one of the three highest bits set is shown in hexadecimal.
    const std::string unspecified = SystemText(0x80004005);
    ASSERT_FALSE(unspecified.empty()) << "the system has no text for 0x80004005";
    TraceCapture capture;
    TraceSysError(0x80004005, u"Client Write");
    EXPECT_EQ(capture.stderrText(), "P: Client Write:80004005 -> " + unspecified);
}

TEST(TraceSysError, WithoutSystemTextCodeInDecimalAndHex) {
    SetTrace(0x12, u"P: ");
    struct Case {
        platform::DWORD code;
        const char* want;
    } const cases[] = {
        {12345, "P: Client Write:12345=00003039 (The system cannot find message text.)\n"},
        // The decimal field takes the code as a signed number.
        {0xDEAD0001,
         "P: Client Write:-559087615=DEAD0001 (The system cannot find message text.)\n"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(SystemText(c.code), "");
        TraceCapture capture;
        TraceSysError(c.code, u"Client %ls", u"Write");
        EXPECT_EQ(capture.stderrText(), c.want);
    }
}

TEST(TraceSysError, ZoneErrorOffWritesNothingAndKeepsTheLastError) {
    SetTrace(0x12, u"P: ", ZONE_DEFAULT);
    TraceCapture capture;
    platform::SetLastError(platform::ERROR_SHARING_VIOLATION);
    TraceSysError(platform::ERROR_FILE_NOT_FOUND, u"CreateFile(%ls)", u"x");
    TraceSysError(12345, u"Client Write");
    EXPECT_EQ(capture.stderrText(), "");
    // The caller's own failure code survives the look-up of the message text.
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_SHARING_VIOLATION);
}

TEST(TraceSysError, LongContextIsCutToTheLineLimit) {
    SetTrace(0x12, u"P: ");
    const std::string context(1500, 'c');
    TraceCapture capture;
    TraceSysError(12345, u"%hs", context.c_str());
    EXPECT_EQ(capture.stderrText(), "P: " + context.substr(0, TRACE_LINE_MAX - 3));
}

} // namespace
