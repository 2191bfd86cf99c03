// The debug output and the console print: UTF-8 lines on standard error and standard output.
#include "platform/tracelib.h"
#include "support/trace_capture.h"

#include <gtest/gtest.h>

#include <string>

using testing_support::TraceCapture;

namespace {

TEST(TraceLib, DebugLinesGoToStderrAndConsoleToStdoutAsUtf8) {
    TraceCapture capture(/*alsoStdout=*/true);
    EXPECT_TRUE(platform::DbgInitEx("libsmtpmail", 0, 2, nullptr));
    platform::dprintf("%ls", u"send2smtp(): 100% caf\u00e9 %s\n");
    platform::ConsolePrint("%ls", u"console \u20ac\n");
    EXPECT_EQ(capture.stderrText(), "send2smtp(): 100% caf\xc3\xa9 %s\n");
    EXPECT_EQ(capture.stdoutText(), "console \xe2\x82\xac\n");
}

TEST(TraceLib, ALongestTraceLineIsWrittenWhole) {
    // 1023 characters of three UTF-8 bytes each: the longest line the trace can hand over.
    const std::u16string line(1023, u'\u20ac');
    TraceCapture capture;
    platform::dprintf("%ls", line.c_str());
    const std::string got = capture.stderrText();
    EXPECT_EQ(got.size(), 3u * 1023u);
    EXPECT_EQ(got.substr(got.size() - 3), "\xe2\x82\xac");
}

} // namespace
