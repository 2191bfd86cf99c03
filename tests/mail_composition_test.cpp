// What a mail's content becomes when it cannot go out as it stands: lines longer than SMTP takes,
// content that holds the multipart delimiter, UTF-8 text, and the optional Message-ID and AUTH
// PLAIN. First the exact bytes against the scripted server, then whole mails through the exports
// to aiosmtpd (which refuses a line above 1000 bytes, RFC 5321 4.5.3.1.6) read back with Python's
// email package.
#include "diag/trace.h"
#include "settings/mail_settings.h"
#include "smtp/phases.h"
#include "support/real_server.h"
#include "support/scratch_root.h"
#include "support/scripted_server.h"
#include "support/trace_capture.h"
#include <smtpmail/mail_content.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

const std::string kBoundary = MIME_BOUNDARY;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t eol; (eol = text.find("\r\n", at)) != std::string::npos; at = eol + 2)
        lines.push_back(text.substr(at, eol - at));
    if (at < text.size())
        lines.push_back(text.substr(at));
    return lines;
}

size_t LongestLine(const std::string& text) {
    size_t longest = 0;
    for (const std::string& line : Lines(text))
        longest = std::max(longest, line.size());
    return longest;
}

// The header block of a mail: up to the empty line.
std::string HeaderBlock(const std::string& data) {
    return data.substr(0, data.find("\r\n\r\n") + 2);
}

// The field `name` of a header block with its continuation lines, as sent; "" when absent.
std::string Field(const std::string& header, const std::string& name) {
    size_t from = header.rfind(name + ": ", 0) == 0 ? 0 : header.find("\r\n" + name + ": ");
    if (from == std::string::npos)
        return "";
    from += from == 0 ? 0 : 2;
    size_t end = header.find("\r\n", from);
    while (end + 2 < header.size() && (header[end + 2] == ' ' || header[end + 2] == '\t'))
        end = header.find("\r\n", end + 2);
    return header.substr(from, end - from);
}

std::string Unfold(std::string field) {
    for (size_t at; (at = field.find("\r\n")) != std::string::npos;)
        field.erase(at, 2);
    return field;
}

// 2000 characters of words; `blank` between them.
std::string Words(size_t length, char blank = ' ') {
    std::string text;
    for (int i = 0; text.size() < length; ++i)
        text += "word" + std::to_string(i) + blank;
    text.resize(length);
    return text;
}

class ScriptedMail : public ::testing::Test {
  protected:
    void SetUp() override {
        TraceStyle = 0x02;
        ZoneMask() = ZONE_ERROR;
        MailSettings = {};
        MailSettings.LOADED = true;
        std::strcpy(MailSettings.CLIENT_NAME, "client.test");
        MailSettings.TIMEOUT = 20;
    }

    // Sends `mail` through the phases; the mail data as the server received it (dot-stuffed).
    std::string Send(MAIL_CONTENT mail, int* status = nullptr, int recipients = 1) {
        ScriptedServer server(HappyDialogue({.recipients = recipients}));
        std::strcpy(MailSettings.MAILSERVER_IP_ADDRESS, server.address().c_str());
        TraceCapture capture;
        SMTP_SendInfoMail(&mail);
        trace = capture.stderrText();
        if (status != nullptr)
            *status = mail.Status;
        const ServerConnection got = server.connection(0);
        return got.mails.empty() ? "" : got.mails[0];
    }

    static MAIL_CONTENT Mail(const char* subject, const char* body, const char* recipient = "to@x",
                             const char* atFile = nullptr, int type = 0) {
        MAIL_CONTENT mail{};
        mail.Sender = "from@x.test";
        mail.Recipient = recipient;
        mail.Subject = subject;
        mail.Body = body;
        mail.AtFileName = atFile;
        mail.AtFileType = type;
        mail.AtFileValid = atFile != nullptr;
        return mail;
    }

    std::string trace;
};

// Header fields fold only when a line would pass 998 characters, and then to 78 where the text
// allows: the subject at its blanks, the recipients also after a separator.
TEST_F(ScriptedMail, LongHeaderFieldsFoldAtBlanksAndSeparators) {
    const std::string subject = Words(2000);
    std::string recipients, joined; // the caller's field, and its addresses joined by ","
    for (int i = 0; i < 300; ++i) {
        const std::string address = "r" + std::to_string(i) + "@example.test";
        recipients += address + (i % 2 ? ";" : ",");
        joined += (i > 0 ? "," : "") + address;
    }
    const std::string fits = std::string(998 - 9, 's'); // "Subject: " and 989: exactly 998
    struct Case {
        const char* what;
        std::string subject, recipients, wantTo;
        bool folded;
    } const cases[] = {
        {.what = "subject of words",
         .subject = subject,
         .recipients = "to@x",
         .wantTo = "to@x",
         .folded = true},
        {.what = "recipient list",
         .subject = "s",
         .recipients = recipients,
         .wantTo = joined,
         .folded = true},
        {.what = "a subject line of 998 stays as it is",
         .subject = fits,
         .recipients = "to@x",
         .wantTo = "to@x",
         .folded = false},
        {.what = "a subject line of 998 of words stays as it is",
         .subject = Words(998 - 9),
         .recipients = "to@x",
         .wantTo = "to@x",
         .folded = false},
        {.what = "a subject line of 999 is folded",
         .subject = Words(999 - 9),
         .recipients = "to@x",
         .wantTo = "to@x",
         .folded = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MailSettings = {};
        SetUp();
        const int count = c.recipients == recipients ? 300 : 1;
        const std::string header =
            HeaderBlock(Send(Mail(c.subject.c_str(), "b", c.recipients.c_str()), nullptr, count));
        const std::string subjectField = Field(header, "Subject");
        const std::string toField = Field(header, "To");
        EXPECT_EQ(Unfold(subjectField), "Subject: " + c.subject);
        std::string to = Unfold(toField);
        to.erase(std::remove(to.begin(), to.end(), ' '), to.end()); // the blanks after each ','
        EXPECT_EQ(to, "To:" + c.wantTo);
        for (const std::string& line : Lines(subjectField + "\r\n" + toField))
            EXPECT_LE(line.size(), c.folded ? 78u : 998u) << line;
        EXPECT_EQ(subjectField.find("\r\n") != std::string::npos ||
                      toField.find("\r\n") != std::string::npos,
                  c.folded);
        EXPECT_EQ(trace, "");
    }
}

// A subject with a run no line can hold goes out as encoded-words, ISO-8859-1 by default; every
// header line within 78, the block ASCII.
TEST_F(ScriptedMail, UnfoldableSubjectGoesOutAsEncodedWords) {
    const std::string subject = std::string(1500, 'x') + "\xE9";
    const std::string header = HeaderBlock(Send(Mail(subject.c_str(), "b")));
    const std::vector<std::string> lines = Lines(Field(header, "Subject"));
    ASSERT_GT(lines.size(), 20u);
    EXPECT_EQ(lines[0].rfind("Subject: =?ISO-8859-1?B?eHh4", 0), 0u) << lines[0];
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_LE(lines[i].size(), 78u);
        if (i > 0) {
            EXPECT_EQ(lines[i].rfind(" =?ISO-8859-1?B?", 0), 0u) << lines[i];
        }
    }
    EXPECT_EQ(lines.back().substr(lines.back().size() - 6), "6Q==?=") << lines.back(); // 0xE9 alone
}

// A body line of 998 characters fits and the mail keeps its bytes; one more and the body goes
// out quoted-printable, said by the header, in lines of at most 76.
TEST_F(ScriptedMail, BodyWithALineAbove998GoesQuotedPrintable) {
    for (const size_t length : {998u, 999u}) {
        SCOPED_TRACE(length);
        const std::string body = "first\r\n" + std::string(length, 'b') + "\r\nlast=";
        const std::string data = Send(Mail("s", body.c_str()));
        const bool qp = length > 998;
        EXPECT_EQ(data.find("Content-Type: text/plain; charset=ISO-8859-1\r\n"
                            "Content-Transfer-Encoding: quoted-printable\r\nSubject: s\r\n\r\n") !=
                      std::string::npos,
                  qp);
        const std::string content = data.substr(data.find("\r\n\r\n") + 4);
        if (!qp) {
            EXPECT_EQ(content, body + "\r\n\r\n");
            continue;
        }
        EXPECT_LE(LongestLine(content), 76u);
        EXPECT_EQ(content.substr(content.size() - 13), "\r\nlast=3D\r\n\r\n") << content;
    }
}

// Content that holds the delimiter at a line start makes the mail use a boundary of its own
// (MIME_BOUNDARY, '_', 16 random characters); the same text inside a line does not.
TEST_F(ScriptedMail, DelimiterLineInTheContentChangesTheBoundary) {
    ScratchRoot root;
    const std::string forged = "a\r\n--" + kBoundary + "--\r\nb";
    const std::string inside = "a --" + kBoundary + "--\r\nb";
    struct Case {
        const char* what;
        std::string body, file;
        int type;
        bool own;
    } const cases[] = {
        {.what = "body", .body = forged, .file = "plain", .type = 1, .own = true},
        {.what = "text attachment", .body = "body", .file = forged, .type = 0, .own = true},
        {.what = "inside a line only", .body = inside, .file = inside, .type = 0, .own = false},
        {.what = "binary attachment: base64 holds no '-'",
         .body = "body",
         .file = forged,
         .type = 1,
         .own = false},
    };
    const std::regex boundaryLine("\tboundary=\"(" +
                                  std::regex_replace(kBoundary, std::regex("[+/]"), "\\$&") +
                                  "(_[0-9A-Za-z]{16})?)\"\r\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        root.write("\\at.txt", c.file);
        const std::string data = Send(Mail("s", c.body.c_str(), "to@x", "\\at.txt", c.type));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(data, m, boundaryLine)) << data;
        const std::string boundary = m[1];
        EXPECT_EQ(boundary != kBoundary, c.own);
        // Every delimiter line of the mail is the boundary's, and the content holds none of it.
        EXPECT_NE(data.find("\r\n\r\n\r\n--" + boundary + "\r\nContent-Type: text/html"),
                  std::string::npos);
        EXPECT_NE(data.find("\r\n--" + boundary + "--\r\n"), std::string::npos);
        if (c.own) {
            EXPECT_EQ(c.body.find(boundary), std::string::npos);
            EXPECT_EQ(c.file.find(boundary), std::string::npos);
        }
    }
}

// In a UTF-8 mail the subject's 8-bit text goes out as B encoded-words of whole characters within
// 78 per line; bytes that are not UTF-8 become U+FFFD, with an Error line.
TEST_F(ScriptedMail, Utf8SubjectAsEncodedWords) {
    struct Case {
        const char* what;
        std::string subject;
        std::string wantFirst;
        std::string wantTrace;
    } const cases[] = {
        {.what = "UTF-8",
         .subject = "Gr\xC3\xBC\xC3\x9F"
                    "e",
         .wantFirst = "Subject: =?UTF-8?B?R3LDvMOfZQ==?=",
         .wantTrace = ""},
        {.what = "not UTF-8",
         .subject = "caf\xE9",
         .wantFirst = "Subject: =?UTF-8?B?Y2Fm77+9?=",
         .wantTrace = "SMTP_SendHeader(): Error: The subject is not valid UTF-8; each byte that is "
                      "not is sent "
                      "as U+FFFD!\n"},
        {.what = "ASCII stays as it is",
         .subject = "plain",
         .wantFirst = "Subject: plain",
         .wantTrace = ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MailSettings.CHARSET = MailCharset::Utf8;
        const std::string header = HeaderBlock(Send(Mail(c.subject.c_str(), "b")));
        EXPECT_EQ(Lines(Field(header, "Subject"))[0], c.wantFirst);
        EXPECT_NE(header.find("Content-Type: text/plain; charset=UTF-8\r\n"), std::string::npos);
        EXPECT_EQ(trace, c.wantTrace);
    }
}

// A field whose run without a blank or a separator is longer than a line is refused before DATA.
TEST_F(ScriptedMail, UnfoldableRecipientFieldFailsBeforeData) {
    const std::string recipient(1200, 'r');
    int status = 0;
    EXPECT_EQ(Send(Mail("s", "b", recipient.c_str()), &status), "");
    EXPECT_EQ(status, MAILSTAT_HEADER_SEND_FAILED);
    EXPECT_EQ(trace, "SMTP_SendHeader(): Error: The recipient field holds more than 998 characters "
                     "without a blank or a separator; it cannot be folded!\n");
}

constexpr const char* kSettings = "\\PermStore\\smtp.ini";
constexpr const char* kSender = "pump7@device.example";

std::string HtmlCopy(const std::string& body) {
    return "<html><head><meta http-equiv=\"content-type\" content=\"text/html; "
           "charset=utf-8\"></head><body bgcolor=\"#FFFFFF\" text=\"#000000\"><pre wrap=\"\">" +
           body + "</pre></body></html>\r\n";
}

class RealServerComposition : public ::testing::Test {
  protected:
    explicit RealServerComposition(RealServerOptions options = {}) : server(std::move(options)) {}

    void SetUp() override { ASSERT_TRUE(server.ready()); }

    void Settings(const std::string& extra) {
        root.write(kSettings,
                   "[SMTP]\nCLIENT_NAME=device7\nMAILSERVER_IP_ADDRESS=" + server.address() +
                       "\nUSER=user\nPASSWORD=secret\nTIMEOUT=60\n" + extra);
    }

    // Sends a mail through the record overload; the message stored for it.
    ReceivedMail Send(const std::string& subject, const std::string& body,
                      const std::string& recipients = "ops@example.test",
                      const char* atFile = nullptr, int type = 0) {
        MAIL_CONTENT mail{};
        mail.SettingsFileName = kSettings;
        mail.Sender = kSender;
        mail.Recipient = recipients.c_str();
        mail.Subject = subject.c_str();
        mail.Body = body.c_str();
        mail.AtFileName = atFile;
        mail.AtFileType = type;
        mail.AtFileValid = atFile != nullptr;
        const size_t before = server.messages(0).size();
        EXPECT_TRUE(SMTP_SendMail(&mail));
        EXPECT_EQ(mail.Status, MAILSTAT_SENT);
        const std::vector<ReceivedMail> all = server.messages(before + 1);
        return all.size() == before + 1 ? all.back() : ReceivedMail{};
    }

    ScratchRoot root;
    RealServer server;
};

// Every kind of long line arrives as it was given, and no line on the wire passed 998.
TEST_F(RealServerComposition, LongLinesArriveUnchanged) {
    Settings("");
    std::string recipients;
    std::vector<std::string> wantTo;
    for (int i = 0; i < 300; ++i) {
        wantTo.push_back("r" + std::to_string(i) + "@example.test");
        recipients += wantTo.back() + ";";
    }
    const std::string longBody = "start\r\n" + Words(5000, '.') + "\r\nend \r\n.\r\n";
    const std::string file = "log \r\n" + std::string(3000, '=') + "\r\n.\r\nlast";
    root.write("\\long.txt", file);

    struct Case {
        const char* what;
        std::string subject, recipients, body;
        const char* atFile;
    } const cases[] = {
        {.what = "subject of 2000 in words",
         .subject = Words(2000),
         .recipients = "ops@example.test",
         .body = "b",
         .atFile = nullptr},
        {.what = "subject of 2000 without a blank",
         .subject = std::string(2000, 'z'),
         .recipients = "ops@example.test",
         .body = "b",
         .atFile = nullptr},
        {.what = "300 recipients",
         .subject = "s",
         .recipients = recipients,
         .body = "b",
         .atFile = nullptr},
        {.what = "plain body with a line of 5000",
         .subject = "s",
         .recipients = "ops@example.test",
         .body = longBody,
         .atFile = nullptr},
        {.what = "HTML copy and a text attachment with long lines",
         .subject = "s",
         .recipients = "ops@example.test",
         .body = longBody,
         .atFile = "\\long.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ReceivedMail got = Send(c.subject, c.body, c.recipients, c.atFile);
        EXPECT_LE(LongestLine(got.raw), 998u);
        EXPECT_EQ(MailHeader(got.path, "Subject"), c.subject);
        EXPECT_EQ(ParseMail(got.path).find("defect"), std::string::npos);
        if (c.recipients == recipients) {
            EXPECT_EQ(got.to, wantTo);
        }
        if (c.atFile == nullptr) {
            EXPECT_EQ(MailPart(got.path, 0), c.body + "\r\n\r\n");
            continue;
        }
        EXPECT_EQ(MailPart(got.path, 1), HtmlCopy(c.body));
        EXPECT_EQ(MailPart(got.path, 2), file);
    }
}

// Parts forged by the content stay content: the reader sees the HTML copy and the attachment,
// each whole, and no part of their making.
TEST_F(RealServerComposition, ContentThatForgesPartsStaysContent) {
    Settings("");
    const std::string forge =
        "\r\n--" + kBoundary + "\r\nContent-Type: text/plain\r\n\r\nforged\r\n";
    const std::string file = "line\r\n--" + kBoundary + "--\r\n" + forge + "tail";
    root.write("\\forge.txt", file);
    const std::string body = "body" + forge + "--" + kBoundary + "--\r\nafter";
    const ReceivedMail got = Send("s", body, "ops@example.test", "\\forge.txt");
    const std::string summary = ParseMail(got.path);
    EXPECT_EQ(summary.find("defect"), std::string::npos) << summary;
    EXPECT_NE(summary.find("part 2 text/plain filename=forge.txt"), std::string::npos) << summary;
    EXPECT_EQ(summary.find("part 3 "), std::string::npos) << summary;
    EXPECT_EQ(MailPart(got.path, 1), HtmlCopy(body));
    EXPECT_EQ(MailPart(got.path, 2), file);
}

// A type-0 file that is not text goes base64, said so by its part, and the reader gets its bytes
// as they are; one of text with a few 8-bit letters stays quoted-printable.
TEST_F(RealServerComposition, TypeZeroFileThatIsNotTextGoesBase64) {
    Settings("");
    std::string random;
    for (unsigned i = 0, x = 1; i < 70000; ++i, x = x * 1103515245 + 12345)
        random += static_cast<char>(x >> 23);
    std::string cyrillic; // UTF-8, two 8-bit bytes a letter
    for (int i = 0; i < 3000; ++i)
        cyrillic += i % 6 == 5 ? " " : "\xD0\xB6";
    struct Case {
        const char* what;
        std::string file;
        const char* wantEncoding;
    } const cases[] = {
        {"random bytes", random, "base64"},
        {"one zero byte in short lines", std::string("line\r\nzero \0 here\r\n", 18), "base64"},
        {"mostly 8-bit bytes in a long line", cyrillic + "\r\n", "base64"},
        {"text with a few 8-bit letters in a long line",
         Words(3000) + "caf\xE9\r\n" + Words(100) + "\r\n", "quoted-printable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        root.write("\\data.txt", c.file);
        const ReceivedMail got = Send("s", "b", "ops@example.test", "\\data.txt");
        EXPECT_LE(LongestLine(got.raw), 998u);
        const std::string summary = ParseMail(got.path);
        EXPECT_NE(summary.find(std::string("part 2 text/plain filename=data.txt encoding=") +
                               c.wantEncoding),
                  std::string::npos)
            << summary;
        EXPECT_EQ(MailPart(got.path, 2), c.file);
    }
}

TEST_F(RealServerComposition, Utf8SubjectAndBodyReadBackEqual) {
    Settings("CHARSET=UTF-8\n");
    const std::string subject = "St\xC3\xB6rung an Pumpe 7 \xE2\x80\x94 \xE6\x9D\xB1\xE4\xBA\xAC "
                                "\xF0\x9F\x98\x80";
    std::string longSubject;
    for (int i = 0; i < 120; ++i)
        longSubject += "\xC3\xBC\xE2\x82\xAC ";
    const std::string body = "Gr\xC3\xBC\xC3\x9F"
                             "e\r\n\xD0\x94\xD0\xBE\xD0\xB1\xD1\x80\xD1\x8B\xD0\xB9\r\n";
    root.write("\\utf8.txt", body);
    for (const std::string& s : {subject, longSubject}) {
        const ReceivedMail got = Send(s, body);
        EXPECT_EQ(MailHeader(got.path, "Subject"), s);
        EXPECT_EQ(MailHeader(got.path, "Content-Type"), "text/plain; charset=\"UTF-8\"");
        EXPECT_EQ(MailPart(got.path, 0), body + "\r\n\r\n");
        const std::string header = HeaderBlock(got.raw);
        EXPECT_LE(LongestLine(header), 78u);
        for (const char c : header)
            EXPECT_LT(static_cast<unsigned char>(c), 0x80) << "the header block is not ASCII";
    }
    const ReceivedMail got = Send(subject, body, "ops@example.test", "\\utf8.txt");
    const std::string summary = ParseMail(got.path);
    EXPECT_EQ(MailPart(got.path, 1), HtmlCopy(body));
    EXPECT_EQ(MailPart(got.path, 2), body);
    EXPECT_NE(got.raw.find("Content-Type: text/html; charset=UTF-8\r\n"), std::string::npos);
    EXPECT_NE(got.raw.find("Content-Type: text/plain; charset=UTF-8\r\n"), std::string::npos);
}

// Bad values of the keys fail the load: status 1, no connection.
TEST_F(RealServerComposition, EveryBadValueIsStatusOne) {
    for (const char* line : {"AUTH=login\n", "AUTH=CRAM-MD5\n", "MESSAGE_ID=yes\n", "MESSAGE_ID=\n",
                             "CHARSET=UTF8\n", "CHARSET=latin1\n"}) {
        SCOPED_TRACE(line);
        Settings(line);
        EXPECT_FALSE(
            SMTP_SendMail(kSettings, kSender, "ops@example.test", "s", "b", nullptr, nullptr, 0));
        MAIL_CONTENT mail{};
        mail.SettingsFileName = kSettings;
        mail.Sender = kSender;
        mail.Recipient = "ops@example.test";
        mail.Subject = "s";
        mail.Body = "b";
        EXPECT_FALSE(SMTP_SendMail(&mail));
        EXPECT_EQ(mail.Status, MAILSTAT_SETTINGS_ERROR);
    }
    EXPECT_EQ(server.messages(0).size(), 0u);
}

class PlainOnlyServer : public RealServerComposition {
  protected:
    PlainOnlyServer() : RealServerComposition(RealServerOptions{.excludeAuth = {"LOGIN"}}) {}
};

TEST_F(PlainOnlyServer, AuthPlainLogsIn) {
    Settings("AUTH=PLAIN\n");
    const ReceivedMail got = Send("s", "b");
    EXPECT_EQ(got.login, "user");
    // AUTH LOGIN, the default, is what this server does not offer: the logon fails.
    Settings("");
    EXPECT_FALSE(
        SMTP_SendMail(kSettings, kSender, "ops@example.test", "s", "b", nullptr, nullptr, 0));
}

// 1000 mails from twenty processes at once, each with MESSAGE_ID=true: every Message-ID line
// stands after the Date line, is an RFC 5322 msg-id with the client name, and is unique.
TEST_F(RealServerComposition, MessageIdUniqueOverAThousandMails) {
    Settings("MESSAGE_ID=true\n");
    constexpr int kProcesses = 20;
    constexpr int kMailsEach = 50;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failed = 0;
            for (int i = 0; i < kMailsEach; ++i)
                failed += SMTP_SendMail(kSettings, kSender, "ops@example.test", "id", "b", nullptr,
                                        nullptr, 0)
                              ? 0
                              : 1;
            ::_exit(failed == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = -1;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::vector<ReceivedMail> got =
        server.messages(kProcesses * kMailsEach, std::chrono::seconds(120));
    ASSERT_EQ(got.size(), static_cast<size_t>(kProcesses * kMailsEach));
    const std::regex line(
        "\r\nDate: [^\r]*\r\nMessage-ID: (<[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9a-f]{16}"
        "@device7>)\r\nMIME-Version: 1.0\r\n");
    std::set<std::string> ids;
    for (const ReceivedMail& mail : got) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(mail.raw, m, line)) << mail.raw;
        ids.insert(m[1]);
    }
    EXPECT_EQ(ids.size(), got.size());
    EXPECT_EQ(MailHeader(got[0].path, "Message-ID").front(), '<');
}

} // namespace
