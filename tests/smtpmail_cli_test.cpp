// The smtpmail command against the scripted server: what a person sees and the exit status.
#include "support/real_server.h"
#include "support/scratch_root.h"
#include "support/scripted_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace testing_support;

namespace {

const std::string PROGRAM = std::string(SMTPMAIL_BINARY_DIR) + "/tools/smtpmail";

ProgramResult Smtpmail(std::vector<std::string> args) {
    args.insert(args.begin(), PROGRAM);
    return RunProgram(args);
}

void WriteSettings(const ScratchRoot& root, const std::string& server) {
    root.write("\\smtp.ini",
               "[SMTP]\nCLIENT_NAME=cli-test\nMAILSERVER_IP_ADDRESS=" + server + "\nTIMEOUT=10\n");
}

std::vector<std::string> MailOptions() {
    return {"--settings", "\\smtp.ini", "--from", "a@b.test", "--to",
            "c@d.test",   "--subject",  "Hello",  "--body",   "Body text."};
}

struct SendCase {
    const char* what;
    Happy dialogue;
    int wantExit;
    const char* wantOut;
};

TEST(SmtpmailCommand, SendReportsTheOutcomeAndExitsWithTheStatus) {
    const SendCase cases[] = {
        {"sent", {}, 0, "sent\n"},
        {"recipient refused",
         {.rcpt = Reply("550 5.1.1 No such user\r\n")},
         8,
         "not sent: status 8 (MAILSTAT_RCPT_REJECTED): the server refused the recipient\n"},
        {"greeting refused",
         {.greeting = Reply("554 5.3.2 Not now\r\n")},
         2,
         "not sent: status 2 (MAILSTAT_LOGON_FAILED): no session with the server: it could not "
         "be reached, refused the greeting or the login\n"},
    };
    for (const SendCase& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchRoot root;
        ScriptedServer server(HappyDialogue(c.dialogue));
        WriteSettings(root, server.address());
        std::vector<std::string> args = {"send", "--quiet"};
        for (const std::string& option : MailOptions())
            args.push_back(option);
        const ProgramResult got = Smtpmail(args);
        EXPECT_EQ(got.exitCode, c.wantExit) << got.err;
        EXPECT_EQ(got.out, c.wantOut);
        EXPECT_EQ(got.err, ""); // --quiet: no failure lines
    }
}

TEST(SmtpmailCommand, WrongUsageExits64AndUnreadableFilesExit66) {
    ScratchRoot root;
    WriteSettings(root, "127.0.0.1");
    const struct {
        std::vector<std::string> args;
        int wantExit;
    } cases[] = {
        {{}, 64},
        {{"frobnicate"}, 64},
        {{"send", "--from", "a@b.test"}, 64},
        {{"send", "--settings", "\\smtp.ini", "--from", "a", "--to", "b", "--subject", "s"}, 64},
        {{"send", "--settings", "\\smtp.ini", "--from", "a", "--to", "b", "--subject", "s",
          "--body", "x", "--bogus"},
         64},
        {{"send", "--settings", "\\smtp.ini", "--from", "a", "--to", "b", "--subject", "s",
          "--body", "x", "--attach", "\\nothing.bin"},
         66},
        {{"send", "--settings", "\\smtp.ini", "--from", "a", "--to", "b", "--subject", "s",
          "--body-file", "\\missing.txt"},
         66},
        {{"send-file"}, 64},
        {{"send-file", "\\no-such.mail"}, 66},
        {{"--help"}, 0},
        {{"send", "--help"}, 0},
        {{"help", "send-file"}, 0},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const std::string& arg : c.args)
            shown += arg + " ";
        SCOPED_TRACE(shown);
        const ProgramResult got = Smtpmail(c.args);
        EXPECT_EQ(got.exitCode, c.wantExit) << got.out << got.err;
        if (c.wantExit == 64) {
            EXPECT_NE(got.err.find("try 'smtpmail"), std::string::npos) << got.err;
        }
    }
}

TEST(SmtpmailCommand, SendFileDrainsAnOutboxAndKeepsOnlyTheMailRefusedForNow) {
    ScratchRoot root;
    // The second mail meets a temporary refusal (class 4): it must stay for another attempt.
    ScriptedServer server(PerConnection{{
        HappyDialogue(),
        HappyDialogue({.rcpt = Reply("450 4.2.0 Mailbox busy, try later\r\n")}),
        HappyDialogue(),
    }});
    WriteSettings(root, server.address());
    const std::vector<std::string> files = {"\\outbox\\1.mail", "\\outbox\\2.mail",
                                            "\\outbox\\3.mail"};
    root.write("\\outbox\\.keep", "");
    for (const std::string& file : files) {
        std::vector<std::string> args = {"write", file};
        for (const std::string& option : MailOptions())
            args.push_back(option);
        const ProgramResult written = Smtpmail(args);
        ASSERT_EQ(written.exitCode, 0) << written.out << written.err;
    }

    const ProgramResult got = Smtpmail({"send-file", "--quiet", files[0], files[1], files[2]});

    EXPECT_EQ(got.exitCode, 75) << got.err;
    EXPECT_EQ(got.out, "\\outbox\\1.mail: sent\n"
                       "\\outbox\\2.mail: not sent; kept for another attempt\n"
                       "\\outbox\\3.mail: sent\n");
    EXPECT_FALSE(root.exists(files[0]));
    EXPECT_TRUE(root.exists(files[1]));
    EXPECT_FALSE(root.exists(files[2]));
    EXPECT_EQ(server.connectionCount(), 3u);
}

TEST(SmtpmailCommand, TraceTurnsOnProgressLines) {
    ScratchRoot root;
    ScriptedServer server(HappyDialogue());
    WriteSettings(root, server.address());
    std::vector<std::string> args = {"send", "--trace"};
    for (const std::string& option : MailOptions())
        args.push_back(option);
    const ProgramResult got = Smtpmail(args);
    ASSERT_EQ(got.exitCode, 0) << got.err;
    EXPECT_NE(got.err.find("smtpmail(smtpmail): send2smtp(): MAIL FROM: <a@b.test>"),
              std::string::npos)
        << got.err;
}

} // namespace
