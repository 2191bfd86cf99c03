// The mail data writer: pieces put in, bytes on the wire. The rules (leading dots doubled, every
// line end CR LF) must hold across the borders of pieces and of the sends of one mail.
#include "diag/trace.h"
#include "message/mail_sink.h"
#include "smtp/session.h"
#include "support/logon_to.h"
#include "support/scripted_server.h"
#include "support/trace_capture.h"
#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace testing_support;

namespace {

// A bound for every test here: a hang (an encoder that loops, mail data that never ends)
// fails that test by name within 30 s instead of running into the time-out of ctest.
const testing_support::EveryTestWithin kBound{std::chrono::seconds(30)};

const std::string kTerminator = "\r\n.\r\n";

// A server that takes DATA and one mail: the bytes after "DATA\r\n" are the writer's.
Script DataOnly() {
    return {Reply("220 scripted.test ESMTP\r\n"), Reply("354 go ahead\r\n"),
            Reply("250 2.0.0 Ok: queued\r\n")};
}

// Connects, opens the mail data, puts `pieces`, ends the mail; the bytes the server received
// after DATA.
std::string WireBytes(const std::vector<std::string>& pieces) {
    SmtpReply reply;
    ScriptedServer server(DataOnly());
    EXPECT_TRUE(ConnectSession(SmtpSession, testing_support::LogonTo(server.address().c_str())));
    EXPECT_TRUE(readfromsmtp(SmtpSession.Connection, reply));
    EXPECT_TRUE(send2smtp(SmtpSession.Connection, "DATA\r\n", 6));
    EXPECT_TRUE(readfromsmtp(SmtpSession.Connection, reply));
    for (const std::string& piece : pieces)
        EXPECT_TRUE(SinkPut(SmtpSession.Mail.Data, piece));
    EXPECT_TRUE(SinkEnd(SmtpSession.Mail.Data, DATA_TERMINATOR));
    EXPECT_TRUE(readfromsmtp(SmtpSession.Connection, reply));
    CloseSession(SmtpSession);
    const std::string received = server.connection(0).received;
    const size_t data = received.find("DATA\r\n");
    return data == std::string::npos ? "" : received.substr(data + 6);
}

TEST(MailData, PiecesToWireBytes) {
    struct Case {
        const char* why;
        std::vector<std::string> pieces;
        std::string want; // before the terminator
    } const cases[] = {
        {"leading dot of the mail data", {".a\r\n"}, "..a\r\n"},
        {"dot after LF, in the next piece", {"a\r\n", ".b\r\n"}, "a\r\n..b\r\n"},
        {"a line of a dot alone does not end the data", {"x\r\n.\r\ny\r\n"}, "x\r\n..\r\ny\r\n"},
        {"two dots", {"..\r\n"}, "...\r\n"},
        {"dot inside a line unchanged", {"a.b .\r\n"}, "a.b .\r\n"},
        {"bare LF", {"a\nb\n"}, "a\r\nb\r\n"},
        {"bare CR", {"a\rb\r"}, "a\r\nb\r\n"},
        {"dot after a bare LF", {"a\n.b"}, "a\r\n..b"},
        {"CR | LF over two puts is one line end", {"a\r", "\nb"}, "a\r\nb"},
        {"CR | LF with an empty put between", {"a\r", "", "\n.b"}, "a\r\n..b"},
        {"CR | dot over two puts", {"a\r", ".b"}, "a\r\n..b"},
        {"CR then CR LF is two line ends", {"a\r\r\nb"}, "a\r\n\r\nb"},
        {"LF then CR is two line ends", {"a\n\rb"}, "a\r\n\r\nb"},
        {"zero bytes pass through", {std::string("a\0b", 3)}, std::string("a\0b", 3)},
        {"nothing put", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(WireBytes(c.pieces), c.want + kTerminator);
    }
}

// Text of whole CR LF lines without a leading dot (base64 text) goes out through MailDataPutLines
// as MailDataPut sends it, whatever the piece before left: the middle of a line, a CR whose LF
// could follow, a line end.
TEST(MailData, LinesAsPutWouldSendThem) {
    SmtpReply reply;
    const std::string lines = "QUJD\r\nREVG\r\nR0g=\r\n";
    for (const std::string before : {"", "x", "x\r", "x\r\n", ".\n"}) {
        SCOPED_TRACE("after \"" + before + "\"");
        const std::string put = WireBytes({before, lines, ".z"});
        ScriptedServer server(DataOnly());
        ASSERT_TRUE(
            ConnectSession(SmtpSession, testing_support::LogonTo(server.address().c_str())));
        ASSERT_TRUE(readfromsmtp(SmtpSession.Connection, reply));
        ASSERT_TRUE(send2smtp(SmtpSession.Connection, "DATA\r\n", 6));
        ASSERT_TRUE(readfromsmtp(SmtpSession.Connection, reply));
        EXPECT_TRUE(SinkPut(SmtpSession.Mail.Data, before));
        EXPECT_TRUE(SinkPutLines(SmtpSession.Mail.Data, lines));
        EXPECT_TRUE(
            SinkPut(SmtpSession.Mail.Data, ".z")); // a line start after the text: dot doubled
        EXPECT_TRUE(SinkEnd(SmtpSession.Mail.Data, DATA_TERMINATOR));
        EXPECT_TRUE(readfromsmtp(SmtpSession.Connection, reply));
        CloseSession(SmtpSession);
        const std::string received = server.connection(0).received;
        EXPECT_EQ(received.substr(received.find("DATA\r\n") + 6), put);
    }
}

// A text larger than the stage goes out whole, in as many sends as the stage needs, and the rules
// hold at the borders of the sends.
TEST(MailData, LongTextInSeveralSends) {
    std::string text;
    std::string want;
    for (int line = 0; line < 70000; ++line) { // 70000 lines of 6 bytes, 8 on the wire
        text += ".line\n";
        want += "..line\r\n";
    }
    ZoneMask() |= ZONE_DEFAULT; // one progress line per send
    TraceCapture trace;
    EXPECT_EQ(WireBytes({text.substr(0, 123457), text.substr(123457)}), want + kTerminator);

    const std::string lines = trace.stderrText();
    size_t sends = 0;
    for (size_t at = lines.find("send2smtp(): "); at != std::string::npos;
         at = lines.find("send2smtp(): ", at + 1))
        ++sends;
    const size_t wire = want.size() + kTerminator.size();
    const size_t stage = MAIL_DATA_STAGE_SIZE;
    EXPECT_EQ(sends, 1 + (wire + stage - 1) / stage); // DATA, then full stages and the rest
}

TEST(MailData, FailedSendIsReported) {
    SmtpReply reply;
    ScriptedServer server(DataOnly(),
                          ServerOptions{.cut = Cut{.bytes = 6 + 100, .how = Action::Kind::Reset}});
    ASSERT_TRUE(ConnectSession(SmtpSession, testing_support::LogonTo(server.address().c_str())));
    ASSERT_TRUE(readfromsmtp(SmtpSession.Connection, reply));
    ASSERT_TRUE(send2smtp(SmtpSession.Connection, "DATA\r\n", 6));
    ASSERT_TRUE(readfromsmtp(SmtpSession.Connection, reply));
    // Keep putting a stage's worth until the reset shows: a bounded number of sends.
    const std::string block(MAIL_DATA_STAGE_SIZE, 'x');
    bool failed = false;
    for (int i = 0; i < 100 && !failed; ++i)
        failed = !SinkPut(SmtpSession.Mail.Data, block);
    EXPECT_TRUE(failed);
    CloseSession(SmtpSession);
}

} // namespace
