// Stored mails drained through one call against a real SMTP server (aiosmtpd, AUTH LOGIN): the
// server's refusals and a session it ends, and two processes draining the same queue at once.
#include "api/mail_internal.h"
#include "support/real_server.h"
#include "support/scratch_root.h"
#include "support/watchdog.h"
#include <smtpmail/mail_content.h>

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

const testing_support::EveryTestWithin kBound{std::chrono::seconds(60)};

constexpr const char* kSettings = "\\PermStore\\smtp.ini";

std::string MailFile(int i) {
    return "\\queue\\" + std::to_string(1000 + i) + ".mf";
}

// Stores mails 1 to `count` in \queue, mail i to `recipient(i)`.
template <typename Recipient>
void WriteQueue(const ScratchRoot& root, int count, Recipient recipient) {
    root.write("\\queue\\.keep", "");
    for (int i = 1; i <= count; ++i) {
        std::string file = MailFile(i);
        std::u16string wide(file.begin(), file.end());
        const std::string to = recipient(i);
        const std::string subject = "Mail " + std::to_string(i);
        ASSERT_TRUE(SMTP_WriteMailFile(reinterpret_cast<unsigned short*>(wide.data()), kSettings,
                                       "pump7@device.example", to.c_str(), subject.c_str(),
                                       "Pump 7 report.", nullptr, nullptr, 0));
    }
}

std::string Ordinary(int i) {
    return "ops" + std::to_string(i) + "@example.test";
}

class DrainRealServer : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.ready());
        root.write(kSettings, "[SMTP]\nCLIENT_NAME=device7\nMAILSERVER_IP_ADDRESS=" +
                                  server.address() + "\nUSER=user\nPASSWORD=secret\nTIMEOUT=30\n");
    }

    ScratchRoot root;
    RealServer server;
};

// 50 mails: the 10th refused at its recipient, the 20th after its data, the 30th meets 421 and
// a closed connection. The other 47 are delivered once each, on two sessions in all; the 10th
// and 20th are deleted (permanent refusals), the 30th is kept.
TEST_F(DrainRealServer, FiftyMailsWithRefusalsAndASessionEnded) {
    const auto recipient = [](int i) {
        switch (i) {
        case 10:
            return std::string("refuse-rcpt@example.test");
        case 20:
            return std::string("refuse-data@example.test");
        case 30:
            return std::string("close-421@example.test");
        default:
            return Ordinary(i);
        }
    };
    WriteQueue(root, 50, recipient);
    std::vector<std::u16string> wide;
    for (int i = 1; i <= 50; ++i) {
        const std::string file = MailFile(i);
        wide.emplace_back(file.begin(), file.end());
    }
    std::vector<const char16_t*> names;
    for (const std::u16string& name : wide)
        names.push_back(name.c_str());
    std::vector<MailOutcome> outcomes(50);

    EXPECT_FALSE(SendStoredMails(names.data(), names.size(), false, outcomes.data()));

    for (int i = 1; i <= 50; ++i) {
        SCOPED_TRACE("mail " + std::to_string(i));
        const MailOutcome& got = outcomes[i - 1];
        const bool kept = i == 30;
        EXPECT_EQ(root.exists(MailFile(i)), kept);
        EXPECT_EQ(got.File, kept ? MailFileEnd::Kept : MailFileEnd::Deleted);
        if (i == 10)
            EXPECT_EQ(got.Status, MAILSTAT_RCPT_REJECTED);
        else if (i == 20 || i == 30)
            EXPECT_EQ(got.Status, MAILSTAT_MESSAGE_REJECTED);
        else
            EXPECT_EQ(got.Status, MAILSTAT_SENT);
    }
    EXPECT_EQ(outcomes[9].ReplyCode, 550);
    EXPECT_EQ(outcomes[19].ReplyCode, 554);
    EXPECT_EQ(outcomes[29].ReplyCode, 421);

    const std::vector<ReceivedMail> got = server.messages(47);
    ASSERT_EQ(got.size(), 47u);
    std::map<std::string, int> sessionOf;
    for (const ReceivedMail& mail : got) {
        ASSERT_EQ(mail.to.size(), 1u);
        EXPECT_EQ(mail.login, "user");
        EXPECT_TRUE(sessionOf.emplace(mail.to[0], mail.session).second) << mail.to[0] << " twice";
    }
    for (int i = 1; i <= 50; ++i) {
        if (i == 10 || i == 20 || i == 30)
            continue;
        SCOPED_TRACE("mail " + std::to_string(i));
        ASSERT_EQ(sessionOf.count(Ordinary(i)), 1u);
        EXPECT_EQ(sessionOf[Ordinary(i)], i < 30 ? 1 : 2);
    }
}

// Two processes drain the same queue at once, each `smtpmail send-file` over every file in the
// same order: each file is held by the one that sends it, so every mail is delivered once.
TEST_F(DrainRealServer, TwoProcessesDrainingTheSameQueueDeliverEachMailOnce) {
    constexpr int kCount = 40;
    WriteQueue(root, kCount, Ordinary);
    std::vector<std::string> args = {std::string(SMTPMAIL_BINARY_DIR) + "/tools/smtpmail",
                                     "send-file", "--quiet"};
    for (int i = 1; i <= kCount; ++i)
        args.push_back(MailFile(i));

    auto first = std::async(std::launch::async, [&] { return RunProgram(args); });
    auto second = std::async(std::launch::async, [&] { return RunProgram(args); });
    const ProgramResult a = first.get();
    const ProgramResult b = second.get();

    // A file the other process held or had deleted cannot be opened: that process keeps its
    // hands off it and says so; every other line is "sent".
    for (const ProgramResult* run : {&a, &b})
        EXPECT_TRUE(run->exitCode == 0 || run->exitCode == 75) << run->out << run->err;
    const std::vector<ReceivedMail> got = server.messages(kCount);
    std::multiset<std::string> delivered;
    for (const ReceivedMail& mail : got)
        delivered.insert(mail.to.begin(), mail.to.end());
    for (int i = 1; i <= kCount; ++i) {
        EXPECT_EQ(delivered.count(Ordinary(i)), 1u) << "mail " << i << "\n" << a.out << b.out;
        EXPECT_FALSE(root.exists(MailFile(i)));
    }
    EXPECT_EQ(got.size(), static_cast<size_t>(kCount));
}

} // namespace
