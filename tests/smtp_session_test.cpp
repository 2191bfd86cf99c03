// The SMTP connection: whole replies however they arrive, the reply classes, exact sends, bounded
// waits and sends to a peer that has gone.
#include "diag/trace.h"
#include "settings/mail_settings.h"
#include "smtp/session.h"
#include "support/logon_to.h"
#include "support/scripted_server.h"
#include "support/trace_capture.h"
#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

using namespace testing_support;

namespace {

// A bound for every test here: a hang (an encoder that loops, mail data that never ends)
// fails that test by name within 30 s instead of running into the time-out of ctest.
const testing_support::EveryTestWithin kBound{std::chrono::seconds(30)};

// Connects to the server's address the way the logon does.
void ConnectTo(const ScriptedServer& server) {
    ASSERT_FALSE(server.address().empty());
    ASSERT_TRUE(ConnectSession(SmtpSession, testing_support::LogonTo(server.address().c_str())));
}

bool Send(const std::string& text) {
    return send2smtp(SmtpSession.Connection, text.data(), static_cast<int32_t>(text.size()));
}

// The class is that of the reply's code, parsed once as the reply is read: RFC 5321, 4.2, a reply
// line begins with three digits, the first of them 2 to 5 (class 1 is not used by SMTP), and then
// a blank, a hyphen (a line to follow) or the line's end. Text that does not, a cut "2" or "25"
// among them, has no code and no class, whatever its first byte.
TEST(ReplyClass, ThatOfTheCode) {
    struct Case {
        const char* reply;
        int wantCode; // the class is its first digit
    } const cases[] = {
        {"220 ready\r\n", 220},
        {"250-first\r\n250 last\r\n", 250}, // a whole multi-line reply
        {"250\r\n", 250},                   // the code alone
        {"421\n", 421},                     // and a bare LF
        {"554", 554},                       // and nothing after it
        {"354 go ahead\r\n", 354},
        {"599 x", 599},
        {"", 0}, // the empty reply of a closed connection
        {"2\r\n", 0},
        {"25", 0},
        {"25x 2.0.0\r\n", 0}, // not three digits
        {"2500 ok\r\n", 0},   // four digits
        {"250ok\r\n", 0},     // no separator after the code
        {"250\tok\r\n", 0},   // a TAB is no blank
        {" 250 ok\r\n", 0},   // a blank before the code
        {"199 ok\r\n", 0},    // class 1 does not exist in SMTP
        {"600\r\n", 0},
        {"099 ok\r\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(ReplyCodeOf(c.reply), c.wantCode);
        SmtpReply reply;
        reply.length = std::string_view(c.reply).copy(reply.text, sizeof reply.text - 1);
        reply.text[reply.length] = '\0'; // as the reader ends it
        SetReplyCodes(reply);
        EXPECT_EQ(ReplyClass(reply), c.wantCode / 100);
    }
}

TEST(WaitMilliseconds, DefaultsOfRfc5321UnlessTimeoutIsSet) {
    MailSettings.TIMEOUT = 0;
    EXPECT_EQ(WaitMilliseconds(MailSettings.TIMEOUT, Wait::Command), 300000u);
    EXPECT_EQ(WaitMilliseconds(MailSettings.TIMEOUT, Wait::DataReply), 120000u);
    EXPECT_EQ(WaitMilliseconds(MailSettings.TIMEOUT, Wait::DataBlock), 180000u);
    EXPECT_EQ(WaitMilliseconds(MailSettings.TIMEOUT, Wait::FinalReply), 600000u);
    MailSettings.TIMEOUT = 7;
    for (const Wait w : {Wait::Command, Wait::DataReply, Wait::DataBlock, Wait::FinalReply})
        EXPECT_EQ(WaitMilliseconds(MailSettings.TIMEOUT, w), 7000u);
    MailSettings.TIMEOUT = 0;
}

// A reply is read to its last line whatever pieces it comes in, and the reply to the next
// command is read apart from it.
TEST(ReadFromSmtp, ReadsWholeRepliesAndNothingOfTheNext) {
    SmtpReply reply;
    const std::string longLine = "220-" + std::string(300, 'x') + "\r\n";
    std::string longReply;
    while (longReply.size() <= 12000)
        longReply += longLine;
    longReply += "220 end\r\n";

    struct Case {
        const char* what;
        Action greeting;
        std::string want;
    } const cases[] = {
        {.what = "one line in two pieces with a pause",
         .greeting = Pieces({"220 scri", "pted ready\r\n"}, milliseconds(300)),
         .want = "220 scripted ready\r\n"},
        {.what = "multi-line in one piece",
         .greeting = Reply("220-one\r\n220-two\r\n220 three\r\n"),
         .want = "220-one\r\n220-two\r\n220 three\r\n"},
        {.what = "multi-line cut inside the code and the line end",
         .greeting = Pieces({"220-one\r\n22", "0-two\r", "\n220 three\r\n"}),
         .want = "220-one\r\n220-two\r\n220 three\r\n"},
        {.what = "multi-line with bare LF line ends",
         .greeting = Reply("220-one\n220 two\n"),
         .want = "220-one\n220 two\n"},
        {.what = "last line with the code alone",
         .greeting = Pieces({"220-one\r\n", "220\r\n"}),
         .want = "220-one\r\n220\r\n"},
        {.what = "last line with the code alone and a bare LF",
         .greeting = Reply("220-first\n220\n"),
         .want = "220-first\n220\n"},
        {.what = "a line without a code ends the reply",
         .greeting = Reply("hello\r\n"),
         .want = "hello\r\n"},
        {.what = "longer than the buffer: 9999 bytes kept",
         .greeting = Reply(longReply),
         .want = longReply.substr(0, 9999)},
    };
    MailSettings.TIMEOUT = 5; // a reader that misses a reply's end fails in time, not hangs
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server({c.greeting, Reply("250 next\r\n")});
        ConnectTo(server);
        ASSERT_TRUE(readfromsmtp(SmtpSession.Connection, reply));
        EXPECT_EQ(std::string(reply.text), c.want);
        ASSERT_TRUE(Send("NOOP\r\n"));
        ASSERT_TRUE(readfromsmtp(SmtpSession.Connection, reply));
        EXPECT_STREQ(reply.text, "250 next\r\n");
        CloseSession(SmtpSession);
        EXPECT_EQ(server.connection(0).received, "NOOP\r\n");
    }
    MailSettings.TIMEOUT = 0;
}

// Replies that arrive together (a server answering pipelined commands, or one that speaks ahead)
// are read one by one: what follows a reply's last line is kept for the next read, not dropped
// and not taken into the reply.
TEST(ReadFromSmtp, TwoRepliesInOneSegmentAreReadAsTwo) {
    ScriptedServer server({Reply("220-a\r\n220 b\r\n250 2.1.0 next\r\n")});
    ConnectTo(server);
    SmtpReply reply;
    ASSERT_TRUE(readfromsmtp(SmtpSession.Connection, reply));
    EXPECT_EQ(reply.Text(), "220-a\r\n220 b\r\n");
    EXPECT_EQ(reply.code, 220);
    EXPECT_TRUE(reply.complete);
    ASSERT_TRUE(readfromsmtp(SmtpSession.Connection, reply));
    EXPECT_EQ(reply.Text(), "250 2.1.0 next\r\n");
    EXPECT_EQ(reply.code, 250);
    EXPECT_STREQ(reply.enhanced, "2.1.0");
    EXPECT_TRUE(reply.complete);
    CloseSession(SmtpSession);
}

// The parts of a reply that a judge looks at: its code, the enhanced status code when its first
// line has one of the reply's class (RFC 2034), and whether it ended with its last line.
TEST(ReadFromSmtp, ReplyRecordOfEachShape) {
    struct Case {
        const char* what;
        Action reply;
        int wantCode;
        const char* wantEnhanced;
        bool wantComplete;
    } const cases[] = {
        {"plain", Reply("250 ok\r\n"), 250, "", true},
        {"enhanced", Reply("550 5.1.1 unknown\r\n"), 550, "5.1.1", true},
        {"enhanced, three-digit parts", Reply("451-4.123.456 a\r\n451 b\r\n"), 451, "4.123.456",
         true},
        {"enhanced of another class is none", Reply("550 2.1.1 odd\r\n"), 550, "", true},
        {"a version is no enhanced code", Reply("220 1.2.3.4 ready\r\n"), 220, "", true},
        {"no code", Reply("hello\r\n"), 0, "", true},
        {"cut short by a close", Reply("250-more"), 250, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server({c.reply, CloseConnection()});
        ConnectTo(server);
        ASSERT_TRUE(Send("QUIT\r\n")); // the server closes once it has this line
        SmtpReply reply;
        ASSERT_TRUE(readfromsmtp(SmtpSession.Connection, reply));
        EXPECT_EQ(reply.code, c.wantCode);
        EXPECT_STREQ(reply.enhanced, c.wantEnhanced);
        EXPECT_EQ(reply.complete, c.wantComplete);
        CloseSession(SmtpSession);
    }
}

// What an accepted EHLO reply offers: keywords and their parameters, in any case, the older
// "AUTH=" form too; the first line (the server's name) offers nothing.
TEST(ServerCapabilities, ParsedFromTheEhloReply) {
    struct Case {
        const char* what;
        const char* reply;
        ServerCapabilities want;
    } const cases[] = {
        {.what = "name only", .reply = "250 mail.test\r\n", .want = {.extended = true}},
        {.what = "a typical set",
         .reply = "250-mail.test greets you\r\n250-SIZE 33554432\r\n250-PIPELINING\r\n"
                  "250-8BITMIME\r\n250-SMTPUTF8\r\n250-dsn\r\n250-AUTH PLAIN LOGIN\r\n"
                  "250 STARTTLS\r\n",
         .want = {.extended = true,
                  .size = true,
                  .sizeLimit = 33554432,
                  .pipelining = true,
                  .eightBitMime = true,
                  .smtpUtf8 = true,
                  .dsn = true,
                  .startTls = true,
                  .auth = AUTH_OFFER_PLAIN | AUTH_OFFER_LOGIN}},
        {.what = "lower case, SIZE without a limit, unknown mechanisms",
         .reply = "250-x\r\n250-size\r\n250-auth cram-md5 login\r\n250-binarymime\r\n"
                  "250 chunking\r\n",
         .want = {.extended = true,
                  .size = true,
                  .chunking = true,
                  .binaryMime = true,
                  .auth = AUTH_OFFER_LOGIN}},
        {.what = "the AUTH= form, and a SIZE limit that is no number",
         .reply = "250-x\r\n250-AUTH=PLAIN\r\n250 SIZE 12k\r\n",
         .want = {.extended = true, .size = true, .auth = AUTH_OFFER_PLAIN}},
        {.what = "a keyword on the first line is the server's name",
         .reply = "250 PIPELINING\r\n",
         .want = {.extended = true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ServerCapabilities got = ParseCapabilities(c.reply);
        EXPECT_EQ(got.extended, c.want.extended);
        EXPECT_EQ(got.size, c.want.size);
        EXPECT_EQ(got.sizeLimit, c.want.sizeLimit);
        EXPECT_EQ(got.pipelining, c.want.pipelining);
        EXPECT_EQ(got.eightBitMime, c.want.eightBitMime);
        EXPECT_EQ(got.smtpUtf8, c.want.smtpUtf8);
        EXPECT_EQ(got.dsn, c.want.dsn);
        EXPECT_EQ(got.chunking, c.want.chunking);
        EXPECT_EQ(got.binaryMime, c.want.binaryMime);
        EXPECT_EQ(got.startTls, c.want.startTls);
        EXPECT_EQ(got.auth, c.want.auth);
    }
}

TEST(ReadFromSmtp, CloseBeforeAnyByteIsTheEmptyReply) {
    SmtpReply reply;
    ScriptedServer server({CloseConnection()});
    ConnectTo(server);
    std::memset(reply.text, 'z', sizeof reply.text);
    EXPECT_TRUE(readfromsmtp(SmtpSession.Connection, reply));
    EXPECT_STREQ(reply.text, "");
    EXPECT_EQ(ReplyClass(reply), 0);
    CloseSession(SmtpSession);
}

TEST(ReadFromSmtp, ProgressLineShowsTheReply) {
    SmtpReply reply;
    TraceAsWritten(ZONE_DEFAULT | ZONE_ERROR);
    ScriptedServer server({Reply("220-a\r\n220 b\r\n")});
    ConnectTo(server);
    TraceCapture trace;
    ASSERT_TRUE(readfromsmtp(SmtpSession.Connection, reply));
    EXPECT_EQ(trace.stderrText(), "readfromsmtp(): 220-a\r\n220 b\r\n\n");
    CloseSession(SmtpSession);
}

TEST(Send2Smtp, SendsExactlyLengthBytesAndShowsOnlyThem) {
    TraceAsWritten(ZONE_DEFAULT | ZONE_ERROR);
    ScriptedServer server({Reply("220 ok\r\n"), Reply("250 ok\r\n")});
    ConnectTo(server);
    const char area[] = "EHLO client\r\nSECRET BEHIND";
    TraceCapture trace;
    ASSERT_TRUE(send2smtp(SmtpSession.Connection, area, 13));
    EXPECT_EQ(trace.stderrText(), "send2smtp(): EHLO client\r\n\n");
    CloseSession(SmtpSession);
    EXPECT_EQ(server.connection(0).received, "EHLO client\r\n");
}

TEST(Send2Smtp, SecretVariantShowsNoneOfTheData) {
    TraceAsWritten(ZONE_DEFAULT | ZONE_ERROR);
    ScriptedServer server({Reply("220 ok\r\n"), Reply("235 ok\r\n")});
    ConnectTo(server);
    TraceCapture trace;
    ASSERT_TRUE(send2smtpSecret(SmtpSession.Connection, "c2VjcmV0\r\n", 10));
    const std::string got = trace.stderrText();
    EXPECT_EQ(got.rfind("send2smtp(): ", 0), 0u) << got;
    EXPECT_EQ(got.find("c2V"), std::string::npos) << got;
    CloseSession(SmtpSession);
    EXPECT_EQ(server.connection(0).received, "c2VjcmV0\r\n");
}

// A whole mail's worth in one call arrives whole.
TEST(Send2Smtp, SendsALargeBlockWhole) {
    SmtpReply reply;
    ScriptedServer server({Reply("220 ok\r\n"), GoSilent()});
    ConnectTo(server);
    ASSERT_TRUE(readfromsmtp(SmtpSession.Connection,
                             reply)); // unread bytes would make the close a reset
    std::string block;
    for (int i = 0; block.size() < 3'000'000; ++i)
        block += "NOOP " + std::to_string(i) + "\r\n";
    ASSERT_TRUE(send2smtp(SmtpSession.Connection, block.data(), static_cast<int32_t>(block.size()),
                          Wait::DataBlock));
    CloseSession(SmtpSession);
    const std::string got = server.connection(0).received;
    EXPECT_EQ(got.size(), block.size());
    EXPECT_TRUE(got == block); // not EXPECT_EQ: a diff of megabytes takes minutes
}

// With TIMEOUT 1 a server that says nothing fails the receive after about a second, with the
// platform's code for a time-out (10060).
TEST(ReadFromSmtp, SilentServerTimesOut) {
    SmtpReply reply;
    TraceAsWritten(ZONE_ERROR);
    MailSettings.TIMEOUT = 1;
    ScriptedServer server({GoSilent()});
    ConnectTo(server);
    TraceCapture trace;
    const auto start = Clock::now();
    EXPECT_FALSE(readfromsmtp(SmtpSession.Connection, reply));
    EXPECT_GE(Clock::now() - start, milliseconds(900));
    EXPECT_EQ(trace.stderrText(),
              "readfromsmtp(): Error: Could not receive from socket! (Error code = 0x0000274c)\n");
    CloseSession(SmtpSession);
    MailSettings.TIMEOUT = 0;
}

// The bound covers the whole reply, not each piece of it: a reply trickled in four pieces 600 ms
// apart under TIMEOUT 1 fails as a timed-out receive, although no single wait comes near a
// second. A server that sends a byte now and then must not hold the client for ever.
TEST(ReadFromSmtp, TrickledReplyRunsIntoTheBoundOfTheWholeReply) {
    SmtpReply reply;
    TraceAsWritten(ZONE_ERROR);
    MailSettings.TIMEOUT = 1;
    ScriptedServer server({Pieces({"220-one\r\n", "220-two\r\n", "220-three\r\n", "220 four\r\n"},
                                  milliseconds(600))});
    ConnectTo(server);
    TraceCapture trace;
    EXPECT_FALSE(readfromsmtp(SmtpSession.Connection, reply));
    EXPECT_EQ(trace.stderrText(),
              "readfromsmtp(): Error: Could not receive from socket! (Error code = 0x0000274c)\n");
    CloseSession(SmtpSession);
    MailSettings.TIMEOUT = 0;
}

// A peer that has closed: the first send may still be taken by the host, a later one fails. The
// process must not get SIGPIPE (which would end this test program). The server goes only once
// the connect has completed: a reset that came before the connect's check of the socket would fail
// the connect instead, as it did now and then when the client ran slower than the server.
TEST(Send2Smtp, PeerThatHasGoneFailsTheSendWithoutASignal) {
    SmtpReply reply;
    for (const Action& gone : {CloseConnection(), ResetConnection()}) {
        TraceAsWritten(ZONE_ERROR);
        const auto connected = std::make_shared<Gate>();
        ScriptedServer server({gone.until(connected)});
        ConnectTo(server);
        connected->open();
        readfromsmtp(SmtpSession.Connection,
                     reply); // empty or reset: either way the peer is gone
        server.connection(0);
        TraceCapture trace;
        bool failed = false;
        for (int attempt = 0; attempt < 50 && !failed; ++attempt) {
            failed = !Send("NOOP\r\n");
            std::this_thread::sleep_for(milliseconds(10));
        }
        EXPECT_TRUE(failed);
        const std::string got = trace.stderrText();
        EXPECT_EQ(
            got.rfind("send2smtp(): Error: Could not send to socket! (Error code = 0x0000", 0), 0u)
            << got;
        CloseSession(SmtpSession);
    }
}

// A host listener on a loopback address of its own at port 2525 that never accepts: connections
// complete in its backlog and nothing sent to them is ever read. Closing it resets them.
class NeverReads {
  public:
    NeverReads() {
        for (unsigned i = 0; i < 64 && fd_ < 0; ++i) {
            const unsigned seq = static_cast<unsigned>(::getpid()) + i;
            address_ = "127.203." + std::to_string(1 + seq / 254 % 254) + "." +
                       std::to_string(1 + seq % 254);
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in where{};
            where.sin_family = AF_INET;
            where.sin_port = htons(SMTP_PORT);
            ::inet_pton(AF_INET, address_.c_str(), &where.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
                ::listen(fd_, 8) != 0) {
                ::close(fd_);
                fd_ = -1;
            }
        }
    }
    ~NeverReads() { Close(); }
    const std::string& address() const { return address_; }
    bool listening() const { return fd_ >= 0; }
    void Close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
    std::string address_;
};

// A send to a peer that never reads runs into its bound, and so does one on the next connection,
// whose socket is likely to get the same handle: the bound in force is always the one set on that
// very socket, never one remembered from the socket before it.
TEST(Send2Smtp, PeerThatNeverReadsTimesOutOnEveryConnection) {
    TraceAsWritten(ZONE_ERROR);
    MailSettings.TIMEOUT = 1;
    NeverReads peer;
    ASSERT_TRUE(peer.listening());
    const std::string block(32 << 20, 'x'); // far more than the buffers of both ends hold
    for (int connection = 0; connection < 2; ++connection) {
        ASSERT_TRUE(ConnectSession(SmtpSession, testing_support::LogonTo(peer.address().c_str())))
            << "connection " << connection;
        TraceCapture trace;
        auto sent = std::async(std::launch::async, [&block] {
            return send2smtp(SmtpSession.Connection, block.data(),
                             static_cast<int32_t>(block.size()), Wait::DataBlock);
        });
        if (sent.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            peer.Close(); // the reset ends the send
            ADD_FAILURE() << "the send on connection " << connection << " was not bounded";
        }
        EXPECT_FALSE(sent.get());
        EXPECT_EQ(trace.stderrText(),
                  "send2smtp(): Error: Could not send to socket! (Error code = 0x0000274c)\n")
            << "connection " << connection;
        CloseSession(SmtpSession);
    }
    MailSettings.TIMEOUT = 0;
}

TEST(CloseConnection, ClosesOnceAndThenDoesNothing) {
    ScriptedServer server({Reply("220 ok\r\n")});
    ConnectTo(server);
    CloseSession(SmtpSession);
    EXPECT_EQ(SmtpSession.Connection.Socket, platform::INVALID_SOCKET);
    CloseSession(SmtpSession);
    EXPECT_EQ(SmtpSession.Connection.Socket, platform::INVALID_SOCKET);
    EXPECT_TRUE(server.connection(0).clientClosed);
}

} // namespace
