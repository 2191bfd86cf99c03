// Whole mails composed into memory, with no socket: the header block, the plain body, the
// multipart body with each kind of attachment, long lines, content that forges the boundary, and
// the counting sink's size of the same mail.
#include "message/mail_sink.h"
#include "message/message.h"
#include "support/base64_alphabet.h"
#include "support/scratch_root.h"
#include "support/trace_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

using namespace testing_support;

namespace {

// A sink that keeps what it is given, with a stage small enough that every mail crosses many of
// its borders.
struct MemorySink {
    std::string bytes;
    std::string flushes; // one letter per flush: M followed by more, L the last
    char stage[64]{};
    MailSink sink{.stage = stage, .flush = Keep, .context = this};

    static bool Keep(void* context, std::string_view piece, bool more) {
        auto* self = static_cast<MemorySink*>(context);
        self->bytes.append(piece);
        self->flushes += more ? 'M' : 'L';
        return true;
    }
};

// A sink whose flushes fail from the `failAt`th on.
struct FailingSink {
    int flushes = 0;
    int failAt = 0;
    char stage[64]{};
    MailSink sink{.stage = stage, .flush = Fail, .context = this};

    static bool Fail(void* context, std::string_view, bool) {
        auto* self = static_cast<FailingSink*>(context);
        return ++self->flushes < self->failAt;
    }
};

std::string Base64Decode(std::string_view text) {
    std::string out;
    int bits = 0;
    uint32_t value = 0;
    for (const char c : text) {
        const int sextet = Base64Sextet(c);
        if (sextet < 0)
            continue; // line ends and padding
        value = (value << 6) | static_cast<uint32_t>(sextet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

// The text between the first line "--boundary" after `from` and the next "\r\n--boundary".
std::string PartAfter(const std::string& data, const std::string& boundary, size_t index) {
    const std::string delimiter = "\r\n--" + boundary + "\r\n";
    size_t at = 0;
    for (size_t i = 0; i <= index; ++i) {
        at = data.find(delimiter, at);
        if (at == std::string::npos)
            return "";
        at += delimiter.size();
    }
    const size_t end = data.find("\r\n--" + boundary, at);
    return data.substr(at, end - at);
}

std::string BodyOfPart(const std::string& part) {
    return part.substr(part.find("\r\n\r\n") + 4);
}

class Compose : public ::testing::Test {
  protected:
    void SetUp() override {
        ZoneMask() = ZONE_ERROR;
        attachment.file = platform::INVALID_HANDLE_VALUE;
    }

    MAIL_CONTENT Mail(const char* body, const char* atFile = nullptr, int type = 1) {
        MAIL_CONTENT mail{};
        mail.Sender = "pump7@device.example";
        mail.Recipient = "ops@example.test";
        mail.Subject = "Pump 7";
        mail.Body = body;
        mail.AtFileName = atFile;
        mail.AtFileType = type;
        mail.AtFileValid = atFile != nullptr;
        return mail;
    }

    // Composes `mail` into memory and counts it; the bytes, and the count in `counted`.
    std::string ComposeOf(MAIL_CONTENT mail, bool dotStuffing = true, uint64_t* counted = nullptr) {
        MemorySink memory;
        memory.sink.dotStuffing = dotStuffing;
        Message message{.mail = &mail, .options = options, .attachment = &attachment};
        TraceCapture capture;
        EXPECT_TRUE(ComposeMail(message, memory.sink));
        trace = capture.stderrText();
        boundary = message.layout.boundary;
        EXPECT_EQ(memory.flushes.back(), 'L');
        EXPECT_EQ(memory.flushes.find('L'), memory.flushes.size() - 1);
        CountingSink count;
        count.sink.dotStuffing = dotStuffing;
        Message again{.mail = &mail, .options = options, .attachment = &attachment};
        EXPECT_TRUE(ComposeMail(again, count.sink));
        if (counted != nullptr)
            *counted = count.count;
        EXPECT_EQ(count.count, memory.bytes.size()); // the exact size, without sending
        return memory.bytes;
    }

    ScratchRoot root;
    MessageOptions options{.clientName = "client.test"};
    AttachmentStore attachment;
    std::string trace;
    std::string boundary;
};

TEST_F(Compose, PlainMail) {
    const std::string data = ComposeOf(Mail(".dot first\nbare LF\r\n.second\r\nlast"));
    const std::string header = data.substr(0, data.find("\r\n\r\n") + 4);
    EXPECT_EQ(header.rfind("From: pump7@device.example\r\nTo: ops@example.test\r\nDate: ", 0), 0u)
        << header;
    EXPECT_NE(header.find("\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; "
                          "charset=ISO-8859-1\r\nSubject: Pump 7\r\n\r\n"),
              std::string::npos)
        << header;
    EXPECT_EQ(header.find("Message-ID"), std::string::npos);
    // The DATA sink's rules: a leading dot doubled, every line end CR LF, the last line ended.
    EXPECT_EQ(data.substr(header.size()), "..dot first\r\nbare LF\r\n..second\r\nlast\r\n");
    // Without the DATA command's transparency (a counted or stored mail) the dots stay single.
    const std::string raw = ComposeOf(Mail(".dot first"), false);
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), ".dot first\r\n");
}

TEST_F(Compose, UtfEightAndMessageId) {
    options.charset = CharsetSetting::Utf8;
    options.messageId = true;
    const std::string data = ComposeOf(Mail("Gr\xC3\xBC\xC3\x9F"));
    EXPECT_NE(data.find("Content-Type: text/plain; charset=UTF-8\r\n"), std::string::npos);
    EXPECT_NE(data.find("\r\nMessage-ID: <"), std::string::npos);
    EXPECT_NE(data.find("@client.test>\r\n"), std::string::npos);
}

// Each attachment type: its part header, and its content whole (base64 decoded, or as text).
TEST_F(Compose, MultipartWithEachAttachmentType) {
    std::string binary;
    for (int i = 0; i < 5000; ++i)
        binary += static_cast<char>(i * 7);
    root.write("\\data\\at.bin", binary);
    root.write("\\data\\notes.txt", "line one\r\n.line two\r\n");
    struct Case {
        const char* what;
        const char* file;
        int type;
        const char* wantHeader;
        bool base64;
        std::string want;
    } const cases[] = {
        {.what = "type 0: text",
         .file = "\\data\\notes.txt",
         .type = 0,
         .wantHeader = "Content-Type: text/plain; charset=us-ascii\r\n"
                       "Content-Disposition: attachment;\r\n"
                       "\tfilename=\"notes.txt\"\r\n\r\n",
         .base64 = false,
         .want = "line one\r\n..line two\r\n"},
        {.what = "type 1: octet stream",
         .file = "\\data\\at.bin",
         .type = 1,
         .wantHeader =
             "Content-Type: application/octet-stream;\r\nContent-Transfer-Encoding: "
             "base64\r\nContent-Disposition: attachment;\r\n\tfilename=\"at.bin\"\r\n\r\n",
         .base64 = true,
         .want = binary},
        {.what = "type 2: inline image",
         .file = "\\data\\at.bin",
         .type = 2,
         .wantHeader = "Content-Type: image/png;\r\nContent-Transfer-Encoding: base64\r\n"
                       "Content-Disposition: inline;\r\n\tfilename=\"at.bin\"\r\n\r\n",
         .base64 = true,
         .want = binary},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string data = ComposeOf(Mail("Body text", c.file, c.type));
        EXPECT_EQ(boundary, MIME_BOUNDARY);
        EXPECT_NE(
            data.find("Content-Type: multipart/mixed;\r\n\tboundary=\"" + boundary + "\"\r\n"),
            std::string::npos);
        const std::string html = PartAfter(data, boundary, 0);
        EXPECT_EQ(html.rfind("Content-Type: text/html; charset=us-ascii\r\n\r\n<html>", 0), 0u);
        EXPECT_NE(html.find("<pre wrap=\"\">Body text</pre>"), std::string::npos);
        const std::string part = PartAfter(data, boundary, 1);
        EXPECT_EQ(part.substr(0, std::strlen(c.wantHeader)), c.wantHeader);
        const std::string content = BodyOfPart(part);
        EXPECT_EQ(c.base64 ? Base64Decode(content) : content.substr(0, c.want.size()), c.want);
        EXPECT_EQ(data.substr(data.size() - boundary.size() - 8), "\r\n--" + boundary + "--\r\n");
        EXPECT_EQ(trace, "");
    }
}

// Each text is labelled by its bytes when the settings name no charset, by CHARSET when they do;
// the HTML copy's part header and its <meta> always agree.
TEST_F(Compose, CharsetLabelsFollowTheBytes) {
    const std::string utf8 = "Gr\xC3\xBC\xC3\x9F"
                             "e";
    const std::string latin1 = "Gr\xFC\xDF"
                               "e";
    struct Case {
        const char* what;
        CharsetSetting setting;
        std::string body, subject, file;
        const char* wantPlain;   // the plain body's charset
        const char* wantSubject; // how the subject begins
        const char* wantHtml;    // the HTML copy's part header and <meta>
        const char* wantMeta;
        const char* wantFile; // the text attachment's
    } const cases[] = {
        {"ASCII, no key: the labels of old", CharsetSetting::ByText, "Pump", "Pump 7", "log",
         "ISO-8859-1", "Pump 7\r\n", "us-ascii", "utf-8", "us-ascii"},
        {"UTF-8, no key", CharsetSetting::ByText, utf8, utf8, utf8, "UTF-8",
         "=?UTF-8?B?R3LDvMOfZQ==?=", "UTF-8", "utf-8", "UTF-8"},
        {"Latin-1, no key", CharsetSetting::ByText, latin1, latin1, latin1, "ISO-8859-1",
         "=?ISO-8859-1?B?R3L832U=?=", "ISO-8859-1", "iso-8859-1", "ISO-8859-1"},
        {"each text its own, no key", CharsetSetting::ByText, utf8, "Pump 7", latin1, "UTF-8",
         "Pump 7\r\n", "UTF-8", "utf-8", "ISO-8859-1"},
        {"CHARSET=ISO-8859-1 over UTF-8: as it says, the subject as it is",
         CharsetSetting::Iso8859_1, utf8, utf8, "log", "ISO-8859-1",
         "Gr\xC3\xBC\xC3\x9F"
         "e\r\n",
         "ISO-8859-1", "iso-8859-1", "us-ascii"},
        {"CHARSET=UTF-8 over ASCII", CharsetSetting::Utf8, "Pump", "Pump 7", "log", "UTF-8",
         "Pump 7\r\n", "UTF-8", "utf-8", "UTF-8"},
    };
    options.eightBitMime = true; // the texts as they are, labels readable
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        options.charset = c.setting;
        root.write("\\data\\notes.txt", c.file);
        MAIL_CONTENT plain = Mail(c.body.c_str());
        plain.Subject = c.subject.c_str();
        const std::string plainData = ComposeOf(plain);
        EXPECT_NE(plainData.find(std::string("\r\nContent-Type: text/plain; charset=") +
                                 c.wantPlain + "\r\n"),
                  std::string::npos)
            << plainData;
        EXPECT_NE(plainData.find(std::string("\r\nSubject: ") + c.wantSubject), std::string::npos)
            << plainData;

        MAIL_CONTENT multipart = Mail(c.body.c_str(), "\\data\\notes.txt", 0);
        multipart.Subject = c.subject.c_str();
        const std::string data = ComposeOf(multipart);
        const std::string html = PartAfter(data, boundary, 0);
        EXPECT_EQ(
            html.rfind(std::string("Content-Type: text/html; charset=") + c.wantHtml + "\r\n", 0),
            0u)
            << html;
        EXPECT_NE(html.find(std::string("content=\"text/html; charset=") + c.wantMeta + "\">"),
                  std::string::npos)
            << html;
        EXPECT_EQ(
            PartAfter(data, boundary, 1)
                .rfind(std::string("Content-Type: text/plain; charset=") + c.wantFile + "\r\n", 0),
            0u);
    }
}

// The HTML copy shows the body's text: '&', '<' and '>' are entities, so "</pre>" in the body
// closes nothing. The lines are judged as the copy sends them: 300 '<' are a line of 1200.
TEST_F(Compose, HtmlCopyEscapesMarkup) {
    root.write("\\data\\at.bin", "x");
    const std::string data =
        ComposeOf(Mail("pressure < 2 bar </pre><b>x</b> & more", "\\data\\at.bin"));
    EXPECT_NE(data.find("<pre wrap=\"\">pressure &lt; 2 bar &lt;/pre&gt;&lt;b&gt;x&lt;/b&gt; "
                        "&amp; more</pre></body></html>\r\n"),
              std::string::npos)
        << data;

    const std::string brackets(300, '<');
    const std::string qp = ComposeOf(Mail(brackets.c_str(), "\\data\\at.bin"));
    std::string html = BodyOfPart(PartAfter(qp, boundary, 0));
    EXPECT_NE(PartAfter(qp, boundary, 0).find("Content-Transfer-Encoding: quoted-printable\r\n"),
              std::string::npos);
    for (size_t at; (at = html.find("=\r\n")) != std::string::npos;)
        html.erase(at, 3);
    std::string entities;
    for (int i = 0; i < 300; ++i)
        entities += "&lt;";
    EXPECT_NE(html.find("<pre wrap=3D\"\">" + entities + "</pre>"), std::string::npos) << html;
}

// A line longer than SMTP takes (998 characters) makes the text quoted-printable: no line of the
// mail is then longer than 76, and the text decodes to what it was.
TEST_F(Compose, LongLinesGoQuotedPrintable) {
    const std::string longLine(3000, 'x');
    const std::string data = ComposeOf(Mail(longLine.c_str()));
    EXPECT_NE(data.find("Content-Transfer-Encoding: quoted-printable\r\n"), std::string::npos);
    std::string body = data.substr(data.find("\r\n\r\n") + 4);
    size_t longest = 0;
    for (size_t at = 0, eol; (eol = body.find("\r\n", at)) != std::string::npos; at = eol + 2)
        longest = std::max(longest, eol - at);
    EXPECT_LE(longest, 76u);
    for (size_t at; (at = body.find("=\r\n")) != std::string::npos;)
        body.erase(at, 3);
    EXPECT_EQ(body, longLine + "\r\n");
}

// Content that holds a line beginning with the delimiter of the fixed boundary gets a boundary of
// its own, which nothing in it holds; the forged line stays as it was.
TEST_F(Compose, ForgedBoundaryGetsAnotherOne) {
    const std::string forged = std::string("a\r\n--") + MIME_BOUNDARY + "--\r\nb";
    root.write("\\data\\at.bin", "x");
    const std::string data = ComposeOf(Mail(forged.c_str(), "\\data\\at.bin", 1));
    EXPECT_NE(boundary, MIME_BOUNDARY);
    EXPECT_EQ(boundary.rfind(MIME_BOUNDARY, 0), 0u);
    EXPECT_NE(data.find("boundary=\"" + boundary + "\""), std::string::npos);
    EXPECT_NE(data.find(forged.substr(3)), std::string::npos);
    EXPECT_EQ(BodyOfPart(PartAfter(data, boundary, 1)), "eA==\r\n");
}

// A sink that fails ends the composition with the part it failed in; nothing is put after it.
TEST_F(Compose, FailedSinkEndsTheComposition) {
    root.write("\\data\\at.bin", std::string(200000, 'b'));
    MAIL_CONTENT mail = Mail("Body", "\\data\\at.bin", 1);
    FailingSink first{.failAt = 1};
    Message message{.mail = &mail, .options = options, .attachment = &attachment};
    ASSERT_TRUE(PlanMail(message));
    SinkBegin(first.sink);
    EXPECT_FALSE(ComposeHeader(message, first.sink) &&
                 ComposeBody(message, first.sink) == BodyEnd::Whole);
    EXPECT_EQ(first.flushes, 1);

    FailingSink later{.failAt = 40}; // inside the attachment's content
    Message again{.mail = &mail, .options = options, .attachment = &attachment};
    ASSERT_TRUE(PlanMail(again));
    SinkBegin(later.sink);
    ASSERT_TRUE(ComposeHeader(again, later.sink));
    EXPECT_EQ(ComposeBody(again, later.sink), BodyEnd::AttachmentFailed);
    EXPECT_EQ(later.flushes, 40);
    EXPECT_EQ(attachment.file, platform::INVALID_HANDLE_VALUE); // closed again
}

} // namespace
