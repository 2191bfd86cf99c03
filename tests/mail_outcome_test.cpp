// The outcome of a send (api/mail_internal.h): the status with the reply that decided it, as the
// server sent it, or none when no reply decided; and the error of a connect that failed.
#include "api/mail_internal.h"
#include "diag/trace.h"
#include "platform/winsock.h"
#include "support/scratch_root.h"
#include "support/scripted_server.h"

#include <gtest/gtest.h>

#include <string>

using namespace testing_support;

namespace {

// Runs whole sends and compares the MailOutcome they leave with what the test expects. In the
// tables, a row swaps single replies of an otherwise accepting dialogue, and a scripted server of
// its own plays it. Send puts that server's address into the settings file, fills two fields of
// the outcome with -1 and makes the call, so the server has to be up before Send is called. The
// last test starts no server: it connects to an unused address, then leaves the address out of the
// settings.
constexpr const char* kIni = "\\smtp.ini";

// `extra` lands behind the last key and so still belongs to [SMTP]; it has to bring its own line
// end, as "TLS=starttls\n" does.
std::string Settings(const std::string& server, const std::string& extra = "") {
    return "[SMTP]\nCLIENT_NAME=client\nMAILSERVER_IP_ADDRESS=" + server + "\n" + extra;
}

// The record names kIni as its settings file, so that file must be written before the mail is
// sent.
MAIL_CONTENT Mail() {
    return MakeMailRecord({
        .SettingsFileName = MailStringOf(kIni),
        .Sender = MailStringOf("from@x.test"),
        .Recipient = MailStringOf("to@x.test"),
        .Subject = MailStringOf("Subject"),
        .Body = MailStringOf("Body"),
    });
}

MailOutcome Send(const ScratchRoot& root, const std::string& server,
                 const std::string& extra = "") {
    // Rewritten for each send, because the address differs from one row's server to the next.
    root.write(kIni, Settings(server, extra));
    MAIL_CONTENT mail = Mail();
    MailOutcome outcome;
    outcome.ReplyCode = -1; // every field is the send's to fill
    outcome.ConnectError = -1;
    // EXPECT_EQ takes its arguments by reference, so outcome.Sent is read after the call has
    // filled it, whichever argument is evaluated first.
    EXPECT_EQ(SendMailWithOutcome(&mail, &outcome), outcome.Sent);
    EXPECT_EQ(outcome.Status, mail.Status);
    return outcome;
}

TEST(MailOutcome, TheReplyThatDecided) {
    ZoneMask() = 0;
    // 4 + 600 + 2 = 606 characters, meant to exceed MAIL_REPLY_TEXT_MAX.
    const std::string longText = "554 " + std::string(600, 'x') + "\r\n";
    struct Row {
        const char* what;
        Happy replies;
        int32_t wantStatus;
        // 0 stands for two cases: no reply decided, or the deciding reply has no well-formed code.
        // wantReply tells them apart, being empty in the first.
        int wantCode;
        std::string wantReply;
        bool wantCut = false;
    } const rows[] = {
        {.what = "sent: the acceptance of the mail, not the reply to QUIT",
         .replies = {},
         .wantStatus = MAILSTAT_SENT,
         .wantCode = 250,
         .wantReply = "250 2.0.0 Ok: queued\r\n"},
        {.what = "a refused QUIT changes nothing",
         .replies = {.quit = Reply("500 5.5.1 what\r\n")},
         .wantStatus = MAILSTAT_SENT,
         .wantCode = 250,
         .wantReply = "250 2.0.0 Ok: queued\r\n"},
        {.what = "greeting refused: the logon's refusal",
         .replies = {.greeting = Reply("554 5.3.2 go away\r\n")},
         .wantStatus = MAILSTAT_LOGON_FAILED,
         .wantCode = 554,
         .wantReply = "554 5.3.2 go away\r\n"},
        // After a refusal in the row before: nothing of an earlier mail's reply remains.
        {.what = "no reply to DATA: none decided, though earlier replies were accepted",
         .replies = {.data = ResetConnection()},
         .wantStatus = MAILSTAT_DATA_NO_REPLY,
         .wantCode = 0,
         .wantReply = ""},
        {.what = "recipient refused with a multi-line reply, kept as received",
         .replies = {.rcpt = Reply("550-5.1.1 first line\r\n550 5.1.1 User unknown\r\n")},
         .wantStatus = MAILSTAT_RCPT_REJECTED,
         .wantCode = 550,
         .wantReply = "550-5.1.1 first line\r\n550 5.1.1 User unknown\r\n"},
        {.what = "a refusal without a well-formed code: the text, code 0",
         .replies = {.mail = Reply("5x0 refused\r\n")},
         .wantStatus = MAILSTAT_MAILFROM_REJECTED,
         .wantCode = 0,
         .wantReply = "5x0 refused\r\n"},
        {.what = "a reply longer than the outcome holds is cut, and says so",
         .replies = {.endOfData = Reply(longText)},
         .wantStatus = MAILSTAT_MESSAGE_REJECTED,
         .wantCode = 554,
         .wantReply = longText.substr(0, MAIL_REPLY_TEXT_MAX),
         .wantCut = true},
        {.what = "broken after the mail was accepted: status 18 came without a reply",
         .replies = {.quit = ResetConnection()},
         .wantStatus = MAILSTAT_LOGOFF_FAILED,
         .wantCode = 0,
         .wantReply = ""},
    };
    ScratchRoot root;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Lives until the end of the loop body, so it still answers while Send runs.
        ScriptedServer server(HappyDialogue(row.replies));
        const MailOutcome got = Send(root, server.address());
        // Acceptance of the mail is not enough: in the row that resets at QUIT the server had
        // taken the mail, yet the status is MAILSTAT_LOGOFF_FAILED and Sent must be false.
        EXPECT_EQ(got.Sent, row.wantStatus == MAILSTAT_SENT);
        EXPECT_EQ(got.Status, row.wantStatus);
        EXPECT_EQ(got.ReplyCode, row.wantCode);
        EXPECT_EQ(std::string(got.Reply), row.wantReply);
        EXPECT_EQ(got.ReplyCut, row.wantCut);
        // The connection came up in every row, even where the greeting refused it, so the -1 from
        // Send must have become 0.
        EXPECT_EQ(got.ConnectError, 0);
    }
}

// A logon that TLS was asked for, ended by the server's refusal: that reply decided the mail.
TEST(MailOutcome, LogonRefusalsOverStartTlsDecide) {
    ZoneMask() = 0;
    struct Row {
        const char* what;
        Happy replies;
        const char* wantReply;
    } const rows[] = {
        {"STARTTLS refused for now",
         {.startTls = true, .startTlsReply = Reply("454 4.7.0 TLS not available\r\n")},
         "454 4.7.0 TLS not available\r\n"},
        {"STARTTLS not offered",
         {.startTls = true, .startTlsReply = Reply("502 5.5.1 Unknown command\r\n")},
         "502 5.5.1 Unknown command\r\n"},
        {"EHLO refused",
         {.ehlo = Reply("502 5.5.2 EHLO not known\r\n")},
         "502 5.5.2 EHLO not known\r\n"},
        {"EHLO answered with a shutdown",
         {.ehlo = Reply("421 4.3.2 Going down\r\n")},
         "421 4.3.2 Going down\r\n"},
    };
    ScratchRoot root;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScriptedServer server(HappyDialogue(row.replies));
        // Without this key the send would not ask for TLS, and the STARTTLS replies of the rows
        // would not be reached.
        const MailOutcome got = Send(root, server.address(), "TLS=starttls\n");
        EXPECT_EQ(got.Status, MAILSTAT_LOGON_FAILED);
        EXPECT_EQ(std::string(got.Reply), row.wantReply);
        // stoi stops at the first character that is no digit: "454 4.7.0 TLS..." gives 454, so the
        // rows need no code of their own.
        EXPECT_EQ(got.ReplyCode, std::stoi(row.wantReply));
    }
}

TEST(MailOutcome, FailedConnectAndBadSettings) {
    ZoneMask() = 0;
    ScratchRoot root;
    const std::string nobody = PickLoopbackAddress();
    // An empty address would test the settings instead of the connect.
    ASSERT_FALSE(nobody.empty());
    const MailOutcome refused = Send(root, nobody);
    EXPECT_EQ(refused.Status, MAILSTAT_LOGON_FAILED);
    // The counterpart of the tables: here the connect error is set, while reply code and text stay
    // empty because no server ever answered.
    EXPECT_EQ(refused.ConnectError, platform::WSAECONNREFUSED);
    EXPECT_EQ(refused.ReplyCode, 0);
    EXPECT_STREQ(refused.Reply, "");

    root.write(kIni, "[SMTP]\nCLIENT_NAME=client\n"); // no server named
    // Calls the send directly, since Send would write a server address into the file again.
    MAIL_CONTENT mail = Mail();
    MailOutcome outcome;
    EXPECT_FALSE(SendMailWithOutcome(&mail, &outcome));
    EXPECT_EQ(outcome.Status, MAILSTAT_SETTINGS_ERROR);
    EXPECT_EQ(outcome.ReplyCode, 0);
    // The settings failed before a connect was tried, so there is no error of one to report.
    EXPECT_EQ(outcome.ConnectError, 0);
}

} // namespace
