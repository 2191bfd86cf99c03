// A list of stored mails sent in one call against the scripted server: one session for the mails
// of one server and login, RSET after a refused mail, a new session after one that broke, and
// each mail file's fate as if it had been sent alone; the envelope pipelined when offered.
#include "api/mail_internal.h"
#include "diag/trace.h"
#include "support/scratch_root.h"
#include "support/scripted_server.h"
#include "support/stored_mails.h"
#include "support/trace_capture.h"
#include "support/watchdog.h"
#include <smtpmail/mail_content.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const testing_support::EveryTestWithin kBound{std::chrono::seconds(30)};

// The settings file `name` naming the scripted server at `address`.
void WriteSettings(const ScratchRoot& root, const std::string& name, const std::string& address,
                   const std::string& client = "client") {
    root.write(name, "[SMTP]\r\nCLIENT_NAME=" + client +
                         "\r\nTIMEOUT=5\r\nMAILSERVER_IP_ADDRESS=" + address + "\r\n");
}

// Stores mail file \queue\N.mf for each settings file of `settings`, to `recipient`; their names.
std::vector<std::string> WriteMails(const ScratchRoot& root,
                                    const std::vector<std::string>& settings,
                                    const std::string& recipient = "ops@example.org") {
    root.write("\\queue\\.keep", "");
    std::vector<std::string> names;
    for (size_t i = 0; i < settings.size(); ++i) {
        names.push_back("\\queue\\" + std::to_string(i + 1) + ".mf");
        std::u16string path = Wide(names.back());
        EXPECT_TRUE(SMTP_WriteMailFile(reinterpret_cast<unsigned short*>(path.data()),
                                       settings[i].c_str(), "dev@plant.example", recipient.c_str(),
                                       "Test", "Hello world", nullptr, nullptr, 0));
    }
    return names;
}

size_t Count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

const Happy kHappy;

// The replies of one accepted mail after the logon.
Script Accepted() {
    return {kHappy.mail, kHappy.rcpt, kHappy.data, kHappy.endOfData};
}

Script Join(std::initializer_list<Script> parts) {
    Script all;
    for (const Script& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

const Script kLogon = {kHappy.greeting, kHappy.ehlo};
const Action kResetOk = Reply("250 2.0.0 Ok\r\n");

} // namespace

// Four mails on one session through the exported call: the server's refusals decide each file as
// if it had been sent alone (a permanent one deletes it, a temporary one keeps it), RSET follows
// each refusal, and the next mail goes on the same session.
TEST(Drain, OneSessionAndEachFileDecidedAsIfAlone) {
    ScratchRoot root;
    ScriptedServer server(PerConnection{{Join({
        kLogon,
        Accepted(),                                                             // 1
        {kHappy.mail, Reply("550 5.1.1 No such user\r\n"), kResetOk},           // 2
        {kHappy.mail, kHappy.rcpt, Reply("451 4.3.0 Try later\r\n"), kResetOk}, // 3
        Accepted(),                                                             // 4
        {kHappy.quit},
    })}});
    WriteSettings(root, "\\smtp.ini", server.address());
    const std::vector<std::string> names =
        WriteMails(root, std::vector<std::string>(4, "\\smtp.ini"));
    std::vector<std::u16string> wide;
    std::vector<unsigned short*> pointers;
    for (const std::string& name : names)
        wide.push_back(Wide(name));
    for (std::u16string& name : wide)
        pointers.push_back(reinterpret_cast<unsigned short*>(name.data()));
    MAIL_FILE_RESULT results[4];

    EXPECT_FALSE(SMTP_SendMailFiles(pointers.data(), 4, false, results));

    const struct {
        bool sent;
        bool deleted;
        int32_t status;
        int32_t replyCode;
    } want[] = {
        {true, true, MAILSTAT_SENT, 250},
        {false, true, MAILSTAT_RCPT_REJECTED, 550},
        {false, false, MAILSTAT_DATA_REJECTED, 451},
        {true, true, MAILSTAT_SENT, 250},
    };
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(results[i].Sent, want[i].sent);
        EXPECT_EQ(results[i].Deleted, want[i].deleted);
        EXPECT_EQ(root.exists(names[i]), !want[i].deleted);
        EXPECT_EQ(results[i].Status, want[i].status);
        EXPECT_EQ(results[i].ReplyCode, want[i].replyCode);
    }
    EXPECT_STREQ(results[1].Reply, "550 5.1.1 No such user\r\n");
    ASSERT_EQ(server.connectionCount(), 1u);
    const ServerConnection got = server.connection(0);
    EXPECT_EQ(Count(got.lines, "EHLO client\r\n"), 1u);
    EXPECT_EQ(Count(got.lines, "RSET\r\n"), 2u);
    EXPECT_EQ(Count(got.lines, "DATA\r\n"), 3u); // none after the refused recipient
    EXPECT_EQ(got.mails.size(), 2u);
    EXPECT_EQ(got.lines.back(), "QUIT\r\n");
    EXPECT_TRUE(SMTP_SendMailFiles(nullptr, 0, false, nullptr));
    EXPECT_FALSE(SMTP_SendMailFiles(nullptr, -1, false, nullptr));
}

// A failure that ends the session keeps that file; the rest go on one new session. When that
// cannot be made, every file after it is kept with the failed logon's outcome, without a connect
// of its own.
TEST(Drain, BrokenSessionIsMadeOnceMore) {
    ScratchRoot root;
    ScriptedServer server(PerConnection{{
        Join({kLogon,
              Accepted(),
              {kHappy.mail, Reply("421 4.3.2 Shutting down\r\n"), CloseConnection()}}),
        Join({kLogon, Accepted(), {kHappy.mail, kHappy.rcpt, kHappy.data, CloseConnection()}}),
        // A third connection is closed at once: its logon fails.
    }});
    WriteSettings(root, "\\smtp.ini", server.address());
    const std::vector<std::string> names =
        WriteMails(root, std::vector<std::string>(6, "\\smtp.ini"));
    TraceCapture capture;

    const std::vector<MailOutcome> got = DrainStoredMails(names);

    const struct {
        bool kept;
        int32_t status;
    } want[] = {
        {false, MAILSTAT_SENT},
        {true, MAILSTAT_RCPT_REJECTED},    // 421: the server closes
        {false, MAILSTAT_SENT},            // on the second session
        {true, MAILSTAT_MESSAGE_REJECTED}, // the close: no reply, no refusal
        {true, MAILSTAT_LOGON_FAILED},     // the third session cannot be made
        {true, MAILSTAT_LOGON_FAILED},     // and is not tried again
    };
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(got[i].Status, want[i].status);
        EXPECT_EQ(root.exists(names[i]), want[i].kept);
        EXPECT_EQ(got[i].File, want[i].kept ? MailFileEnd::Kept : MailFileEnd::Deleted);
    }
    EXPECT_EQ(got[1].ReplyCode, 421);
    EXPECT_STREQ(got[5].Server, got[4].Server);
    EXPECT_EQ(server.connectionCount(), 3u);
    EXPECT_EQ(Count(server.connection(0).lines, "RSET\r\n"), 0u);
    EXPECT_NE(capture.stderrText().find("failed earlier in this run"), std::string::npos);
}

// A file whose settings give another logon ends the session with QUIT and starts the next; one
// that names settings that cannot be read fails alone and leaves the session as it is.
TEST(Drain, OtherSettingsEndTheSession) {
    ScratchRoot root;
    ScriptedServer first(PerConnection{{Join({kLogon, Accepted(), Accepted(), {kHappy.quit}})}});
    ScriptedServer second(Join({kLogon, Accepted(), {kHappy.quit}}));
    WriteSettings(root, "\\a.ini", first.address());
    WriteSettings(root, "\\b.ini", second.address());
    WriteSettings(root, "\\c.ini", second.address(), "other-name");
    const std::vector<std::string> names =
        WriteMails(root, {"\\a.ini", "\\missing.ini", "\\a.ini", "\\b.ini", "\\c.ini"});

    const std::vector<MailOutcome> got = DrainStoredMails(names);

    const int32_t want[] = {MAILSTAT_SENT, MAILSTAT_SETTINGS_ERROR, MAILSTAT_SENT, MAILSTAT_SENT,
                            MAILSTAT_SENT};
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(got[i].Status, want[i]) << names[i];
    EXPECT_TRUE(root.exists(names[1]));
    ASSERT_EQ(first.connectionCount(), 1u);
    EXPECT_EQ(first.connection(0).mails.size(), 2u);
    EXPECT_EQ(first.connection(0).lines.back(), "QUIT\r\n");
    // Another client name is another logon, on the same server.
    ASSERT_EQ(second.connectionCount(), 2u);
    EXPECT_EQ(second.connection(1).lines.front(), "EHLO other-name\r\n");
}

// PIPELINING: MAIL FROM and every RCPT TO go out together, before the first reply; the first
// refused recipient fails the mail with status 8 and no DATA, the replies after it are read, and
// the next mail meets its own replies. An envelope larger than the command buffer goes out in
// several groups.
TEST(Drain, PipelinedEnvelope) {
    ScratchRoot root;
    const Action pipeliningEhlo = Reply("250-scripted.test\r\n250 PIPELINING\r\n");
    // The replies of the first envelope come only once its last command is in: a client that
    // waited for each reply would wait in vain.
    const Action nothing{};
    std::string many;
    const int kMany = 60; // 60 addresses of about 200 bytes: more than one command buffer
    for (int i = 0; i < kMany; ++i)
        many += (i == 0 ? "" : ";") + std::string(190, 'x') + std::to_string(i) + "@example.org";
    Script script = {kHappy.greeting,
                     pipeliningEhlo,
                     nothing,
                     nothing,
                     nothing,
                     Reply("250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n550 5.1.1 No such user\r\n"
                           "250 2.1.5 Ok\r\n"),
                     kResetOk,
                     kHappy.mail};
    for (int i = 0; i < kMany; ++i)
        script.push_back(kHappy.rcpt);
    script.insert(script.end(), {kHappy.data, kHappy.endOfData, kHappy.quit});
    ScriptedServer server(PerConnection{{script}});
    WriteSettings(root, "\\smtp.ini", server.address());
    root.write("\\queue\\.keep", "");
    std::vector<std::string> names = WriteMails(root, {"\\smtp.ini"}, "a@x.org;b@x.org;c@x.org");
    std::u16string second = Wide("\\queue\\many.mf");
    ASSERT_TRUE(SMTP_WriteMailFile(reinterpret_cast<unsigned short*>(second.data()), "\\smtp.ini",
                                   "dev@plant.example", many.c_str(), "Test", "Hello", nullptr,
                                   nullptr, 0));
    names.push_back("\\queue\\many.mf");

    const std::vector<MailOutcome> got = DrainStoredMails(names);

    EXPECT_EQ(got[0].Status, MAILSTAT_RCPT_REJECTED);
    EXPECT_EQ(got[0].ReplyCode, 550);
    EXPECT_FALSE(root.exists(names[0]));
    EXPECT_EQ(got[1].Status, MAILSTAT_SENT);
    const ServerConnection session = server.connection(0);
    ASSERT_GE(session.lines.size(), 7u);
    EXPECT_EQ(session.lines[1], "MAIL FROM:<dev@plant.example>\r\n");
    EXPECT_EQ(session.lines[4], "RCPT TO:<c@x.org>\r\n");
    EXPECT_EQ(session.lines[5], "RSET\r\n");
    EXPECT_EQ(Count(session.lines, "DATA\r\n"), 1u);
    ASSERT_EQ(session.mails.size(), 1u);
    EXPECT_EQ(Count(session.lines, "RCPT TO:<" + std::string(190, 'x') + "59@example.org>\r\n"),
              1u);
}

namespace {

// A settings file of `keys` ("KEY=value" lines) for the scripted server at `address`.
void WriteKeys(const ScratchRoot& root, const std::string& name, const std::string& address,
               const std::vector<std::string>& keys) {
    std::string text = "[SMTP]\r\nMAILSERVER_IP_ADDRESS=" + address + "\r\n";
    for (const std::string& key : keys)
        text += key + "\r\n";
    root.write(name, text);
}

} // namespace

// Two mails to one server and user, each with a token file of its own: the second is another
// logon, so the first one's refused token does not keep it from its own session.
TEST(Drain, TwoTokenFilesAreTwoLogons) {
    ScratchRoot root;
    const Action xoauth2Ehlo = Reply("250-scripted.test\r\n250 AUTH XOAUTH2\r\n");
    ScriptedServer server(PerConnection{{
        {kHappy.greeting, xoauth2Ehlo, Reply("535 5.7.8 Token expired\r\n")},
        Join({{kHappy.greeting, xoauth2Ehlo, Reply("235 2.7.0 Accepted\r\n")},
              Accepted(),
              {kHappy.quit}}),
    }});
    root.write("\\PermStore\\old.token", "ya29.old");
    root.write("\\PermStore\\new.token", "ya29.new");
    const std::vector<std::string> common = {"CLIENT_NAME=client", "TIMEOUT=5", "AUTH=XOAUTH2",
                                             "USER=ann@plant.example"};
    std::vector<std::string> old = common;
    old.push_back("TOKEN_FILE=\\PermStore\\old.token");
    std::vector<std::string> renewed = common;
    renewed.push_back("TOKEN_FILE=\\PermStore\\new.token");
    WriteKeys(root, "\\old.ini", server.address(), old);
    WriteKeys(root, "\\new.ini", server.address(), renewed);
    const std::vector<std::string> names = WriteMails(root, {"\\old.ini", "\\new.ini"});

    const std::vector<MailOutcome> got = DrainStoredMails(names);

    EXPECT_EQ(got[0].Status, MAILSTAT_LOGON_FAILED);
    EXPECT_TRUE(root.exists(names[0]));
    EXPECT_EQ(got[1].Status, MAILSTAT_SENT);
    EXPECT_FALSE(root.exists(names[1]));
    ASSERT_EQ(server.connectionCount(), 2u);
    EXPECT_EQ(server.connection(1).mails.size(), 1u);
}

// Each mail's outcome is its own record, filled as its session goes: the logon's facts (here a
// token file that others may read) are every mail's of the session, not only the first one's,
// and a refused RSET after a refused mail belongs to no mail, so the refusal stays the one that
// decided it.
TEST(Drain, EachMailHasTheSessionsFactsAndItsOwnReply) {
    ScratchRoot root;
    ScriptedServer server(PerConnection{{Join({
        {kHappy.greeting, Reply("250-scripted.test\r\n250 AUTH XOAUTH2\r\n"),
         Reply("235 2.7.0 Accepted\r\n")},
        Accepted(),
        {kHappy.mail, Reply("550 5.1.1 No such user\r\n"), Reply("502 5.5.1 No RSET\r\n")},
    })}});
    root.write("\\PermStore\\shared.token", "ya29.token");
    WriteKeys(root, "\\smtp.ini", server.address(),
              {"CLIENT_NAME=client", "TIMEOUT=5", "AUTH=XOAUTH2", "USER=ann@plant.example",
               "TOKEN_FILE=\\PermStore\\shared.token"});
    const std::vector<std::string> names = WriteMails(root, {"\\smtp.ini", "\\smtp.ini"});

    const std::vector<MailOutcome> got = DrainStoredMails(names);

    ASSERT_EQ(server.connectionCount(), 1u);
    EXPECT_EQ(got[0].Status, MAILSTAT_SENT);
    EXPECT_EQ(got[1].Status, MAILSTAT_RCPT_REJECTED);
    for (const MailOutcome& outcome : got)
        EXPECT_STREQ(outcome.SharedTokenFile, "\\PermStore\\shared.token");
    EXPECT_EQ(got[1].ReplyCode, 550);
    EXPECT_STREQ(got[1].Reply, "550 5.1.1 No such user\r\n");
    EXPECT_STREQ(got[1].Command, "RCPT TO");
    EXPECT_EQ(server.connection(0).lines.back(), "RSET\r\n");
}

// Every key that the logon reads makes another logon when it differs: the second mail never goes
// on the first one's session, which ends with QUIT after its own mail. The second session is
// only begun (the server closes it after its greeting, or there is no server at all).
TEST(Drain, EveryLogonKeyIsPartOfTheSession) {
    const std::vector<std::string> base = {
        "CLIENT_NAME=client", "TIMEOUT=5",  "PORT=2525", "TLS=none",        "TLS_CA_FILE=\\a.pem",
        "TLS_VERIFY=true",    "AUTH=LOGIN", "USER=ann",  "PASSWORD=secret", "TOKEN_FILE=\\a.token"};
    const struct {
        std::string key; // its line replaces the base's line of the same key
        bool sameServer; // the second mail reaches the same server
    } rows[] = {
        {"MAILSERVER_IP_ADDRESS=", false}, // another address: filled in below
        {"PORT=2526", false},
        {"TIMEOUT=6", true},
        {"TLS=starttls", true},
        {"TLS=implicit", true},
        {"TLS_CA_FILE=\\b.pem", true},
        {"TLS_VERIFY=false", true},
        {"CLIENT_NAME=other", true},
        {"AUTH=PLAIN", true},
        {"USER=bob", true},
        {"PASSWORD=other", true},
        {"TOKEN_FILE=\\b.token", true},
    };
    const std::string nobody = PickLoopbackAddress();
    ASSERT_FALSE(nobody.empty());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        ScratchRoot root;
        const Script first =
            Join({{kHappy.greeting, kHappy.ehlo, kHappy.authLogin, kHappy.user, kHappy.password},
                  Accepted(),
                  {kHappy.quit}});
        ScriptedServer server(PerConnection{{first, {kHappy.greeting}}});
        const std::string name = row.key.substr(0, row.key.find('=') + 1);
        std::vector<std::string> other = base;
        if (name == "MAILSERVER_IP_ADDRESS=")
            WriteKeys(root, "\\b.ini", nobody, base);
        else {
            std::replace_if(
                other.begin(), other.end(),
                [&](const std::string& k) { return k.starts_with(name); }, row.key);
            WriteKeys(root, "\\b.ini", server.address(), other);
        }
        WriteKeys(root, "\\a.ini", server.address(), base);
        const std::vector<std::string> names = WriteMails(root, {"\\a.ini", "\\b.ini"});

        const std::vector<MailOutcome> got = DrainStoredMails(names);

        EXPECT_EQ(got[0].Status, MAILSTAT_SENT);
        EXPECT_EQ(got[1].Status, MAILSTAT_LOGON_FAILED);
        // The second session reaches the server when the logon goes there (the drain may end
        // before the server has taken note of it: its record is waited for).
        if (row.sameServer)
            EXPECT_NE(server.connection(1).connectedAt, Clock::time_point{});
        else
            EXPECT_EQ(server.connectionCount(), 1u);
        const ServerConnection session = server.connection(0);
        EXPECT_EQ(Count(session.lines, "MAIL FROM:<dev@plant.example>\r\n"), 1u);
        ASSERT_FALSE(session.lines.empty());
        EXPECT_EQ(session.lines.back(), "QUIT\r\n");
    }
}

// A reply that the step cannot take, or bytes behind the last reply due, put the session out of
// step: every later reply would be one off. The mail under way fares as when its session breaks
// at that step (kept, no reply taken as its verdict), no QUIT follows, and the next mail goes on
// a new session, where nothing left over from the first can refuse it. With and without
// PIPELINING, where the next mail's envelope would otherwise meet the stray line first.
TEST(Drain, ReplyOutOfStepEndsTheSession) {
    const Action stray = Reply("550 5.1.1 Stray\r\n");
    const std::string strayText = "550 5.1.1 Stray\r\n";
    const struct Case {
        const char* what;
        Script mail; // the first mail's replies after the logon
        int32_t status;
        bool kept;
        // Pipelined, the next mail's envelope has gone out behind the data before the verdict.
        bool atVerdict = false;
    } cases[] = {
        {"a line behind the verdict",
         {kHappy.mail, kHappy.rcpt, kHappy.data, Reply("250 2.0.0 Ok: queued\r\n" + strayText)},
         MAILSTAT_RESULT_NO_REPLY,
         true,
         true},
        {"a 354 as the verdict",
         {kHappy.mail, kHappy.rcpt, kHappy.data, Reply("354 Go ahead\r\n")},
         MAILSTAT_RESULT_NO_REPLY,
         true,
         true},
        {"a 250 to DATA",
         {kHappy.mail, kHappy.rcpt, Reply("250 2.0.0 Ok\r\n")},
         MAILSTAT_DATA_NO_REPLY,
         true},
        {"a line behind the 354 to DATA",
         {kHappy.mail, kHappy.rcpt, Reply("354 Go ahead\r\n" + strayText)},
         MAILSTAT_DATA_NO_REPLY,
         true},
        {"a line behind the envelope's last reply",
         {kHappy.mail, Reply("250 2.1.5 Ok\r\n" + strayText)},
         MAILSTAT_RCPT_NO_REPLY,
         true},
        {"a 354 to MAIL FROM", {Reply("354 Go ahead\r\n")}, MAILSTAT_MAILFROM_NO_REPLY, true},
        {"a line behind the RSET after a refusal",
         {kHappy.mail, Reply("550 5.1.1 No such user\r\n"), Reply("250 2.0.0 Ok\r\n" + strayText)},
         MAILSTAT_RCPT_REJECTED,
         false},
    };
    for (const bool pipelining : {false, true}) {
        const Action ehlo =
            pipelining ? Reply("250-scripted.test\r\n250 PIPELINING\r\n") : kHappy.ehlo;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (pipelining ? ", pipelined" : ""));
            ScratchRoot root;
            // Pipelined, the line behind the verdict is taken for the next MAIL FROM's reply;
            // the line too many then comes in one segment with the last reply due, where the
            // client sees it (a stray that comes later is caught by its class only).
            const Action next = pipelining && c.atVerdict ? Reply(strayText + strayText) : stray;
            ScriptedServer server(PerConnection{{
                Join({{kHappy.greeting, ehlo}, c.mail, {next, stray}}),
                Join({{kHappy.greeting, ehlo}, Accepted(), {kHappy.quit}}),
            }});
            WriteSettings(root, "\\smtp.ini", server.address());
            const std::vector<std::string> names =
                WriteMails(root, std::vector<std::string>(2, "\\smtp.ini"));
            TraceCapture capture;

            const std::vector<MailOutcome> got = DrainStoredMails(names);

            EXPECT_EQ(got[0].Status, c.status) << capture.stderrText();
            EXPECT_EQ(root.exists(names[0]), c.kept);
            EXPECT_EQ(got[1].Status, MAILSTAT_SENT) << capture.stderrText();
            EXPECT_FALSE(root.exists(names[1]));
            for (const MailOutcome& outcome : got)
                EXPECT_STRNE(outcome.Reply, strayText.c_str());
            EXPECT_EQ(server.connectionCount(), 2u);
            if (server.connectionCount() < 2)
                continue;
            const ServerConnection first = server.connection(0);
            EXPECT_EQ(Count(first.lines, "QUIT\r\n"), 0u);
            EXPECT_EQ(Count(first.lines, "MAIL FROM:<dev@plant.example>\r\n"),
                      pipelining && c.atVerdict ? 2u : 1u);
            EXPECT_EQ(server.connection(1).mails.size(), 1u);
            EXPECT_NE(capture.stderrText().find("is out of step with the commands sent"),
                      std::string::npos);
        }
    }
}

// PIPELINING: a group fills the command buffer up to its zero byte and goes out in one send; a
// command that would take the zero byte's place opens the next group. The server answers each
// group only once its last command is in, so a client that cut a group short would wait in vain.
TEST(Drain, PipelinedGroupThatFillsTheCommandBuffer) {
    const std::string sender = "dev@plant.example";
    const size_t mailFrom = std::string("MAIL FROM:<" + sender + ">\r\n").size();
    const size_t rcptFrame = std::string("RCPT TO:<>\r\n").size();
    constexpr size_t kBuffer = 10000; // the command buffer, its zero byte included
    constexpr size_t kRecipients = 49;
    const struct Case {
        const char* what;
        size_t groupBytes;              // MAIL FROM and every RCPT TO
        std::vector<size_t> groupSizes; // the commands of each group
    } cases[] = {
        {"the buffer full to its zero byte: one group", kBuffer - 1, {1 + kRecipients}},
        {"one byte more: the last command opens a second group", kBuffer, {kRecipients, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // 48 recipients of 200-byte commands, and the last one makes up the rest.
        std::vector<std::string> recipients;
        size_t bytes = mailFrom;
        for (size_t i = 0; i + 1 < kRecipients; ++i) {
            recipients.push_back(std::string(200 - rcptFrame - 12 - 3, 'x') +
                                 std::to_string(100 + i) + "@example.org");
            bytes += recipients.back().size() + rcptFrame;
        }
        const size_t last = c.groupBytes - bytes - rcptFrame;
        recipients.push_back(std::string(last - 12, 'y') + "@example.org");
        std::string list;
        for (const std::string& r : recipients)
            list += (list.empty() ? "" : ";") + r;

        Script script = {kHappy.greeting, Reply("250-scripted.test\r\n250 PIPELINING\r\n")};
        bool first = true;
        for (const size_t size : c.groupSizes) {
            std::string replies = first ? "250 2.1.0 Ok\r\n" : "";
            for (size_t i = first ? 1 : 0; i < size; ++i)
                replies += "250 2.1.5 Ok\r\n";
            for (size_t i = 0; i + 1 < size; ++i)
                script.push_back(Action{});
            script.push_back(Reply(replies));
            first = false;
        }
        script.insert(script.end(), {kHappy.data, kHappy.endOfData, kHappy.quit});
        ScratchRoot root;
        ScriptedServer server(PerConnection{{script}});
        WriteSettings(root, "\\smtp.ini", server.address());
        const std::vector<std::string> names = WriteMails(root, {"\\smtp.ini"}, list);

        const std::vector<MailOutcome> got = DrainStoredMails(names);

        EXPECT_EQ(got[0].Status, MAILSTAT_SENT);
        const ServerConnection session = server.connection(0);
        size_t envelope = 0;
        for (const std::string& line : session.lines)
            if (line.starts_with("MAIL FROM:") || line.starts_with("RCPT TO:"))
                envelope += line.size();
        EXPECT_EQ(envelope, c.groupBytes);
        EXPECT_EQ(session.mails.size(), 1u);
    }
}
