// Out of memory at every allocation in turn: a whole send with the activity log on (the real
// database driver) and a stored mail's send are run again and again, the Nth allocation of the
// sending thread failing in run N, until a run makes fewer than N. No run may abort, leak a
// descriptor or lose or duplicate a mail: a send reports delivered exactly when the server took
// the mail, and a stored mail's file is gone exactly when the server took it. Leaks of memory are
// the sanitizer build's to find (LeakSanitizer at exit).
//
// Every allocation of the sending thread counts: operator new always; in the plain build also
// malloc, calloc and realloc (the database engine's), which the sanitizer build owns and so are
// not failed there.
#include "api/mail_internal.h"
#include "diag/trace.h"
#include "support/scratch_root.h"
#include "support/scripted_server.h"
#include "support/trace_capture.h"
#include <smtpmail/mail_content.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SMTPMAIL_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SMTPMAIL_TEST_ASAN 1
#endif

namespace {

// The allocation to fail (1 the first after Arm; 0 none) and the count so far, of this thread.
thread_local bool g_armed = false;
thread_local long g_count = 0;
thread_local long g_failAt = 0;

// True when this allocation is to fail.
bool Fails() {
    if (!g_armed)
        return false;
    return ++g_count == g_failAt;
}

void Arm(long failAt) {
    g_count = 0;
    g_failAt = failAt;
    g_armed = true;
}

// The allocations counted since Arm.
long Disarm() {
    g_armed = false;
    return g_count;
}

} // namespace

#ifndef SMTPMAIL_TEST_ASAN
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);

void* malloc(size_t size) {
    if (Fails()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    if (Fails()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
    if (Fails()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(p, size);
}
void free(void* p) {
    __libc_free(p);
}
}
#endif

void* operator new(size_t size) {
#ifdef SMTPMAIL_TEST_ASAN
    if (Fails())
        throw std::bad_alloc();
#endif
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) {
    return operator new(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
#ifdef SMTPMAIL_TEST_ASAN
    if (Fails())
        return nullptr;
#endif
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
// Every operator new above takes its block from malloc, so free is the matching release; GCC,
// which sees the replaced operators inlined into a delete expression, takes free for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}
// Called when a constructor throws after a nothrow new.
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

using namespace testing_support;

namespace {

constexpr const char* kIni = "\\smtp.ini";
// Far above the allocations of a send (tens with the database's); a run that reaches it fails.
constexpr long kMaxRuns = 3000;

// The process's open descriptors but the database file, which the driver keeps open once it is
// up (its first successful open may come in any run).
int OpenDescriptors() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(dir)) {
            char target[4096] = {};
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                std::string(target).find("DbEngine.db") != std::string::npos)
                continue;
            ++n;
        }
        closedir(dir);
    }
    return n;
}

class Torture : public ::testing::Test {
  protected:
    void SetUp() override {
        ZoneMask() = ZONE_ERROR;
        TraceStyle = 0x02;
        ASSERT_FALSE(server_.address().empty());
        root_.write(kIni, "[SMTP]\nCLIENT_NAME=client.test\nMAILSERVER_IP_ADDRESS=" +
                              server_.address() + "\nTIMEOUT=20\n");
        root_.write("\\PermStore\\v5Log.ini", "[SMTP]\nLOG=true\n");
    }

    // Mails the server has taken so far, over all its connections.
    size_t Delivered() const {
        size_t mails = 0;
        for (size_t i = 0; i < server_.connectionCount(); ++i)
            mails += server_.connection(i).mails.size();
        return mails;
    }

    ScratchRoot root_;
    ScriptedServer server_{HappyDialogue()};
};

TEST_F(Torture, WholeSendWithTheLogOn) {
    const int descriptors = OpenDescriptors();
    long run = 1;
    for (; run <= kMaxRuns; ++run) {
        SCOPED_TRACE("allocation " + std::to_string(run) + " fails");
        MAIL_CONTENT mail{};
        mail.SettingsFileName = kIni;
        mail.Sender = "from@x.test";
        mail.Recipient = "to@x.test";
        mail.Subject = "Tortured";
        mail.Body = "Body";
        const size_t before = Delivered();
        TraceCapture trace;
        Arm(run);
        const bool sent = SMTP_SendMail(&mail);
        const long made = Disarm();
        const size_t delivered = Delivered() - before;
        ASSERT_LE(delivered, 1u);
        // The log step comes after the delivery and changes nothing of the outcome.
        EXPECT_EQ(sent, delivered == 1) << trace.stderrText();
        EXPECT_EQ(mail.Status == MAILSTAT_SENT, delivered == 1) << mail.Status;
        EXPECT_NE(mail.Status, MAILSTAT_NONE);
        if (made < run)
            break; // nothing failed: every allocation has had its turn
    }
    EXPECT_LT(run, kMaxRuns);
    std::printf("%ld runs\n", run);
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST_F(Torture, StoredMailIsDeliveredOnceOrKept) {
    const int descriptors = OpenDescriptors();
    std::u16string path = u"\\tortured.mail";
    auto* name = reinterpret_cast<unsigned short*>(path.data());
    long run = 1;
    for (; run <= kMaxRuns; ++run) {
        SCOPED_TRACE("allocation " + std::to_string(run) + " fails");
        if (!root_.exists("\\tortured.mail")) {
            ASSERT_TRUE(SMTP_WriteMailFile(name, kIni, "from@x.test", "to@x.test", "Stored", "Body",
                                           "", nullptr, 0));
        }
        const size_t before = Delivered();
        TraceCapture trace;
        Arm(run);
        const bool sent = SMTP_SendMail(name, false);
        const long made = Disarm();
        const size_t delivered = Delivered() - before;
        ASSERT_LE(delivered, 1u);
        EXPECT_EQ(sent, delivered == 1) << trace.stderrText();
        // Gone exactly when delivered: a kept file that was delivered would go out twice, a
        // deleted one that was not would be lost.
        EXPECT_EQ(root_.exists("\\tortured.mail"), delivered == 0) << trace.stderrText();
        if (made < run)
            break;
    }
    EXPECT_LT(run, kMaxRuns);
    std::printf("%ld runs\n", run);
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

} // namespace
