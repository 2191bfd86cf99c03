// What the TLS and server-address tests share: a mail with a binary attachment sent at once or
// from a stored file, with the settings file a test gives, and what the trace and the status say.
#pragma once

#include "api/mail_internal.h"
#include "diag/trace.h"
#include "platform/winsock.h"
#include "support/real_server.h"
#include "support/scratch_root.h"
#include "support/trace_capture.h"
#include <smtpmail/mail_content.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace testing_support {

inline constexpr const char* kSettings = "\\smtp.ini";
inline constexpr const char* kAttachment = "\\data\\blob.bin";
inline constexpr const char16_t* kMailFile = u"\\queue\\mail.mf";
inline constexpr const char* kSubject = "Pump 7 report";

inline testing::AssertionResult Contains(const std::string& text, const std::string& part) {
    if (text.find(part) != std::string::npos)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "\"" << part << "\" is not in:\n" << text;
}

// Every byte value, CR LF and "\r\n.\r\n" among them, over several base64 chunks.
inline std::string Binary() {
    std::string bytes;
    for (int i = 0; i < 9000; ++i)
        bytes.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
    bytes += "\r\n.\r\n";
    return bytes;
}

// The settings file of a mail: the server, the account of the real server, a bound that ends a
// broken dialogue within the test, and the lines given.
inline std::string Settings(const std::string& server, const std::string& lines, int timeout = 20) {
    return "[SMTP]\nCLIENT_NAME=device7\nMAILSERVER_IP_ADDRESS=" + server +
           "\nUSER=user\nPASSWORD=secret\nTIMEOUT=" + std::to_string(timeout) + "\n" + lines;
}

inline std::string Port(uint16_t port) {
    return "PORT=" + std::to_string(port) + "\n";
}

struct Sent {
    int32_t status = -1;
    std::string trace;
};

class SendFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ZoneMask() = ZONE_DEFAULT | ZONE_ERROR;
        TracePrefix[0] = 0;
        root.write(kAttachment, Binary());
        root.write("\\PermStore\\v5Log.ini", "[SMTP]\nLOG=false\n"); // no error line for it
    }
    void TearDown() override { platform::SetHostAddressesOverride(nullptr, {}, false); }

    // Sends one mail with the binary attachment through the record overload.
    Sent Send(const std::string& settings) {
        root.write(kSettings, settings);
        MAIL_CONTENT mail{};
        mail.SettingsFileName = kSettings;
        mail.Sender = "pump7@device.example";
        mail.Recipient = "ops@example.test";
        mail.Subject = kSubject;
        mail.Body = "Pump 7 stopped.";
        mail.AtFileName = kAttachment;
        mail.AtFileType = 1;
        mail.AtFileValid = true;
        TraceCapture capture;
        SMTP_SendMail(&mail);
        return {mail.Status, capture.stderrText()};
    }

    // Stores the mail in a file and sends that; the status, and whether the file is still there.
    Sent SendStored(const std::string& settings, bool* kept) {
        root.write(kSettings, settings);
        root.write("\\queue\\.keep", "");
        std::remove(root.host("\\queue\\mail.mf").c_str()); // a mail kept by the case before
        auto* name = reinterpret_cast<unsigned short*>(const_cast<char16_t*>(kMailFile));
        EXPECT_TRUE(SMTP_WriteMailFile(name, kSettings, "pump7@device.example", "ops@example.test",
                                       kSubject, "Body", nullptr, nullptr, 0));
        Sent sent;
        TraceCapture capture;
        MailOutcome outcome;
        SendStoredMail(kMailFile, false, &outcome);
        sent.status = outcome.Status;
        sent.trace = capture.stderrText();
        *kept = root.exists("\\queue\\mail.mf");
        return sent;
    }

    // The one stored message: the binary attachment came through whole.
    void ExpectDelivered(const RealServer& server) {
        const std::vector<ReceivedMail> got = server.messages(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].login, "user");
        EXPECT_TRUE(Contains(ParseMail(got[0].path), "header Subject: Pump 7 report\n"));
        EXPECT_EQ(MailPart(got[0].path, 2), Binary());
    }

    ScratchRoot root;
};

} // namespace testing_support
