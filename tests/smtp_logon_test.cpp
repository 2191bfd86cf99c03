// Logon and logoff as dialogues with the scripted server: the replies given, the exact bytes the
// server received, the result and the failure lines in their order.
#include "diag/trace.h"
#include "settings/mail_settings.h"
#include "smtp/phases.h"
#include "smtp/session.h"
#include "support/base64_alphabet.h"
#include "support/logon_to.h"
#include "support/scripted_server.h"
#include "support/trace_capture.h"
#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>

using namespace testing_support;

namespace {

// A bound for every test here: a hang (an encoder that loops, mail data that never ends)
// fails that test by name within 30 s instead of running into the time-out of ctest.
const testing_support::EveryTestWithin kBound{std::chrono::seconds(30)};

void SetAccount(const std::string& user, const std::string& password) {
    MailSettings = {};
    std::strcpy(MailSettings.CLIENT_NAME, "client");
    std::strcpy(MailSettings.USER, user.c_str());
    std::strcpy(MailSettings.PASSWORD, password.c_str());
}

constexpr const char* NOT_OK = "SMTP_Logon(): Error: SMTP server response != SMTP_OK!\n";
constexpr const char* NOT_WAITING =
    "SMTP_Logon(): Error: SMTP server response != SMTP_WAITING_FOR_DATA!\n";

struct LogonCase {
    const char* what;
    Happy replies{};
    std::string user{};
    std::string password{};
    bool want;
    std::string wantReceived{};
    std::string wantLines{}; // zone "Error" only
};

void RunLogon(const LogonCase& c) {
    SCOPED_TRACE(c.what);
    TraceAsWritten(ZONE_ERROR);
    SetAccount(c.user, c.password);
    ScriptedServer server(HappyDialogue(c.replies));
    ASSERT_FALSE(server.address().empty());
    bool got = false;
    std::string lines;
    {
        TraceCapture trace;
        SessionFacts facts;
        got = Logon(SmtpSession, testing_support::LogonTo(server.address().c_str()), facts);
        lines = trace.stderrText();
    }
    CloseSession(SmtpSession);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(server.connection(0).received, c.wantReceived);
    EXPECT_EQ(lines, c.wantLines);
}

TEST(Logon, Dialogues) {
    const Action refused = Reply("502 5.5.2 Error: command not recognized\r\n");
    const Action no = Reply("535 5.7.8 Authentication failed\r\n");
    const LogonCase cases[] = {
        {.what = "greeting of class 5: no EHLO",
         .replies = {.greeting = Reply("554 5.3.2 busy\r\n")},
         .want = false,
         .wantLines = NOT_OK},
        {.what = "greeting by closing: the empty reply",
         .replies = {.greeting = CloseConnection()},
         .want = false,
         .wantLines = NOT_OK},
        {.what = "greeting reset",
         // A moment after the accept: a reset that beats the client's look at its finished
         // connect fails the connect itself, which is another row's case.
         .replies = {.greeting = ResetConnection().after(std::chrono::milliseconds(100))},
         .want = false,
         .wantLines =
             "readfromsmtp(): Error: Could not receive from socket! (Error code = 0x00002746)\n"
             "SMTP_Logon(): Error: Could not read welcome from SMTP server!\n"},
        {.what = "EHLO accepted, no password: USER not used",
         .user = "user",
         .want = true,
         .wantReceived = "EHLO client\r\n"},
        {.what = "EHLO refused, HELO accepted: no AUTH even with a password",
         .replies = {.ehlo = refused, .helo = Reply("250 ok\r\n")},
         .user = "user",
         .password = "secret",
         .want = true,
         .wantReceived = "EHLO client\r\nHELO client\r\n"},
        {.what = "EHLO and HELO refused",
         .replies = {.ehlo = refused, .helo = refused},
         .want = false,
         .wantReceived = "EHLO client\r\nHELO client\r\n",
         .wantLines = NOT_OK},
        {.what = "AUTH LOGIN: a 3-byte user is 4 characters",
         .replies = {.auth = true},
         .user = "abc",
         .password = "secret",
         .want = true,
         .wantReceived = "EHLO client\r\nAUTH LOGIN\r\nYWJj\r\nc2VjcmV0\r\n"},
        {.what = "AUTH LOGIN with an empty user: an empty line",
         .replies = {.auth = true},
         .password = "pw",
         .want = true,
         .wantReceived = "EHLO client\r\nAUTH LOGIN\r\n\r\ncHc=\r\n"},
        {.what = "AUTH LOGIN refused: no credentials sent",
         .replies = {.auth = true, .authLogin = refused},
         .user = "abc",
         .password = "secret",
         .want = false,
         .wantReceived = "EHLO client\r\nAUTH LOGIN\r\n",
         .wantLines = NOT_WAITING},
        {.what = "user name refused",
         .replies = {.auth = true, .user = no},
         .user = "abc",
         .password = "secret",
         .want = false,
         .wantReceived = "EHLO client\r\nAUTH LOGIN\r\nYWJj\r\n",
         .wantLines = NOT_WAITING},
        {.what = "password refused",
         .replies = {.auth = true, .password = no},
         .user = "abc",
         .password = "secret",
         .want = false,
         .wantReceived = "EHLO client\r\nAUTH LOGIN\r\nYWJj\r\nc2VjcmV0\r\n",
         .wantLines = NOT_OK},
    };
    for (const LogonCase& c : cases)
        RunLogon(c);
}

// Each credential goes out as one base64 line, however long; one that would not fit the
// 255-byte credential line is refused before any of the exchange begins.
TEST(Logon, CredentialLengths) {
    const std::string c100(100, 'u'), c189(189, 'p'), c190(190, 'q');
    const LogonCase cases[] = {
        {.what = "100 bytes on one line",
         .replies = {.auth = true},
         .user = c100,
         .password = c100,
         .want = true,
         .wantReceived =
             "EHLO client\r\nAUTH LOGIN\r\n" + Base64(c100) + "\r\n" + Base64(c100) + "\r\n"},
        {.what = "189 bytes fit",
         .replies = {.auth = true},
         .user = c189,
         .password = c189,
         .want = true,
         .wantReceived =
             "EHLO client\r\nAUTH LOGIN\r\n" + Base64(c189) + "\r\n" + Base64(c189) + "\r\n"},
        {.what = "a user of 190 bytes",
         .replies = {.auth = true},
         .user = c190,
         .password = "pw",
         .want = false,
         .wantReceived = "EHLO client\r\n",
         .wantLines = "SMTP_Logon(): Error: USERNAME is too long to send on one line!\n"},
        {.what = "a password of 190 bytes",
         .replies = {.auth = true},
         .user = "abc",
         .password = c190,
         .want = false,
         .wantReceived = "EHLO client\r\n",
         .wantLines = "SMTP_Logon(): Error: PASSWORD is too long to send on one line!\n"},
    };
    for (const LogonCase& c : cases)
        RunLogon(c);
}

TEST(Logon, ProgressLinesShowEverythingButThePassword) {
    TraceAsWritten(ZONE_DEFAULT | ZONE_ERROR);
    SetAccount("abc", "secret");
    ScriptedServer server(HappyDialogue({.auth = true}));
    TraceCapture trace;
    SessionFacts facts;
    ASSERT_TRUE(Logon(SmtpSession, testing_support::LogonTo(server.address().c_str()), facts));
    CloseSession(SmtpSession);
    const std::string got = trace.stderrText();
    for (const char* shown : {"send2smtp(): EHLO client\r\n\n", "send2smtp(): AUTH LOGIN\r\n\n",
                              "send2smtp(): YWJj\r\n\n"})
        EXPECT_NE(got.find(shown), std::string::npos) << shown;
    EXPECT_EQ(got.find("c2VjcmV0"), std::string::npos) << got;
    EXPECT_EQ(got.find("secret"), std::string::npos) << got;
    // The password line leaves nothing of itself in the command buffer.
    EXPECT_EQ(std::string_view(SmtpSession.Connection.CommandBuffer, 64).find("c2Vj"),
              std::string::npos);
}

// AUTH PLAIN (RFC 4616): one line with the base64 of NUL, user, NUL, password, and 235 wanted.
// Credentials of the settings' full length still go on that one line.
TEST(Logon, AuthPlainSendsOneLineAndWantsClassTwo) {
    const std::string c259(259, 'u');
    struct Case {
        const char* what;
        std::string user, password;
        Action reply;
        bool want = false;
        std::string wantLines = {};
    } const cases[] = {
        {.what = "accepted",
         .user = "abc",
         .password = "secret",
         .reply = Reply("235 2.7.0 Authentication successful\r\n"),
         .want = true},
        {.what = "longest credentials",
         .user = c259,
         .password = c259,
         .reply = Reply("235 ok\r\n"),
         .want = true},
        {.what = "refused",
         .user = "abc",
         .password = "secret",
         .reply = Reply("535 5.7.8 Authentication failed\r\n"),
         .want = false,
         .wantLines = NOT_OK},
        {.what = "a 334 challenge is not success",
         .user = "abc",
         .password = "secret",
         .reply = Reply("334 \r\n"),
         .want = false,
         .wantLines = NOT_OK},
        {.what = "closed instead of a reply",
         .user = "abc",
         .password = "secret",
         .reply = CloseConnection(),
         .want = false,
         .wantLines = NOT_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TraceAsWritten(ZONE_DEFAULT | ZONE_ERROR);
        SetAccount(c.user, c.password);
        MailSettings.AUTH = AuthMechanism::Plain;
        ScriptedServer server(Script{Reply("220 hi\r\n"), Reply("250 AUTH PLAIN\r\n"), c.reply});
        bool got = false;
        std::string trace;
        {
            TraceCapture capture;
            SessionFacts facts;
            got = Logon(SmtpSession, testing_support::LogonTo(server.address().c_str()), facts);
            trace = capture.stderrText();
        }
        CloseSession(SmtpSession);
        EXPECT_EQ(got, c.want);
        const std::string plain = Base64(std::string(1, '\0') + c.user + '\0' + c.password);
        EXPECT_EQ(server.connection(0).received, "EHLO client\r\nAUTH PLAIN " + plain + "\r\n");
        if (!c.wantLines.empty()) {
            EXPECT_NE(trace.find(c.wantLines), std::string::npos) << trace;
        }
        // Neither the password nor the line that carries it reaches the trace or stays behind.
        EXPECT_EQ(trace.find(plain.substr(0, 8)), std::string::npos) << trace;
        EXPECT_EQ(trace.find(c.password), std::string::npos) << trace;
        EXPECT_EQ(
            std::string_view(SmtpSession.Connection.CommandBuffer, 64).find(plain.substr(0, 8)),
            std::string::npos);
    }
}

// Where `bytes` occur in the static storage of this program (the library is linked into it): its
// writable mappings from /proc/self/maps, with the anonymous one right after them that holds the
// rest of .bss, up to the linker's end of .bss: the heap can begin in that same mapping (it does
// under qemu-user, which puts it right after the program). Names each place found as its
// mapping's address range.
extern "C" char _end[]; // NOLINT(bugprone-reserved-identifier): the linker's name
std::vector<std::string> FindInStaticStorage(std::string_view bytes) {
    char exe[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    EXPECT_GT(length, 0);
    std::ifstream maps("/proc/self/maps");
    const int mem = open("/proc/self/mem", O_RDONLY);
    EXPECT_GE(mem, 0);
    std::vector<std::string> found;
    std::string line;
    uintptr_t previousEnd = 0;
    bool previousOurs = false;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode >> path;
        const uintptr_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        uintptr_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        const bool ours = path == exe || (path.empty() && previousOurs && start == previousEnd);
        if (ours && path.empty())
            end = std::clamp(reinterpret_cast<uintptr_t>(_end), start, end);
        previousOurs = path == exe;
        previousEnd = end;
        if (!ours || perms.substr(0, 2) != "rw")
            continue;
        // Read through /proc/self/mem rather than in place: the sanitizer's guard zones between
        // globals must not be touched directly.
        std::string area(end - start, '\0');
        if (pread(mem, area.data(), area.size(), static_cast<off_t>(start)) !=
            static_cast<ssize_t>(area.size()))
            ADD_FAILURE() << "cannot read " << range;
        if (area.find(bytes) != std::string::npos)
            found.push_back(range);
    }
    close(mem);
    return found;
}

// AUTH LOGIN leaves no copy of the password in the library's process-wide storage: not in the
// command buffer, not in the base64 encoder's staging block. The settings' own copy is cleared
// first, so that any copy found is one the logon made.
TEST(Logon, LeavesNoCopyOfThePasswordInStaticStorage) {
    TraceAsWritten(0);
    const std::string password = std::string("pw-") + "Kq7#zV" + "-marker";
    SetAccount("abc", password);
    ScriptedServer server(HappyDialogue({.auth = true}));
    SessionFacts facts;
    ASSERT_TRUE(Logon(SmtpSession, testing_support::LogonTo(server.address().c_str()), facts));
    CloseSession(SmtpSession);
    std::memset(MailSettings.PASSWORD, 0, sizeof MailSettings.PASSWORD);
    EXPECT_EQ(FindInStaticStorage(password), std::vector<std::string>{});
    EXPECT_EQ(FindInStaticStorage(Base64(password).substr(0, 12)), std::vector<std::string>{});
}

// The reply to EHLO is read no sooner than 250 ms after the EHLO went out; the HELO that follows
// a refused EHLO is sent only after that read.
TEST(Logon, PausesAfterEhlo) {
    SetAccount("", "");
    ScriptedServer server(
        HappyDialogue({.ehlo = Reply("500 no\r\n"), .helo = Reply("250 ok\r\n")}));
    const auto started = std::chrono::steady_clock::now();
    SessionFacts facts;
    ASSERT_TRUE(Logon(SmtpSession, testing_support::LogonTo(server.address().c_str()), facts));
    const auto took = std::chrono::steady_clock::now() - started;
    CloseSession(SmtpSession);
    // The client's own clock proves the whole pause; the server's line times, taken when its
    // thread gets to each line, prove that the pause lies between EHLO and the next command. A
    // busy machine can wake that thread late for EHLO, so they are given some slack.
    EXPECT_GE(took, milliseconds(250));
    const ServerConnection got = server.connection(0);
    ASSERT_EQ(got.lineTimes.size(), 2u);
    EXPECT_GE(got.lineTimes[1] - got.lineTimes[0], milliseconds(200));
}

TEST(Logon, SocketLibraryStart) {
    struct Case {
        const char* what;
        platform::WORD granted;
        int error;
        const char* wantLine;
        int wantCleanups;
    } const cases[] = {
        {.what = "version 2.1 granted",
         .granted = platform::MAKEWORD(2, 1),
         .error = 0,
         .wantLine = "WSA_Startup(): Error: Could not find WinSock DLL! \n",
         .wantCleanups = 1},
        {.what = "start fails",
         .granted = 0,
         .error = platform::WSASYSNOTREADY,
         .wantLine =
             "WSA_Startup(): Error: Could not find WinSock DLL! (Error code = 0x0000276b)\n",
         .wantCleanups = 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TraceAsWritten(ZONE_ERROR);
        SetAccount("", "");
        platform::SetWsaStartupBehaviour(c.granted, c.error);
        const int cleanupsBefore = platform::WsaCleanupCount();
        TraceCapture trace;
        SessionFacts facts;
        EXPECT_FALSE(Logon(SmtpSession, testing_support::LogonTo("127.0.0.1"), facts));
        EXPECT_EQ(trace.stderrText(), c.wantLine);
        EXPECT_EQ(platform::WsaCleanupCount() - cleanupsBefore, c.wantCleanups);
        EXPECT_EQ(SmtpSession.Connection.Socket, platform::INVALID_SOCKET);
    }
    platform::SetWsaStartupBehaviour(platform::MAKEWORD(2, 2), 0);
}

TEST(Logon, AddressAndConnect) {
    TraceAsWritten(ZONE_DEFAULT | ZONE_ERROR);
    SetAccount("", "");
    {
        SCOPED_TRACE("a name that does not resolve: the socket stays open for the caller");
        TraceCapture trace;
        SessionFacts facts;
        EXPECT_FALSE(Logon(SmtpSession, testing_support::LogonTo("no-such-host.invalid"), facts));
        EXPECT_EQ(trace.stderrText(), "SMTP_Logon(): Error: Could not determine ip from host!\n");
        EXPECT_NE(SmtpSession.Connection.Socket, platform::INVALID_SOCKET);
        CloseSession(SmtpSession);
    }
    {
        SCOPED_TRACE("a dotted address where nothing listens: no lookup, connect refused");
        const std::string nobody = PickLoopbackAddress();
        ASSERT_FALSE(nobody.empty());
        TraceCapture trace;
        SessionFacts facts;
        EXPECT_FALSE(Logon(SmtpSession, testing_support::LogonTo(nobody.c_str()), facts));
        EXPECT_EQ(
            trace.stderrText(),
            "SMTP_Logon(): " + nobody +
                "\nSMTP_Logon(): Error: Could not connect socket! (Error code = 0x0000274d)\n");
        EXPECT_NE(SmtpSession.Connection.Socket, platform::INVALID_SOCKET);
        CloseSession(SmtpSession);
    }
    {
        SCOPED_TRACE("a host name: the name and the address it gave");
        TraceCapture trace;
        // Whether anything listens there does not matter here.
        SessionFacts facts;
        Logon(SmtpSession, testing_support::LogonTo("localhost"), facts);
        EXPECT_EQ(trace.stderrText().rfind("SMTP_Logon(): localhost -> 127.", 0), 0u)
            << trace.stderrText();
        CloseSession(SmtpSession);
    }
}

TEST(Logoff, Dialogues) {
    SmtpReply reply;
    struct Case {
        const char* what;
        Action quit;
        bool want;
        const char* wantLines;
    } const cases[] = {
        {.what = "221", .quit = Reply("221 2.0.0 Bye\r\n"), .want = true, .wantLines = ""},
        {.what = "class 5 is still a logoff",
         .quit = Reply("500 what\r\n"),
         .want = true,
         .wantLines = "SMTP_Logoff(): Error: SMTP server response != SMTP_OK!\n"},
        {.what = "closed instead of answering",
         .quit = CloseConnection(),
         .want = true,
         .wantLines = "SMTP_Logoff(): Error: SMTP server response != SMTP_OK!\n"},
        {.what = "reset instead of answering",
         .quit = ResetConnection(),
         .want = false,
         .wantLines =
             "readfromsmtp(): Error: Could not receive from socket! (Error code = 0x00002746)\n"
             "SMTP_Logoff(): Error: Could not read QUIT response from SMTP server!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TraceAsWritten(ZONE_ERROR);
        ScriptedServer server({Reply("220 ok\r\n"), c.quit});
        ASSERT_TRUE(
            ConnectSession(SmtpSession, testing_support::LogonTo(server.address().c_str())));
        ASSERT_TRUE(readfromsmtp(SmtpSession.Connection, reply));
        TraceCapture trace;
        EXPECT_EQ(Logoff(SmtpSession), c.want);
        EXPECT_EQ(trace.stderrText(), c.wantLines);
        EXPECT_EQ(SmtpSession.Connection.Socket, platform::INVALID_SOCKET);
        EXPECT_EQ(server.connection(0).received, "QUIT\r\n");
    }
}

// RSET between two mails of a session: 250 lets the next mail begin; a refusal or no reply fails
// it with a line of its own and leaves the connection for the caller to close.
TEST(Reset, Dialogues) {
    SmtpReply reply;
    struct Case {
        const char* what;
        Action rset;
        bool want;
        const char* wantLines;
    } const cases[] = {
        {.what = "250", .rset = Reply("250 2.0.0 Ok\r\n"), .want = true, .wantLines = ""},
        {.what = "refused",
         .rset = Reply("421 closing\r\n"),
         .want = false,
         .wantLines = "SMTP_Reset(): Error: SMTP server response to RSET != SMTP_OK!\n"},
        {.what = "reset instead of answering",
         .rset = ResetConnection(),
         .want = false,
         .wantLines =
             "readfromsmtp(): Error: Could not receive from socket! (Error code = 0x00002746)\n"
             "SMTP_Reset(): Error: Could not read RSET response from SMTP server!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TraceAsWritten(ZONE_ERROR);
        ScriptedServer server({Reply("220 ok\r\n"), c.rset});
        ASSERT_TRUE(
            ConnectSession(SmtpSession, testing_support::LogonTo(server.address().c_str())));
        ASSERT_TRUE(readfromsmtp(SmtpSession.Connection, reply));
        TraceCapture trace;
        EXPECT_EQ(ResetTransaction(SmtpSession), c.want);
        EXPECT_EQ(trace.stderrText(), c.wantLines);
        EXPECT_NE(SmtpSession.Connection.Socket, platform::INVALID_SOCKET);
        CloseSession(SmtpSession);
        EXPECT_EQ(server.connection(0).received, "RSET\r\n");
    }
}

TEST(Logoff, FailedQuitSendStillCloses) {
    SmtpReply reply;
    TraceAsWritten(ZONE_ERROR);
    // The reset comes a moment after the connect, so that it meets the QUIT and not the connect.
    ScriptedServer server({ResetConnection().after(std::chrono::milliseconds(200))});
    ASSERT_TRUE(ConnectSession(SmtpSession, testing_support::LogonTo(server.address().c_str())));
    readfromsmtp(SmtpSession.Connection, reply);
    server.connection(0);
    TraceCapture trace;
    EXPECT_FALSE(Logoff(SmtpSession));
    EXPECT_NE(trace.stderrText().find(
                  "SMTP_Logoff(): Error: Could not send QUIT message to SMTP server!\n"),
              std::string::npos);
    EXPECT_EQ(SmtpSession.Connection.Socket, platform::INVALID_SOCKET);
}

} // namespace
