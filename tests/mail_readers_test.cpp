// Every shape of mail, sent through the exports to a real server (aiosmtpd) and read back by two
// mail readers of their own making: Python's email package with its strictest policy, and Perl's
// MIME-tools. Each must find no defect and show every text as it was given: the subject, the
// plain body, the HTML copy's text (in the charset of its part header and in that of its <meta>,
// with no markup of the body's own), the attachment's content and its file name.
#include "support/real_server.h"
#include "support/scratch_root.h"
#include "support/watchdog.h"
#include <smtpmail/mail_content.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

// Above the real server's own bounds (30 s to start, 20 s for a mail), so those report first.
const EveryTestWithin kBound{std::chrono::seconds(60)};

constexpr const char* kSettings = "\\PermStore\\smtp.ini";
constexpr const char* kSender = "pump7@device.example";

// What one reader showed of a mail (read_mail.py and read_mail.pl print the same lines).
struct Reading {
    std::string subject;
    std::vector<std::map<std::string, std::string>> parts; // each field of a "part" line
    std::vector<std::string> defects;
};

std::string Unhex(const std::string& hex) {
    if (hex == "-")
        return "(none)";
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

Reading Read(const std::vector<std::string>& reader, const std::string& path) {
    std::vector<std::string> argv = reader;
    argv.push_back(path);
    const ProgramResult run = RunProgram(argv);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    Reading reading;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "subject") {
            std::string hex;
            words >> hex;
            reading.subject = Unhex(hex);
        } else if (kind == "part") {
            std::map<std::string, std::string> fields;
            std::string index;
            words >> index;
            for (std::string field; words >> field;) {
                const size_t eq = field.find('=');
                fields[field.substr(0, eq)] = field.substr(eq + 1);
            }
            reading.parts.push_back(fields);
        } else if (kind == "defect") {
            reading.defects.push_back(line);
        }
    }
    return reading;
}

// The characters a reader must show for the bytes given: UTF-8 as it is, any other 8-bit text as
// ISO-8859-1; in UTF-8.
std::string Shown(const std::string& bytes) {
    bool utf8 = true;
    for (size_t i = 0; i < bytes.size() && utf8;) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        const size_t length = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
        utf8 = length != 0 && i + length <= bytes.size();
        for (size_t k = 1; utf8 && k < length; ++k)
            utf8 = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        i += length;
    }
    if (utf8)
        return bytes;
    std::string out;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
            continue;
        }
        out += static_cast<char>(0xC0 | (b >> 6));
        out += static_cast<char>(0x80 | (b & 0x3F));
    }
    return out;
}

// A text without the line ends after its last line: the readers differ in how many of the ones
// before the boundary they give to the part.
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    return text;
}

size_t LongestLine(const std::string& text) {
    size_t longest = 0;
    for (size_t at = 0, eol; (eol = text.find("\r\n", at)) != std::string::npos; at = eol + 2)
        longest = std::max(longest, eol - at);
    return longest;
}

std::string Repeat(const std::string& piece, size_t characters, size_t pieceCharacters) {
    std::string text;
    for (size_t n = 0; n < characters; n += pieceCharacters)
        text += piece;
    return text;
}

std::string BinaryContent() {
    std::string bytes;
    for (uint32_t i = 0, x = 7; i < 3000; ++i, x = x * 1103515245u + 12345u)
        bytes += static_cast<char>(x >> 16);
    return bytes + "\r\n.\r\n";
}

const std::string kUtf8Subject = "St\xC3\xB6rung an Pumpe 7 \xE2\x80\x94 \xE6\x9D\xB1\xE4\xBA\xAC "
                                 "\xF0\x9F\x98\x80";
const std::string kUtf8Body = "Gr\xC3\xBC\xC3\x9F"
                              "e\r\n\xD0\x94\xD0\xBE\xD0\xB1\xD1\x80\xD1\x8B\xD0\xB9 "
                              "\xD0\xB4\xD0\xB5\xD0\xBD\xD1\x8C\r\nK\xC3\xA4se";
const std::string kLatin1Subject = "St\xF6rung an Pumpe 7: K\xE4se";
const std::string kLatin1Body = "Gr\xFC\xDF"
                                "e\r\nK\xE4se \xB0"
                                "C\r\n";
const std::string kMarkupBody = "pressure < 2 bar </pre><b>x</b> & more\r\n<script>1</script>";

struct Shape {
    const char* what;
    std::string settings{}; // lines added to the settings file; "" names no CHARSET
    std::string subject{}, body{};
    std::string name{}; // the attachment's file name; "" for a plain mail
    std::string content{};
    int type = 0;
};

class MailReaders : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server.ready()); }

    ReceivedMail Send(const Shape& s) {
        root.write(kSettings,
                   "[SMTP]\nCLIENT_NAME=device7\nMAILSERVER_IP_ADDRESS=" + server.address() +
                       "\nUSER=user\nPASSWORD=secret\nTIMEOUT=20\n" + s.settings);
        const std::string path = "\\" + s.name;
        // A path that the device cannot open (longer than 127) leaves the part empty.
        if (!s.name.empty() && path.size() <= 127)
            root.write(path, s.content);
        MAIL_CONTENT mail{};
        mail.SettingsFileName = kSettings;
        mail.Sender = kSender;
        mail.Recipient = "ops@example.test";
        mail.Subject = s.subject.c_str();
        mail.Body = s.body.c_str();
        mail.AtFileName = s.name.empty() ? nullptr : path.c_str();
        mail.AtFileType = s.type;
        mail.AtFileValid = !s.name.empty();
        const size_t before = server.messages(0).size();
        EXPECT_TRUE(SMTP_SendMail(&mail));
        EXPECT_EQ(mail.Status, MAILSTAT_SENT);
        const std::vector<ReceivedMail> all = server.messages(before + 1);
        return all.size() == before + 1 ? all.back() : ReceivedMail{};
    }

    ScratchRoot root;
    RealServer server;
};

TEST_F(MailReaders, EveryShapeReadsAsItWasGiven) {
    const std::string binary = BinaryContent();
    const Shape shapes[] = {
        {.what = "plain ASCII",
         .subject = "Pump 7 pressure",
         .body = "Pressure 2.1 bar\r\nall well"},
        {.what = "plain UTF-8", .subject = kUtf8Subject, .body = kUtf8Body},
        {.what = "plain Latin-1", .subject = kLatin1Subject, .body = kLatin1Body},
        {.what = "plain UTF-8 under CHARSET=UTF-8",
         .settings = "CHARSET=UTF-8\n",
         .subject = kUtf8Subject,
         .body = kUtf8Body},
        {.what = "ASCII text attachment",
         .subject = "log",
         .body = "see the log",
         .name = "shift.log",
         .content = "line one\r\nline two\r\n"},
        {.what = "UTF-8 text attachment with a UTF-8 name",
         .subject = kUtf8Subject,
         .body = kUtf8Body,
         .name = "Gr\xC3\xBC\xC3\x9F"
                 "e \xE2\x82\xAC.txt",
         .content = kUtf8Body},
        {.what = "Latin-1 text attachment with a Latin-1 name",
         .subject = kLatin1Subject,
         .body = kLatin1Body,
         .name = "caf\xE9.txt",
         .content = kLatin1Body},
        {.what = "UTF-8 body, Latin-1 attachment: each its own charset",
         .subject = "mixed",
         .body = kUtf8Body,
         .name = "notes.txt",
         .content = kLatin1Body},
        {.what = "binary attachment, a body of HTML markup",
         .subject = "markup",
         .body = kMarkupBody,
         .name = "trend.bin",
         .content = binary,
         .type = 1},
        {.what = "image, a UTF-8 body of markup",
         .subject = "image",
         .body = kUtf8Body + "\r\n" + kMarkupBody,
         .name = "panel.png",
         .content = binary,
         .type = 2},
        {.what = "a name of 1500 ASCII characters",
         .subject = "long name",
         .body = "b",
         .name = Repeat("report-2027-01-04_", 1500, 18).substr(0, 1500),
         .type = 1},
        {.what = "a name of 1500 UTF-8 characters",
         .subject = "long name",
         .body = "b",
         .name = Repeat("St\xC3\xB6rung \xE2\x82\xAC ", 1490, 10) + "Ende-1.txt",
         .type = 0},
    };
    const std::vector<std::string> readers[] = {
        {"/usr/bin/python3", SupportFile("read_mail.py")},
        {"/usr/bin/perl", SupportFile("read_mail.pl")},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.what);
        const ReceivedMail got = Send(s);
        ASSERT_FALSE(got.raw.empty());
        const std::string header = got.raw.substr(0, got.raw.find("\r\n\r\n") + 2);
        EXPECT_LE(LongestLine(header), 78u) << header;
        EXPECT_LE(LongestLine(got.raw), 998u);
        for (const std::vector<std::string>& reader : readers) {
            SCOPED_TRACE(reader[1]);
            const Reading r = Read(reader, got.path);
            EXPECT_EQ(r.defects, std::vector<std::string>{});
            EXPECT_EQ(r.subject, Shown(s.subject));
            if (s.name.empty()) {
                ASSERT_EQ(r.parts.size(), 1u);
                EXPECT_EQ(r.parts[0].at("type"), "text/plain");
                EXPECT_EQ(Trimmed(Unhex(r.parts[0].at("text"))), Trimmed(Shown(s.body)));
                continue;
            }
            ASSERT_EQ(r.parts.size(), 2u);
            const auto& html = r.parts[0];
            EXPECT_EQ(html.at("type"), "text/html");
            EXPECT_EQ(Unhex(html.at("shown")), Shown(s.body));
            EXPECT_EQ(Unhex(html.at("metashown")), Shown(s.body)) << "meta=" << html.at("meta");
            EXPECT_EQ(html.at("markup"), "0");
            const auto& part = r.parts[1];
            EXPECT_EQ(part.at("type"), s.type == 0   ? "text/plain"
                                       : s.type == 1 ? "application/octet-stream"
                                                     : "image/png");
            EXPECT_EQ(Unhex(part.at("filename")), Shown(s.name));
            if (s.type == 0) {
                EXPECT_NE(part.at("charset"), "-");
                EXPECT_EQ(Trimmed(Unhex(part.at("text"))), Trimmed(Shown(s.content)));
            } else {
                EXPECT_EQ(Unhex(part.at("text")), s.content);
            }
        }
    }
}

} // namespace
