// Mails sent through the exports to a real SMTP server (aiosmtpd, AUTH LOGIN) and read back with
// Python's email package: what a receiving mail system makes of the bytes the library sends.
#include "support/real_server.h"
#include "support/scratch_root.h"
#include "support/watchdog.h"
#include <smtpmail/mail_content.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

// A bound for every test here, above the real server's own (30 s to start, 20 s for a mail) so
// that those report first: a hang fails that test by name instead of running into ctest's.
const testing_support::EveryTestWithin kBound{std::chrono::seconds(60)};

constexpr const char* kSettings = "\\PermStore\\smtp.ini";
constexpr const char* kSender = "pump7@device.example";

testing::AssertionResult Contains(const std::string& text, const std::string& part) {
    if (text.find(part) != std::string::npos)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "\"" << part << "\" is not in:\n" << text;
}

// Bytes that a text-minded path would damage: every byte value, CR LF pairs, bare CR and LF, and
// "\r\n.\r\n", which ends the mail data if it reached the wire unencoded. Deterministic, so a
// failure can be reproduced.
std::string BinaryContent(size_t size) {
    std::string bytes;
    bytes.reserve(size);
    uint32_t state = 12345;
    while (bytes.size() < size) {
        state = state * 1103515245u + 12345u;
        bytes.push_back(static_cast<char>(state >> 16));
        if (bytes.size() % 4099 == 0)
            bytes += "\r\n.\r\n\r\n";
    }
    bytes.resize(size);
    return bytes;
}

// The HTML copy of a body as the library wraps it.
std::string HtmlCopy(const std::string& body) {
    return "<html><head><meta http-equiv=\"content-type\" content=\"text/html; "
           "charset=utf-8\"></head><body bgcolor=\"#FFFFFF\" text=\"#000000\"><pre wrap=\"\">" +
           body + "</pre></body></html>\r\n"; // the line end before the boundary line stays
}

class RealServerMail : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.ready());
        // TIMEOUT bounds every wait, so a broken dialogue ends the test rather than ctest.
        root.write(kSettings, "[SMTP]\nCLIENT_NAME=device7\nMAILSERVER_IP_ADDRESS=" +
                                  server.address() + "\nUSER=user\nPASSWORD=secret\nTIMEOUT=60\n");
    }

    // The one message the server stored, with the envelope every test here expects.
    ReceivedMail OnlyMessage(const std::vector<std::string>& to) {
        const std::vector<ReceivedMail> got = server.messages(1);
        EXPECT_EQ(got.size(), 1u);
        if (got.empty())
            return {};
        EXPECT_EQ(got[0].helo, "device7");
        EXPECT_EQ(got[0].login, "user");
        EXPECT_EQ(got[0].from, kSender);
        EXPECT_EQ(got[0].to, to);
        return got[0];
    }

    ScratchRoot root;
    RealServer server;
};

TEST_F(RealServerMail, PlainMailThroughTheStringOverloadArrivesWhole) {
    // Lines that begin with "." must survive the transparency of RFC 5321, 4.5.2, the lone "."
    // above all: sent undoubled it would end the mail early.
    const std::string body = "Pump 7 stopped.\r\n.\r\n.hidden line\r\n..two dots\r\nlast line";

    EXPECT_TRUE(SMTP_SendMail(kSettings, kSender, "ops@example.test;night@example.test,x@e.test",
                              "Pump 7 stopped", body.c_str(), nullptr, nullptr, 0));

    const ReceivedMail got = OnlyMessage({"ops@example.test", "night@example.test", "x@e.test"});
    const std::string summary = ParseMail(got.path);
    EXPECT_TRUE(Contains(summary, "header From: pump7@device.example\n"));
    EXPECT_TRUE(Contains(summary, "header To: ops@example.test, night@example.test, x@e.test\n"));
    EXPECT_TRUE(Contains(summary, "header Subject: Pump 7 stopped\n"));
    EXPECT_TRUE(Contains(summary, "header MIME-Version: 1.0\n"));
    EXPECT_TRUE(Contains(summary, "header Content-Type: text/plain; charset=ISO-8859-1\n"));
    EXPECT_TRUE(Contains(summary, "header Date: "));
    EXPECT_FALSE(Contains(summary, "defect"));
    // The body's own line end, then the empty line that the terminator "\r\n.\r\n" begins with.
    EXPECT_EQ(MailPart(got.path, 0), body + "\r\n\r\n");
}

// One row per attachment type: the part that a mail reader sees, and the attachment's bytes
// exactly as the file holds them.
struct AttachmentCase {
    const char* what;
    int type;
    const char* path;     // device path of the attachment
    std::string content;  // the file's bytes
    const char* partLine; // the summary line of part 2 up to "size="
    const char* disposition;
};

std::vector<AttachmentCase> AttachmentCases() {
    return {
        {.what = "text sent unchanged, dot lines intact",
         .type = 0,
         .path = "\\Files\\shift.log",
         .content = "08:00 start\r\n.\r\n.dot at the start\r\n..\r\n08:30 stop\r\n",
         .partLine = "part 2 text/plain filename=shift.log encoding=- ",
         .disposition = "Content-Disposition: attachment;"},
        {.what = "binary of 3 MiB, base64",
         .type = 1,
         .path = "\\Files\\trend.bin",
         .content = BinaryContent(3 * 1024 * 1024 + 7),
         .partLine = "part 2 application/octet-stream filename=trend.bin encoding=base64 ",
         .disposition = "Content-Disposition: attachment;"},
        {.what = "PNG image shown inline, base64",
         .type = 2,
         .path = "\\Files\\panel.png",
         .content = "\x89PNG\r\n\x1a\n" + BinaryContent(20000),
         .partLine = "part 2 image/png filename=panel.png encoding=base64 ",
         .disposition = "Content-Disposition: inline;"},
    };
}

TEST_F(RealServerMail, AttachmentOfEveryTypeThroughTheRecordOverloadArrivesByteForByte) {
    for (const AttachmentCase& row : AttachmentCases()) {
        SCOPED_TRACE(row.what);
        root.write(row.path, row.content);
        const std::string body = "Report attached.\r\n.see below";
        MAIL_CONTENT mail{};
        mail.SettingsFileName = kSettings;
        mail.Sender = kSender;
        mail.Recipient = "ops@example.test";
        mail.Subject = row.what;
        mail.Body = body.c_str();
        mail.AtFileName = row.path;
        mail.AtFileType = row.type;
        mail.AtFileValid = true;

        const size_t before = server.messages(0).size();
        EXPECT_TRUE(SMTP_SendMail(&mail));
        EXPECT_EQ(mail.Status, MAILSTAT_SENT);

        const std::vector<ReceivedMail> all = server.messages(before + 1);
        ASSERT_EQ(all.size(), before + 1);
        const ReceivedMail& got = all.back();
        EXPECT_EQ(got.to, (std::vector<std::string>{"ops@example.test"}));
        const std::string summary = ParseMail(got.path);
        EXPECT_TRUE(Contains(summary, "header Subject: " + std::string(row.what) + "\n"));
        EXPECT_TRUE(Contains(summary, "part 0 multipart/mixed filename=- encoding=- size=- "));
        EXPECT_TRUE(Contains(summary, "part 1 text/html filename=- encoding=- "));
        EXPECT_TRUE(Contains(summary, std::string(row.partLine) +
                                          "size=" + std::to_string(row.content.size()) + " "));
        EXPECT_FALSE(Contains(summary, "defect"));
        EXPECT_FALSE(Contains(summary, "part 3 "));
        EXPECT_TRUE(Contains(got.raw, row.disposition));
        EXPECT_EQ(MailPart(got.path, 1), HtmlCopy(body));
        const std::string attachment = MailPart(got.path, 2);
        EXPECT_EQ(attachment.size(), row.content.size());
        EXPECT_TRUE(attachment == row.content) << "the attachment's bytes differ from the file's";
    }
}

TEST_F(RealServerMail, SendInfoMailSendsWithTheSettingsOfTheLastLoad) {
    MAIL_CONTENT first{};
    first.SettingsFileName = kSettings;
    first.Sender = kSender;
    first.Recipient = "ops@example.test";
    first.Subject = "first";
    first.Body = "loaded the settings";
    ASSERT_TRUE(SMTP_SendMail(&first));

    // No settings file: the record is sent with the settings that the first mail loaded.
    const std::string content = BinaryContent(5000);
    root.write("\\Files\\dump.bin", content);
    MAIL_CONTENT second{};
    second.Sender = kSender;
    second.Recipient = "night@example.test";
    second.Subject = "second";
    second.Body = "no settings of its own";
    second.AtFileName = "\\Files\\dump.bin";
    second.AtFileType = 1;
    second.AtFileValid = true;
    second.Status = MAILSTAT_RCPT_REJECTED; // left from an earlier attempt
    EXPECT_TRUE(SMTP_SendInfoMail(&second));
    EXPECT_EQ(second.Status, MAILSTAT_SENT);

    const std::vector<ReceivedMail> got = server.messages(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].helo, "device7");
    EXPECT_EQ(got[1].login, "user");
    EXPECT_EQ(got[1].to, (std::vector<std::string>{"night@example.test"}));
    EXPECT_TRUE(Contains(ParseMail(got[1].path), "header Subject: second\n"));
    EXPECT_TRUE(MailPart(got[1].path, 2) == content);
}

} // namespace
