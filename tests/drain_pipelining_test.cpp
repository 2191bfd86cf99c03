// Mails pipelined across their verdicts where the server offers PIPELINING: the next mail's
// MAIL FROM and RCPT TO, or QUIT, go out right behind a mail's end of data, and its verdict is
// read before their replies. The scripts hold each verdict back until what must come behind it
// has arrived, so a client that waited for the verdict first would wait in vain; each verdict
// still decides its own mail only.
#include "api/mail_internal.h"
#include "support/scratch_root.h"
#include "support/scripted_server.h"
#include "support/stored_mails.h"
#include "support/watchdog.h"
#include <smtpmail/mail_content.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace testing_support;

namespace {

const EveryTestWithin kBound{std::chrono::seconds(30)};

const Happy kHappy;
const Action kPipeliningEhlo = Reply("250-scripted.test\r\n250 PIPELINING\r\n");
const Action kNothing{};
const Action kOk = Reply("250 2.0.0 Ok: queued\r\n");

// `count` stored mails, each naming the scripted server at `address`; their names.
std::vector<std::string> WriteMails(const ScratchRoot& root, const std::string& address,
                                    int count) {
    root.write("\\smtp.ini", "[SMTP]\r\nCLIENT_NAME=client\r\nTIMEOUT=3\r\nMAILSERVER_IP_ADDRESS=" +
                                 address + "\r\n");
    root.write("\\queue\\.keep", "");
    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i) {
        names.push_back("\\queue\\" + std::to_string(i) + ".mf");
        std::u16string path = Wide(names.back());
        EXPECT_TRUE(SMTP_WriteMailFile(reinterpret_cast<unsigned short*>(path.data()), "\\smtp.ini",
                                       "dev@plant.example", "ops@example.org", "Test",
                                       "Hello world", nullptr, nullptr, 0));
    }
    return names;
}

// The rest of a session after the greeting and EHLO, for mails whose verdicts are `verdicts`:
// the first mail's MAIL FROM and RCPT TO as usual, then each verdict held back until the next
// mail's MAIL FROM (or QUIT, after the last) has arrived, and sent together with its reply.
Script Pipelined(const std::vector<std::string>& verdicts, bool quitAnswered = true) {
    Script script = {kHappy.greeting, kPipeliningEhlo, kHappy.mail, kHappy.rcpt};
    for (size_t i = 0; i < verdicts.size(); ++i) {
        script.push_back(kHappy.data);
        script.push_back(kNothing); // the end of data: its verdict waits
        const bool last = i + 1 == verdicts.size();
        const std::string next =
            last ? (quitAnswered ? "221 2.0.0 Bye\r\n" : "") : "250 2.1.0 Ok\r\n";
        script.push_back(Reply(verdicts[i] + next));
        if (!last)
            script.push_back(kHappy.rcpt);
    }
    return script;
}

} // namespace

// Three mails on one session, each verdict read behind the next mail's envelope (behind QUIT for
// the last): every mail sent, its verdict its own, and a refused one costs neither the session
// nor an RSET.
TEST(DrainPipelining, EachVerdictIsReadBehindWhatFollowsIt) {
    struct Case {
        const char* what;
        std::vector<std::string> verdicts;
        std::vector<int32_t> want;
    };
    const Case cases[] = {
        {"all taken",
         {"250 2.0.0 Ok\r\n", "250 2.0.0 Ok\r\n", "250 2.0.0 Ok\r\n"},
         {MAILSTAT_SENT, MAILSTAT_SENT, MAILSTAT_SENT}},
        {"the second refused",
         {"250 2.0.0 Ok\r\n", "554 5.7.1 Spam\r\n", "250 2.0.0 Ok\r\n"},
         {MAILSTAT_SENT, MAILSTAT_MESSAGE_REJECTED, MAILSTAT_SENT}},
        {"the last refused",
         {"250 2.0.0 Ok\r\n", "250 2.0.0 Ok\r\n", "451 4.3.0 Later\r\n"},
         {MAILSTAT_SENT, MAILSTAT_SENT, MAILSTAT_MESSAGE_REJECTED}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchRoot root;
        ScriptedServer server(PerConnection{{Pipelined(c.verdicts)}});
        const std::vector<std::string> names = WriteMails(root, server.address(), 3);

        const std::vector<MailOutcome> got = DrainStoredMails(names);

        for (size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(got[i].Status, c.want[i]) << names[i];
            EXPECT_EQ(got[i].Sent, c.want[i] == MAILSTAT_SENT) << names[i];
            EXPECT_EQ(got[i].ReplyCode, std::stoi(c.verdicts[i])) << names[i];
        }
        // A permanent refusal is deleted like a sent mail, a temporary one kept.
        EXPECT_EQ(root.exists(names[2]), c.want[2] != MAILSTAT_SENT);
        ASSERT_EQ(server.connectionCount(), 1u);
        const ServerConnection session = server.connection(0);
        EXPECT_EQ(session.mails.size(), 3u);
        EXPECT_EQ(session.received.find("RSET"), std::string::npos);
        EXPECT_EQ(session.lines.back(), "QUIT\r\n");
    }
}

// A verdict that costs the session (421, or none at all) decides its own mail only: the mails
// after it, whose envelope was already out, go on one new session and are sent.
TEST(DrainPipelining, VerdictThatEndsTheSessionDecidesItsOwnMailOnly) {
    struct Case {
        const char* what;
        Action verdict; // the reply to the first mail's data, once the second's MAIL FROM is in
        int32_t want;
        int code;
        bool kept;
    };
    const Case cases[] = {
        {"421", CloseAfter("421 4.3.2 Shutting down\r\n"), MAILSTAT_MESSAGE_REJECTED, 421, true},
        {"closed", CloseConnection(), MAILSTAT_MESSAGE_REJECTED, 0, true},
        {"cut", CloseAfter("25"), MAILSTAT_RESULT_NO_REPLY, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchRoot root;
        const Script first = {kHappy.greeting, kPipeliningEhlo, kHappy.mail, kHappy.rcpt,
                              kHappy.data,     kNothing,        c.verdict};
        ScriptedServer server(PerConnection{{first, Pipelined({"250 Ok\r\n", "250 Ok\r\n"})}});
        const std::vector<std::string> names = WriteMails(root, server.address(), 3);

        const std::vector<MailOutcome> got = DrainStoredMails(names);

        EXPECT_EQ(got[0].Status, c.want);
        EXPECT_EQ(got[0].ReplyCode, c.code);
        EXPECT_EQ(root.exists(names[0]), c.kept);
        EXPECT_EQ(got[1].Status, MAILSTAT_SENT);
        EXPECT_EQ(got[2].Status, MAILSTAT_SENT);
        ASSERT_EQ(server.connectionCount(), 2u);
        EXPECT_EQ(server.connection(1).mails.size(), 2u);
    }
}

// A mail sent alone: QUIT goes right behind its data, and the verdict decides it; a QUIT left
// without a reply after an accepted mail is status 18, as before; a line too many behind them
// leaves the mail undecided.
TEST(DrainPipelining, MailSentAloneHasQuitRightBehindItsData) {
    struct Case {
        const char* what;
        std::string replies; // to the data and QUIT, sent once QUIT is in
        int32_t want;
    };
    const Case cases[] = {
        {"taken", "250 2.0.0 Ok\r\n221 2.0.0 Bye\r\n", MAILSTAT_SENT},
        {"taken, QUIT unanswered", "250 2.0.0 Ok\r\n", MAILSTAT_LOGOFF_FAILED},
        {"refused", "554 5.7.1 No\r\n221 2.0.0 Bye\r\n", MAILSTAT_MESSAGE_REJECTED},
        // A line too many: which one was the verdict is not known.
        {"a stray line", "250 2.0.0 Ok\r\n250 2.0.0 Stray\r\n221 2.0.0 Bye\r\n",
         MAILSTAT_RESULT_NO_REPLY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchRoot root;
        ScriptedServer server(
            PerConnection{{{kHappy.greeting, kPipeliningEhlo, kHappy.mail, kHappy.rcpt, kHappy.data,
                            kNothing, Reply(c.replies)}}});
        root.write("\\smtp.ini", "[SMTP]\r\nCLIENT_NAME=client\r\nTIMEOUT=3\r\n"
                                 "MAILSERVER_IP_ADDRESS=" +
                                     server.address() + "\r\n");
        MailOutcome outcome;
        MAIL_CONTENT mail = MakeMailRecord({
            .SettingsFileName = MailStringOf("\\smtp.ini"),
            .Sender = MailStringOf("dev@plant.example"),
            .Recipient = MailStringOf("ops@example.org"),
            .Subject = MailStringOf("Test"),
            .Body = MailStringOf("Hello"),
        });
        EXPECT_EQ(SendMailWithOutcome(&mail, &outcome), c.want == MAILSTAT_SENT);
        EXPECT_EQ(mail.Status, c.want);
        EXPECT_EQ(outcome.Status, c.want);
        ASSERT_EQ(server.connectionCount(), 1u);
        EXPECT_EQ(server.connection(0).lines.back(), "QUIT\r\n");
    }
}

namespace {

const Action kChunkingEhlo = Reply("250-scripted.test\r\n250-PIPELINING\r\n250 CHUNKING\r\n");

// The session of mails in BDAT chunks where each verdict (the reply to its last chunk) is held
// back until the next mail's MAIL FROM, or QUIT, is in: `chunks` replies per mail, the verdict
// last. A client that waited for any reply of the data would wait in vain.
Script Chunked(const std::vector<std::string>& verdicts, int chunks = 1) {
    Script script = {kHappy.greeting, kChunkingEhlo, kHappy.mail, kHappy.rcpt};
    for (size_t i = 0; i < verdicts.size(); ++i) {
        for (int c = 1; c < chunks; ++c)
            script.push_back(kNothing); // a chunk before the last: its reply comes with the verdict
        script.push_back(kNothing);     // the last chunk
        std::string held;
        for (int c = 1; c < chunks; ++c)
            held += "250 2.0.0 chunk\r\n";
        const bool last = i + 1 == verdicts.size();
        script.push_back(
            Reply(held + verdicts[i] + (last ? "221 2.0.0 Bye\r\n" : "250 2.1.0 Ok\r\n")));
        if (!last)
            script.push_back(kHappy.rcpt);
    }
    return script;
}

} // namespace

// CHUNKING with PIPELINING: each mail in BDAT chunks without DATA, its last chunk in one send with
// the next mail's envelope (QUIT after the last), so a drained mail costs one round trip; the mail
// arrives whole and unstuffed; a refused verdict is its own mail's.
TEST(DrainPipelining, ChunkedMailsCostOneRoundTripEach) {
    ScratchRoot root;
    ScriptedServer server(
        PerConnection{{Chunked({"250 2.0.0 Ok\r\n", "554 5.7.1 Spam\r\n", "250 2.0.0 Ok\r\n"})}});
    const std::vector<std::string> names = WriteMails(root, server.address(), 3);

    const std::vector<MailOutcome> got = DrainStoredMails(names);

    EXPECT_EQ(got[0].Status, MAILSTAT_SENT);
    EXPECT_EQ(got[1].Status, MAILSTAT_MESSAGE_REJECTED);
    EXPECT_EQ(got[1].ReplyCode, 554);
    EXPECT_EQ(got[2].Status, MAILSTAT_SENT);
    ASSERT_EQ(server.connectionCount(), 1u);
    const ServerConnection session = server.connection(0);
    EXPECT_EQ(session.received.find("DATA\r\n"), std::string::npos);
    ASSERT_EQ(session.mails.size(), 3u);
    EXPECT_NE(session.mails[0].find("Hello world\r\n"), std::string::npos);
    EXPECT_FALSE(session.mails[0].ends_with("\r\n.\r\n"));
    EXPECT_EQ(session.lines.back(), "QUIT\r\n");
}

// A mail larger than one chunk: every chunk's reply is read after the last one's send, and a
// refused chunk fails the mail even when its last chunk is taken. A refused recipient sends no
// chunk at all: RSET, and nothing is delivered.
TEST(DrainPipelining, ChunkRepliesAndRefusedRecipient) {
    struct Case {
        const char* what;
        Script script;
        int32_t want;
        size_t delivered;
    };
    const std::string large(600 * 1024, 'x'); // three chunks of the DATA stage
    Script refusedChunk = {kHappy.greeting,
                           kChunkingEhlo,
                           kHappy.mail,
                           kHappy.rcpt,
                           kNothing,
                           kNothing,
                           kNothing,
                           Reply("250 2.0.0 chunk\r\n552 5.3.4 Too big\r\n250 2.0.0 Ok\r\n"
                                 "221 2.0.0 Bye\r\n")};
    const Case cases[] = {
        {"three chunks", Chunked({"250 2.0.0 Ok\r\n"}, 3), MAILSTAT_SENT, 1},
        {"a chunk refused", refusedChunk, MAILSTAT_MESSAGE_REJECTED, 1},
        {"recipient refused",
         {kHappy.greeting, kChunkingEhlo, kHappy.mail, Reply("550 5.1.1 No such user\r\n"),
          Reply("250 2.0.0 Reset\r\n"), kHappy.quit},
         MAILSTAT_RCPT_REJECTED,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchRoot root;
        ScriptedServer server(PerConnection{{c.script}});
        root.write("\\smtp.ini", "[SMTP]\r\nCLIENT_NAME=client\r\nTIMEOUT=3\r\n"
                                 "MAILSERVER_IP_ADDRESS=" +
                                     server.address() + "\r\n");
        root.write("\\queue\\.keep", "");
        std::u16string path = Wide("\\queue\\1.mf");
        ASSERT_TRUE(SMTP_WriteMailFile(reinterpret_cast<unsigned short*>(path.data()), "\\smtp.ini",
                                       "dev@plant.example", "ops@example.org", "Test",
                                       large.c_str(), nullptr, nullptr, 0));

        const std::vector<MailOutcome> got = DrainStoredMails({"\\queue\\1.mf"});

        EXPECT_EQ(got[0].Status, c.want);
        ASSERT_EQ(server.connectionCount(), 1u);
        const ServerConnection session = server.connection(0);
        EXPECT_EQ(session.mails.size(), c.delivered);
        if (c.delivered == 0) {
            EXPECT_EQ(session.received.find("BDAT"), std::string::npos);
        }
    }
}
