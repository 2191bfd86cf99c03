// Mail calls that overlap: 16 threads send 10 mails each at once through one overload of the
// send, or each thread through one of them all, the drain of a list of mail files among them,
// against the real server. Each exported call waits for the one before it, so every mail
// arrives once and whole, with the settings its own call named (the client name of its settings
// file in its EHLO) and its own attachment, every call reports it sent, and no descriptor stays
// open. The test command runs this program under ThreadSanitizer as well.
#include "diag/trace.h"
#include "settings/mail_settings.h"
#include "support/real_server.h"
#include "support/scratch_root.h"
#include "support/trace_capture.h"
#include "support/watchdog.h"
#include <smtpmail/mail_content.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace testing_support;

namespace {

// 160 mails, each 250 ms or more (the pause after EHLO), one after another.
const EveryTestWithin kBound{std::chrono::seconds(300)};

// Tag gives the thread two digits, and the body's letter is 'a' + thread, here 'a' to 'p'; more
// than 26 threads would leave the alphabet.
constexpr int kThreads = 16;
constexpr int kMailsEach = 10;

enum class Overload { Strings, Record, Info, File, Mixed };
// Mixed: thread t sends through the t-th of these, in turn; Files drains its mail files, two to a
// list.
enum class EntryPoint { Strings, Record, Info, File, Files };
constexpr int kEntryPoints = 5;
constexpr int kDrainedTogether = 2;

// Counts the entries "." and ".." and the descriptor of the listing itself as well. They are in
// every count alike, so only the difference between two counts means anything.
int OpenDescriptors() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr)
            ++n;
        closedir(dir);
    }
    return n;
}

// Always seven characters for the numbers used here, as "t03-m07" for thread 3, mail 7; the check
// of the received mails cuts the tag out by that length.
std::string Tag(int thread, int mail) {
    char tag[32];
    std::snprintf(tag, sizeof tag, "t%02d-m%02d", thread, mail);
    return tag;
}

// The settings file of a thread: two files, each with a client name of its own, taken in turn.
std::string SettingsOf(int thread) {
    return thread % 2 == 0 ? "\\even.ini" : "\\odd.ini";
}
// Must follow the same parity as SettingsOf: the client name expected in a mail's EHLO is looked
// up here by its thread.
std::string ClientOf(int thread) {
    return thread % 2 == 0 ? "even-client" : "odd-client";
}

class Overlapping : public ::testing::TestWithParam<Overload> {};

TEST_P(Overlapping, EveryMailArrivesOnceAndWhole) {
    const Overload overload = GetParam();
    ZoneMask() = ZONE_ERROR;
    ScratchRoot root;
    RealServer server;
    ASSERT_TRUE(server.ready());
    for (int parity = 0; parity < 2; ++parity)
        root.write(SettingsOf(parity), "[SMTP]\nCLIENT_NAME=" + ClientOf(parity) +
                                           "\nMAILSERVER_IP_ADDRESS=" + server.address() +
                                           "\nTIMEOUT=60\n");
    for (int t = 0; t < kThreads; ++t)
        for (int m = 0; m < kMailsEach; ++m)
            root.write("\\at\\" + Tag(t, m) + ".txt", "attachment of " + Tag(t, m) + "\r\n");
    // SMTP_SendInfoMail loads no settings: every thread's mails go with these (or, among the
    // other entry points, with those of the load before).
    if (overload == Overload::Info || overload == Overload::Mixed) {
        ASSERT_TRUE(ReadIniSettings(SettingsOf(0).c_str()));
    }
    const auto entryOf = [overload](int t) {
        return overload == Overload::Mixed ? static_cast<EntryPoint>(t % kEntryPoints)
                                           : static_cast<EntryPoint>(overload);
    };

    TraceCapture trace;
    const int descriptors = OpenDescriptors();
    std::atomic<int> sent{0};
    std::atomic<int> ready{0};
    const auto run = [&](int t) {
        ++ready;
        while (ready < kThreads) // all start together
            std::this_thread::yield();
        const std::string settings = SettingsOf(t);
        const EntryPoint entry = entryOf(t);
        std::vector<std::u16string> queued; // the files of a list still to drain
        for (int m = 0; m < kMailsEach; ++m) {
            const std::string tag = Tag(t, m);
            const std::string subject = "Overlap " + tag;
            const std::string body = "Body of " + tag + ", " + std::string(300, 'a' + t);
            const std::string attachment = "\\at\\" + tag + ".txt";
            bool ok = false;
            std::u16string path = u"\\queue-";
            for (const char c : tag)
                path += static_cast<char16_t>(c);
            auto* name = reinterpret_cast<unsigned short*>(path.data());
            switch (entry) {
            case EntryPoint::Strings:
                ok = SMTP_SendMail(settings.c_str(), "from@x.test", "to@x.test", subject.c_str(),
                                   body.c_str(), attachment.c_str(), nullptr, 0);
                break;
            case EntryPoint::Record:
            case EntryPoint::Info: {
                MAIL_CONTENT mail{};
                mail.SettingsFileName = settings.c_str();
                mail.Sender = "from@x.test";
                mail.Recipient = "to@x.test";
                mail.Subject = subject.c_str();
                mail.Body = body.c_str();
                mail.AtFileName = attachment.c_str();
                mail.AtFileType = 0;
                mail.AtFileValid = true;
                ok = entry == EntryPoint::Record ? SMTP_SendMail(&mail) : SMTP_SendInfoMail(&mail);
                break;
            }
            case EntryPoint::File:
            case EntryPoint::Files:
                ok = SMTP_WriteMailFile(name, settings.c_str(), "from@x.test", "to@x.test",
                                        subject.c_str(), body.c_str(), attachment.c_str(), nullptr,
                                        0);
                if (entry == EntryPoint::File) {
                    ok = ok && SMTP_SendMail(name, false);
                    break;
                }
                if (ok)
                    queued.push_back(path);
                if (queued.size() == kDrainedTogether || m + 1 == kMailsEach) {
                    std::vector<unsigned short*> list;
                    for (std::u16string& q : queued)
                        list.push_back(reinterpret_cast<unsigned short*>(q.data()));
                    std::vector<MAIL_FILE_RESULT> results(list.size());
                    SMTP_SendMailFiles(list.data(), static_cast<int32_t>(list.size()), false,
                                       results.data());
                    for (const MAIL_FILE_RESULT& result : results)
                        sent += result.Sent ? 1 : 0;
                    queued.clear();
                }
                ok = false; // counted by its list
                break;
            }
            if (ok)
                ++sent;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(run, t);
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(sent, kThreads * kMailsEach) << trace.stderrText();
    EXPECT_EQ(OpenDescriptors(), descriptors);
    const std::vector<ReceivedMail> got =
        server.messages(kThreads * kMailsEach, std::chrono::seconds(60));
    ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kMailsEach));
    std::map<std::string, int> seen;
    for (const ReceivedMail& mail : got) {
        const size_t at = mail.raw.find("Subject: Overlap ");
        ASSERT_NE(at, std::string::npos) << mail.raw;
        const std::string tag = mail.raw.substr(at + 17, 7);
        ++seen[tag];
        const int t = std::stoi(tag.substr(1, 2));
        SCOPED_TRACE(tag);
        EXPECT_NE(mail.raw.find("Body of " + tag + ", " + std::string(300, 'a' + t) + "</pre>"),
                  std::string::npos);
        EXPECT_NE(mail.raw.find("\r\n\r\nattachment of " + tag + "\r\n\r\n--"), std::string::npos);
        EXPECT_NE(mail.raw.find("filename=\"" + tag + ".txt\""), std::string::npos);
        // A mail of SMTP_SendInfoMail goes with the settings that some call loaded before it.
        if (entryOf(t) == EntryPoint::Info) {
            if (overload == Overload::Info) {
                EXPECT_EQ(mail.helo, ClientOf(0));
            }
        } else {
            EXPECT_EQ(mail.helo, ClientOf(t));
        }
        EXPECT_EQ(mail.to, std::vector<std::string>{"to@x.test"});
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kMailsEach));
    for (const auto& [tag, count] : seen)
        EXPECT_EQ(count, 1) << tag;
    for (int t = 0; t < kThreads; ++t)
        for (int m = 0; m < kMailsEach; ++m)
            EXPECT_FALSE(root.exists("\\queue-" + Tag(t, m))) << "sent, so deleted";
    server.stop();
}

std::string NameOf(const ::testing::TestParamInfo<Overload>& info) {
    constexpr const char* names[] = {"Strings", "Record", "Info", "File", "Mixed"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(EachOverload, Overlapping,
                         ::testing::Values(Overload::Strings, Overload::Record, Overload::Info,
                                           Overload::File, Overload::Mixed),
                         NameOf);

} // namespace
