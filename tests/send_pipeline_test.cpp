// The send pipeline through the exports: settings, logon, phases and logoff in order, the status
// each outcome leaves, the failure lines in their order, the connection closed on every path and
// every network wait bounded.
#include "diag/trace.h"
#include "settings/mail_settings.h"
#include "smtp/session.h"
#include "support/mail_fixture.h"
#include "support/real_server.h"
#include "support/scratch_root.h"
#include "support/scripted_server.h"
#include "support/trace_capture.h"
#include "support/watchdog.h"
#include <smtpmail/mail_content.h>

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>

using namespace testing_support;

namespace {

// A bound for every test here: a hang (an encoder that loops, mail data that never ends)
// fails that test by name within 30 s instead of running into the time-out of ctest.
const testing_support::EveryTestWithin kBound{std::chrono::seconds(30)};

constexpr const char* kIni = "\\smtp.ini";

std::string Settings(const std::string& server, const std::string& extra = "") {
    return "[SMTP]\nCLIENT_NAME=client\nMAILSERVER_IP_ADDRESS=" + server + "\n" + extra;
}

// The failure lines of the send, without those of the settings load (optional keys that are
// absent are reported there, and the settings have their own tests).
std::string SendLines(const std::string& trace) {
    std::istringstream in(trace);
    std::string out, line;
    while (std::getline(in, line)) {
        if (line.rfind("ReadIniSettings(): ", 0) != 0)
            out += line + "\n";
    }
    return out;
}

MAIL_CONTENT Mail() {
    return TestMail({.settings = kIni});
}

constexpr const char* kLogonFailed = "SendInfoMail(): Error: Could not login to SMTP server!\n";
constexpr const char* kReset =
    "readfromsmtp(): Error: Could not receive from socket! (Error code = 0x00002746)\n";
constexpr const char* kTimedOut =
    "readfromsmtp(): Error: Could not receive from socket! (Error code = 0x0000274c)\n";

struct Row {
    const char* what;
    Happy replies{};
    std::string extraSettings{};
    int wantStatus;
    std::string wantLines{};
    bool wantQuit = false; // QUIT after a failure (the server refused, and waits for a command)
};

// The trace holds the send's lines only (SendLines).
struct Outcome : SendOutcome {
    Clock::duration took{};
};

Outcome Send(const Row& row) {
    TraceAsWritten();
    ScratchRoot root;
    ScriptedServer server(HappyDialogue(row.replies));
    root.write(kIni, Settings(server.address(), row.extraSettings));
    MAIL_CONTENT mail = Mail();
    Outcome out;
    TraceCapture trace;
    const auto start = Clock::now();
    out.result = SMTP_SendMail(&mail);
    out.took = Clock::now() - start;
    out.status = mail.Status;
    out.trace = SendLines(trace.stderrText());
    // The pipeline leaves no connection open, whatever the outcome.
    EXPECT_EQ(SmtpSession.Connection.Socket, platform::INVALID_SOCKET);
    EXPECT_EQ(server.connectionCount(), 1u);
    out.got = server.connection(0);
    return out;
}

bool SentQuit(const ServerConnection& got) {
    for (const std::string& line : got.lines) {
        if (line == "QUIT\r\n")
            return true;
    }
    return false;
}

TEST(Pipeline, OutcomesOfTheWholeDialogue) {
    const Action reset = ResetConnection();
    const Row rows[] = {
        {.what = "sent", .wantStatus = MAILSTAT_SENT},
        {.what = "QUIT of class 5: still sent",
         .replies = {.quit = Reply("500 5.5.1 what\r\n")},
         .wantStatus = MAILSTAT_SENT,
         .wantLines = "SMTP_Logoff(): Error: SMTP server response != SMTP_OK!\n"},
        {.what = "closed in order instead of answering QUIT: still sent",
         .replies = {.quit = CloseConnection()},
         .wantStatus = MAILSTAT_SENT,
         .wantLines = "SMTP_Logoff(): Error: SMTP server response != SMTP_OK!\n"},
        {.what = "broken after the mail was accepted",
         .replies = {.quit = reset},
         .wantStatus = MAILSTAT_LOGOFF_FAILED,
         .wantLines = std::string(kReset) +
                      "SMTP_Logoff(): Error: Could not read QUIT response from SMTP server!\n"},
        {.what = "greeting refused",
         .replies = {.greeting = Reply("554 5.3.2 go away\r\n")},
         .wantStatus = MAILSTAT_LOGON_FAILED,
         .wantLines =
             std::string("SMTP_Logon(): Error: SMTP server response != SMTP_OK!\n") + kLogonFailed},
        {.what = "broken at EHLO",
         .replies = {.ehlo = reset},
         .wantStatus = MAILSTAT_LOGON_FAILED,
         .wantLines = std::string(kReset) +
                      "SMTP_Logon(): Error: Could not read EHLO response from SMTP server!\n" +
                      kLogonFailed},
        {.what = "password refused: QUIT",
         .replies = {.auth = true, .password = Reply("535 5.7.8 no\r\n")},
         .extraSettings = "USER=u\nPASSWORD=p\n",
         .wantStatus = MAILSTAT_LOGON_FAILED,
         .wantLines =
             std::string("SMTP_Logon(): Error: SMTP server response != SMTP_OK!\n") + kLogonFailed,
         .wantQuit = true},
        {.what = "sender refused: the pipeline stops, QUIT",
         .replies = {.mail = Reply("550 5.1.0 refused\r\n")},
         .wantStatus = MAILSTAT_MAILFROM_REJECTED,
         .wantLines = "SMTP_SendEnvelope(): Error: SMTP server response to \"MAIL FROM:\" is not "
                      "SMTP_OK!\n",
         .wantQuit = true},
        // The QUIT's reply changes nothing: the status and the lines stay the refusal's.
        {.what = "recipient refused, QUIT refused too",
         .replies = {.rcpt = Reply("550 5.1.1 unknown\r\n"), .data = Reply("502 no\r\n")},
         .wantStatus = MAILSTAT_RCPT_REJECTED,
         .wantLines = "SMTP_SendEnvelope(): Error: SMTP server response to \"RCPT TO:\" is not "
                      "SMTP_OK!\nSMTP_SendEnvelope(): Error: The server refused the recipient "
                      "<to@x.test> with reply code 550; the mail is sent to no recipient!\n",
         .wantQuit = true},
        {.what = "DATA refused: QUIT",
         .replies = {.data = Reply("554 5.5.1 No valid recipients\r\n")},
         .wantStatus = MAILSTAT_DATA_REJECTED,
         .wantLines = "SMTP_SendHeader(): Error: SMTP server response to \"DATA\" is not "
                      "SMTP_WAITING_FOR_DATA!\n",
         .wantQuit = true},
        {.what = "sender refused with 421, the server closing: no QUIT",
         .replies = {.mail = Reply("421 4.3.2 shutting down\r\n")},
         .wantStatus = MAILSTAT_MAILFROM_REJECTED,
         .wantLines = "SMTP_SendEnvelope(): Error: SMTP server response to \"MAIL FROM:\" is not "
                      "SMTP_OK!\n"},
        {.what = "sender refused with a reply that has no code: no QUIT",
         .replies = {.mail = Reply("refused\r\n")},
         .wantStatus = MAILSTAT_MAILFROM_REJECTED,
         .wantLines = "SMTP_SendEnvelope(): Error: SMTP server response to \"MAIL FROM:\" is not "
                      "SMTP_OK!\n"},
        {.what = "mail refused after its data: no QUIT",
         .replies = {.endOfData = Reply("554 5.6.0 rejected\r\n")},
         .wantStatus = MAILSTAT_MESSAGE_REJECTED,
         .wantLines = "SMTP_SendBody(): Error: SMTP server response to mail is not SMTP_OK!\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Outcome out = Send(row);
        EXPECT_EQ(out.result, row.wantStatus == MAILSTAT_SENT);
        EXPECT_EQ(out.status, row.wantStatus);
        EXPECT_EQ(out.trace, row.wantLines);
        // QUIT once the mail was accepted, or after a refusal that left the server waiting for a
        // command; any other failure ends the connection without it.
        EXPECT_EQ(SentQuit(out.got), row.wantStatus >= MAILSTAT_LOGOFF_FAILED || row.wantQuit);
    }
}

// With TIMEOUT 1 a server that stops answering anywhere ends the send after about a second, with
// the time-out as a failed receive and the status of the step that waited.
TEST(Pipeline, TimeoutAtEveryWait) {
    const Action silent = GoSilent();
    const Row rows[] = {
        {.what = "greeting",
         .replies = {.greeting = silent},
         .extraSettings = "TIMEOUT=1\n",
         .wantStatus = MAILSTAT_LOGON_FAILED,
         .wantLines = std::string(kTimedOut) +
                      "SMTP_Logon(): Error: Could not read welcome from SMTP server!\n" +
                      kLogonFailed},
        {.what = "EHLO",
         .replies = {.ehlo = silent},
         .extraSettings = "TIMEOUT=1\n",
         .wantStatus = MAILSTAT_LOGON_FAILED,
         .wantLines = std::string(kTimedOut) +
                      "SMTP_Logon(): Error: Could not read EHLO response from SMTP server!\n" +
                      kLogonFailed},
        {.what = "DATA",
         .replies = {.data = silent},
         .extraSettings = "TIMEOUT=1\n",
         .wantStatus = MAILSTAT_DATA_NO_REPLY,
         .wantLines =
             std::string(kTimedOut) +
             "SMTP_SendHeader(): Error: Could not read \"DATA\" response from SMTP server!\n"},
        {.what = "end of data",
         .replies = {.endOfData = silent},
         .extraSettings = "TIMEOUT=1\n",
         .wantStatus = MAILSTAT_RESULT_NO_REPLY,
         .wantLines = std::string(kTimedOut) +
                      "SMTP_SendBody(): Error: Could not read mail response from SMTP server!\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Outcome out = Send(row);
        EXPECT_FALSE(out.result);
        EXPECT_EQ(out.status, row.wantStatus);
        EXPECT_EQ(out.trace, row.wantLines);
        EXPECT_GE(out.took, milliseconds(900)); // it did wait for the bound
    }
}

TEST(Pipeline, SettingsErrorOpensNoConnection) {
    TraceAsWritten();
    ScratchRoot root;
    ScriptedServer server(HappyDialogue());
    root.write(kIni, "[SMTP]\nMAILSERVER_IP_ADDRESS=" + server.address() + "\n");
    MAIL_CONTENT mail = Mail();
    TraceCapture trace;
    EXPECT_FALSE(SMTP_SendMail(&mail));
    EXPECT_EQ(mail.Status, MAILSTAT_SETTINGS_ERROR);
    const std::string got = trace.stderrText();
    const std::string line = "SendMail(): Error: There are errors in the file \\smtp.ini\n";
    EXPECT_EQ(got.substr(got.size() - std::min(got.size(), line.size())), line) << got;
    // The string overload, lacking the server address in its file, opens nothing either.
    root.write(kIni, "[SMTP]\nCLIENT_NAME=client\n");
    EXPECT_FALSE(SMTP_SendMail(kIni, "a@x.test", "b@x.test", "S", "B", nullptr, nullptr, 0));
    EXPECT_EQ(server.connectionCount(), 0u);
}

// A refused load leaves the settings marked not loaded, so SMTP_SendInfoMail sends nothing with
// what the load left (this file's password, the last file's server) until a load succeeds.
TEST(Pipeline, SendInfoMailAfterARefusedLoadSendsNothing) {
    TraceAsWritten();
    ScratchRoot root;
    ScriptedServer server(HappyDialogue({.auth = true}));
    const std::string good = Settings(server.address(), "USER=u\nPASSWORD=p\n");
    const std::string bad[] = {
        good + "TLS=maybe\n",
        "[SMTP]\nCLIENT_NAME=client\nUSER=u2\nPASSWORD=other\n", // no server of its own
    };
    for (const std::string& ini : bad) {
        SCOPED_TRACE(ini);
        root.write(kIni, good);
        ASSERT_TRUE(ReadIniSettings(kIni));
        root.write(kIni, ini);
        EXPECT_FALSE(ReadIniSettings(kIni));
        MAIL_CONTENT mail = Mail();
        TraceCapture trace;
        EXPECT_FALSE(SMTP_SendInfoMail(&mail));
        EXPECT_EQ(mail.Status, MAILSTAT_SETTINGS_ERROR);
        EXPECT_EQ(trace.stderrText(),
                  "SendInfoMail(): Error: No settings are loaded (the last load "
                  "failed, or none ran); the mail is not sent!\n");
    }
    EXPECT_EQ(server.connectionCount(), 0u);
    root.write(kIni, good);
    ASSERT_TRUE(ReadIniSettings(kIni));
    MAIL_CONTENT mail = Mail();
    EXPECT_TRUE(SMTP_SendInfoMail(&mail));
    EXPECT_EQ(server.connectionCount(), 1u);
}

// The record shows 0 while the send runs, whatever an earlier send left in it.
TEST(Pipeline, StatusIsNoneWhileTheSendRuns) {
    TraceAsWritten();
    ScratchRoot root;
    ScriptedServer server(HappyDialogue({.greeting = GoSilent()}));
    root.write(kIni, Settings(server.address(), "TIMEOUT=2\n"));
    ASSERT_TRUE(ReadIniSettings(kIni));
    MAIL_CONTENT mail = Mail();
    std::atomic<bool> done{false};
    HelperThread sender(
        "sender",
        [&] {
            SMTP_SendInfoMail(&mail);
            done = true;
        },
        [&] { server.stop(); });
    for (int i = 0; i < 1000 && server.connectionCount() == 0; ++i)
        std::this_thread::sleep_for(milliseconds(5));
    ASSERT_EQ(server.connectionCount(), 1u);
    // The send waits for the greeting that never comes: the status has been reset by now.
    EXPECT_FALSE(done.load());
    EXPECT_EQ(std::atomic_ref<int32_t>(mail.Status).load(), MAILSTAT_NONE);
    sender.join();
    EXPECT_EQ(mail.Status, MAILSTAT_LOGON_FAILED);
}

// The string overload: an absent or empty attachment path sends a plain mail, any other a
// multipart one, whatever AtFileContent holds; the length words of a record change nothing.
TEST(Pipeline, StringOverloadAndLengthWords) {
    TraceAsWritten();
    ScratchRoot root;
    const std::string file = root.write("\\note.txt", "attached text\r\n");
    ScriptedServer server(HappyDialogue());
    root.write(kIni, Settings(server.address()));
    struct Case {
        const char* what;
        const char* atFile;
        bool wantMultipart;
    } const cases[] = {
        {.what = "no attachment path", .atFile = nullptr, .wantMultipart = false},
        {.what = "an empty attachment path", .atFile = "", .wantMultipart = false},
        {.what = "an attachment", .atFile = file.c_str(), .wantMultipart = true},
    };
    size_t connection = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(SMTP_SendMail(kIni, "a@x.test", "b@x.test", "S", "B", c.atFile, "ignored", 0));
        const ServerConnection got = server.connection(connection++);
        ASSERT_EQ(got.mails.size(), 1u);
        EXPECT_EQ(got.mails[0].find("multipart/mixed") != std::string::npos, c.wantMultipart);
        if (c.wantMultipart) {
            EXPECT_NE(got.mails[0].find("attached text"), std::string::npos);
        }
    }

    MAIL_CONTENT plain = Mail();
    MAIL_CONTENT odd = Mail();
    odd.SettingsFileNameLen = -1;
    odd.SenderLen = 0;
    odd.RecipientLen = 123456;
    odd.SubjectLen = -99;
    odd.BodyLen = 1;
    EXPECT_TRUE(SMTP_SendMail(&plain));
    EXPECT_TRUE(SMTP_SendMail(&odd));
    EXPECT_EQ(odd.Status, MAILSTAT_SENT);
    const ServerConnection a = server.connection(connection++);
    const ServerConnection b = server.connection(connection++);
    EXPECT_EQ(a.lines, b.lines);
    ASSERT_EQ(a.mails.size(), 1u);
    ASSERT_EQ(b.mails.size(), 1u);
    const auto afterDate = [](const std::string& data) {
        const size_t date = data.find("\r\nDate: ");
        return date == std::string::npos ? data : data.substr(data.find("\r\n", date + 2));
    };
    EXPECT_EQ(afterDate(a.mails[0]), afterDate(b.mails[0]));
}

// A real server takes credentials longer than one encoder line (54 bytes) only when each comes on
// a line of its own; a wrong password is refused and ends with status 2.
TEST(Pipeline, RealServerLogsInWithLongCredentials) {
    TraceAsWritten();
    const std::string user(100, 'u'), password(150, 'p');
    RealServer server({.user = user, .password = password});
    ASSERT_TRUE(server.ready()) << server.log();
    ScratchRoot root;
    const std::string base = Settings(server.address(), "USER=" + user + "\n");
    root.write(kIni, base + "PASSWORD=" + password + "\n");
    MAIL_CONTENT mail = Mail();
    EXPECT_TRUE(SMTP_SendMail(&mail)) << server.log();
    EXPECT_EQ(mail.Status, MAILSTAT_SENT);
    const std::vector<ReceivedMail> got = server.messages(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].login, user);
    EXPECT_EQ(got[0].helo, "client");

    root.write(kIni, base + "PASSWORD=" + password + "x\n");
    EXPECT_FALSE(SMTP_SendMail(&mail));
    EXPECT_EQ(mail.Status, MAILSTAT_LOGON_FAILED);
}

} // namespace
