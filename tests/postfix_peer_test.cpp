// A drained queue against a real mail server, the Debian Postfix, run on a loopback address in a
// scratch configuration of its own (its queue, its logs and the mailbox it delivers to in a
// scratch folder; never the host's mail system): once as it comes, with PIPELINING and CHUNKING,
// so that the mails go in BDAT chunks, and once with CHUNKING taken off its offers, so that they
// go after DATA. Either way every mail is taken and delivered whole. Postfix runs only as root;
// without it, or not as root, the test is skipped.
#include "api/mail_internal.h"
#include "support/free_port.h"
#include "support/recording_proxy.h"
#include "support/scratch_root.h"
#include "support/watchdog.h"
#include <smtpmail/mail_content.h>

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const EveryTestWithin kBound{std::chrono::seconds(60)};

constexpr const char* kMaster = "/usr/lib/postfix/sbin/master";
constexpr const char* kMasterTemplate = "/etc/postfix/master.cf";

std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int Run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A Postfix of the test's own: master in the foreground on `address`:`port`, delivering every
// mail for example.org into one maildir of the scratch folder.
class Postfix {
  public:
    Postfix(const fs::path& folder, const std::string& address, uint16_t port, bool chunking)
        : folder_(folder) {
        const passwd* user = getpwnam("postfix");
        if (user == nullptr)
            return;
        for (const char* sub : {"conf", "queue", "data", "mail"})
            fs::create_directories(folder / sub);
        // Postfix's own processes run as its user: they must reach the folder.
        for (fs::path up = folder; up.has_relative_path() && up != up.parent_path();
             up = up.parent_path()) {
            struct stat status {};
            if (::stat(up.c_str(), &status) == 0 && (status.st_mode & S_IXOTH) == 0)
                ::chmod(up.c_str(), (status.st_mode & 07777) | S_IXOTH);
            if (up == fs::temp_directory_path())
                break;
        }
        for (const char* sub : {"data", "mail"})
            EXPECT_EQ(::chown((folder / sub).c_str(), user->pw_uid, user->pw_gid), 0);
        const std::string f = folder.string();
        std::ofstream(folder / "conf" / "main.cf")
            << "compatibility_level = 3.6\n"
            << "queue_directory = " << f << "/queue\n"
            << "data_directory = " << f << "/data\n"
            << "mail_owner = postfix\n"
            << "myhostname = postfix.test\n"
            << "inet_interfaces = 127.0.0.1\n" // the listener below names its own address
            << "inet_protocols = ipv4\n"
            << "mydestination =\n"
            << "mynetworks = 127.0.0.0/8\n"
            << "smtpd_relay_restrictions = permit_mynetworks, reject\n"
            << "virtual_mailbox_domains = example.org\n"
            << "virtual_mailbox_base = " << f << "/mail\n"
            << "virtual_mailbox_maps = static:box/\n"
            << "virtual_uid_maps = static:" << user->pw_uid << "\n"
            << "virtual_gid_maps = static:" << user->pw_gid << "\n"
            << "maillog_file_prefixes = " << f << "\n"
            << "maillog_file = " << f << "/maillog\n"
            << (chunking ? "" : "smtpd_discard_ehlo_keywords = chunking\n");
        // The package's services, the SMTP listener moved to the test's address and port, with no
        // chroot; the log service that maillog_file needs.
        std::istringstream services(Read(kMasterTemplate));
        std::ofstream master(folder / "conf" / "master.cf");
        for (std::string line; std::getline(services, line);) {
            if (line.starts_with("smtp      inet"))
                line = address + ":" + std::to_string(port) + " inet n - n - - smtpd";
            if (line.starts_with("postlog"))
                continue;
            master << line << "\n";
        }
        master << "postlog unix-dgram n - n - 1 postlogd\n";
        master.close();
        Run({"/usr/sbin/postfix", "-c", f + "/conf", "check"}); // makes the queue's folders
        const std::string conf = f + "/conf";
        char* const args[] = {const_cast<char*>(kMaster), const_cast<char*>("-c"),
                              const_cast<char*>(conf.c_str()), const_cast<char*>("-d"), nullptr};
        if (posix_spawn(&pid_, kMaster, nullptr, nullptr, args, environ) != 0)
            pid_ = 0;
    }
    ~Postfix() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }

    bool started() const { return pid_ > 0; }

    // The mails delivered so far, waiting up to 20 s for `count` of them.
    std::vector<std::string> Delivered(size_t count) const {
        const fs::path box = folder_ / "mail" / "box" / "new";
        std::vector<std::string> mails;
        for (int i = 0; i < 200 && mails.size() < count; ++i) {
            mails.clear();
            std::error_code e;
            for (const auto& entry : fs::directory_iterator(box, e))
                mails.push_back(Read(entry.path()));
            if (mails.size() < count)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return mails;
    }

  private:
    fs::path folder_;
    pid_t pid_ = 0;
};

void DrainThroughPostfix(bool chunking) {
    if (::access(kMaster, X_OK) != 0 || getuid() != 0 || getpwnam("postfix") == nullptr)
        GTEST_SKIP() << "Postfix is not installed, or this is not root";
    ScratchRoot root;
    // Postfix's services run as its user and must own their queue; a user namespace that maps
    // root alone (the cross stages' emulation) can give no file to another user.
    const passwd* user = getpwnam("postfix");
    root.write("\\owner-probe", "");
    if (::chown(root.host("\\owner-probe").c_str(), user->pw_uid, user->pw_gid) != 0)
        GTEST_SKIP() << "no file can be given to the postfix user here (a user namespace that "
                        "maps root alone)";
    const std::string address = "127.0.77." + std::to_string(2 + getpid() % 250);
    const uint16_t port = FreePort(address);
    ASSERT_NE(port, 0);
    Postfix postfix(fs::path(root.path()) / "postfix", address, port, chunking);
    ASSERT_TRUE(postfix.started());
    RecordingProxy proxy(address, port);
    root.write("\\smtp.ini", "[SMTP]\r\nCLIENT_NAME=client.test\r\nTIMEOUT=10\r\n"
                             "MAILSERVER_IP_ADDRESS=" +
                                 proxy.address() + "\r\n");
    std::string binary;
    for (int i = 0; i < 70000; ++i)
        binary.push_back(static_cast<char>(i * 31 % 256));
    const std::string attachment = root.write("\\data\\blob.bin", binary);
    root.write("\\queue\\.keep", "");
    std::vector<std::u16string> names;
    for (int i = 1; i <= 3; ++i) {
        const std::string name = "\\queue\\" + std::to_string(i) + ".mf";
        names.emplace_back(name.begin(), name.end());
        const std::string subject = "Peer mail " + std::to_string(i);
        ASSERT_TRUE(SMTP_WriteMailFile(
            reinterpret_cast<unsigned short*>(names.back().data()), "\\smtp.ini", "dev@plant.test",
            "ops@example.org", subject.c_str(), "Readings follow.\n.a line with a dot\nand more",
            i == 3 ? "\\data\\blob.bin" : nullptr, nullptr, 1));
    }
    std::vector<const char16_t*> pointers;
    for (const std::u16string& name : names)
        pointers.push_back(name.c_str());
    std::vector<MailOutcome> outcomes(names.size());
    // Postfix may take a moment to listen: a refused connect keeps the files for another try.
    for (int attempt = 0; attempt < 50; ++attempt) {
        SendStoredMails(pointers.data(), pointers.size(), false, outcomes.data());
        if (outcomes[0].Status != MAILSTAT_LOGON_FAILED)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (const MailOutcome& outcome : outcomes)
        EXPECT_EQ(outcome.Status, MAILSTAT_SENT)
            << outcome.Reply << Read(fs::path(root.path()) / "postfix" / "maillog");

    const std::vector<std::string> mails = postfix.Delivered(3);
    ASSERT_EQ(mails.size(), 3u);
    for (const std::string& mail : mails) {
        EXPECT_NE(mail.find("\n.a line with a dot"), std::string::npos) << mail;
        EXPECT_EQ(mail.find("\n..a line"), std::string::npos) << mail;
    }
    const std::string sent = proxy.fromClient();
    EXPECT_EQ(sent.find("BDAT ") != std::string::npos, chunking);
    EXPECT_EQ(sent.find("\r\nDATA\r\n") != std::string::npos, !chunking);
}

TEST(PostfixPeer, DrainedQueueInChunks) {
    DrainThroughPostfix(true);
}

TEST(PostfixPeer, DrainedQueueAfterData) {
    DrainThroughPostfix(false);
}

} // namespace
