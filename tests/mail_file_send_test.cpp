// The sending of a stored mail file against the scripted server: what becomes of the mail file
// and its attachment after each outcome, and the files that are refused before anything is sent.
#include "api/mail_internal.h"
#include "diag/trace.h"
#include "mailfile/read_mail_file.h"
#include "platform/file.h"
#include "smtp/session.h"
#include "support/scratch_root.h"
#include "support/scripted_server.h"
#include "support/trace_capture.h"
#include "support/watchdog.h"
#include <smtpmail/mail_content.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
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

constexpr const char* kSettings = "\\smtp.ini";
constexpr const char* kAttachment = "\\att.txt";

std::u16string Wide(const std::string& text) {
    return {text.begin(), text.end()};
}

// The mail's settings file, naming the scripted server (or no server at all).
void WriteSettings(const ScratchRoot& root, const std::string& address) {
    std::string ini = "[SMTP]\r\nCLIENT_NAME=client\r\nTIMEOUT=20\r\n";
    if (!address.empty())
        ini += "MAILSERVER_IP_ADDRESS=" + address + "\r\n";
    root.write(kSettings, ini);
}

struct Stored {
    const char* settings = kSettings;
    const char* sender = "dev@plant.example";
    const char* recipient = "ops@example.org";
    const char* atFileName = nullptr;
    const char* trailer = nullptr;
    int atFileType = 0;
};

void WriteMail(const std::string& name, const Stored& s = {}) {
    std::u16string path = Wide(name);
    ASSERT_TRUE(SMTP_WriteMailFile(reinterpret_cast<unsigned short*>(path.data()), s.settings,
                                   s.sender, s.recipient, "Test", "Hello world", s.atFileName,
                                   s.trailer, s.atFileType));
}

bool Send(const std::string& name, bool deleteAtFile, int32_t* status = nullptr) {
    MailOutcome outcome;
    const bool sent = SendStoredMail(Wide(name).c_str(), deleteAtFile, &outcome);
    if (status != nullptr)
        *status = outcome.Status;
    return sent;
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Every outcome of a send, with what it leaves of the mail file and of the attachment (always
// asked to be deleted). Only a well-formed class 5 reply makes a refusal final; a class 4 reply,
// a closed connection or a reply without a code keeps the mail for the next attempt, and so do
// settings that cannot be read (they can be mended). After status 18 the server has the mail.
TEST(SendMailFile, DeletionPolicyByOutcome) {
    TraceAsWritten();
    const std::string bigAttachment(8 << 20, 'a'); // more than the socket buffers hold
    struct Row {
        const char* what;
        Script script;
        std::optional<Cut> cut{};
        bool serverNamed = true; // the settings name the server
        int32_t wantStatus;
        bool wantResult;
        bool wantMailKept;
        bool wantAttachmentKept;
        const char* recipient = "ops@example.org";
    } const rows[] = {
        {.what = "1 the settings name no server",
         .script = HappyDialogue(),
         .serverNamed = false,
         .wantStatus = 1,
         .wantResult = false,
         .wantMailKept = true,
         .wantAttachmentKept = true},
        {.what = "2 the greeting refuses",
         .script = HappyDialogue({.greeting = Reply("554 5.3.2 not now\r\n")}),
         .wantStatus = 2,
         .wantResult = false,
         .wantMailKept = true,
         .wantAttachmentKept = true},
        {.what = "5 the sender refused for good",
         .script = HappyDialogue({.mail = Reply("550 5.1.0 Sender refused\r\n")}),
         .wantStatus = 5,
         .wantResult = false,
         .wantMailKept = false,
         .wantAttachmentKept = false},
        {.what = "8 the recipient refused for good",
         .script = HappyDialogue({.rcpt = Reply("550 5.1.1 No such user\r\n")}),
         .wantStatus = 8,
         .wantResult = false,
         .wantMailKept = false,
         .wantAttachmentKept = false},
        {.what = "8 the first of two recipients refused for good",
         .script =
             HappyDialogue({.recipients = 2, .rcptReplies = {Reply("550 5.1.1 No such user\r\n")}}),
         .wantStatus = 8,
         .wantResult = false,
         .wantMailKept = false,
         .wantAttachmentKept = false,
         .recipient = "ops@example.org;second@example.org"},
        {.what = "8 the first of two recipients refused for now",
         .script =
             HappyDialogue({.recipients = 2, .rcptReplies = {Reply("450 4.2.1 Mailbox busy\r\n")}}),
         .wantStatus = 8,
         .wantResult = false,
         .wantMailKept = true,
         .wantAttachmentKept = true,
         .recipient = "ops@example.org;second@example.org"},
        {.what = "5 after a bare \"5\"",
         .script = HappyDialogue({.mail = Reply("5\r\n")}),
         .wantStatus = 5,
         .wantResult = false,
         .wantMailKept = true,
         .wantAttachmentKept = true},
        // Three digits without their separator are no code: the reply is no permanent refusal,
        // and no acceptance either, whatever its first byte says.
        {.what = "8 after \"550No such user\", no reply code",
         .script = HappyDialogue({.rcpt = Reply("550No such user\r\n")}),
         .wantStatus = 8,
         .wantResult = false,
         .wantMailKept = true,
         .wantAttachmentKept = true},
        {.what = "8 after \"250ok\", no reply code",
         .script = HappyDialogue({.rcpt = Reply("250ok\r\n")}),
         .wantStatus = 8,
         .wantResult = false,
         .wantMailKept = true,
         .wantAttachmentKept = true},
        {.what = "17 after \"5x\", no reply code",
         .script = HappyDialogue({.endOfData = Reply("5x rejected\r\n")}),
         .wantStatus = 17,
         .wantResult = false,
         .wantMailKept = true,
         .wantAttachmentKept = true},
        {.what = "8 after a class 4 reply (greylisting)",
         .script = HappyDialogue({.rcpt = Reply("450 4.2.0 Greylisted, try later\r\n")}),
         .wantStatus = 8,
         .wantResult = false,
         .wantMailKept = true,
         .wantAttachmentKept = true},
        {.what = "8 after a closed connection",
         .script = HappyDialogue({.rcpt = CloseConnection()}),
         .wantStatus = 8,
         .wantResult = false,
         .wantMailKept = true,
         .wantAttachmentKept = true},
        {.what = "11 DATA refused for good",
         .script = HappyDialogue({.data = Reply("554 5.5.1 No valid recipients\r\n")}),
         .wantStatus = 11,
         .wantResult = false,
         .wantMailKept = false,
         .wantAttachmentKept = false},
        {.what = "14 the attachment's send breaks",
         .script = HappyDialogue(),
         .cut = Cut{.bytes = 20000, .how = Action::Kind::Reset},
         .wantStatus = 14,
         .wantResult = false,
         .wantMailKept = true,
         .wantAttachmentKept = true},
        {.what = "17 the message refused for good",
         .script = HappyDialogue({.endOfData = Reply("554 5.7.1 Rejected as spam\r\n")}),
         .wantStatus = 17,
         .wantResult = false,
         .wantMailKept = false,
         .wantAttachmentKept = false},
        {.what = "17 after a class 4 reply",
         .script = HappyDialogue({.endOfData = Reply("451 4.3.0 Queue full\r\n")}),
         .wantStatus = 17,
         .wantResult = false,
         .wantMailKept = true,
         .wantAttachmentKept = true},
        {.what = "17 after a closed connection",
         .script = HappyDialogue({.endOfData = CloseConnection()}),
         .wantStatus = 17,
         .wantResult = false,
         .wantMailKept = true,
         .wantAttachmentKept = true},
        // A verdict cut short by a close is no verdict, whatever its first digits say.
        {.what = "16 after \"550\" and a close",
         .script = HappyDialogue({.endOfData = CloseAfter("550")}),
         .wantStatus = 16,
         .wantResult = false,
         .wantMailKept = true,
         .wantAttachmentKept = true},
        {.what = "16 after \"25\" and a close",
         .script = HappyDialogue({.endOfData = CloseAfter("25")}),
         .wantStatus = 16,
         .wantResult = false,
         .wantMailKept = true,
         .wantAttachmentKept = true},
        {.what = "16 after \"250-\" and a close",
         .script = HappyDialogue({.endOfData = CloseAfter("250-queued\r\n")}),
         .wantStatus = 16,
         .wantResult = false,
         .wantMailKept = true,
         .wantAttachmentKept = true},
        {.what = "7 after a recipient's \"550 no\" without its line end",
         .script = HappyDialogue({.rcpt = CloseAfter("550 no")}),
         .wantStatus = 7,
         .wantResult = false,
         .wantMailKept = true,
         .wantAttachmentKept = true},
        {.what = "18 the reply to QUIT is lost: the server has the mail",
         .script = HappyDialogue({.quit = ResetConnection()}),
         .wantStatus = 18,
         .wantResult = false,
         .wantMailKept = false,
         .wantAttachmentKept = false},
        {.what = "19 sent",
         .script = HappyDialogue(),
         .wantStatus = 19,
         .wantResult = true,
         .wantMailKept = false,
         .wantAttachmentKept = false},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchRoot root;
        ScriptedServer server(row.script, ServerOptions{.cut = row.cut});
        ASSERT_FALSE(server.address().empty());
        WriteSettings(root, row.serverNamed ? server.address() : "");
        root.write(kAttachment, row.cut ? bigAttachment : "attached text\r\n");
        const std::string mail = "\\row" + std::to_string(++n) + ".mail";
        WriteMail(mail, {.recipient = row.recipient, .atFileName = kAttachment});
        const std::string before = root.read(mail);

        TraceCapture trace;
        int32_t status = -1;
        EXPECT_EQ(Send(mail, true, &status), row.wantResult);
        EXPECT_EQ(status, row.wantStatus);
        EXPECT_EQ(root.exists(mail), row.wantMailKept);
        if (row.wantMailKept) {
            EXPECT_EQ(root.read(mail), before);
        }
        EXPECT_EQ(root.exists(kAttachment), row.wantAttachmentKept);
        EXPECT_FALSE(Has(trace.stderrText(), "Could not delete")) << trace.stderrText();
        server.stop();
    }
}

// What the progress hook does after the first chunk of the attachment went out.
enum class MidSend { Nothing, FailTheNextRead, GrowTheFile };
struct MidSendAction {
    MidSend what = MidSend::Nothing;
    std::string hostPath;
    bool done = false;
};
void OnChunk(void* context, uint64_t, uint64_t) {
    auto* action = static_cast<MidSendAction*>(context);
    if (action->done)
        return;
    action->done = true;
    if (action->what == MidSend::FailTheNextRead) {
        // The streamer's handle, closed under it: its next read of the file fails.
        platform::CloseHandle(SmtpSession.Attachment.file);
    } else if (action->what == MidSend::GrowTheFile) {
        const int fd = ::open(action->hostPath.c_str(), O_WRONLY | O_APPEND);
        EXPECT_EQ(::write(fd, "more\r\n", 6), 6);
        ::close(fd);
    }
}

// An attachment that exists but was not sent whole is never deleted with its mail file
// (DeleteAtFile): one that cannot be opened or read fails the mail as its send would (status 14),
// before the mail is terminated, so the server discards it and the mail file stays; one that
// changed while it was sent goes out as it was, and stays. A missing one leaves its part empty
// and the mail goes, with an Error line that names it.
TEST(SendMailFile, AttachmentNotSentWholeIsNeverDeleted) {
    TraceAsWritten();
    const std::string content(100000, 'x'); // more than one read-ahead block
    struct Row {
        const char* what;
        bool present = true;
        bool held = false; // another opener holds it
        MidSend midSend = MidSend::Nothing;
        int32_t wantStatus;
        bool wantMailKept;
        std::vector<std::string> wantLines;
    } const rows[] = {
        {.what = "missing",
         .present = false,
         .wantStatus = MAILSTAT_SENT,
         .wantMailKept = false,
         .wantLines = {"SendMail() attachment file '\\att.txt' does not exist\n",
                       "SendMail(): Error: Could not delete attachment file '\\att.txt'. Error "
                       "code = '0x00000002'\n"}},
        {.what = "held by another opener",
         .held = true,
         .wantStatus = MAILSTAT_ATTACHMENT_FAILED,
         .wantMailKept = true,
         .wantLines = {"SMTP_SendBody(): Error: Could not open attachment file '\\att.txt' (Error "
                       "code = 0x00000020); the mail is not sent!\n"}},
        {.what = "a read fails in the middle",
         .midSend = MidSend::FailTheNextRead,
         .wantStatus = MAILSTAT_ATTACHMENT_FAILED,
         .wantMailKept = true,
         .wantLines = {"SMTP_SendBody(): Error: Could not read attachment file '\\att.txt' (Error "
                       "code = 0x00000006); the mail is not sent!\n"}},
        {.what = "it grows while it is sent",
         .midSend = MidSend::GrowTheFile,
         .wantStatus = MAILSTAT_SENT,
         .wantMailKept = false,
         .wantLines = {"SMTP_SendBody(): Error: Attachment file '\\att.txt' changed while it was "
                       "sent: 100000 bytes when it was opened, 100006 now; 100000 bytes were "
                       "sent!\n",
                       "SendMail(): Error: Attachment file '\\att.txt' is kept: it was not sent "
                       "whole.\n"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchRoot root;
        ScriptedServer server(HappyDialogue());
        ASSERT_FALSE(server.address().empty());
        WriteSettings(root, server.address());
        if (row.present)
            root.write(kAttachment, content);
        WriteMail("\\whole.mail", {.atFileName = kAttachment});
        platform::HANDLE holder = platform::INVALID_HANDLE_VALUE;
        if (row.held) {
            holder = platform::CreateFile(u"\\att.txt", platform::GENERIC_READ,
                                          platform::FILE_SHARE_NONE, platform::OPEN_EXISTING,
                                          platform::FILE_ATTRIBUTE_NORMAL);
            ASSERT_NE(holder, platform::INVALID_HANDLE_VALUE);
        }
        MidSendAction action{.what = row.midSend, .hostPath = root.host(kAttachment)};
        SetSendProgress(OnChunk, &action);
        TraceCapture trace;
        int32_t status = -1;
        EXPECT_EQ(Send("\\whole.mail", true, &status), row.wantStatus == MAILSTAT_SENT);
        SetSendProgress(nullptr, nullptr);
        if (holder != platform::INVALID_HANDLE_VALUE)
            platform::CloseHandle(holder);
        EXPECT_EQ(status, row.wantStatus);
        EXPECT_EQ(root.exists("\\whole.mail"), row.wantMailKept);
        EXPECT_EQ(root.exists(kAttachment), row.present);
        // The lines after the settings load's (the settings name no USER, PASSWORD or LOG).
        std::string want;
        for (const std::string& line : row.wantLines)
            want += line;
        const std::string got = trace.stderrText();
        const size_t settings = got.rfind("ReadIniSettings(): ");
        EXPECT_EQ(got.substr(settings == std::string::npos ? 0 : got.find('\n', settings) + 1),
                  want);
        const ServerConnection connection = server.connection(0);
        const bool sent = row.wantStatus == MAILSTAT_SENT;
        EXPECT_EQ(connection.mails.size(), sent ? 1u : 0u);
        EXPECT_EQ(connection.lines.back() == "QUIT\r\n", sent) << "a failed mail ends without QUIT";
        server.stop();
    }
}

// The exported overload behaves as the status-telling one: a sent mail goes, and without
// DeleteAtFile its attachment stays; a mail without attachment deletes no file by that name.
TEST(SendMailFile, ExportedOverloadAndDeleteAtFile) {
    TraceAsWritten();
    ScratchRoot root;
    ScriptedServer server(HappyDialogue());
    ASSERT_FALSE(server.address().empty());
    WriteSettings(root, server.address());
    root.write(kAttachment, "attached text\r\n");
    WriteMail("\\keep-attachment.mail", {.atFileName = kAttachment});
    std::u16string path = u"\\keep-attachment.mail";
    EXPECT_TRUE(SMTP_SendMail(reinterpret_cast<unsigned short*>(path.data()), false));
    EXPECT_FALSE(root.exists("\\keep-attachment.mail"));
    EXPECT_TRUE(root.exists(kAttachment));

    WriteMail("\\plain.mail");
    EXPECT_TRUE(Send("\\plain.mail", true));
    EXPECT_FALSE(root.exists("\\plain.mail"));
    EXPECT_TRUE(root.exists(kAttachment));
    server.stop();
}

// A file that names no settings file is handed on with the name absent: the settings load fails
// (status 1) and the mail is kept, like a damaged file: it may be the only copy. The strings
// after the single zero byte at offset 28 are read in their places.
TEST(SendMailFile, FileNamingNoSettingsFile) {
    TraceAsWritten(ZONE_ERROR | ZONE_DEFAULT);
    ScratchRoot root;
    WriteMail("\\nameless.mail", {.settings = ""});
    TraceCapture trace;
    int32_t status = -1;
    EXPECT_FALSE(Send("\\nameless.mail", false, &status));
    EXPECT_EQ(status, MAILSTAT_SETTINGS_ERROR);
    EXPECT_TRUE(root.exists("\\nameless.mail"));
    const std::string got = trace.stderrText();
    EXPECT_TRUE(Has(got, "SendMail() with file '\\nameless.mail'\nSendMail() no settings file\n"
                         "SendMail() sender dev@plant.example\n"
                         "SendMail() recipient ops@example.org\n"
                         "SendMail() subject Test\n"
                         "SendMail() body Hello world\n"
                         "SendMail() attachment \n"
                         "SendMail() inifile (none), sender dev@plant.example, recipient "
                         "ops@example.org, subject Test, body Hello world, attachment valid 0 "
                         "name \n"))
        << got;
}

// A stored sender or recipient that no command may carry can never be sent: the mail is refused
// before any connection, with the envelope's status and a line that says why, and kept untouched.
TEST(SendMailFile, UnsendableAddressIsRefusedBeforeConnecting) {
    TraceAsWritten();
    struct Case {
        const char* why;
        Stored stored;
        int32_t wantStatus;
        const char* wantField;
    } const cases[] = {
        {"LF in the sender", {.sender = "dev@plant.example\nRCPT TO:<x@y>"}, 3, "sender"},
        {"CR in a recipient", {.recipient = "ops@example.org;b@x\r.test"}, 6, "recipient list"},
        {"'>' and a parameter in a recipient",
         {.recipient = "ops@example.org> NOTIFY=SUCCESS"},
         6,
         "recipient list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ScratchRoot root;
        ScriptedServer server(HappyDialogue());
        ASSERT_FALSE(server.address().empty());
        WriteSettings(root, server.address());
        WriteMail("\\broken.mail", c.stored);
        const std::string before = root.read("\\broken.mail");
        TraceCapture trace;
        int32_t status = -1;
        EXPECT_FALSE(Send("\\broken.mail", true, &status));
        EXPECT_EQ(status, c.wantStatus);
        EXPECT_EQ(trace.stderrText(),
                  std::string("SendMail(): Error: Mail file '\\broken.mail' not "
                              "sent: its ") +
                      c.wantField +
                      " holds a line break, an angle bracket, a blank or a control character, "
                      "which no SMTP command may carry. "
                      "The file is kept.\n");
        EXPECT_EQ(root.read("\\broken.mail"), before);
        EXPECT_EQ(server.connectionCount(), 0u);
        server.stop();
    }
}

// The trailer is never read: the mail sent is the same as without it.
TEST(SendMailFile, TrailerIsIgnored) {
    TraceAsWritten();
    ScratchRoot root;
    ScriptedServer server(HappyDialogue());
    ASSERT_FALSE(server.address().empty());
    WriteSettings(root, server.address());
    WriteMail("\\plain.mail");
    WriteMail("\\trailer.mail", {.trailer = "TRAILER-BYTES\r\n.\r\nQUIT\r\n"});
    EXPECT_TRUE(Send("\\plain.mail", false));
    EXPECT_TRUE(Send("\\trailer.mail", false));
    const ServerConnection plain = server.connection(0);
    const ServerConnection trailer = server.connection(1);
    ASSERT_EQ(plain.mails.size(), 1u);
    ASSERT_EQ(trailer.mails.size(), 1u);
    EXPECT_TRUE(Has(trailer.mails[0], "Hello world"));
    EXPECT_FALSE(Has(trailer.received, "TRAILER"));
    // The Date line differs between the two sends; everything after the header is the same.
    EXPECT_EQ(plain.mails[0].substr(plain.mails[0].find("\r\n\r\n")),
              trailer.mails[0].substr(trailer.mails[0].find("\r\n\r\n")));
    server.stop();
}

// The identity of a host file, as the platform's file layer records its deletion.
std::pair<uint64_t, uint64_t> IdentityOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return {status.st_dev, status.st_ino};
}

// While one thread sends the file, a second thread's call for the same file waits for it (the
// mail-call lock; another process is refused by the file's no-sharing open instead, see
// concurrency_test), then finds the file gone: "does not exist", false, and the mail went out
// once. The server holds the first call at its greeting until the second has been started. The
// file was gone before the first sender let go of it: its one deletion came while the send's
// handle still held it, so no one could have opened the sent file between a close and a delete.
TEST(SendMailFile, SecondSenderWaitsAndFindsTheFileGone) {
    TraceAsWritten();
    ScratchRoot root;
    const auto greeting = std::make_shared<Gate>();
    Happy dialogue;
    dialogue.greeting = Reply("220 scripted.test ESMTP\r\n").until(greeting);
    ScriptedServer server(HappyDialogue(dialogue));
    ASSERT_FALSE(server.address().empty());
    WriteSettings(root, server.address());
    WriteMail("\\held.mail");
    const auto mailFile = IdentityOf(root.host("\\held.mail"));
    platform::StartDeleteRecord();

    TraceCapture trace;
    int32_t firstStatus = -1;
    bool firstResult = false;
    HelperThread first(
        "first sender", [&] { firstResult = Send("\\held.mail", true, &firstStatus); },
        [&] { server.stop(); });
    for (int i = 0; i < 2000 && server.connectionCount() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.connectionCount(), 1u);
    int32_t secondStatus = -1;
    bool secondResult = true;
    HelperThread second(
        "second sender", [&] { secondResult = Send("\\held.mail", true, &secondStatus); },
        [&] { server.stop(); });
    greeting->open();
    first.join();
    second.join();

    EXPECT_TRUE(firstResult);
    EXPECT_EQ(firstStatus, MAILSTAT_SENT);
    EXPECT_FALSE(secondResult);
    EXPECT_EQ(secondStatus, MAILSTAT_NONE);
    EXPECT_TRUE(Has(trace.stderrText(), "SendMail() file '\\held.mail' does not exist\n"));
    EXPECT_EQ(server.connectionCount(), 1u);
    EXPECT_FALSE(root.exists("\\held.mail"));
    platform::DeleteRecordEntry record[platform::DELETE_RECORD_MAX];
    const size_t deletions = platform::StopDeleteRecord(record);
    ASSERT_EQ(deletions, 1u);
    EXPECT_EQ(std::pair(record[0].Volume, record[0].Index), mailFile);
    EXPECT_TRUE(record[0].Held);
}

// Sets or clears the immutable attribute of a host file: the one thing that stops unlink() for
// root, whom permission bits do not stop. 0 when done, else the errno of the failure: EPERM
// without CAP_LINUX_IMMUTABLE (which the root of a user namespace never has, whatever it maps),
// ENOTTY or EOPNOTSUPP where the file system has no such attribute.
int SetImmutable(const std::string& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int flags = 0;
    int error = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? 0 : errno;
    if (error == 0) {
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        error = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0 ? 0 : errno;
    }
    ::close(fd);
    return error;
}

// A sent mail whose file cannot be deleted: the "repetitive send" line with the platform's code,
// the attachment deleted all the same, and the result still true.
TEST(SendMailFile, MailFileThatCannotBeDeletedAfterASentMail) {
    TraceAsWritten();
    ScratchRoot root;
    ScriptedServer server(HappyDialogue());
    ASSERT_FALSE(server.address().empty());
    WriteSettings(root, server.address());
    root.write(kAttachment, "attached text\r\n");
    WriteMail("\\stuck.mail", {.atFileName = kAttachment});
    if (const int error = SetImmutable(root.host("\\stuck.mail"), true); error != 0) {
        if (error == EPERM)
            GTEST_SKIP() << "this process may not set the immutable attribute: it lacks "
                            "CAP_LINUX_IMMUTABLE (a user namespace's root, as in the cross "
                            "stages, has it for no file system)";
        GTEST_SKIP() << "the file system has no immutable attribute (" << std::strerror(error)
                     << ")";
    }

    TraceCapture trace;
    int32_t status = -1;
    const bool sent = Send("\\stuck.mail", true, &status);
    const bool cleared = SetImmutable(root.host("\\stuck.mail"), false) == 0;
    EXPECT_TRUE(sent);
    EXPECT_EQ(status, MAILSTAT_SENT);
    EXPECT_TRUE(root.exists("\\stuck.mail"));
    EXPECT_FALSE(root.exists(kAttachment));
    EXPECT_TRUE(Has(trace.stderrText(), "SendMail(): Error: Could not delete file '\\stuck.mail'. "
                                        "File could be repetitive send! (Error code = "
                                        "'0x00000005')\n"))
        << trace.stderrText();
    EXPECT_TRUE(cleared);
    server.stop();
}

// A mail file is sent by its one name only: one that is a symbolic link, or that has a second
// name, could not be deleted once sent and would be sent again on every run. It is refused before
// any connection and kept, with a line; neither name nor the file behind it is touched.
TEST(SendMailFile, MailFileWithAnotherNameIsRefusedAndKept) {
    TraceAsWritten();
    const struct {
        const char* what;
        int (*make)(const char* target, const char* name);
        const char* wantLine;
    } cases[] = {
        {"a symbolic link", ::symlink,
         "not sent: it is a symbolic link, and a mail file is sent "
         "by its one name only"},
        {"a hard link", ::link,
         "not sent: it has 2 names (hard links), and a mail file is sent "
         "by its one name only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchRoot root;
        ScriptedServer server(HappyDialogue());
        WriteSettings(root, server.address());
        WriteMail("\\real.mail");
        ASSERT_EQ(c.make(root.host("\\real.mail").c_str(), root.host("\\other.mail").c_str()), 0);
        const std::string stored = root.read("\\real.mail");

        TraceCapture trace;
        MailOutcome outcome;
        EXPECT_FALSE(SendStoredMail(u"\\other.mail", false, &outcome));
        EXPECT_EQ(outcome.File, MailFileEnd::Unsendable);
        EXPECT_TRUE(Has(trace.stderrText(), c.wantLine)) << trace.stderrText();
        EXPECT_EQ(root.read("\\other.mail"), stored);
        EXPECT_EQ(root.read("\\real.mail"), stored);
        server.stop();
        EXPECT_EQ(server.connectionCount(), 0u);
    }
}

// What is done to the files while the server takes the mail: the hook of the attachment's
// progress runs on the sending thread after its one block.
struct DuringSend {
    const ScratchRoot* root;
    void (*act)(const ScratchRoot& root);
    static void Run(void* context, uint64_t, uint64_t) {
        const auto* self = static_cast<const DuringSend*>(context);
        self->act(*self->root);
    }
};

// A sent mail goes by the identity of the file it was sent from, deleted while still held: a
// file renamed during the send is deleted at its new name, a file put under its old name is left,
// and one that was given a second name is reported as not deleted (both names would send it
// again). Its attachment goes only when the name still holds the file that was sent.
TEST(SendMailFile, SentMailIsDeletedByItsIdentityWhileHeld) {
    TraceAsWritten();
    struct Case {
        const char* what;
        void (*act)(const ScratchRoot& root);
        MailFileEnd wantEnd;
        std::vector<std::string> wantLeft; // of \q.mail, \moved.mail, \twin.mail, kAttachment
        const char* wantLine = nullptr;
    };
    static const auto renameMail = [](const ScratchRoot& r) {
        ASSERT_EQ(::rename(r.host("\\q.mail").c_str(), r.host("\\moved.mail").c_str()), 0);
    };
    const Case cases[] = {
        {"nothing happens", [](const ScratchRoot&) {}, MailFileEnd::Deleted, {}},
        {"the mail file is renamed", renameMail, MailFileEnd::Deleted, {}},
        {"the mail file is renamed and another file takes its name",
         [](const ScratchRoot& r) {
             renameMail(r);
             r.write("\\q.mail", "another mail");
         },
         MailFileEnd::Deleted,
         {"\\q.mail"}},
        {"the mail file is given a second name",
         [](const ScratchRoot& r) {
             ASSERT_EQ(::link(r.host("\\q.mail").c_str(), r.host("\\twin.mail").c_str()), 0);
         },
         MailFileEnd::NotDeleted,
         {"\\q.mail", "\\twin.mail"},
         "SendMail(): Error: Could not delete file '\\q.mail'. File could be repetitive send! "
         "(Error code = '0x00000005')"},
        {"another file is renamed into the attachment's name",
         [](const ScratchRoot& r) {
             r.write("\\decoy.txt", "never mailed");
             ASSERT_EQ(::rename(r.host("\\decoy.txt").c_str(), r.host(kAttachment).c_str()), 0);
         },
         MailFileEnd::Deleted,
         {kAttachment},
         "SendMail(): Error: Attachment file '\\att.txt' is kept: it is not the file that was "
         "sent."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchRoot root;
        ScriptedServer server(HappyDialogue());
        WriteSettings(root, server.address());
        root.write(kAttachment, "attached text\r\n");
        WriteMail("\\q.mail", {.atFileName = kAttachment});
        const auto mailFile = IdentityOf(root.host("\\q.mail"));
        DuringSend during{&root, c.act};
        SetSendProgress(DuringSend::Run, &during);

        TraceCapture trace;
        platform::StartDeleteRecord();
        MailOutcome outcome;
        const bool sent = SendStoredMail(u"\\q.mail", true, &outcome);
        platform::DeleteRecordEntry record[platform::DELETE_RECORD_MAX];
        const size_t deletions = platform::StopDeleteRecord(record);
        SetSendProgress(nullptr, nullptr);

        EXPECT_TRUE(sent);
        EXPECT_EQ(outcome.File, c.wantEnd);
        std::vector<std::string> left;
        for (const char* name : {"\\q.mail", "\\moved.mail", "\\twin.mail", kAttachment})
            if (root.exists(name))
                left.push_back(name);
        EXPECT_EQ(left, c.wantLeft);
        if (c.wantLine != nullptr) {
            EXPECT_TRUE(Has(trace.stderrText(), c.wantLine)) << trace.stderrText();
        }
        // The mail file's deletion, when it came, came while the sender held it.
        const bool deleted = c.wantEnd == MailFileEnd::Deleted;
        size_t ofMailFile = 0;
        for (size_t i = 0; i < std::min(deletions, platform::DELETE_RECORD_MAX); ++i)
            if (std::pair{record[i].Volume, record[i].Index} == mailFile) {
                ++ofMailFile;
                EXPECT_TRUE(record[i].Held);
            }
        EXPECT_EQ(ofMailFile, deleted ? 1u : 0u);
        server.stop();
    }
}

// An attachment path longer than C2T can hold is not deleted by its first 127 characters, which
// here name another file that must survive.
TEST(SendMailFile, LongAttachmentPathIsNotDeletedCut) {
    TraceAsWritten();
    ScratchRoot root;
    ScriptedServer server(HappyDialogue());
    ASSERT_FALSE(server.address().empty());
    WriteSettings(root, server.address());
    const std::string longPath = "\\" + std::string(129, 'a'); // 130 characters
    const std::string cutPath = longPath.substr(0, 127);
    root.write(longPath, "the attachment");
    root.write(cutPath, "another file");
    WriteMail("\\long.mail", {.atFileName = longPath.c_str()});

    TraceCapture trace;
    EXPECT_TRUE(Send("\\long.mail", true));
    EXPECT_FALSE(root.exists("\\long.mail"));
    EXPECT_EQ(root.read(cutPath), "another file");
    EXPECT_EQ(root.read(longPath), "the attachment");
    EXPECT_TRUE(Has(trace.stderrText(), "SendMail(): Error: Could not delete attachment file '" +
                                            longPath + "'. Error code = '0x000000ce'\n"))
        << trace.stderrText();
    server.stop();
}

std::string Word(uint32_t w) {
    return {static_cast<char>(w), static_cast<char>(w >> 8), static_cast<char>(w >> 16),
            static_cast<char>(w >> 24)};
}

// The worked example of the layout: lengths 19, 17, 16, 4, 11 and 0, 101 bytes.
const std::string kExample = Word(0) + Word(19) + Word(17) + Word(16) + Word(4) + Word(11) +
                             Word(0) +
                             std::string("\\PermStore\\smtp.ini\0dev@plant.example\0"
                                         "ops1@example.org\0Test\0Hello world\0\0",
                                         73);

std::string WithByte(std::string bytes, size_t at, char value) {
    bytes[at] = value;
    return bytes;
}

std::string WithWord(std::string bytes, size_t at, uint32_t word) {
    return bytes.replace(at, 4, Word(word));
}

// Files that are not sent: the "Error" line names the file and what is wrong, the file stays as
// it is, and nothing is loaded or sent (no settings file exists here at all).
TEST(SendMailFile, DamagedFilesAreKeptUnsent) {
    TraceAsWritten();
    struct Case {
        const char* what;
        std::string bytes;
        const char* wantProblem;
    } const cases[] = {
        {"empty", "", "it ends after 0 of the 28 header bytes"},
        {"cut inside the header", kExample.substr(0, 10), "it ends after 10 of the 28 header"},
        {"cut inside a string", kExample.substr(0, 60), "it ends inside \"Sender\""},
        {"cut before the last zero byte", kExample.substr(0, 100), "inside \"AtFileName\""},
        {"a string without its zero byte", WithByte(kExample, 65, 'X'),
         "\"Sender\" is not followed by its zero byte"},
        {"lengths one more than the file holds", WithWord(kExample, 20, 12),
         "inside \"AtFileName\""},
        {"a huge length word", WithWord(kExample, 12, 0xFFFFFFFF),
         "it ends inside \"Recipient\" (its length word says 4294967295 bytes"},
    };
    ScratchRoot root;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "\\damaged" + std::to_string(++n) + ".mail";
        root.write(name, c.bytes);
        TraceCapture trace;
        int32_t status = -1;
        EXPECT_FALSE(Send(name, true, &status));
        EXPECT_EQ(status, MAILSTAT_NONE);
        EXPECT_EQ(root.read(name), c.bytes);
        const std::string got = trace.stderrText();
        EXPECT_TRUE(Has(got, "SendMail(): Error: Mail file '" + name + "' not sent, "));
        EXPECT_TRUE(Has(got, c.wantProblem)) << got;
        EXPECT_FALSE(Has(got, "ReadIniSettings")) << "nothing may be loaded: " << got;
    }
}

// A mail file that does not exist: the progress line first, then the failure line.
TEST(SendMailFile, MissingFile) {
    TraceAsWritten(ZONE_ERROR | ZONE_DEFAULT);
    ScratchRoot root;
    TraceCapture trace;
    EXPECT_FALSE(Send("\\absent.mail", true));
    EXPECT_EQ(trace.stderrText(), "SendMail() with file '\\absent.mail'\n"
                                  "SendMail() file '\\absent.mail' does not exist\n");
}

// The reader's paths that no file on disk shows: a read that fails, and a file that ends before
// the size that was taken of it.
TEST(ReadMailFile, FailedAndShortReads) {
    struct Failing {
        static bool Read(void*, void*, platform::DWORD, platform::DWORD* done,
                         platform::DWORD* error) {
            *done = 0;
            *error = 30; // ERROR_READ_FAULT
            return false;
        }
    };
    mailfile::StoredMail mail;
    char problem[mailfile::READ_PROBLEM_SIZE];
    EXPECT_FALSE(mailfile::ReadMailFile({Failing::Read, nullptr, 101}, &mail, problem));
    EXPECT_STREQ(problem, "the read failed (Error code = 0x0000001e)");

    // The bytes of the worked example without its last 30, behind a size that claims all 101.
    struct Short {
        static bool Read(void* context, void* buffer, platform::DWORD count, platform::DWORD* done,
                         platform::DWORD*) {
            auto& rest = *static_cast<std::string*>(context);
            *done = static_cast<platform::DWORD>(std::min<size_t>(count, rest.size()));
            std::memcpy(buffer, rest.data(), *done);
            rest.erase(0, *done);
            return true;
        }
    };
    std::string rest = kExample.substr(0, 71);
    EXPECT_FALSE(mailfile::ReadMailFile({Short::Read, &rest, 101}, &mail, problem));
    EXPECT_STREQ(problem, "it ends inside \"Recipient\"");
    EXPECT_EQ(mail.Storage, nullptr);

    ASSERT_TRUE(mailfile::ReadMailBytes(
        {reinterpret_cast<const uint8_t*>(kExample.data()), kExample.size()}, &mail, problem));
    EXPECT_STREQ(mail.Strings[mailfile::BODY], "Hello world");
    EXPECT_STREQ(mail.Strings[mailfile::AT_FILE_NAME], "");
}

} // namespace
