// The real-server fixture, proved with Python's smtplib as the client.
#include "support/real_server.h"

#include <gtest/gtest.h>

namespace {

using namespace testing_support;

// Returns an AssertionResult instead of a bool, so that a failing EXPECT_TRUE prints the part
// sought and the whole text searched.
testing::AssertionResult Contains(const std::string& text, const std::string& part) {
    if (text.find(part) != std::string::npos)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "\"" << part << "\" is not in:\n" << text;
}

// Logs in with a wrong and then the right password and sends a multipart mail whose body has a
// line beginning with "." and whose attachment is binary; prints what the server said and the
// attachment's sha256.
constexpr const char* kClient = R"PY(
import hashlib, smtplib, sys
from email.message import EmailMessage
address = sys.argv[1]
attachment = bytes(range(256)) * 64 + b"\r\n.\r\n"
message = EmailMessage()
message["From"] = "sender@example.test"
message["To"] = "one@example.test, two@example.test"
message["Subject"] = "fixture"
message.set_content("first\n.dot line\nlast\n")
message.add_attachment(attachment, maintype="application", subtype="octet-stream",
                       filename="data.bin")
with smtplib.SMTP(address, 2525, timeout=30) as s:
    s.ehlo("client.test")
    try:
        s.login("user", "wrong")
    except smtplib.SMTPAuthenticationError as e:
        print("refused", e.smtp_code)
    s.login("user", "secret")
    s.send_message(message, "sender@example.test", ["one@example.test", "two@example.test"])
print("sha256", hashlib.sha256(attachment).hexdigest())
)PY";

// Runs the Python client against the server, then checks the stored mail from three sides: the
// envelope and login the server noted, the raw text, and the parts that ParseMail and MailPart
// report.
TEST(RealServer, StoresWhatAnAuthenticatedClientSends) {
    RealServer server;
    ASSERT_TRUE(server.ready());
    const ProgramResult client = RunProgram({"/usr/bin/python3", "-c", kClient, server.address()});
    // The script catches only the refusal of the wrong password, so an exit code of 0 also proves
    // that the second login and the send raised nothing.
    ASSERT_EQ(client.exitCode, 0) << client.err;
    EXPECT_TRUE(Contains(client.out, "refused 535\n"));

    const std::vector<ReceivedMail> got = server.messages(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].helo, "client.test");
    EXPECT_EQ(got[0].login, "user");
    EXPECT_EQ(got[0].from, "sender@example.test");
    // These are the envelope recipients, which the script passes to send_message separately from
    // the To header.
    EXPECT_EQ(got[0].to, (std::vector<std::string>{"one@example.test", "two@example.test"}));
    // Transparency is undone: the line is stored as the client meant it.
    EXPECT_TRUE(Contains(got[0].raw, "\r\n.dot line\r\n"));

    const std::string summary = ParseMail(got[0].path);
    EXPECT_TRUE(Contains(summary, "header Subject: fixture\n"));
    EXPECT_TRUE(
        Contains(summary, "part 0 multipart/mixed filename=- encoding=- size=- sha256=-\n"));
    // The size counts the decoded text with CRLF line ends: 5 + 9 + 4 characters in three lines
    // plus 3 * 2 for the line ends gives 24.
    EXPECT_TRUE(Contains(summary, "part 1 text/plain filename=- encoding=7bit size=24 "));
    // Skips the 7 characters of the label and its blank, then takes the 64 hex digits of a
    // SHA-256.
    const std::string sha = client.out.substr(client.out.find("sha256 ") + 7, 64);
    // The 16389 bytes are 256 * 64 = 16384 plus the 5 of the closing CRLF, dot, CRLF. That tail
    // looks like the end of the mail data, so a matching hash shows that it did not cut the
    // attachment short.
    EXPECT_TRUE(Contains(summary, "part 2 application/octet-stream filename=data.bin "
                                  "encoding=base64 size=16389 sha256=" +
                                      sha + "\n"));
    EXPECT_FALSE(Contains(summary, "defect"));
    EXPECT_EQ(MailPart(got[0].path, 1), "first\r\n.dot line\r\nlast\r\n");
}

// The address is copied out of the inner block, because the client must run after the server's
// destructor has ended it.
TEST(RealServer, StopsWithItsFixture) {
    std::string address;
    {
        RealServer server;
        ASSERT_TRUE(server.ready());
        address = server.address();
    }
    // Only a refused connection prints the expected word. A time-out or a connection that still
    // succeeds leaves the output empty and fails the comparison.
    const ProgramResult client =
        RunProgram({"/usr/bin/python3", "-c",
                    "import smtplib, sys\n"
                    "try:\n    smtplib.SMTP(sys.argv[1], 2525, timeout=5)\n"
                    "except ConnectionRefusedError:\n    print('refused')\n",
                    address});
    EXPECT_EQ(client.out, "refused\n");
}

} // namespace
