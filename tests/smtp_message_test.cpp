// One mail against the scripted server: the envelope, the exact bytes of the mail data, the
// attachment part of every type, and every failure of the envelope, header and body phases with
// its status and lines.
#include "diag/trace.h"
#include "platform/wide.h"
#include "settings/mail_settings.h"
#include "smtp/command_parameters.h"
#include "smtp/mail_parameters.h"
#include "smtp/phases.h"
#include "smtp/session.h"
#include "support/logon_to.h"
#include "support/mail_fixture.h"
#include "support/scratch_root.h"
#include "support/scripted_server.h"
#include "support/trace_capture.h"
#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

// A bound for every test here: a hang (an encoder that loops, mail data that never ends)
// fails that test by name within 30 s instead of running into the time-out of ctest.
const testing_support::EveryTestWithin kBound{std::chrono::seconds(30)};

const std::string kBoundary = MIME_BOUNDARY;

void UseServer(const ScriptedServer& server) {
    TraceAsWritten();
    MailSettings = {};
    MailSettings.LOADED = true;
    std::strcpy(MailSettings.CLIENT_NAME, "client.test");
    std::strcpy(MailSettings.MAILSERVER_IP_ADDRESS, server.address().c_str());
    MailSettings.TIMEOUT = 20; // a broken dialogue ends the test, not the ctest time-out
}

SendOutcome SendThrough(Script script, MAIL_CONTENT mail, ServerOptions options = {}) {
    ScriptedServer server(std::move(script), options);
    UseServer(server);
    TraceCapture trace;
    SendOutcome out;
    out.result = SMTP_SendInfoMail(&mail);
    out.status = mail.Status;
    out.got = server.connection(0);
    out.trace = trace.stderrText();
    return out;
}

// The mail data after the Date line, or "" when there is no Date line.
std::string AfterDate(const std::string& data) {
    const size_t date = data.find("\r\nDate: ");
    if (date == std::string::npos)
        return "";
    const size_t end = data.find("\r\n", date + 2);
    return data.substr(end + 2);
}

std::string HtmlPart(const std::string& body) {
    return "\r\n--" + kBoundary +
           "\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n<html><head><meta "
           "http-equiv=\"content-type\" content=\"text/html; charset=utf-8\"></head><body "
           "bgcolor=\"#FFFFFF\" text=\"#000000\"><pre wrap=\"\">" +
           body + "</pre></body></html>\r\n\r\n--" + kBoundary + "\r\n";
}

const std::string kText = "Content-Type: text/plain; charset=us-ascii\r\nContent-Disposition: "
                          "attachment;\r\n\tfilename=\"";
const std::string kOctets = "Content-Type: application/octet-stream;\r\nContent-Transfer-Encoding: "
                            "base64\r\nContent-Disposition: attachment;\r\n\tfilename=\"";
const std::string kPng = "Content-Type: image/png;\r\nContent-Transfer-Encoding: "
                         "base64\r\nContent-Disposition: inline;\r\n\tfilename=\"";

// Everything after the Date line of a multipart mail, up to the CR LF before the final ".".
std::string MultipartAfterDate(const std::string& body, const std::string& partHeader,
                               const std::string& name, const std::string& content) {
    return "MIME-Version: 1.0\r\nContent-Type: multipart/mixed;\r\n\tboundary=\"" + kBoundary +
           "\"\r\nSubject: Subject\r\n\r\n" + HtmlPart(body) + partHeader + name + "\"\r\n\r\n" +
           content + "\r\n--" + kBoundary + "--\r\n\r\n";
}

size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(PlainMail, HeaderAndBodyBytes) {
    const SendOutcome out =
        SendThrough(HappyDialogue(), TestMail({.subject = "Hi\n.there", .body = ".Body\nend"}));
    EXPECT_TRUE(out.result);
    EXPECT_EQ(out.status, MAILSTAT_SENT);
    ASSERT_EQ(out.got.mails.size(), 1u);
    const std::string& data = out.got.mails[0];
    EXPECT_EQ(data.rfind("From: from@x.test\r\nTo: to@x.test\r\nDate: ", 0), 0u) << data;
    const std::regex dateLine("\r\nDate: [A-Z][a-z]{2}, [0-9]{1,2} [A-Z][a-z]{2} [0-9]{4} "
                              "[0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}\r\n");
    EXPECT_TRUE(std::regex_search(data, dateLine)) << data;
    // A line break of the subject becomes a blank (the header field stays one line); line ends
    // of the body become CR LF; dots that begin a line are doubled.
    EXPECT_EQ(AfterDate(data), "MIME-Version: 1.0\r\nContent-Type: text/plain; "
                               "charset=ISO-8859-1\r\nSubject: Hi\r\n .there\r\n\r\n"
                               "..Body\r\nend\r\n\r\n");
    EXPECT_EQ(out.got.lines.back(), "QUIT\r\n");
}

TEST(PlainMail, LongBodyDeliveredWhole) {
    std::string body;
    for (int i = 0; body.size() < 50000; ++i)
        body += "line " + std::to_string(i) + (i % 7 == 0 ? "\r\n." : "\r\n");
    std::string want = body;
    for (size_t at = want.find("\r\n."); at != std::string::npos; at = want.find("\r\n.", at + 4))
        want.insert(at + 2, ".");
    const SendOutcome out =
        SendThrough(HappyDialogue(), TestMail({.subject = "S", .body = body.c_str()}));
    EXPECT_EQ(out.status, MAILSTAT_SENT);
    ASSERT_EQ(out.got.mails.size(), 1u);
    const std::string after = AfterDate(out.got.mails[0]);
    const std::string head = "Subject: S\r\n\r\n";
    ASSERT_NE(after.find(head), std::string::npos);
    EXPECT_EQ(after.substr(after.find(head) + head.size()), want + "\r\n\r\n");
}

// The recipient field cut at its separators: one RCPT TO per address, and the To: line as an
// address list, the addresses joined by ", ".
TEST(Envelope, RecipientSplitting) {
    struct Case {
        const char* field;
        std::vector<std::string> wantRcpt;
        const char* wantTo;
    } const cases[] = {
        {"X;Y,Z", {"X", "Y", "Z"}, "X, Y, Z"},
        {";;X;;;", {"X"}, "X"},
        {"X; Y\t", {"X", "Y"}, "X, Y"}, // blanks around an address are dropped
        {"", {}, ""},
        {";,;", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        const std::string field = c.field; // compared afterwards: the caller's text is kept
        const SendOutcome out =
            SendThrough(HappyDialogue({.recipients = static_cast<int>(c.wantRcpt.size())}),
                        TestMail({.recipient = c.field}));
        EXPECT_EQ(out.status, MAILSTAT_SENT);
        EXPECT_EQ(field, c.field);
        std::vector<std::string> gotRcpt;
        for (const std::string& line : out.got.lines)
            if (line.rfind("RCPT TO:<", 0) == 0)
                gotRcpt.push_back(line.substr(9, line.size() - 12));
        EXPECT_EQ(gotRcpt, c.wantRcpt);
        ASSERT_EQ(out.got.mails.size(), 1u);
        EXPECT_NE(out.got.mails[0].find("\r\nTo: " + std::string(c.wantTo) + "\r\n"),
                  std::string::npos)
            << out.got.mails[0];
    }
}

// Every recipient is judged: the first refusal ends the envelope with status 8, its line naming
// the address and the reply code; no later RCPT TO and no DATA go out, so no mail reaches a part
// of its recipients while it is reported as failed, or is reported sent that one never gets.
TEST(Envelope, EveryRecipientIsJudged) {
    const std::string rejected =
        "SMTP_SendEnvelope(): Error: SMTP server response to \"RCPT TO:\" is not SMTP_OK!\n";
    const std::string none = "; the mail is sent to no recipient!\n";
    struct Case {
        const char* why;
        std::vector<Action> replies; // to the RCPT lines in turn
        int wantStatus;
        std::vector<std::string> wantRcpt;
        std::string wantTrace;
    } const cases[] = {
        {"the first of three refused",
         {Reply("550 5.1.1 <a@x.test>: no such user\r\n")},
         MAILSTAT_RCPT_REJECTED,
         {"a@x.test"},
         rejected +
             "SMTP_SendEnvelope(): Error: The server refused the recipient <a@x.test> with "
             "reply code 550" +
             none},
        {"the second refused for now",
         {Reply("250 ok\r\n"), Reply("451 4.3.0 try later\r\n")},
         MAILSTAT_RCPT_REJECTED,
         {"a@x.test", "b@x.test"},
         rejected +
             "SMTP_SendEnvelope(): Error: The server refused the recipient <b@x.test> with "
             "reply code 451" +
             none},
        {"the last refused with a reply that has no code",
         {Reply("250 ok\r\n"), Reply("250 ok\r\n"), Reply("5x no\r\n")},
         MAILSTAT_RCPT_REJECTED,
         {"a@x.test", "b@x.test", "c@x.test"},
         rejected +
             "SMTP_SendEnvelope(): Error: The server refused the recipient <c@x.test> with "
             "a reply that has no reply code" +
             none},
        {"all accepted", {}, MAILSTAT_SENT, {"a@x.test", "b@x.test", "c@x.test"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const SendOutcome out =
            SendThrough(HappyDialogue({.recipients = 3, .rcptReplies = c.replies}),
                        TestMail({.recipient = "a@x.test; b@x.test,c@x.test"}));
        EXPECT_EQ(out.status, c.wantStatus);
        EXPECT_EQ(out.result, c.wantStatus == MAILSTAT_SENT);
        EXPECT_EQ(out.trace, c.wantTrace);
        std::vector<std::string> gotRcpt;
        for (const std::string& line : out.got.lines) {
            if (line.rfind("RCPT TO:<", 0) == 0)
                gotRcpt.push_back(line.substr(9, line.size() - 12));
            if (c.wantStatus != MAILSTAT_SENT) {
                EXPECT_NE(line, "DATA\r\n");
            }
        }
        EXPECT_EQ(gotRcpt, c.wantRcpt);
    }
}

// An attachment file in a scratch folder.
struct AttachmentFile {
    ScratchRoot root;
    std::string path;
    explicit AttachmentFile(const std::string& content, const char* name = "\\data\\at.bin")
        : path(root.write(name, content)) {}
};

std::string Base64Lines(const std::string& bytes) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string chars;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 2]);
        chars += alphabet[v >> 18 & 63];
        chars += alphabet[v >> 12 & 63];
        chars += i + 1 < bytes.size() ? alphabet[v >> 6 & 63] : '=';
        chars += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
    }
    std::string lines;
    for (size_t i = 0; i < chars.size(); i += 72)
        lines += chars.substr(i, 72) + "\r\n";
    return lines;
}

TEST(Attachment, PartOfEveryType) {
    const std::string text = "one\n.two\r\nthree\rfour"; // bare LF, bare CR, a leading dot
    struct Case {
        int type;
        const char* why;
        std::string partHeader;
        std::string wantContent;
    } const cases[] = {
        {.type = 0,
         .why = "text unchanged but for line ends and dots",
         .partHeader = kText,
         .wantContent = "one\r\n..two\r\nthree\r\nfour"},
        {.type = 1,
         .why = "base64; a short read ends the part",
         .partHeader = kOctets,
         .wantContent = Base64Lines(text)},
        {.type = 2,
         .why = "inline image, base64",
         .partHeader = kPng,
         .wantContent = Base64Lines(text)},
        {.type = 7,
         .why = "an unknown type is sent like type 1",
         .partHeader = kOctets,
         .wantContent = Base64Lines(text)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        AttachmentFile file(text);
        const SendOutcome out = SendThrough(
            HappyDialogue(), TestMail({.attachment = file.path.c_str(), .type = c.type}));
        EXPECT_EQ(out.status, MAILSTAT_SENT);
        ASSERT_EQ(out.got.mails.size(), 1u);
        EXPECT_EQ(AfterDate(out.got.mails[0]),
                  MultipartAfterDate("Body", c.partHeader, "at.bin", c.wantContent));
    }
}

TEST(Attachment, ChunksJoinIntoUniformLines) {
    std::string bytes(2052, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 + 3);
    struct Case {
        size_t size;
        int type;
        std::string partHeader;
        std::string wantContent;
    } const cases[] = {
        // One full chunk: 19 lines of 72, then the empty second read gives a lone CR LF.
        {.size = 1026,
         .type = 1,
         .partHeader = kOctets,
         .wantContent = Base64Lines(bytes.substr(0, 1026)) + "\r\n"},
        {.size = 2052, .type = 2, .partHeader = kPng, .wantContent = Base64Lines(bytes) + "\r\n"},
        {.size = 0,
         .type = 1,
         .partHeader = kOctets,
         .wantContent = "\r\n"}, // an empty file: one empty line
        {.size = 0, .type = 0, .partHeader = kText, .wantContent = ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, type " + std::to_string(c.type));
        AttachmentFile file(bytes.substr(0, c.size));
        const SendOutcome out = SendThrough(
            HappyDialogue(), TestMail({.attachment = file.path.c_str(), .type = c.type}));
        EXPECT_EQ(out.status, MAILSTAT_SENT);
        ASSERT_EQ(out.got.mails.size(), 1u);
        EXPECT_EQ(AfterDate(out.got.mails[0]),
                  MultipartAfterDate("Body", c.partHeader, "at.bin", c.wantContent));
    }
    EXPECT_EQ(CountOf(Base64Lines(bytes.substr(0, 1026)), "\r\n"), 19u);
}

// A 2000-byte text file, read as two chunks: the line that the border of the chunks cuts keeps its
// leading dot doubled and its CR LF whole. The whole mail data goes out in one send, so the
// progress zone shows one line for it.
TEST(Attachment, TextFileAcrossChunksInOneSend) {
    std::string content(2000, 'a');
    content.replace(400, 2, "\r\n");   // no line above 998 characters: the file goes out raw
    content.replace(1024, 3, "\r\n."); // CR and LF in two chunks, then a dot at a line start
    content.replace(1500, 2, "\n.");
    std::string want = content;
    want.replace(1500, 2, "\r\n..");
    want.insert(1027, ".");
    AttachmentFile file(content);
    ScriptedServer server(HappyDialogue());
    UseServer(server);
    ZoneMask() = ZONE_ERROR | ZONE_DEFAULT;
    TraceCapture trace;
    MAIL_CONTENT mail = TestMail({.attachment = file.path.c_str()});
    EXPECT_TRUE(SMTP_SendInfoMail(&mail));
    const ServerConnection got = server.connection(0);
    ASSERT_EQ(got.mails.size(), 1u);
    EXPECT_EQ(AfterDate(got.mails[0]), MultipartAfterDate("Body", kText, "at.bin", want));
    // EHLO, MAIL, RCPT, DATA, QUIT; the mail data.
    EXPECT_EQ(CountOf(trace.stderrText(), "send2smtp(): "), 5u + 1);
}

// One host send of the client as the platform recorded it, placed in the byte stream that the
// server received.
struct WireSend {
    std::string bytes;
    int flags = 0;
    bool noDelay = false;
};

// Sends `mail` with the platform's record of sends on, and cuts what the server received into
// the pieces of the client's sends (the scripted server's own sends do not go through it).
std::vector<WireSend> RecordedSends(MAIL_CONTENT mail, std::string& received) {
    platform::StartSendRecord();
    const SendOutcome out = SendThrough(HappyDialogue(), mail);
    platform::StopSendRecord();
    EXPECT_EQ(out.status, MAILSTAT_SENT) << out.trace;
    received = out.got.received;
    const platform::SendRecordSummary counts = platform::SendRecordCounts();
    EXPECT_EQ(counts.dropped, 0);
    std::vector<WireSend> sends;
    size_t at = 0;
    for (int i = 0; i < counts.count; ++i) {
        const platform::SendRecordEntry entry = platform::SendRecordAt(i);
        EXPECT_GE(entry.sent, 0) << "send " << i;
        const size_t n = static_cast<size_t>(std::max(entry.sent, 0));
        sends.push_back({received.substr(at, n), entry.flags, entry.noDelay});
        at += n;
    }
    EXPECT_EQ(at, received.size()) << "the recorded sends do not add up to what was received";
    return sends;
}

// Every send of mail data but the last is marked "more data follows", so that the host joins it
// with the next instead of sending a short segment. The last piece, which ends with the
// terminating line, and every command go out unmarked, on a socket with TCP_NODELAY: the server
// must see them at once to answer, not after its delayed ACK of what came before (tens of
// milliseconds per mail). The mail data is staged, so a MiB of it takes a handful of sends, not
// one per chunk.
TEST(DataSends, EveryPieceButTheLastSaysMoreFollows) {
    std::string binary(1 << 20, '\0');
    for (size_t i = 0; i < binary.size(); ++i)
        binary[i] = static_cast<char>(i * 13 + 5);
    std::string text;
    while (text.size() < 600000)
        text += ".a line of text, a dot in front\n";
    const struct Case {
        const char* what;
        std::string attachment; // none when empty
        int type;
    } cases[] = {
        {.what = "plain mail", .attachment = "", .type = 0},
        {.what = "text attachment over several stages", .attachment = text, .type = 0},
        {.what = "base64 attachment of 1 MiB", .attachment = binary, .type = 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<AttachmentFile> file;
        if (!c.attachment.empty())
            file.emplace(c.attachment);
        std::string received;
        const std::vector<WireSend> sends = RecordedSends(
            TestMail({.attachment = file ? file->path.c_str() : nullptr, .type = c.type}),
            received);
        const size_t dataStart = received.find("DATA\r\n");
        const size_t dataEnd = received.find("\r\n.\r\n");
        ASSERT_NE(dataStart, std::string::npos);
        ASSERT_NE(dataEnd, std::string::npos);
        size_t at = 0;
        int dataSends = 0;
        for (size_t i = 0; i < sends.size(); ++i) {
            const WireSend& send = sends[i];
            const size_t end = at + send.bytes.size();
            const bool data = at >= dataStart + 6 && end <= dataEnd + 5;
            SCOPED_TRACE("send " + std::to_string(i) + ": " + send.bytes.substr(0, 40));
            if (data)
                ++dataSends;
            if (data && end != dataEnd + 5)
                EXPECT_EQ(send.flags, platform::MSG_MORE_DATA);
            else
                EXPECT_EQ(send.flags, 0);
            EXPECT_TRUE(send.noDelay);
            // A send is all command or all mail data.
            EXPECT_TRUE(data || end <= dataStart + 6 || at >= dataEnd + 5);
            at = end;
        }
        const size_t dataBytes = dataEnd + 5 - (dataStart + 6);
        const size_t stages = (dataBytes + MAIL_DATA_STAGE_SIZE - 1) / MAIL_DATA_STAGE_SIZE;
        EXPECT_GE(dataSends, static_cast<int>(stages));
        EXPECT_LE(dataSends, static_cast<int>(stages) + 2) << dataBytes << " bytes of data";
    }
}

TEST(Attachment, FileNameAndMissingFile) {
    struct Case {
        std::string path;
        std::string wantName;
    } const cases[] = {
        {"\\nowhere\\dir\\sub/name.txt", "sub/name.txt"}, // a slash after the last backslash
        {"/nowhere/dir/name.txt", "name.txt"},
        {"name-that-is-not-there.txt", "name-that-is-not-there.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ScratchRoot root;
        ScriptedServer server(HappyDialogue());
        UseServer(server);
        // The default mask: the line for the missing file is an Error line, so it shows.
        ZoneMask() = ZONE_ERROR;
        TraceCapture trace;
        MAIL_CONTENT mail = TestMail({.attachment = c.path.c_str(), .type = 1});
        EXPECT_TRUE(SMTP_SendInfoMail(&mail));
        EXPECT_EQ(mail.Status, MAILSTAT_SENT);
        const ServerConnection got = server.connection(0);
        ASSERT_EQ(got.mails.size(), 1u);
        // The part header goes out, the part stays empty, the mail is completed.
        EXPECT_EQ(AfterDate(got.mails[0]), MultipartAfterDate("Body", kOctets, c.wantName, ""));
        EXPECT_NE(
            trace.stderrText().find("SendMail() attachment file '" + c.path + "' does not exist\n"),
            std::string::npos);
    }
}

// A path that C2T cannot hold whole is never opened as its first 127 characters: that cut path
// names an existing file here, and its content must not be mailed.
TEST(Attachment, OverlongPathIsNotOpenedCut) {
    ScratchRoot root;
    std::string cut = root.path() + "/";
    cut += std::string(127 - cut.size(), 'c');
    ASSERT_EQ(cut.size(), 127u);
    root.write("\\" + cut.substr(root.path().size() + 1), "secret content");
    ASSERT_EQ(ReadHostFile(cut), "secret content");
    const std::string longPath = cut + "-and-more.txt";
    const SendOutcome out =
        SendThrough(HappyDialogue(), TestMail({.attachment = longPath.c_str()}));
    EXPECT_EQ(out.status, MAILSTAT_SENT);
    ASSERT_EQ(out.got.mails.size(), 1u);
    EXPECT_EQ(out.got.mails[0].find("secret"), std::string::npos);
    // The name is too long for a quoted string within 78: it goes in RFC 2231 sections, the
    // rest of the mail as always.
    const std::string name = std::string(127 - root.path().size() - 1, 'c') + "-and-more.txt";
    const std::regex sections("\r\n\tfilename\\*0\\*=us-ascii''(c+);"
                              "\r\n\tfilename\\*1\\*=(c*-and-more\\.txt)\r\n\r\n");
    std::string want = MultipartAfterDate("Body", kText, name, "");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out.got.mails[0], m, sections)) << out.got.mails[0];
    EXPECT_EQ(m.str(1) + m.str(2), name);
    want.replace(want.find("\r\n\tfilename=\""), name.size() + 14,
                 m.str(0).substr(0, m.length(0) - 4));
    EXPECT_EQ(AfterDate(out.got.mails[0]), want);
}

} // namespace

namespace {

const std::string kBig(16 << 20, 'b'); // outlasts any socket buffer once the server has reset
constexpr size_t kCommandBytes = 70;   // EHLO, MAIL FROM, RCPT TO and DATA lines of TestMail()
const std::string kSendLine = "send2smtp(): Error: Could not send to socket!";
const std::string kReadLine = "readfromsmtp(): Error: Could not receive from socket!";

// Every failure of the three phases: the status, the phase's line, and the primitive's line that
// comes before it when the network failed. A failed mail ends with QUIT only after a refusal
// with a whole reply.
TEST(Phases, EveryFailureWithItsStatusAndLines) {
    struct Case {
        const char* why;
        Script script;
        MAIL_CONTENT mail;
        std::optional<Cut> cut{};
        int wantStatus;
        std::string wantLine;
        std::string wantPrimitive{}; // "" when no primitive failed
    };
    ScratchRoot root;
    const std::string bigFile = root.write("\\big.txt", kBig);
    const std::string longAddress(SMTP_BUFFER_SIZE, 'a');
    MAIL_CONTENT longSender = TestMail();
    longSender.Sender = longAddress.c_str();
    const Case cases[] = {
        {.why = "3: a MAIL FROM that does not fit is not sent",
         .script = HappyDialogue(),
         .mail = longSender,
         .wantStatus = 3,
         .wantLine =
             "SMTP_SendEnvelope(): Error: Could not send \"MAIL FROM:\" message to SMTP server!\n"},
        {.why = "4",
         .script = HappyDialogue({.mail = ResetConnection()}),
         .mail = TestMail(),
         .wantStatus = 4,
         .wantLine = "SMTP_SendEnvelope(): Error: Could not read \"MAIL FROM:\" response from SMTP "
                     "server!\n",
         .wantPrimitive = kReadLine},
        {.why = "5",
         .script = HappyDialogue({.mail = Reply("550 5.1.0 refused\r\n")}),
         .mail = TestMail(),
         .wantStatus = 5,
         .wantLine = "SMTP_SendEnvelope(): Error: SMTP server response to \"MAIL FROM:\" is not "
                     "SMTP_OK!\n"},
        {.why = "6: a recipient with CR is not sent",
         .script = HappyDialogue({.recipients = 1}),
         .mail = TestMail({.recipient = "a@x.test,b@x.test\rDATA"}),
         .wantStatus = 6,
         .wantLine =
             "SMTP_SendEnvelope(): Error: Could not send \"RCPT TO:\" message to SMTP server!\n"},
        {.why = "6: a RCPT TO that does not fit is not sent",
         .script = HappyDialogue({.recipients = 0}),
         .mail = TestMail({.recipient = longAddress.c_str()}),
         .wantStatus = 6,
         .wantLine =
             "SMTP_SendEnvelope(): Error: Could not send \"RCPT TO:\" message to SMTP server!\n"},
        {.why = "7",
         .script = HappyDialogue({.rcpt = ResetConnection()}),
         .mail = TestMail(),
         .wantStatus = 7,
         .wantLine =
             "SMTP_SendEnvelope(): Error: Could not read \"RCPT TO:\" response from SMTP server!\n",
         .wantPrimitive = kReadLine},
        {.why = "8: a refused recipient",
         .script = HappyDialogue(
             {.recipients = 2, .rcptReplies = {Reply("250 ok\r\n")}, .rcpt = Reply("550 no\r\n")}),
         .mail = TestMail({.recipient = "a@x.test;b@x.test"}),
         .wantStatus = 8,
         .wantLine =
             "SMTP_SendEnvelope(): Error: SMTP server response to \"RCPT TO:\" is not SMTP_OK!\n"
             "SMTP_SendEnvelope(): Error: The server refused the recipient <b@x.test> with reply "
             "code 550; the mail is sent to no recipient!\n"},
        {.why = "10",
         .script = HappyDialogue({.data = ResetConnection()}),
         .mail = TestMail(),
         .wantStatus = 10,
         .wantLine =
             "SMTP_SendHeader(): Error: Could not read \"DATA\" response from SMTP server!\n",
         .wantPrimitive = kReadLine},
        {.why = "10: a 2xx reply to DATA is out of step: no reply of DATA's",
         .script = HappyDialogue({.data = Reply("250 ok\r\n")}),
         .mail = TestMail(),
         .wantStatus = 10,
         .wantLine = "readfromsmtp(): Error: The reply to \"DATA\" is out of step with the "
                     "commands sent (another reply's class, or more than one reply); the session "
                     "is ended and no mail is judged by it!\nSMTP_SendHeader(): Error: Could not "
                     "read \"DATA\" response from SMTP server!\n"},
        {.why = "11",
         .script = HappyDialogue({.data = Reply("554 5.5.1 No valid recipients\r\n")}),
         .mail = TestMail(),
         .wantStatus = 11,
         .wantLine = "SMTP_SendHeader(): Error: SMTP server response to \"DATA\" is not "
                     "SMTP_WAITING_FOR_DATA!\n"},
        {.why = "12",
         .script = HappyDialogue(),
         .mail = TestMail({.subject = kBig.c_str()}),
         .cut = Cut{.bytes = kCommandBytes + 1000, .how = Action::Kind::Reset},
         .wantStatus = 12,
         .wantLine = "SMTP_SendHeader(): Error: Could not send header to SMTP server!\n",
         .wantPrimitive = kSendLine},
        {.why = "13",
         .script = HappyDialogue(),
         .mail = TestMail({.subject = "S", .body = kBig.c_str(), .attachment = "\\none.txt"}),
         .cut = Cut{.bytes = kCommandBytes + 1000, .how = Action::Kind::Reset},
         .wantStatus = 13,
         .wantLine = "SMTP_SendBody(): Error: Could not send body to SMTP server!\n",
         .wantPrimitive = kSendLine},
        {.why = "14",
         .script = HappyDialogue(),
         .mail = TestMail({.subject = "S", .attachment = bigFile.c_str()}),
         .cut = Cut{.bytes = kCommandBytes + 20000, .how = Action::Kind::Reset},
         .wantStatus = 14,
         .wantLine = "SMTP_SendBody(): Error: Could not send attachment to SMTP server!\n",
         .wantPrimitive = kSendLine},
        {.why = "15: the plain body with the terminator",
         .script = HappyDialogue(),
         .mail = TestMail({.subject = "S", .body = kBig.c_str()}),
         .cut = Cut{.bytes = kCommandBytes + 1000, .how = Action::Kind::Reset},
         .wantStatus = 15,
         .wantLine = "SMTP_SendBody(): Error: Could not send terminator to SMTP server!\n",
         .wantPrimitive = kSendLine},
        {.why = "16",
         .script = HappyDialogue({.endOfData = ResetConnection()}),
         .mail = TestMail(),
         .wantStatus = 16,
         .wantLine = "SMTP_SendBody(): Error: Could not read mail response from SMTP server!\n",
         .wantPrimitive = kReadLine},
        {.why = "17",
         .script = HappyDialogue({.endOfData = Reply("554 5.6.0 rejected\r\n")}),
         .mail = TestMail(),
         .wantStatus = 17,
         .wantLine = "SMTP_SendBody(): Error: SMTP server response to mail is not SMTP_OK!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const SendOutcome out = SendThrough(c.script, c.mail, ServerOptions{.cut = c.cut});
        EXPECT_FALSE(out.result);
        EXPECT_EQ(out.status, c.wantStatus);
        const size_t line = out.trace.find(c.wantLine);
        EXPECT_NE(line, std::string::npos) << out.trace;
        if (c.wantPrimitive.empty()) {
            EXPECT_EQ(out.trace, c.wantLine); // the phase's line alone: nothing was sent
        } else {
            EXPECT_EQ(out.trace.rfind(c.wantPrimitive, line), 0u) << out.trace;
        }
        // QUIT only after a refusal with a whole reply (5, 8, 11), never after a failed send or
        // receive or once the mail data has begun.
        const bool refused = c.wantStatus == 5 || c.wantStatus == 8 || c.wantStatus == 11;
        EXPECT_EQ(!out.got.lines.empty() && out.got.lines.back() == "QUIT\r\n", refused);
        for (const std::string& l : out.got.lines) {
            EXPECT_EQ(l.find("evil"), std::string::npos);
            if (c.wantStatus < 9) { // the envelope failed: the mail data is never opened
                EXPECT_NE(l, "DATA\r\n");
            }
        }
    }
}

// DATA is the first send of the header phase: with the connection gone before it, status 9.
TEST(Phases, DataSendFailed) {
    ScriptedServer server(HappyDialogue());
    UseServer(server);
    MAIL_CONTENT mail = TestMail();
    SessionFacts facts;
    ASSERT_TRUE(
        Logon(SmtpSession, testing_support::LogonTo(MailSettings.MAILSERVER_IP_ADDRESS), facts));
    ASSERT_TRUE(SendEnvelope(SmtpSession, MailSettings, &mail));
    CloseSession(SmtpSession);
    TraceCapture trace;
    EXPECT_FALSE(SendHeader(SmtpSession, MailSettings, &mail));
    EXPECT_EQ(mail.Status, MAILSTAT_DATA_SEND_FAILED);
    const std::string got = trace.stderrText();
    const size_t line =
        got.find("SMTP_SendHeader(): Error: Could not send \"DATA\" message to SMTP server!\n");
    EXPECT_NE(line, std::string::npos) << got;
    EXPECT_LT(got.find(kSendLine), line);
}

} // namespace

// The parameters of a command are built whole or not at all: what does not fit the room, or
// holds a byte that no parameter may carry, leaves the parameters as they were.
TEST(Parameters, RefusedWholeNeverCut) {
    CommandParameters out;
    ASSERT_TRUE(AddParameter(out, "SIZE", "1000"));
    ASSERT_TRUE(AddParameter(out, "SMTPUTF8"));
    EXPECT_EQ(out.View(), " SIZE=1000 SMTPUTF8");
    for (const auto& [keyword, value] :
         std::initializer_list<std::pair<std::string, std::string>>{{"", "x"},
                                                                    {"BO DY", ""},
                                                                    {"BODY=", "8BITMIME"},
                                                                    {"BODY", "8BIT MIME"},
                                                                    {"ORCPT", "a=b"},
                                                                    {"NOTIFY", "\r\n"},
                                                                    {"ENVID", "\x80"}}) {
        SCOPED_TRACE(keyword + "=" + value);
        EXPECT_FALSE(AddParameter(out, keyword, value));
        EXPECT_EQ(out.View(), " SIZE=1000 SMTPUTF8");
    }
    // Filled up to the last byte before the zero (" ENVID=" and the value): one more does not fit.
    const size_t left = COMMAND_PARAMETERS_SIZE - 1 - out.length - 7;
    EXPECT_FALSE(AddParameter(out, "ENVID", std::string(left + 1, 'e')));
    ASSERT_TRUE(AddParameter(out, "ENVID", std::string(left, 'e')));
    EXPECT_EQ(out.length, COMMAND_PARAMETERS_SIZE - 1);
    EXPECT_EQ(out.text[out.length], '\0');
    EXPECT_FALSE(AddParameter(out, "X"));
    EXPECT_EQ(out.length, COMMAND_PARAMETERS_SIZE - 1);
}

// RCPT TO carries its parameters after every recipient's path, one command at a time and in a
// pipelined group alike; MAIL FROM its own.
TEST(Phases, RecipientParameters) {
    for (const bool pipelining : {false, true}) {
        SCOPED_TRACE(pipelining ? "pipelined" : "one at a time");
        ScriptedServer server(
            HappyDialogue({.ehlo = Reply(pipelining ? "250-scripted.test\r\n250 PIPELINING\r\n"
                                                    : "250 scripted.test\r\n"),
                           .recipients = 2}));
        UseServer(server);
        MAIL_CONTENT mail = TestMail({.recipient = "a@x.test; b@x.test"});
        SessionFacts facts;
        ASSERT_TRUE(Logon(SmtpSession, LogonTo(server.address()), facts));
        EnvelopeParameters parameters;
        ASSERT_TRUE(AddParameter(parameters.mailFrom, "RET", "HDRS"));
        ASSERT_TRUE(AddParameter(parameters.rcptTo, "NOTIFY", "FAILURE,DELAY"));
        EXPECT_TRUE(SendEnvelopeCommands(SmtpSession, &mail, parameters));
        EXPECT_EQ(SmtpSession.Mail.Recipients, 2u);
        Logoff(SmtpSession);
        const std::vector<std::string> want = {
            "MAIL FROM:<" + std::string(mail.Sender) + "> RET=HDRS\r\n",
            "RCPT TO:<a@x.test> NOTIFY=FAILURE,DELAY\r\n",
            "RCPT TO:<b@x.test> NOTIFY=FAILURE,DELAY\r\n", "QUIT\r\n"};
        const ServerConnection got = server.connection(0);
        EXPECT_EQ(std::vector<std::string>(got.lines.begin() + 1, got.lines.end()), want);
    }
}

// LMTP is a row of its own: LHLO instead of EHLO (and no HELO after its refusal), and one reply
// to the end of the data for each accepted recipient, every one read, the first refusal deciding.
TEST(Phases, LmtpGreetingAndAReplyPerRecipient) {
    const struct {
        const char* what;
        Action verdicts;
        int32_t wantStatus;
        int wantCode;
    } rows[] = {
        {"both delivered", Reply("250 2.1.5 a ok\r\n250 2.1.5 b ok\r\n"), MAILSTAT_SENT, 250},
        {"the second refused", Reply("250 2.1.5 a ok\r\n452 4.2.2 b is over quota\r\n"),
         MAILSTAT_MESSAGE_REJECTED, 452},
        {"the first refused", Reply("550 5.1.1 a gone\r\n250 2.1.5 b ok\r\n"),
         MAILSTAT_MESSAGE_REJECTED, 550},
        // A close is the empty reply, which refuses as it does after the data of an SMTP mail.
        {"the second never comes", CloseAfter("250 2.1.5 a ok\r\n"), MAILSTAT_MESSAGE_REJECTED, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The RSET behind the verdicts gets the last reply of the script.
        ScriptedServer server(HappyDialogue(
            {.recipients = 2, .endOfData = row.verdicts, .quit = Reply("250 2.0.0 Reset\r\n")}));
        UseServer(server);
        MAIL_CONTENT mail = TestMail({.recipient = "a@x.test; b@x.test", .status = 0});
        SmtpLogon logon = LogonTo(server.address());
        logon.Protocol = MailProtocol::Lmtp;
        SessionFacts facts;
        ASSERT_TRUE(Logon(SmtpSession, logon, facts));
        MailStatus thrown = MAILSTAT_NONE;
        EXPECT_EQ(SendMailTransaction(SmtpSession, MailSettings, &mail, facts, thrown),
                  row.wantStatus == MAILSTAT_SENT);
        EXPECT_EQ(mail.Status, row.wantStatus == MAILSTAT_SENT ? MAILSTAT_NONE : row.wantStatus);
        EXPECT_EQ(facts.ReplyCode, row.wantCode);
        // Every verdict was read: the next command meets its own reply (RSET, a step of the
        // transaction, takes only a 250 with nothing behind it).
        if (row.wantCode != 0) {
            EXPECT_TRUE(ResetTransaction(SmtpSession));
        }
        CloseSession(SmtpSession);
        const ServerConnection got = server.connection(0);
        ASSERT_FALSE(got.lines.empty());
        EXPECT_EQ(got.lines[0], "LHLO client.test\r\n");
    }
    {
        SCOPED_TRACE("LHLO refused: no HELO");
        ScriptedServer server(HappyDialogue({.ehlo = Reply("500 5.5.1 What?\r\n")}));
        UseServer(server);
        SmtpLogon logon = LogonTo(server.address());
        logon.Protocol = MailProtocol::Lmtp;
        SessionFacts facts;
        EXPECT_FALSE(Logon(SmtpSession, logon, facts));
        EndAfterFailure(SmtpSession);
        const ServerConnection got = server.connection(0);
        EXPECT_EQ(got.lines, (std::vector<std::string>{"LHLO client.test\r\n", "QUIT\r\n"}));
    }
}
