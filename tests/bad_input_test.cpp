// Damaged or hostile input through the whole send: settings files that cannot serve, subjects
// that would break the header or the mail data, attachments that are no files or that change
// while they are sent. Each ends with a defined status and a line that says what happened, and
// the server sees a well-formed dialogue: no command of the input's making, no early end of data.
#include "diag/trace.h"
#include "platform/time.h"
#include "smtp/phases.h"
#include "support/mail_fixture.h"
#include "support/scratch_root.h"
#include "support/scripted_server.h"
#include "support/trace_capture.h"
#include "support/watchdog.h"
#include <smtpmail/mail_content.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// A bound for every test here: a hang (an encoder that loops, mail data that never ends)
// fails that test by name within 30 s instead of running into the time-out of ctest.
const testing_support::EveryTestWithin kBound{std::chrono::seconds(30)};

constexpr const char* kIni = "\\smtp.ini";
const std::string kBoundary = MIME_BOUNDARY;

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

struct Outcome : SendOutcome {
    std::size_t connections = 0;
};

struct Mail {
    const char* sender = "from@x.test";
    const char* recipient = "to@x.test";
    std::string subject = "Subject";
    const char* attachment = nullptr;
    int type = 0;
};

// Sends one mail through the string overload with the settings file `ini`, both zones on. The
// server (kept by the caller) is asked for its first connection only when there was one.
Outcome Send(const ScratchRoot& root, const ScriptedServer& server, const std::string& ini,
             const Mail& mail = {}) {
    TraceAsWritten(ZONE_ERROR | ZONE_DEFAULT);
    root.write(kIni, ini);
    TraceCapture trace;
    Outcome out;
    MAIL_CONTENT record = TestMail({.settings = kIni,
                                    .sender = mail.sender,
                                    .recipient = mail.recipient,
                                    .subject = mail.subject.c_str(),
                                    .attachment = mail.attachment,
                                    .type = mail.type,
                                    .status = 0});
    out.result = SMTP_SendMail(&record);
    out.status = record.Status;
    out.trace = trace.stderrText();
    out.connections = server.connectionCount();
    if (out.connections > 0)
        out.got = server.connection(0);
    return out;
}

std::string Settings(const std::string& server, const std::string& more = "") {
    return "[SMTP]\nCLIENT_NAME=ctrl\nMAILSERVER_IP_ADDRESS=" + server + "\nTIMEOUT=20\n" + more;
}

// Bytes of every value, newlines, brackets and '=' among them, the same in every run.
std::string Garbage(std::size_t size) {
    std::string bytes(size, '\0');
    uint32_t x = 2463534242u;
    for (char& c : bytes) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

// A settings file that cannot serve never opens a connection: status 1, the key that failed
// named, then the pipeline's line for the file. One whose required keys are sound sends, and a
// damaged optional key or a line break smuggled into the client name is caught where it is used.
TEST(BadSettings, EachEndsWithAStatusAndTheLineForIt) {
    ScratchRoot root;
    ScriptedServer server(HappyDialogue());
    ASSERT_FALSE(server.address().empty());
    const std::string at = server.address();
    const std::string tooLong(300, 'x');
    const std::string missing = "ReadIniSettings(): Error: Could not read ";
    const std::string errors = "SendMail(): Error: There are errors in the file \\smtp.ini\n";
    const auto tooLongValue = [](const std::string& key) {
        return "ReadIniSettings(): Error: the value of " + key + " is longer than 259 characters";
    };
    const std::string controlByte = "ReadIniSettings(): Error: CLIENT_NAME holds a control "
                                    "character, which no EHLO may carry!\n";
    struct Row {
        const char* what;
        std::string ini;
        int32_t status;
        std::vector<std::string> lines{}; // in this order, not necessarily adjacent
        std::vector<std::string>
            commands{}; // the command lines the server got, when it was reached
    } const rows[] = {
        {.what = "a client name of 300 characters",
         .ini = "[SMTP]\nCLIENT_NAME=" + tooLong + "\nMAILSERVER_IP_ADDRESS=" + at + "\n",
         .status = 1,
         .lines = {tooLongValue("CLIENT_NAME"), errors}},
        {.what = "a server address of 300 characters",
         .ini = "[SMTP]\nCLIENT_NAME=ctrl\nMAILSERVER_IP_ADDRESS=" + tooLong + "\n",
         .status = 1,
         .lines = {tooLongValue("MAILSERVER_IP_ADDRESS"), errors}},
        {.what = "no [SMTP] section",
         .ini = "[MAIL]\nCLIENT_NAME=ctrl\nMAILSERVER_IP_ADDRESS=" + at + "\n",
         .status = 1,
         .lines = {missing + "\"CLIENT_NAME\"", missing + "\"MAILSERVER_IP_ADDRESS\"", errors}},
        {.what = "keys before any section",
         .ini = "CLIENT_NAME=ctrl\nMAILSERVER_IP_ADDRESS=" + at + "\n[SMTP]\n",
         .status = 1,
         .lines = {missing + "\"CLIENT_NAME\"", errors}},
        {.what = "binary garbage",
         .ini = Garbage(8192),
         .status = 1,
         .lines = {missing + "\"CLIENT_NAME\"", errors}},
        {.what = "an empty file",
         .ini = "",
         .status = 1,
         .lines = {missing + "\"CLIENT_NAME\"", errors}},
        {.what = "garbage after sound keys",
         .ini = Settings(at) + Garbage(4096),
         .status = 19,
         .commands = {"EHLO ctrl\r\n", "MAIL FROM:<from@x.test>\r\n", "RCPT TO:<to@x.test>\r\n",
                      "DATA\r\n", "QUIT\r\n"}},
        // A value that does not fit is neither cut (a cut password would be another one) nor
        // dropped (the logon would go without AUTH, or without the user name): the load fails.
        {.what = "a password of 300 characters",
         .ini = Settings(at, "USER=u\nPASSWORD=" + tooLong + "\n"),
         .status = 1,
         .lines = {tooLongValue("PASSWORD"), errors}},
        {.what = "a user name of 260 characters",
         .ini = Settings(at, "USER=" + std::string(260, 'u') + "\nPASSWORD=p\n"),
         .status = 1,
         .lines = {tooLongValue("USER"), errors}},
        {.what = "a TLS_CA_FILE of 300 characters",
         .ini = Settings(at, "TLS_CA_FILE=" + tooLong + "\n"),
         .status = 1,
         .lines = {tooLongValue("TLS_CA_FILE"), errors}},
        // A zero byte would cut the value where it stands, as an overlong one would be cut.
        {.what = "a zero byte inside the client name",
         .ini = "[SMTP]\nCLIENT_NAME=ctrl" + std::string(1, '\0') +
                "QUIT\nMAILSERVER_IP_ADDRESS=" + at + "\n",
         .status = 1,
         .lines = {tooLongValue("CLIENT_NAME"), errors}},
        // A CR in the client name would end the EHLO line early and send the rest as a command;
        // an ESC would reach the trace, and the server's log, raw.
        {.what = "a CR inside the client name",
         .ini = "[SMTP]\nCLIENT_NAME=ctrl\rQUIT\nMAILSERVER_IP_ADDRESS=" + at + "\n",
         .status = 1,
         .lines = {controlByte, errors}},
        {.what = "an ESC inside the client name",
         .ini = "[SMTP]\nCLIENT_NAME=ctrl\x1b[2J\nMAILSERVER_IP_ADDRESS=" + at + "\n",
         .status = 1,
         .lines = {controlByte, errors}},
    };
    std::size_t connections = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Outcome out = Send(root, server, row.ini);
        EXPECT_EQ(out.status, row.status) << out.trace;
        EXPECT_EQ(out.result, row.status == MAILSTAT_SENT);
        std::size_t from = 0;
        for (const std::string& line : row.lines) {
            const std::size_t at = out.trace.find(line, from);
            EXPECT_NE(at, std::string::npos) << line << " in:\n" << out.trace;
            from = at == std::string::npos ? from : at + line.size();
        }
        const bool reached = row.status != MAILSTAT_SETTINGS_ERROR;
        EXPECT_EQ(out.connections, connections + (reached ? 1 : 0));
        if (reached) {
            const ServerConnection got = server.connection(connections);
            EXPECT_EQ(got.lines, row.commands);
            EXPECT_EQ(got.mails.size(), row.status == MAILSTAT_SENT ? 1u : 0u);
        }
        connections = out.connections;
    }
    server.stop();
}

// An address that would carry more than itself into its command (a line break, a '>' with ESMTP
// parameters behind it, a blank, a control byte) fails the mail before any connection, with the
// envelope's status and the line of its failed send. Blanks around an address are dropped.
TEST(BadAddress, RefusedBeforeAnyConnection) {
    const std::string mailFrom =
        "SMTP_SendEnvelope(): Error: Could not send \"MAIL FROM:\" message to SMTP server!\n";
    const std::string rcptTo =
        "SMTP_SendEnvelope(): Error: Could not send \"RCPT TO:\" message to SMTP server!\n";
    struct Case {
        const char* what;
        Mail mail;
        int32_t status;
    } const cases[] = {
        {"'>' and parameters in a recipient",
         {.recipient = "to@x.test> NOTIFY=SUCCESS ORCPT=rfc822;spy@evil.test>"},
         6},
        {"'<' in the sender", {.sender = "<from@x.test"}, 3},
        {"a blank inside the sender", {.sender = "from @x.test"}, 3},
        {"a TAB inside a recipient", {.recipient = "to@x.test;b@\tx.test"}, 6},
        {"ESC in a recipient", {.recipient = "to\x1b]0;owned\x07@x.test"}, 6},
        {"DEL in the sender", {.sender = "from\x7f@x.test"}, 3},
        {"LF in the sender", {.sender = "from@x.test\nRCPT TO:<evil@x.test>"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchRoot root;
        ScriptedServer server(HappyDialogue());
        const Outcome out = Send(root, server, Settings(server.address()), c.mail);
        EXPECT_FALSE(out.result);
        EXPECT_EQ(out.status, c.status);
        EXPECT_TRUE(Has(out.trace, c.status == 3 ? mailFrom : rcptTo)) << out.trace;
        EXPECT_EQ(out.connections, 0u);
    }

    ScratchRoot root;
    ScriptedServer server(HappyDialogue({.recipients = 2}));
    const Outcome out = Send(root, server, Settings(server.address()),
                             {.sender = " from@x.test\t", .recipient = " to@x.test ; b@x.test "});
    EXPECT_EQ(out.status, MAILSTAT_SENT) << out.trace;
    EXPECT_EQ(out.got.lines,
              (std::vector<std::string>{"EHLO ctrl\r\n", "MAIL FROM:<from@x.test>\r\n",
                                        "RCPT TO:<to@x.test>\r\n", "RCPT TO:<b@x.test>\r\n",
                                        "DATA\r\n", "QUIT\r\n"}));
}

// A subject is one header field, whatever it holds: every run of line breaks in it is folded
// (CR LF and a blank, so the next line continues the field), with a line that says so. So a
// subject cannot add header lines, end the header block, or end the mail data with a line ".";
// a dot that begins it is no dot at the start of a line.
size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// A server's reply with escape sequences (to retitle or recolour the terminal that shows the
// trace) is traced with each control byte as \\xHH, those of C1 too (CSI, 0x9B, raw or as the
// UTF-8 of U+009B, begins a sequence as ESC [ does); the line ends stay, and so does a character
// whose UTF-8 merely holds such a byte (U+011B is C4 9B).
TEST(BadReply, ControlBytesAreTracedAsHex) {
    ScratchRoot root;
    ScriptedServer server(HappyDialogue({.greeting = Reply("220 hi\x1b]0;owned\x07\r\n"),
                                         .ehlo = Reply("250-x\x1b[31m\r\n250-c1 \x9b"
                                                       "31m \xc2\x9b"
                                                       "2J \xc2\x85\r\n250 ok\x7f \xc4\x9b\r\n")}));
    const Outcome out = Send(root, server, Settings(server.address()));
    EXPECT_EQ(out.status, MAILSTAT_SENT) << out.trace;
    EXPECT_TRUE(Has(out.trace, "readfromsmtp(): 220 hi\\x1b]0;owned\\x07\r\n\n")) << out.trace;
    EXPECT_TRUE(Has(out.trace, "readfromsmtp(): 250-x\\x1b[31m\r\n250-c1 \\x9b31m \\xc2\\x9b2J "
                               "\\xc2\\x85\r\n250 ok\\x7f \xc4\x9b\r\n\n"))
        << out.trace;
    for (const char raw : {'\x1b', '\x07', '\x7f', '\x85'})
        EXPECT_EQ(out.trace.find(raw), std::string::npos) << int{raw};
    EXPECT_EQ(out.trace.find("\xc2\x9b"), std::string::npos);
    EXPECT_EQ(Count(out.trace, "\x9b"), Count(out.trace, "\xc4\x9b"));
}

TEST(BadSubject, StaysOneHeaderLine) {
    struct Row {
        const char* what;
        std::string subject;
        std::string wantLine; // "Subject: ..." as the server receives it
        bool broken;          // the line about line breaks is traced
    } const rows[] = {
        {.what = "a dot alone", .subject = ".", .wantLine = "Subject: .\r\n", .broken = false},
        {.what = "a leading dot and the end of data",
         .subject = ".Hi\r\n.\r\nQUIT\r\n",
         .wantLine = "Subject: .Hi\r\n .\r\n QUIT\r\n",
         .broken = true},
        {.what = "a header line and the empty line",
         .subject = "x\r\nBcc: y@x.test\r\n\r\nFake body",
         .wantLine = "Subject: x\r\n Bcc: y@x.test\r\n Fake body\r\n",
         .broken = true},
        {.what = "bare LF and bare CR",
         .subject = "a\nb\rc\n.d",
         .wantLine = "Subject: a\r\n b\r\n c\r\n .d\r\n",
         .broken = true},
        // ESC, BEL and DEL would reach the reader's terminal raw: an encoded-word carries them.
        {.what = "control bytes",
         .subject = "Alert\x1b]0;owned\x07 now\x7f",
         .wantLine = "Subject: =?ISO-8859-1?B?QWxlcnQbXTA7b3duZWQHIG5vd38=?=\r\n",
         .broken = false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchRoot root;
        ScriptedServer server(HappyDialogue());
        for (const char* attachment : {static_cast<const char*>(nullptr), "\\a.txt"}) {
            if (attachment != nullptr)
                root.write(attachment, "attached\r\n");
            const Outcome out = Send(root, server, Settings(server.address()),
                                     {.subject = row.subject, .attachment = attachment});
            EXPECT_EQ(out.status, MAILSTAT_SENT) << out.trace;
            EXPECT_EQ(Has(out.trace, "SMTP_SendHeader(): Error: The subject holds a line break; "
                                     "it is folded onto the next line!\n"),
                      row.broken)
                << out.trace;
        }
        server.stop();
        for (std::size_t i = 0; i < 2; ++i) {
            const ServerConnection got = server.connection(i);
            EXPECT_EQ(got.lines, (std::vector<std::string>{
                                     "EHLO ctrl\r\n", "MAIL FROM:<from@x.test>\r\n",
                                     "RCPT TO:<to@x.test>\r\n", "DATA\r\n", "QUIT\r\n"}));
            ASSERT_EQ(got.mails.size(), 1u);
            const std::string& data = got.mails[0];
            const std::size_t subject = data.find("\r\nSubject: ");
            ASSERT_NE(subject, std::string::npos) << data;
            const std::size_t headerEnd = data.find("\r\n\r\n");
            EXPECT_EQ(data.substr(subject + 2, headerEnd + 2 - subject - 2), row.wantLine);
            EXPECT_TRUE(data.ends_with(i == 0 ? "\r\n\r\nBody\r\n\r\n"
                                              : "attached\r\n\r\n--" + kBoundary + "--\r\n\r\n"))
                << data;
        }
    }
}

// An attachment path that names no file the mail can carry: a folder, an endless device, a pipe
// that nobody writes. None is opened, so none can hold the mail or make it endless; the part
// stays empty, the "does not exist" line names the path, and the mail itself goes out. A file
// that exists but may not be read is no such case: it fails the mail (status 14).
// Runs `send` on this thread without the capabilities that let root read any file (capabilities
// are the thread's own), so that a file of mode 000 cannot be read by root either, as in CI; for
// another user it changes nothing.
template <typename Send> auto WithoutReadingAnyFile(Send send) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
    const bool known = ::syscall(SYS_capget, &header, caps) == 0;
    const uint32_t effective = caps[0].effective;
    caps[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    if (known) {
        EXPECT_EQ(::syscall(SYS_capset, &header, caps), 0);
    }
    auto result = send();
    caps[0].effective = effective;
    if (known) {
        EXPECT_EQ(::syscall(SYS_capset, &header, caps), 0);
    }
    return result;
}

TEST(BadAttachment, NotAFileLeavesThePartEmpty) {
    ScratchRoot root;
    ASSERT_EQ(mkdir(root.host("\\folder").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(root.host("\\pipe").c_str(), 0644), 0);
    root.write("\\secret.txt", "not for mail\r\n");
    ASSERT_EQ(chmod(root.host("\\secret.txt").c_str(), 0), 0);
    struct Row {
        const char* what;
        const char* path;
        bool needsPermissions; // root reads a file of mode 000 unless it gives up its override
        int32_t wantStatus = MAILSTAT_SENT;
    } const rows[] = {
        {.what = "a folder", .path = "\\folder", .needsPermissions = false},
        {.what = "an endless device", .path = "/dev/zero", .needsPermissions = false},
        {.what = "a pipe without a writer", .path = "\\pipe", .needsPermissions = false},
        {.what = "a file that may not be read",
         .path = "\\secret.txt",
         .needsPermissions = true,
         .wantStatus = MAILSTAT_ATTACHMENT_FAILED},
    };
    ScriptedServer server(HappyDialogue());
    std::size_t connection = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (const int type : {0, 1}) {
            const auto send = [&] {
                return Send(root, server, Settings(server.address()),
                            {.attachment = row.path, .type = type});
            };
            const Outcome out = row.needsPermissions ? WithoutReadingAnyFile(send) : send();
            EXPECT_EQ(out.status, row.wantStatus) << out.trace;
            const ServerConnection got = server.connection(connection++);
            if (row.wantStatus != MAILSTAT_SENT) {
                EXPECT_TRUE(got.mails.empty()) << "the mail is never terminated";
                continue;
            }
            EXPECT_TRUE(Has(out.trace, "SendMail() attachment file '" + std::string(row.path) +
                                           "' does not exist\n"))
                << out.trace;
            ASSERT_EQ(got.mails.size(), 1u);
            // Nothing was read, so nothing was encoded either: the part is empty for both types.
            EXPECT_TRUE(got.mails[0].ends_with("\"\r\n\r\n\r\n--" + kBoundary + "--\r\n\r\n"))
                << got.mails[0].substr(got.mails[0].size() - 200);
        }
    }
    server.stop();
}

// A file name is the quoted value of its parameter whatever it holds: a quote is escaped, a line
// break goes out as a blank (with a line), so that the name adds no header lines to the part.
// The file itself is found under its real name and sent.
TEST(BadAttachment, FileNameStaysInsideItsParameter) {
    ScratchRoot root;
    const std::string path = "\\say \"hi\"\r\nContent-Type: text/html\n.txt";
    root.write(path, "the content\r\n");
    ScriptedServer server(HappyDialogue());
    const Outcome out =
        Send(root, server, Settings(server.address()), {.attachment = path.c_str(), .type = 0});
    server.stop();
    EXPECT_EQ(out.status, MAILSTAT_SENT) << out.trace;
    EXPECT_TRUE(Has(out.trace, "SMTP_SendBody(): Error: The attachment's file name holds a line "
                               "break; each is sent as a blank!\n"))
        << out.trace;
    ASSERT_EQ(out.got.mails.size(), 1u);
    EXPECT_TRUE(out.got.mails[0].ends_with(
        "Content-Disposition: attachment;\r\n\tfilename=\"say \\\"hi\\\" Content-Type: "
        "text/html .txt\"\r\n\r\nthe content\r\n\r\n--" +
        kBoundary + "--\r\n\r\n"))
        << out.got.mails[0];
}

// The most that the host lets a socket's send buffer grow to (the third number of tcp_wmem).
std::size_t SendBufferMax() {
    std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
    std::size_t low = 0, initial = 0, max = 4 << 20;
    in >> low >> initial >> max;
    return max;
}

// The attachment changes while it is sent (the host lets a writer that takes no lock in, which
// the device never does). The server stops reading a little way into the attachment, the test
// changes the file, then the server reads on. A file that grew is sent as it was when it was
// opened, one that shrank as far as it now goes; the mail ends in order either way, and the
// line gives the sizes.
TEST(BadAttachment, FileThatChangesWhileItIsSent) {
    // Lines of 64 bytes, numbered, so that any part of the file can be told from any other. The
    // file is far larger than what the client's socket buffer can take in while the server holds.
    const std::size_t kSize = std::max<std::size_t>(16 << 20, 4 * SendBufferMax());
    constexpr std::size_t kHold = 64 * 1024;
    std::string content;
    for (std::size_t n = 0; content.size() < kSize; ++n) {
        std::string line = std::to_string(n);
        line.resize(62, '-');
        content += line + "\r\n";
    }
    struct Row {
        const char* what;
        std::size_t newSize;
    } const rows[] = {
        {.what = "it grows", .newSize = kSize + (1 << 20)},
        {.what = "it shrinks", .newSize = kSize / 2 + 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchRoot root;
        const std::string file = root.write("\\grows.txt", content);
        const auto gate = std::make_shared<Gate>();
        ScriptedServer server(HappyDialogue(),
                              ServerOptions{.hold = Hold{.bytes = kHold, .gate = gate}});
        std::thread changer([&] {
            // Once the server holds, the attachment is being sent (what comes before it is far
            // shorter than the hold), and the client cannot get further than the socket buffers
            // take, far less than the file. Bounded: 20 s.
            for (int i = 0; i < 2000 && server.connection(0, 0ms).received.size() < kHold; ++i)
                std::this_thread::sleep_for(10ms);
            if (row.newSize > kSize) {
                const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
                const std::string more(row.newSize - kSize, 'G');
                EXPECT_EQ(::write(fd, more.data(), more.size()), ssize_t(more.size()));
                ::close(fd);
            } else {
                EXPECT_EQ(::truncate(file.c_str(), static_cast<off_t>(row.newSize)), 0);
            }
            gate->open();
        });
        const Outcome out = Send(root, server, Settings(server.address()),
                                 {.attachment = "\\grows.txt", .type = 0});
        changer.join();
        server.stop();

        EXPECT_EQ(out.status, MAILSTAT_SENT) << out.trace;
        const std::size_t sent = std::min(kSize, row.newSize);
        EXPECT_TRUE(Has(out.trace, "SMTP_SendBody(): Error: Attachment file '\\grows.txt' changed "
                                   "while it was sent: " +
                                       std::to_string(kSize) + " bytes when it was opened, " +
                                       std::to_string(row.newSize) + " now; " +
                                       std::to_string(sent) + " bytes were sent!\n"))
            << out.trace;
        ASSERT_EQ(out.got.mails.size(), 1u);
        const std::string& data = out.got.mails[0];
        const std::size_t start = data.find("filename=\"grows.txt\"\r\n\r\n");
        ASSERT_NE(start, std::string::npos);
        const std::string tail = "\r\n--" + kBoundary + "--\r\n\r\n";
        ASSERT_TRUE(data.ends_with(tail));
        const std::size_t from = start + 24;
        EXPECT_TRUE(data.compare(from, data.size() - tail.size() - from, content, 0, sent) == 0)
            << "the part is not the first " << sent << " bytes of the file";
        EXPECT_EQ(out.got.lines.back(), "QUIT\r\n");
    }
}

// A mail that failed with `status` and `line` and reached the server as no whole mail.
void ExpectRefused(const Outcome& out, int32_t status, const std::string& line) {
    EXPECT_EQ(out.status, status) << out.trace;
    EXPECT_TRUE(Has(out.trace, line)) << out.trace;
    EXPECT_TRUE(out.got.mails.empty());
}

// The mail's Date comes from the host's clock. Where time_t is 32-bit (the armhf build's ABI) a
// clock past 2038-01-19 03:14:07 UTC cannot be read: the mail then fails before DATA with its
// status and a line, never dated 1970 or 1901. With a 64-bit time_t the same times date it.
TEST(Clock, PastWhatA32BitTimeHolds) {
    ASSERT_EQ(setenv("TZ", "UTC0", 1), 0);
    struct Row {
        int64_t seconds;
        const char* date;
    } const rows[] = {
        {.seconds = INT32_MAX, .date = "Tue, 19 Jan 2038 03:14:07 -0000"},
        {.seconds = int64_t{INT32_MAX} + 1, .date = "Tue, 19 Jan 2038 03:14:08 -0000"},
        {.seconds = 2208988800, .date = "Sun, 1 Jan 2040 00:00:00 -0000"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.date);
        ScratchRoot root;
        ScriptedServer server(HappyDialogue());
        platform::SetSystemClockForTests(row.seconds);
        const Outcome out = Send(root, server, Settings(server.address()));
        platform::SetSystemClockForTests(0);
        server.stop();
        if (std::in_range<time_t>(row.seconds)) {
            EXPECT_EQ(out.status, MAILSTAT_SENT) << out.trace;
            ASSERT_EQ(out.got.mails.size(), 1u);
            EXPECT_TRUE(Has(out.got.mails[0], std::string("\r\nDate: ") + row.date + "\r\n"))
                << out.got.mails[0];
        } else {
            ExpectRefused(out, MAILSTAT_HEADER_SEND_FAILED,
                          "SMTP_SendHeader(): Error: The clock cannot be read (past 2038-01-19 "
                          "03:14:07 UTC with a 32-bit time_t), so the mail cannot be dated!\n");
            EXPECT_EQ(std::count(out.got.lines.begin(), out.got.lines.end(), "DATA\r\n"), 0);
        }
    }
}

} // namespace
