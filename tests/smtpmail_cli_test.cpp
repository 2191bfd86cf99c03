// The smtpmail command against the scripted server: what a person sees and the exit status.
#include "support/real_server.h"
#include "support/scratch_root.h"
#include "support/scripted_server.h"
#include "support/test_certificates.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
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

// `smtpmail send` (or the words in `front`) with the mail's options.
ProgramResult SmtpmailSend(std::vector<std::string> front = {"send"}) {
    for (const std::string& option : MailOptions())
        front.push_back(option);
    return Smtpmail(front);
}

// The outcome line of a send: "sent" on standard output; the line of a mail that was not sent is
// the last line on standard error (below the library's lines), standard output then empty.
std::string OutcomeLine(const ProgramResult& got) {
    if (!got.out.empty())
        return got.out;
    const size_t end = got.err.size() >= 2 ? got.err.size() - 2 : 0;
    const size_t start = got.err.rfind('\n', end);
    return start == std::string::npos ? got.err : got.err.substr(start + 1);
}

struct SendCase {
    const char* what;
    Happy dialogue{};
    int wantExit;
    const char* wantOut;
    const char* wantErr = ""; // --quiet: no failure lines, only the line of a mail not sent
};

TEST(SmtpmailCommand, SendReportsTheOutcomeAndExitsWithTheStatus) {
    const SendCase cases[] = {
        {.what = "sent", .wantExit = 0, .wantOut = "sent\n"},
        {.what = "recipient refused",
         .dialogue = {.rcpt = Reply("550 5.1.1 No such user\r\n")},
         .wantExit = 8,
         .wantOut = "",
         .wantErr = "not sent: the server refused a recipient: 550 5.1.1 No such user; status 8 "
                    "(MAILSTAT_RCPT_REJECTED, 5.1.1)\n"},
        {.what = "delivered, the connection reset instead of the reply to QUIT",
         .dialogue = {.quit = ResetConnection()},
         .wantExit = 18,
         .wantOut = "sent; the server did not answer QUIT (status 18)\n"},
        {.what = "greeting refused",
         .dialogue = {.greeting = Reply("554 5.3.2 Not now\r\n")},
         .wantExit = 2,
         .wantOut = "",
         .wantErr = "not sent: the server turned the session away at its greeting: 554 5.3.2 Not "
                    "now; status 2 (MAILSTAT_LOGON_FAILED, 5.3.2)\n"},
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
        EXPECT_EQ(got.err, c.wantErr);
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

TEST(SmtpmailCommand, SendFileDrainsAnOutboxInOneSessionAndKeepsOnlyTheMailRefusedForNow) {
    ScratchRoot root;
    // One session for the three mails; the second meets a temporary refusal (class 4) at its
    // recipient: it must stay for another attempt, and RSET clears the way for the third.
    const Happy happy;
    ScriptedServer server(PerConnection{{{
        happy.greeting,
        happy.ehlo, // logon
        happy.mail,
        happy.rcpt,
        happy.data,
        happy.endOfData, // 1
        happy.mail,
        Reply("450 4.2.0 Mailbox busy, try later\r\n"), // 2
        Reply("250 2.0.0 Reset\r\n"),                   // RSET
        happy.mail,
        happy.rcpt,
        happy.data,
        happy.endOfData, // 3
        happy.quit,
    }}});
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

    // A file that cannot be read gets its line where it stands, and exit status 66.
    const ProgramResult got =
        Smtpmail({"send-file", "--quiet", files[0], "\\outbox\\gone.mail", files[1], files[2]});

    EXPECT_EQ(got.exitCode, 66) << got.err;
    EXPECT_EQ(got.out,
              "\\outbox\\1.mail: sent\n"
              "\\outbox\\gone.mail: cannot be read\n"
              "\\outbox\\2.mail: not sent: the server refused a recipient: 450 4.2.0 "
              "Mailbox busy, try later; status 8 (MAILSTAT_RCPT_REJECTED, 4.2.0); kept for "
              "another attempt\n"
              "\\outbox\\3.mail: sent\n");
    // The lines of the files not sent stand on standard error too (--quiet drops only the
    // library's lines), for a log that keeps the failures alone.
    EXPECT_EQ(got.err,
              "\\outbox\\gone.mail: cannot be read\n"
              "\\outbox\\2.mail: not sent: the server refused a recipient: 450 4.2.0 "
              "Mailbox busy, try later; status 8 (MAILSTAT_RCPT_REJECTED, 4.2.0); kept for "
              "another attempt\n");
    EXPECT_FALSE(root.exists(files[0]));
    EXPECT_TRUE(root.exists(files[1]));
    EXPECT_FALSE(root.exists(files[2]));
    EXPECT_EQ(server.connectionCount(), 1u);
    const ServerConnection session = server.connection(0);
    ASSERT_EQ(session.mails.size(), 2u);
    EXPECT_EQ(session.lines.back(), "QUIT\r\n");
}

// A folder stands for its mail files: only its "*.mail" entries, not its subfolders' nor its
// other files, oldest first whatever their names, in one drain; an empty folder is a quiet run.
TEST(SmtpmailCommand, SendFileOfAFolderSendsItsMailFilesOldestFirst) {
    ScratchRoot root;
    const Happy happy;
    ScriptedServer server(PerConnection{{{
        happy.greeting, happy.ehlo,                                      // logon
        happy.mail, happy.rcpt, happy.data, happy.endOfData,             // b
        happy.mail, happy.rcpt, happy.data, happy.endOfData,             // c
        happy.mail, happy.rcpt, happy.data, happy.endOfData, happy.quit, // a
    }}});
    WriteSettings(root, server.address());
    root.write("\\outbox\\sub\\.keep", "");
    root.write("\\empty\\.keep", "");
    const struct {
        const char* file;
        const char* subject;
        time_t age; // seconds before now
    } mails[] = {{"\\outbox\\a.mail", "third", 10},
                 {"\\outbox\\b.mail", "first", 300},
                 {"\\outbox\\c.mail", "second", 200},
                 {"\\outbox\\sub\\d.mail", "in a subfolder", 400},
                 {"\\outbox\\e.mail.part", "not a mail file", 500}};
    for (const auto& mail : mails) {
        std::vector<std::string> args = {"write", mail.file};
        for (const std::string& option : MailOptions())
            args.push_back(option == "Hello" ? mail.subject : option);
        ASSERT_EQ(Smtpmail(args).exitCode, 0);
        const timespec times[2] = {{time(nullptr) - mail.age, 0}, {time(nullptr) - mail.age, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, root.host(mail.file).c_str(), times, 0), 0);
    }

    const ProgramResult got = Smtpmail({"send-file", "--quiet", "\\outbox"});

    EXPECT_EQ(got.exitCode, 0) << got.err;
    EXPECT_EQ(got.out, "\\outbox\\b.mail: sent\n\\outbox\\c.mail: sent\n\\outbox\\a.mail: sent\n");
    EXPECT_EQ(got.err, "");
    ASSERT_EQ(server.connectionCount(), 1u);
    const std::vector<std::string> received = server.connection(0).mails;
    ASSERT_EQ(received.size(), 3u);
    EXPECT_NE(received[0].find("Subject: first"), std::string::npos);
    EXPECT_NE(received[2].find("Subject: third"), std::string::npos);
    EXPECT_TRUE(root.exists("\\outbox\\sub\\d.mail"));
    EXPECT_TRUE(root.exists("\\outbox\\e.mail.part"));

    const ProgramResult quiet = Smtpmail({"send-file", "\\empty"});
    EXPECT_EQ(quiet.exitCode, 0);
    EXPECT_EQ(quiet.out + quiet.err, "");
    EXPECT_EQ(server.connectionCount(), 1u);
}

// A key that the library does not read is a warning on every run, the mail sent or not; the mail
// still goes, and --quiet drops the warning.
TEST(SmtpmailCommand, UnknownSettingsKeyIsAWarningOnEveryRun) {
    ScratchRoot root;
    ScriptedServer server(HappyDialogue());
    root.write("\\smtp.ini", "[SMTP]\nCLIENT_NAME=cli-test\nMAILSERVER_IP_ADDRESS=" +
                                 server.address() + "\nTIMEOUT=10\nTSL=starttls\n");
    const ProgramResult sent = SmtpmailSend();
    EXPECT_EQ(sent.exitCode, 0) << sent.err;
    EXPECT_EQ(sent.out, "sent\n");
    EXPECT_EQ(sent.err, "smtpmail: warning: \\smtp.ini: unknown key TSL (line 5); did you mean "
                        "TLS?\n");
    const ProgramResult quiet = SmtpmailSend({"send", "--quiet"});
    EXPECT_EQ(quiet.exitCode, 0);
    EXPECT_EQ(quiet.err, "");
}

// The conventions of a command-line mail tool: the joined and the short forms of the options and
// standard input for the body reach the server as the long forms would.
TEST(SmtpmailCommand, OptionFormsAndStandardInputGiveTheSameMail) {
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string input;
        const char* wantBody;
    } cases[] = {
        {"--opt=value",
         {"--settings=\\smtp.ini", "--from=a@b.test", "--to=c@d.test", "--subject=Hello",
          "--body=Body text."},
         "",
         "Body text."},
        {"short options, apart and joined",
         {"-c", "\\smtp.ini", "-fa@b.test", "-t", "c@d.test", "-sHello", "--body", "Body text."},
         "",
         "Body text."},
        {"body from standard input",
         {"-c", "\\smtp.ini", "-f", "a@b.test", "-t", "c@d.test", "-s", "Hello", "--body-file",
          "-"},
         "Read from\nstandard input.\n",
         "Read from\r\nstandard input.\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchRoot root;
        ScriptedServer server(HappyDialogue());
        WriteSettings(root, server.address());
        std::vector<std::string> args = {PROGRAM, "send", "-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProgramResult got = RunProgram(args, c.input);
        ASSERT_EQ(got.exitCode, 0) << got.out << got.err;
        EXPECT_EQ(got.out, "sent\n");
        const ServerConnection connection = server.connection(0);
        EXPECT_NE(connection.received.find("MAIL FROM:<a@b.test>\r\nRCPT TO:<c@d.test>\r\n"),
                  std::string::npos)
            << connection.received;
        ASSERT_EQ(connection.mails.size(), 1u);
        EXPECT_NE(connection.mails[0].find("Subject: Hello\r\n"), std::string::npos);
        EXPECT_NE(connection.mails[0].find(c.wantBody), std::string::npos) << connection.mails[0];
    }
}

TEST(SmtpmailCommand, VersionIsTheProjectVersion) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, {"-V"}, {"send", "--version"}}) {
        const ProgramResult got = Smtpmail(args);
        EXPECT_EQ(got.exitCode, 0);
        EXPECT_EQ(got.out, std::string("smtpmail ") + SMTPMAIL_VERSION + "\n");
    }
}

// Mistakes in the addresses or the body are refused with a line that says why, and no
// connection is opened for them.
TEST(SmtpmailCommand, BadAddressesAndBodiesAreRefusedBeforeConnecting) {
    ScratchRoot root;
    const std::string fifo = root.path() + "/body.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string tooLarge(16 * 1024 * 1024 + 1, 'x');
    const std::string sparse = root.write("\\large.txt", "");
    ASSERT_EQ(::truncate(sparse.c_str(), 16 * 1024 * 1024 + 1), 0);
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string input;
        int wantExit;
        const char* wantErr;
    } cases[] = {
        {"empty --to", {"--to", "", "--body", "b"}, "", 64, "--to names no recipient"},
        {"separators only", {"--to", " ; ,", "--body", "b"}, "", 64, "--to names no recipient"},
        {"a blank inside an address",
         {"--to", "c@d.test; e f@g.test", "--body", "b"},
         "",
         64,
         "the recipient 'e f@g.test' holds a blank"},
        {"angle brackets",
         {"--to", "<c@d.test>", "--body", "b"},
         "",
         64,
         "the recipient '<c@d.test>' holds an angle bracket"},
        {"a sender with a blank",
         {"--to", "c@d.test", "--from", "a b@c.test", "--body", "b"},
         "",
         64,
         "the sender 'a b@c.test' holds a blank"},
        {"a body above 16 MiB on standard input",
         {"--to", "c@d.test", "--body-file", "-"},
         tooLarge,
         65,
         "the body (standard input) is larger than 16 MiB"},
        {"a body file above 16 MiB",
         {"--to", "c@d.test", "--body-file", sparse},
         "",
         65,
         "is larger than 16 MiB"},
        {"a device without end as the body file",
         {"--to", "c@d.test", "--body-file", "/dev/zero"},
         "",
         66,
         "is a device"},
        {"a named pipe as the body file, with no writer",
         {"--to", "c@d.test", "--body-file", fifo},
         "",
         66,
         "is a named pipe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server(HappyDialogue());
        WriteSettings(root, server.address());
        std::vector<std::string> args = {PROGRAM,      "send",      "--settings",
                                         "\\smtp.ini", "--subject", "s"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (std::find(args.begin(), args.end(), "--from") == args.end())
            args.insert(args.end(), {"--from", "a@b.test"});
        const ProgramResult got = RunProgram(args, c.input);
        EXPECT_EQ(got.exitCode, c.wantExit) << got.err;
        EXPECT_NE(got.err.find(c.wantErr), std::string::npos) << got.err;
        EXPECT_EQ(got.out, "");
        server.stop();
        EXPECT_EQ(server.connectionCount(), 0u);
    }
}

// How often `needle` stands in the writable memory of process `pid` (its heap, stack and data),
// read in blocks; mappings above 256 MiB (a sanitizer's shadow memory) are left out.
int CountInMemory(pid_t pid, const std::string& needle) {
    constexpr unsigned long kBlock = 1 << 20;
    constexpr unsigned long kLargest = 256ul << 20;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
    int found = 0;
    std::string line;
    std::string bytes;
    while (mem >= 0 && std::getline(maps, line)) {
        unsigned long from = 0, to = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[1] != 'w' ||
            to - from > kLargest)
            continue;
        // Each block after the first begins with the end of the one before, so that a needle
        // across two blocks is found once.
        for (unsigned long at = from; at < to; at += kBlock) {
            const unsigned long back = at == from ? 0 : needle.size() - 1;
            bytes.resize(std::min(kBlock, to - at) + back);
            const ssize_t n =
                ::pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(at - back));
            if (n <= 0)
                break;
            bytes.resize(static_cast<size_t>(n));
            for (size_t i = bytes.find(needle); i != std::string::npos;
                 i = bytes.find(needle, i + 1))
                ++found;
        }
    }
    if (mem >= 0)
        ::close(mem);
    return found;
}

// The readable-settings warning reads the file, password and all: no copy of those bytes is
// left in the command's memory while it sends (looked at while the server holds its greeting).
TEST(SmtpmailCommand, PasswordWarningLeavesNoCopyOfTheFile) {
    ScratchRoot root;
    const auto greeting = std::make_shared<Gate>();
    ScriptedServer server(HappyDialogue(
        {.greeting = Reply("220 scripted.test ESMTP\r\n").until(greeting), .auth = true}));
    const std::string marker = "PASSWORD=kx7-unique-secret-4711";
    const std::string host = root.write(
        "\\smtp.ini", "[SMTP]\nCLIENT_NAME=cli-test\nMAILSERVER_IP_ADDRESS=" + server.address() +
                          "\nUSER=u\n" + marker + "\n");
    ASSERT_EQ(::chmod(host.c_str(), 0644), 0);
    std::vector<std::string> args = {PROGRAM, "send"};
    for (const std::string& option : MailOptions())
        args.push_back(option);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    for (int i = 0; i < 2000 && server.connectionCount() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(server.connectionCount(), 1u);
    EXPECT_EQ(CountInMemory(pid, marker), 0);
    greeting->open();
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A settings file with the password in clear that other users can read gets a warning, as mail
// clients give; a private one, or one without a password, gets none.
TEST(SmtpmailCommand, WarnsWhenASettingsFileWithAPasswordIsReadableByOthers) {
    const struct {
        const char* what;
        const char* extra;
        mode_t mode;
        bool wantWarning;
    } cases[] = {
        {.what = "password, readable by all",
         .extra = "USER=u\nPASSWORD=secret\n",
         .mode = 0644,
         .wantWarning = true},
        {.what = "password, readable by the group",
         .extra = " password = secret\r\n",
         .mode = 0640,
         .wantWarning = true},
        {.what = "password, private",
         .extra = "USER=u\nPASSWORD=secret\n",
         .mode = 0600,
         .wantWarning = false},
        {.what = "no password, readable by all",
         .extra = "USER=u\nPASSWORD=\n",
         .mode = 0644,
         .wantWarning = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchRoot root;
        const std::string host = root.write(
            "\\smtp.ini",
            std::string("[SMTP]\nCLIENT_NAME=cli-test\nMAILSERVER_IP_ADDRESS=127.0.0.1\n") +
                c.extra);
        ASSERT_EQ(::chmod(host.c_str(), c.mode), 0);
        // write stores the mail without a connection, and reads the settings path all the same.
        std::vector<std::string> args = {"write", "\\1.mail"};
        for (const std::string& option : MailOptions())
            args.push_back(option);
        const ProgramResult got = Smtpmail(args);
        EXPECT_EQ(got.exitCode, 0) << got.err;
        EXPECT_EQ(got.err.find("holds a PASSWORD and can be read by other users") !=
                      std::string::npos,
                  c.wantWarning)
            << got.err;
    }
}

// A token file that other users can read is warned of once a run, as a readable password is.
TEST(SmtpmailCommand, WarnsWhenATokenFileIsReadableByOthers) {
    for (const mode_t mode : {0600, 0640, 0604}) {
        SCOPED_TRACE(mode);
        ScratchRoot root;
        ScriptedServer server(Script{Reply("220 scripted.test ESMTP\r\n"),
                                     Reply("250-scripted.test\r\n250 AUTH XOAUTH2\r\n"),
                                     Reply("235 2.7.0 ok\r\n"), Reply("250 2.1.0 Ok\r\n"),
                                     Reply("250 2.1.5 Ok\r\n"), Reply("354 go ahead\r\n"),
                                     Reply("250 2.0.0 queued\r\n"), Reply("221 2.0.0 Bye\r\n")});
        root.write("\\smtp.ini",
                   "[SMTP]\nCLIENT_NAME=cli-test\nMAILSERVER_IP_ADDRESS=" + server.address() +
                       "\nTIMEOUT=10\nAUTH=XOAUTH2\nUSER=u\nTOKEN_FILE=\\tok\n");
        ASSERT_EQ(::chmod(root.write("\\tok", "a-token").c_str(), mode), 0);
        const ProgramResult got = SmtpmailSend();
        EXPECT_EQ(got.exitCode, 0) << got.err;
        const std::string warning = "smtpmail: warning: the token file '\\tok' can be read by "
                                    "other users; make it private: chmod 600 '" +
                                    root.host("\\tok") + "'\n";
        EXPECT_EQ(got.err, mode == 0600 ? "" : warning);
    }
}

// send-file learns each mail's settings file from the mail file itself: a readable one that holds
// the password is named once per run, however many mails name it, and a private one not at all.
TEST(SmtpmailCommand, SendFileWarnsOnceOfASettingsFileWithAReadablePassword) {
    for (const mode_t mode : {mode_t{0644}, mode_t{0600}}) {
        SCOPED_TRACE(mode);
        ScratchRoot root;
        ScriptedServer server(PerConnection{{HappyDialogue(), HappyDialogue()}});
        const std::string host =
            root.write("\\smtp.ini", "[SMTP]\nCLIENT_NAME=cli-test\nMAILSERVER_IP_ADDRESS=" +
                                         server.address() + "\nUSER=u\nPASSWORD=secret\n");
        ASSERT_EQ(::chmod(host.c_str(), 0600), 0); // write itself warns of a readable one
        for (const std::string file : {"\\1.mail", "\\2.mail"}) {
            std::vector<std::string> args = {"write", file};
            for (const std::string& option : MailOptions())
                args.push_back(option);
            const ProgramResult written = Smtpmail(args);
            ASSERT_EQ(written.exitCode, 0) << written.err;
        }
        ASSERT_EQ(::chmod(host.c_str(), mode), 0);

        const ProgramResult got = Smtpmail({"send-file", "\\1.mail", "\\2.mail"});

        const std::string warning = "holds a PASSWORD and can be read by other users";
        const size_t first = got.err.find(warning);
        EXPECT_EQ(first != std::string::npos, mode == 0644) << got.err;
        if (first != std::string::npos) {
            EXPECT_EQ(got.err.find(warning, first + 1), std::string::npos) << got.err;
        }
    }
}

// A login in clear text to a server off this host (0.0.0.0 reaches this host's server without
// being a loopback address) is told once a run as a warning, in place of the library's line of
// every mail; the mails go.
TEST(SmtpmailCommand, SendFileWarnsOnceOfALoginInClearText) {
    RealServer server({.address = "127.0.0.1"});
    ASSERT_TRUE(server.ready());
    ScratchRoot root;
    const std::string host = root.write(
        "\\smtp.ini", "[SMTP]\nCLIENT_NAME=cli-test\nMAILSERVER_IP_ADDRESS=0.0.0.0\nPORT=" +
                          std::to_string(server.port()) +
                          "\nUSER=user\nPASSWORD=secret\nTIMEOUT=10\n");
    ASSERT_EQ(::chmod(host.c_str(), 0600), 0);
    for (const std::string file : {"\\1.mail", "\\2.mail"}) {
        std::vector<std::string> args = {"write", file};
        for (const std::string& option : MailOptions())
            args.push_back(option);
        ASSERT_EQ(Smtpmail(args).exitCode, 0);
    }

    const ProgramResult got = Smtpmail({"send-file", "\\1.mail", "\\2.mail"});

    EXPECT_EQ(got.exitCode, 0) << got.err;
    const std::string warning = "smtpmail: warning: the login went to the server in clear text";
    const size_t first = got.err.find(warning);
    EXPECT_NE(first, std::string::npos) << got.err;
    EXPECT_EQ(got.err.find(warning, first + 1), std::string::npos) << got.err;
    EXPECT_EQ(got.err.find("TLS is none"), std::string::npos) << got.err;
    EXPECT_EQ(server.messages(2).size(), 2u);
}

// The outcome line a person acts on: what failed first, in words, with the server's own words
// printable and bounded, then the status.
TEST(SmtpmailCommand, OutcomeLineSaysWhatFailedFirst) {
    const struct {
        const char* what;
        std::string keys = {}; // after CLIENT_NAME, the server's address and TIMEOUT
        bool namesServer = true;
        int timeout = 10;
        Happy dialogue{};
        int wantExit;
        std::string wantOut;
    } cases[] = {
        {.what = "recipient refused",
         .dialogue = {.rcpt = Reply("550 5.1.1 <c@d.test>: User unknown\r\n")},
         .wantExit = 8,
         .wantOut = "not sent: the server refused a recipient: 550 5.1.1 <c@d.test>: User unknown; "
                    "status 8 (MAILSTAT_RCPT_REJECTED, 5.1.1)\n"},
        {.what = "a multi-line reply with control bytes",
         .dialogue = {.endOfData =
                          Reply("554-5.7.1 Rejected\r\n554 5.7.1 see \x1b[31mred\x7f\xe9\r\n")},
         .wantExit = 17,
         .wantOut = "not sent: the server refused the mail: 554-5.7.1 Rejected / 554 5.7.1 see "
                    "\\x1b[31mred\\x7f\\xe9; status 17 (MAILSTAT_MESSAGE_REJECTED, 5.7.1)\n"},
        {.what = "the connection ends instead of a reply to the sender",
         .dialogue = {.mail = CloseConnection()},
         .wantExit = 5,
         .wantOut = "not sent: no reply came to the sender (the connection ended or timed out); "
                    "status 5 (MAILSTAT_MAILFROM_REJECTED)\n"},
        {.what = "STARTTLS refused",
         .keys = "TLS=starttls\n",
         .dialogue = {.startTls = true, .startTlsReply = Reply("454 4.7.0 TLS not available\r\n")},
         .wantExit = 2,
         .wantOut = "not sent: the server refused STARTTLS: 454 4.7.0 TLS not available; status 2 "
                    "(MAILSTAT_LOGON_FAILED, 4.7.0)\n"},
        {.what = "EHLO refused where STARTTLS is wanted",
         .keys = "TLS=starttls\n",
         .dialogue = {.ehlo = Reply("502 5.5.2 Unknown command\r\n")},
         .wantExit = 2,
         .wantOut = "not sent: the server refused EHLO, so STARTTLS cannot be used: 502 5.5.2 "
                    "Unknown command; status 2 (MAILSTAT_LOGON_FAILED, 5.5.2)\n"},
        {.what = "password refused",
         .keys = "USER=u\nPASSWORD=p\n",
         .dialogue = {.auth = true,
                      .password = Reply("535 5.7.8 Authentication credentials invalid\r\n")},
         .wantExit = 2,
         .wantOut =
             "not sent: the server refused the login (USER, PASSWORD): 535 5.7.8 "
             "Authentication credentials invalid; status 2 (MAILSTAT_LOGON_FAILED, 5.7.8)\n"},
        {.what = "a token file that does not exist",
         .keys = "AUTH=XOAUTH2\nUSER=u\nTOKEN_FILE=\\none.token\n",
         .wantExit = 2,
         .wantOut = "not sent: cannot log on: cannot open TOKEN_FILE \\none.token (no such file); "
                    "status 2 (MAILSTAT_LOGON_FAILED)\n"},
        {.what = "a password too long for its line",
         .keys = "USER=u\nPASSWORD=" + std::string(190, 'p') + "\n",
         .dialogue = {.auth = true},
         .wantExit = 2,
         .wantOut = "not sent: cannot log on: PASSWORD is longer than 189 bytes, the most that "
                    "AUTH LOGIN sends on one line; status 2 (MAILSTAT_LOGON_FAILED)\n"},
        {.what = "a port of implicit TLS reached in clear text: no greeting comes",
         .timeout = 1,
         .dialogue = {.greeting = GoSilent()},
         .wantExit = 2,
         .wantOut = "not sent: no session with the server: the connection ended or timed out in "
                    "the logon (a port of implicit TLS needs TLS=implicit); status 2 "
                    "(MAILSTAT_LOGON_FAILED)\n"},
        {.what = "a TLS value in capitals",
         .keys = "TLS=STARTTLS\n",
         .wantExit = 1,
         .wantOut = "not sent: TLS=STARTTLS in \\smtp.ini is not a value TLS takes (none, "
                    "starttls, implicit); status 1 (MAILSTAT_SETTINGS_ERROR)\n"},
        {.what = "an AUTH value in small letters",
         .keys = "AUTH=plain\n",
         .wantExit = 1,
         .wantOut =
             "not sent: AUTH=plain in \\smtp.ini is not a value AUTH takes (LOGIN, PLAIN, XOAUTH2, "
             "OAUTHBEARER, auto); "
             "status 1 (MAILSTAT_SETTINGS_ERROR)\n"},
        {.what = "a port that is no number",
         .keys = "PORT=25a\n",
         .wantExit = 1,
         .wantOut = "not sent: PORT=25a in \\smtp.ini is not a value PORT takes (a port number "
                    "from 1 to 65535); status 1 (MAILSTAT_SETTINGS_ERROR)\n"},
        {.what = "a required key misspelt",
         .keys = "MAILSERVER_IP_ADRESS=10.1.2.3\n",
         .namesServer = false,
         .wantExit = 1,
         .wantOut =
             "not sent: the settings file \\smtp.ini lacks MAILSERVER_IP_ADDRESS (line 4 has "
             "MAILSERVER_IP_ADRESS); status 1 (MAILSTAT_SETTINGS_ERROR)\n"},
        {.what = "a key given twice",
         .keys = "TLS=none\nTLS=starttls\n",
         .wantExit = 1,
         .wantOut = "not sent: TLS is given twice in \\smtp.ini (lines 5 and 6): keep one of them; "
                    "status 1 (MAILSTAT_SETTINGS_ERROR)\n"},
        {.what = "a user name longer than its buffer",
         .keys = "USER=" + std::string(260, 'u') + "\nPASSWORD=p\n",
         .wantExit = 1,
         .wantOut = "not sent: the value of USER in \\smtp.ini is longer than 259 characters, "
                    "which it cannot hold; status 1 (MAILSTAT_SETTINGS_ERROR)\n"},
        {.what = "no server named",
         .namesServer = false,
         .wantExit = 1,
         .wantOut = "not sent: the settings file \\smtp.ini lacks MAILSERVER_IP_ADDRESS (or it is "
                    "larger than 1 MiB); status 1 (MAILSTAT_SETTINGS_ERROR)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchRoot root;
        ScriptedServer scripted(HappyDialogue(c.dialogue));
        root.write("\\smtp.ini",
                   "[SMTP]\nCLIENT_NAME=cli-test\n" +
                       (c.namesServer ? "MAILSERVER_IP_ADDRESS=" + scripted.address() + "\n" : "") +
                       "TIMEOUT=" + std::to_string(c.timeout) + "\n" + c.keys);
        const ProgramResult got = SmtpmailSend();
        EXPECT_EQ(got.exitCode, c.wantExit) << got.err;
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(OutcomeLine(got), c.wantOut) << got.err;
    }

    // A long reply is cut at 200 characters, the cut marked.
    const std::string longText(300, 'w');
    ScratchRoot root;
    ScriptedServer scripted(HappyDialogue({.rcpt = Reply("550 " + longText + "\r\n")}));
    WriteSettings(root, scripted.address());
    const ProgramResult got = SmtpmailSend();
    const std::string wantShown = "550 " + longText.substr(0, 200 - 4 - 3) + "...;";
    EXPECT_NE(OutcomeLine(got).find("a recipient: " + wantShown), std::string::npos) << got.err;
}

// The settings file and the CA file that cannot be read are named with the reason; a connect that
// fails is named in words, never by the platform's error number.
TEST(SmtpmailCommand, OutcomeLineNamesFilesAndConnectsInWords) {
    {
        ScratchRoot root;
        std::vector<std::string> args = {"send"};
        for (const std::string& option : MailOptions())
            args.push_back(option == "\\smtp.ini" ? "\\none.ini" : option);
        const ProgramResult got = Smtpmail(args);
        EXPECT_EQ(got.exitCode, 1);
        EXPECT_EQ(OutcomeLine(got),
                  "not sent: cannot read the settings file \\none.ini: no such file; "
                  "status 1 (MAILSTAT_SETTINGS_ERROR)\n");
    }
    {
        ScratchRoot root;
        ScriptedServer scripted(HappyDialogue());
        root.write("\\smtp.ini",
                   "[SMTP]\nCLIENT_NAME=cli-test\nMAILSERVER_IP_ADDRESS=" + scripted.address() +
                       "\nTLS=implicit\nTLS_CA_FILE=/no/such/ca.pem\nTIMEOUT=10\n");
        const ProgramResult got = SmtpmailSend();
        EXPECT_EQ(got.exitCode, 2);
        EXPECT_EQ(OutcomeLine(got),
                  "not sent: cannot read the CA file /no/such/ca.pem: no such file; "
                  "status 2 (MAILSTAT_LOGON_FAILED)\n")
            << got.err;
    }
    // No server: the connect is refused, and the line says so in words.
    {
        ScratchRoot root;
        WriteSettings(root, "127.0.254.1"); // in no helper's range: nothing listens there
        const ProgramResult got = SmtpmailSend();
        EXPECT_EQ(got.exitCode, 2);
        EXPECT_EQ(OutcomeLine(got),
                  "not sent: cannot connect to 127.0.254.1 port 2525: the connection was "
                  "refused (nothing listens there); status 2 (MAILSTAT_LOGON_FAILED)\n");
        EXPECT_EQ(OutcomeLine(got).find("0x"), std::string::npos);
    }

    // A name that no resolver knows (RFC 2606: .invalid is never a real name).
    {
        ScratchRoot root;
        WriteSettings(root, "no-such-host.invalid");
        const ProgramResult got = SmtpmailSend();
        EXPECT_EQ(got.exitCode, 2);
        EXPECT_EQ(OutcomeLine(got), "not sent: no such host: no-such-host.invalid; status 2 "
                                    "(MAILSTAT_LOGON_FAILED)\n");
    }

    // A server whose accept queue is full: the kernel drops the SYN, the connect times out.
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(ScriptedServer::port);
        at.sin_addr.s_addr = htonl(0x7f00fe02); // 127.0.254.2, in no helper's range
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        ASSERT_EQ(::listen(listener, 0), 0);
        std::vector<int> fillers;
        for (int i = 0; i < 3;
             ++i) { // the first fills the queue, the others wait as the command will
            fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
            ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&at), sizeof at);
        }
        ScratchRoot root;
        root.write("\\smtp.ini", "[SMTP]\nCLIENT_NAME=cli-test\nMAILSERVER_IP_ADDRESS=127.0.254.2\n"
                                 "TIMEOUT=1\n");
        const ProgramResult got = SmtpmailSend();
        for (const int fd : fillers)
            ::close(fd);
        ::close(listener);
        EXPECT_EQ(got.exitCode, 2);
        EXPECT_EQ(OutcomeLine(got),
                  "not sent: cannot connect to 127.0.254.2 port 2525: timed out; status 2 "
                  "(MAILSTAT_LOGON_FAILED)\n")
            << got.err;
    }
}

// A settings file, a CA file or a mail file that is a named pipe without a writer is named as
// such at once: the command's own look at a file never waits in its open.
TEST(SmtpmailCommand, NamedPipesNeverHoldTheCommand) {
    ScratchRoot root;
    ScriptedServer server(HappyDialogue());
    ASSERT_EQ(::mkfifo(root.host("\\pipe").c_str(), 0600), 0);
    root.write("\\ca.ini",
               "[SMTP]\nCLIENT_NAME=cli-test\nMAILSERVER_IP_ADDRESS=" + server.address() +
                   "\nTLS=implicit\nTLS_CA_FILE=" + root.host("\\pipe") + "\nTIMEOUT=10\n");
    const std::string notAFile = "it is not a regular file (a named pipe, a device or a socket)";
    const struct {
        const char* settings;
        int wantExit;
        std::string wantOut;
    } cases[] = {
        {"\\pipe", 1,
         "not sent: cannot read the settings file \\pipe: " + notAFile +
             "; status 1 (MAILSTAT_SETTINGS_ERROR)\n"},
        {"\\ca.ini", 2,
         "not sent: cannot read the CA file " + root.host("\\pipe") + ": " + notAFile +
             "; status 2 (MAILSTAT_LOGON_FAILED)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        std::vector<std::string> args = {"send"};
        for (const std::string& option : MailOptions())
            args.push_back(option == "\\smtp.ini" ? c.settings : option);
        const ProgramResult got = Smtpmail(args);
        EXPECT_EQ(got.exitCode, c.wantExit) << got.err;
        EXPECT_EQ(OutcomeLine(got), c.wantOut) << got.err;
    }
    const ProgramResult drained = Smtpmail({"send-file", "\\pipe"});
    EXPECT_EQ(drained.exitCode, 66);
    EXPECT_EQ(drained.out, "\\pipe: cannot be read\n");
}

// Against a real server: a wrong password is named by the server's own reply.
TEST(SmtpmailCommand, OutcomeLineGivesARealServersRefusal) {
    RealServer server;
    ASSERT_TRUE(server.ready());
    ScratchRoot root;
    root.write("\\smtp.ini", "[SMTP]\nCLIENT_NAME=cli-test\nMAILSERVER_IP_ADDRESS=" +
                                 server.address() + "\nUSER=user\nPASSWORD=wrong\nTIMEOUT=10\n");
    std::vector<std::string> args = {"send"};
    for (const std::string& option : MailOptions())
        args.push_back(option);
    const ProgramResult got = Smtpmail(args);
    EXPECT_EQ(got.exitCode, 2);
    EXPECT_TRUE(OutcomeLine(got).starts_with(
        "not sent: the server refused the login (USER, PASSWORD): 535 "))
        << got.err;
}

// A TLS handshake that fails is named with the TLS layer's reason, not as a lost connection, and
// with what to do where the reason tells: the certificates trusted, a port that speaks plain text.
TEST(SmtpmailCommand, OutcomeLineGivesTheReasonOfAFailedTlsHandshake) {
    const std::string address = PickLoopbackAddress();
    TestCertificates certs({address});
    ASSERT_TRUE(certs.ok());
    RealServer server({.tls = "implicit",
                       .cert = certs.untrusted.cert,
                       .key = certs.untrusted.key,
                       .address = address});
    ASSERT_TRUE(server.ready());
    ScratchRoot root;
    root.write("\\certs\\.keep", ""); // a trust store of no certificate
    const std::string settings = "[SMTP]\nCLIENT_NAME=cli-test\nMAILSERVER_IP_ADDRESS=" + address +
                                 "\nPORT=" + std::to_string(server.port()) +
                                 "\nTLS=implicit\nTIMEOUT=10\n";
    const std::string verifyFailed = "not sent: the TLS handshake failed: certificate verify "
                                     "failed: unable to get local issuer certificate (the "
                                     "certificates trusted are ";
    const std::string status = "; status 2 (MAILSTAT_LOGON_FAILED)\n";
    const struct {
        const char* what;
        std::string keys;
        std::string wantLine;
    } cases[] = {
        {"a CA file that lacks the server's authority", "TLS_CA_FILE=" + certs.caFile() + "\n",
         verifyFailed + "those of TLS_CA_FILE " + certs.caFile() +
             ", which must hold the certificate of the authority that signed the server's)" +
             status},
        {"the system's trust store", "",
         verifyFailed + "the system's trust store (SSL_CERT_DIR " + root.host("\\certs") +
             "); for a server whose certificate another authority signed, give that "
             "authority's PEM file as TLS_CA_FILE)" +
             status},
    };
    ::unsetenv("SSL_CERT_FILE");
    ::setenv("SSL_CERT_DIR", root.host("\\certs").c_str(), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        root.write("\\smtp.ini", settings + c.keys);
        const ProgramResult got = SmtpmailSend();
        EXPECT_EQ(got.exitCode, 2);
        EXPECT_EQ(OutcomeLine(got), c.wantLine) << got.err;
    }
    ::unsetenv("SSL_CERT_DIR");

    // TLS=implicit to a port that greets in plain text, as a STARTTLS port does.
    ScriptedServer plain(HappyDialogue());
    root.write("\\smtp.ini", "[SMTP]\nCLIENT_NAME=cli-test\nMAILSERVER_IP_ADDRESS=" +
                                 plain.address() + "\nTLS=implicit\nTIMEOUT=10\n");
    const ProgramResult got = SmtpmailSend();
    EXPECT_EQ(got.exitCode, 2);
    EXPECT_EQ(OutcomeLine(got), "not sent: the TLS handshake failed: wrong version number (the "
                                "server answered in plain text: a port of STARTTLS, such as 587 "
                                "or 25, needs TLS=starttls)" +
                                    status)
        << got.err;
}

// A server whose certificate was not checked (TLS_VERIFY=false) is a warning once a run, the
// mails sent, however many sessions the run made.
TEST(SmtpmailCommand, UncheckedCertificateIsAWarningOnceARun) {
    const std::string address = PickLoopbackAddress();
    TestCertificates certs({address});
    ASSERT_TRUE(certs.ok());
    RealServer server({.tls = "implicit",
                       .cert = certs.untrusted.cert,
                       .key = certs.untrusted.key,
                       .address = address});
    ASSERT_TRUE(server.ready());
    ScratchRoot root;
    for (const char* name : {"one", "two"}) // two settings files: two sessions
        root.write(std::string("\\") + name + ".ini",
                   "[SMTP]\nCLIENT_NAME=" + std::string(name) + "\nMAILSERVER_IP_ADDRESS=" +
                       address + "\nPORT=" + std::to_string(server.port()) +
                       "\nTLS=implicit\nTLS_VERIFY=false\nTIMEOUT=10\n");
    const std::string warning = "smtpmail: warning: TLS_VERIFY=false: the server's certificate "
                                "was not checked, so anyone on the way could pose as the server "
                                "and read the mail and the login\n";
    for (const char* name : {"one", "two"}) {
        std::vector<std::string> args = {"write", std::string("\\") + name + ".mail"};
        for (const std::string& option : MailOptions())
            args.push_back(option == "\\smtp.ini" ? std::string("\\") + name + ".ini" : option);
        ASSERT_EQ(Smtpmail(args).exitCode, 0);
    }
    const ProgramResult drained = Smtpmail({"send-file", "\\one.mail", "\\two.mail"});
    EXPECT_EQ(drained.exitCode, 0) << drained.err;
    EXPECT_EQ(drained.err, warning);

    std::vector<std::string> args = {"send"};
    for (const std::string& option : MailOptions())
        args.push_back(option == "\\smtp.ini" ? "\\one.ini" : option);
    const ProgramResult sent = Smtpmail(args);
    EXPECT_EQ(sent.exitCode, 0) << sent.err;
    EXPECT_EQ(sent.err, warning);
    args.push_back("--quiet");
    EXPECT_EQ(Smtpmail(args).err, "");
    EXPECT_EQ(server.messages(4).size(), 4u);
}

// The run-time modules are found where the library's code is, never by the program's argv[0],
// which the program's caller chooses: a module planted beside a forged argv[0] (here a library
// that loads but is no TLS module) is not loaded, and the mail goes over TLS.
TEST(SmtpmailCommand, ModulesAreNotFoundThroughArgvZero) {
    TestCertificates certs({});
    ASSERT_TRUE(certs.ok());
    ScriptedServer server(
        HappyDialogue({.startTls = true}),
        ServerOptions{.tls = ServerTls{.cert = certs.server.cert, .key = certs.server.key}});
    ScratchRoot root;
    root.write("\\smtp.ini",
               "[SMTP]\nCLIENT_NAME=cli-test\nMAILSERVER_IP_ADDRESS=" + server.address() +
                   "\nTLS=starttls\nTLS_VERIFY=false\nTIMEOUT=10\n");
    Dl_info libm{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::cos), &libm), 0);
    const std::string planted = root.host("\\planted");
    std::filesystem::create_directories(planted);
    std::filesystem::copy_file(libm.dli_fname, planted + "/libsmtpmail_tls.so");

    std::vector<std::string> args = {"/bin/bash",           "-c",    "exec -a \"$0\" \"$@\"",
                                     planted + "/smtpmail", PROGRAM, "send"};
    for (const std::string& option : MailOptions())
        args.push_back(option);
    const ProgramResult got = RunProgram(args);
    EXPECT_EQ(got.exitCode, 0) << got.out << got.err;
    EXPECT_EQ(got.out, "sent\n") << got.err;
}

// The bytes of a mail file as the writer lays them out: the type, six lengths, six strings each
// with its zero byte.
std::string MailFileBytes(const std::vector<std::string>& strings) {
    std::string bytes(4, '\1');
    bytes[1] = bytes[2] = bytes[3] = '\0';
    for (const std::string& text : strings)
        for (int shift = 0; shift < 32; shift += 8)
            bytes += static_cast<char>((text.size() >> shift) & 0xff);
    for (const std::string& text : strings)
        bytes += text + '\0';
    return bytes;
}

// Stored mails that no later run will send are named as such with the reason, not "kept for
// another attempt" on every run for ever.
TEST(SmtpmailCommand, SendFileNamesDamagedAndUnsendableMails) {
    ScratchRoot root;
    ScriptedServer server(HappyDialogue());
    WriteSettings(root, server.address());
    const std::string whole =
        MailFileBytes({"\\smtp.ini", "a@b.test", "c@d.test", "Hello", "Body text.", ""});
    root.write("\\damaged.mail", whole.substr(0, whole.size() - 8)); // cut inside the body
    root.write("\\unsendable.mail",
               MailFileBytes({"\\smtp.ini", "a@b.test", "c@d.test\r\nRCPT TO:<e@f.test>", "Hello",
                              "Body text.", ""}));

    root.write("\\whole.mail", whole);
    ASSERT_EQ(::symlink(root.host("\\whole.mail").c_str(), root.host("\\link.mail").c_str()), 0);

    const ProgramResult got =
        Smtpmail({"send-file", "\\damaged.mail", "\\unsendable.mail", "\\link.mail"});

    EXPECT_EQ(got.exitCode, 75);
    EXPECT_EQ(got.out, "\\damaged.mail: damaged (it ends inside \"Body\" (its length word says 10 "
                       "bytes, the file holds 66)); kept, but it will never be sent: move it out "
                       "of the queue\n"
                       "\\unsendable.mail: unsendable (its sender or a recipient holds a line "
                       "break, an angle bracket, a blank or a control character); kept, but it "
                       "will never be sent: write the mail again and remove this file\n"
                       "\\link.mail: unsendable (it is a symbolic link: a mail file is sent by "
                       "its one name only, so that it can be deleted once sent); kept, but it "
                       "will never be sent: put the file itself in the queue\n")
        << got.err;
    // The library's own lines of both stand on standard error.
    EXPECT_NE(got.err.find("Mail file '\\damaged.mail' not sent, it ends inside"),
              std::string::npos)
        << got.err;
    EXPECT_NE(got.err.find("Mail file '\\unsendable.mail' not sent: its recipient list holds"),
              std::string::npos)
        << got.err;
    EXPECT_TRUE(root.exists("\\damaged.mail"));
    EXPECT_TRUE(root.exists("\\unsendable.mail"));
    EXPECT_TRUE(root.exists("\\link.mail"));
    EXPECT_EQ(server.connectionCount(), 0u);
}

// A mail sent whose file is still there would be sent again by the next run: its line says so,
// the library's line of the failed deletion shows, and the exit status is 74, even where another
// file was not sent.
TEST(SmtpmailCommand, SendFileTellsOfASentMailWhoseFileCouldNotBeDeleted) {
    ScratchRoot root;
    ScriptedServer server(HappyDialogue());
    WriteSettings(root, server.address());
    root.write("\\stuck.mail",
               MailFileBytes({"\\smtp.ini", "a@b.test", "c@d.test", "Hello", "Body text.", ""}));
    // The immutable attribute stops unlink() even for root, whom permission bits do not stop.
    const auto immutable = [&](bool on) {
        const int fd = ::open(root.host("\\stuck.mail").c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        if (fd >= 0)
            ::close(fd);
        return done;
    };
    if (!immutable(true))
        GTEST_SKIP() << "the file system has no immutable attribute";

    const ProgramResult got = Smtpmail({"send-file", "\\stuck.mail", "\\gone.mail"});
    EXPECT_TRUE(immutable(false));

    EXPECT_EQ(got.exitCode, 74);
    EXPECT_EQ(got.out, "\\stuck.mail: sent, but the mail file could not be deleted (the line "
                       "above says why): remove it, or a later run sends it again\n"
                       "\\gone.mail: cannot be read\n")
        << got.err;
    EXPECT_NE(got.err.find("SendMail(): Error: Could not delete file '\\stuck.mail'. File could "
                           "be repetitive send!"),
              std::string::npos)
        << got.err;
    EXPECT_TRUE(root.exists("\\stuck.mail"));
}

// Where results and diagnostics go to one file, the lines of a mail that was not sent stand
// before its result; a mail that was sent shows none (--trace: all of them, as they come).
TEST(SmtpmailCommand, SendFileShowsTheLinesOfAMailNotSentBeforeItsResult) {
    for (const bool trace : {false, true}) {
        SCOPED_TRACE(trace ? "--trace" : "without --trace");
        ScratchRoot root;
        ScriptedServer server(PerConnection{{
            HappyDialogue({.rcpt = Reply("450 4.2.0 Mailbox busy\r\n")}),
            HappyDialogue(),
        }});
        WriteSettings(root, server.address());
        const std::vector<std::string> files = {"\\1.mail", "\\2.mail"};
        for (const std::string& file : files) {
            std::vector<std::string> args = {"write", file};
            for (const std::string& option : MailOptions())
                args.push_back(option);
            ASSERT_EQ(Smtpmail(args).exitCode, 0);
        }

        // Both streams into one pipe, as `smtpmail send-file ... >log 2>&1` does.
        const ProgramResult got =
            RunProgram({"/bin/sh", "-c", "exec \"$0\" $1 send-file \"$2\" \"$3\" 2>&1", PROGRAM,
                        trace ? "--trace" : "", files[0], files[1]});

        EXPECT_EQ(got.exitCode, 75);
        const size_t refusal = got.out.find("SMTP server response to \"RCPT TO:\" is not SMTP_OK");
        const size_t first = got.out.find(
            "\\1.mail: not sent: the server refused a recipient: 450 4.2.0 Mailbox busy; status 8 "
            "(MAILSTAT_RCPT_REJECTED, 4.2.0); kept for another attempt\n");
        const size_t second = got.out.find("\\2.mail: sent\n");
        ASSERT_NE(refusal, std::string::npos) << got.out;
        ASSERT_NE(first, std::string::npos) << got.out;
        ASSERT_NE(second, std::string::npos) << got.out;
        EXPECT_LT(refusal, first) << got.out;
        EXPECT_LT(first, second) << got.out;
        // The second file's lines (its settings read again) only with --trace.
        EXPECT_EQ(got.out.substr(first, second - first).find("ReadIniSettings()") !=
                      std::string::npos,
                  trace)
            << got.out;
    }
}

// Runs the command with its standard error on a pseudo-terminal (stdout and stdin elsewhere) and
// gives back what the terminal received as `err`.
ProgramResult SmtpmailOnTerminal(const std::vector<std::string>& args) {
    static const std::string SCRIPT = R"(
import os, subprocess, sys
master, slave = os.openpty()
child = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=slave)
os.close(slave)
seen = b""
while True:
    try:
        piece = os.read(master, 65536)
    except OSError:  # EIO: the child and every copy of the terminal's far end have gone
        break
    if not piece:
        break
    seen += piece
sys.stderr.buffer.write(seen)
sys.exit(child.wait())
)";
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", SCRIPT, PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
}

// A large attachment shows one updating line on a terminal; nothing is shown for a small one,
// with --quiet, or when standard error is not a terminal.
TEST(SmtpmailCommand, ProgressLineOnlyOnATerminalForALargeAttachment) {
    ScratchRoot root;
    root.write("\\large.bin", std::string(2 * 1024 * 1024, 'L'));
    root.write("\\small.bin", std::string(512 * 1024, 'S'));
    const struct {
        const char* what;
        const char* attachment;
        bool terminal;
        bool quiet;
        bool wantProgress;
    } cases[] = {
        {.what = "2 MiB on a terminal",
         .attachment = "\\large.bin",
         .terminal = true,
         .quiet = false,
         .wantProgress = true},
        {.what = "2 MiB on a terminal, --quiet",
         .attachment = "\\large.bin",
         .terminal = true,
         .quiet = true,
         .wantProgress = false},
        {.what = "2 MiB into a pipe",
         .attachment = "\\large.bin",
         .terminal = false,
         .quiet = false,
         .wantProgress = false},
        {.what = "512 KiB on a terminal",
         .attachment = "\\small.bin",
         .terminal = true,
         .quiet = false,
         .wantProgress = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server(HappyDialogue());
        WriteSettings(root, server.address());
        std::vector<std::string> args = {"send", "--attach", c.attachment};
        if (c.quiet)
            args.push_back("--quiet");
        for (const std::string& option : MailOptions())
            args.push_back(option);
        args.insert(args.begin(), PROGRAM);
        const ProgramResult got =
            c.terminal ? SmtpmailOnTerminal({args.begin() + 1, args.end()}) : RunProgram(args);
        ASSERT_EQ(got.exitCode, 0) << got.err;
        const size_t line = got.err.find("\rsmtpmail: attachment ");
        EXPECT_EQ(line != std::string::npos, c.wantProgress) << got.err;
        if (c.wantProgress) {
            // The last state ends the line: every byte of the file was sent.
            EXPECT_NE(got.err.find("2.0 of 2.0 MiB sent, "), std::string::npos) << got.err;
            EXPECT_TRUE(got.err.ends_with("\r\n")) << got.err; // ended, as the terminal shows it
        }
    }
}

// A mail that is sent prints nothing on standard error, though the library wrote its lines of the
// absent optional keys (USER, PASSWORD, the log switch); --trace, before or after the command,
// shows every line as it comes.
TEST(SmtpmailCommand, QuietWhenSentAndEveryLineWithTrace) {
    const struct {
        std::vector<std::string> front; // before the mail's options
        bool wantLines;
    } cases[] = {
        {.front = {"send"}, .wantLines = false},
        {.front = {"send", "--trace"}, .wantLines = true},
        {.front = {"--trace", "send"}, .wantLines = true},
        {.front = {"-v", "send"}, .wantLines = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.front[0] + " " + c.front[1 % c.front.size()]);
        ScratchRoot root;
        ScriptedServer server(HappyDialogue());
        WriteSettings(root, server.address());
        const ProgramResult got = SmtpmailSend(c.front);
        ASSERT_EQ(got.exitCode, 0) << got.err;
        EXPECT_EQ(got.out, "sent\n");
        if (!c.wantLines) {
            EXPECT_EQ(got.err, "");
            continue;
        }
        EXPECT_NE(got.err.find("smtpmail(smtpmail): send2smtp(): MAIL FROM:<a@b.test>"),
                  std::string::npos)
            << got.err;
        EXPECT_NE(got.err.find("Could not read \"PASSWORD\""), std::string::npos) << got.err;
    }

    // Not sent: the mail's lines on standard error, then its outcome line.
    ScratchRoot root;
    ScriptedServer server(HappyDialogue({.rcpt = Reply("550 5.1.1 No such user\r\n")}));
    WriteSettings(root, server.address());
    const ProgramResult got = SmtpmailSend();
    EXPECT_EQ(got.exitCode, 8);
    EXPECT_NE(got.err.find("Could not read \"PASSWORD\""), std::string::npos) << got.err;
    EXPECT_NE(got.err.find("RCPT TO"), std::string::npos) << got.err;
    EXPECT_EQ(got.err.find("MAIL FROM:<a@b.test>"), std::string::npos) << got.err; // no progress
}

} // namespace
