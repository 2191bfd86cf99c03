// The heap on the send path: a whole mail sent at once, plain and with a 4 MiB attachment, a
// stored mail sent from its file, and a send with the activity log on, counted allocation by
// allocation on the sending thread.
//
// The library's buffers are fixed and process-wide, and so are the host platform's (its handle
// table, its host paths, a settings file read on the stack), so a send needs no heap; what the
// design allows is the database client of a log entry, the system's message text of a traced
// error (none is traced on these paths) and the strings of a mail read from its file.
// Every allocation of the sending thread between Start and Stop is counted: operator new and
// delete are replaced and call malloc, and malloc, calloc, realloc and the aligned forms are
// interposed (in the AddressSanitizer build its allocator hooks count instead, since it owns
// malloc there). The scripted server's thread allocates as it pleases and is not counted.
//
// The first send of a process is not held to this: the host's C library loads the time zone then
// (a handful of allocations, printed by each case), and the device tables are made on first use.
//
// SMTPMAIL_ALLOC_BACKTRACE=1 prints the call stack of every counted allocation to stderr (resolve
// the addresses with addr2line -e <test binary>, or read the symbolized stacks of the ASan build).
#include "activitylog/driver_client.h"
#include "diag/trace.h"
#include "platform/device.h"
#include "smtp/phases.h"
#include "support/mail_fixture.h"
#include "support/scratch_root.h"
#include "support/scripted_server.h"
#include "support/trace_capture.h"
#include "support/watchdog.h"
#include <smtpmail/mail_content.h>

#include <gtest/gtest.h>

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SMTPMAIL_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SMTPMAIL_TEST_ASAN 1
#endif

#ifdef SMTPMAIL_TEST_ASAN
// The sanitizer runtime's interface (not every compiler installs its header).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, size_t),
                                              void (*onFree)(const volatile void*));
void __sanitizer_print_stack_trace();
}
#endif

namespace {

// A bound for every test here: a hang (an encoder that loops, mail data that never ends)
// fails that test by name within 30 s instead of running into the time-out of ctest.
const testing_support::EveryTestWithin kBound{std::chrono::seconds(30)};

// The counter. Only the thread that called Start counts, and an allocation made while one is being
// noted (the backtrace's own) is not counted again.
thread_local bool g_counting = false;
thread_local bool g_noting = false;
std::atomic<int> g_count{0};
std::atomic<size_t> g_bytes{0}; // requested by the counted allocations
bool g_backtraces = false;

void Note(size_t size) {
    if (!g_counting || g_noting)
        return;
    g_noting = true;
    g_count.fetch_add(1);
    g_bytes.fetch_add(size);
    if (g_backtraces) {
        char head[64];
        const int n = std::snprintf(head, sizeof head, "allocation of %zu bytes:\n", size);
        (void)!::write(STDERR_FILENO, head, static_cast<size_t>(n));
#ifdef SMTPMAIL_TEST_ASAN
        __sanitizer_print_stack_trace();
#else
        void* frames[48];
        backtrace_symbols_fd(frames, backtrace(frames, 48), STDERR_FILENO);
#endif
    }
    g_noting = false;
}

void Start() {
    g_backtraces = std::getenv("SMTPMAIL_ALLOC_BACKTRACE") != nullptr;
    if (g_backtraces) {
        void* frames[4];
        backtrace(frames, 4); // the first call loads the unwinder, which allocates
    }
    g_count = 0;
    g_bytes = 0;
    g_counting = true;
}

int Stop() {
    g_counting = false;
    return g_count.load();
}

} // namespace

#ifdef SMTPMAIL_TEST_ASAN

namespace {
void OnMalloc(const volatile void*, size_t size) {
    Note(size);
}
void OnFree(const volatile void*) {}
const int g_hooks = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
} // namespace

#else

// glibc's own allocator under the names it exports for replacements to call.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);

void* malloc(size_t size) {
    Note(size);
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    Note(count * size);
    return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
    Note(size);
    return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) {
    Note(size);
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    Note(size);
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    Note(size);
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}
void free(void* p) {
    __libc_free(p);
}
}

void* operator new(size_t size) {
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) {
    return operator new(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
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

#endif

using namespace testing_support;

namespace {

constexpr const char* kIni = "\\smtp.ini";
constexpr size_t kAttachmentBytes = 4 << 20;

MAIL_CONTENT Mail(const char* attachment = nullptr) {
    return TestMail({.settings = kIni,
                     .recipient = "to@x.test;cc@x.test",
                     .subject = "Counted",
                     .body = "A body\r\nof two lines.",
                     .attachment = attachment,
                     .type = 1, // binary: base64, chunk by chunk
                     .status = 0});
}

Happy WithAuth() {
    Happy happy;
    happy.auth = true;
    happy.recipients = 2;
    return happy;
}

// Each case warms up with one send of the whole path (a mail with the attachment): the first send
// of a process also meets every lazily made process-wide object once, so the sends counted are the
// later ones.
class Allocations : public ::testing::Test {
  protected:
    void SetUp() override {
        ZoneMask() = ZONE_ERROR; // the default: failure lines on, progress lines off
        // Without TZ the host's C library copies the name of its default zone at every tzset(),
        // which the platform's local time calls each time; with TZ naming that same zone it
        // keeps its copy.
        setenv("TZ", ":/etc/localtime", 0);
        std::string binary(kAttachmentBytes, '\0');
        for (size_t i = 0; i < binary.size(); ++i)
            binary[i] = static_cast<char>((i * 2654435761u) >> 13);
        root_.write("\\big.bin", binary);
        root_.write(kIni, "[SMTP]\nCLIENT_NAME=client.test\nMAILSERVER_IP_ADDRESS=" +
                              server_.address() + "\nUSER=user\nPASSWORD=secret\nTIMEOUT=30\n");
        // The backtraces go to stderr, so the trace is captured only without them.
        if (std::getenv("SMTPMAIL_ALLOC_BACKTRACE") == nullptr)
            trace_.emplace();
        MAIL_CONTENT warmUp = Mail(kAttachment);
        Start();
        ASSERT_TRUE(SMTP_SendMail(&warmUp)) << lines();
        std::printf("the first send of the process allocated %d times\n", Stop());
    }

    std::string lines() const { return trace_ ? trace_->stderrText() : std::string(); }

    static constexpr const char* kAttachment = "\\big.bin";
    ScratchRoot root_;
    ScriptedServer server_{HappyDialogue(WithAuth())};
    std::optional<TraceCapture> trace_;
};

TEST_F(Allocations, SendingAtOnceAllocatesNothing) {
    for (const bool withAttachment : {false, true}) {
        const char* what = withAttachment ? "4 MiB attachment" : "plain mail";
        MAIL_CONTENT mail = Mail(withAttachment ? kAttachment : nullptr);
        Start();
        const bool sent = SMTP_SendMail(&mail);
        const int allocations = Stop();
        EXPECT_TRUE(sent) << what << "\n" << lines();
        EXPECT_EQ(mail.Status, MAILSTAT_SENT) << what;
        EXPECT_EQ(allocations, 0) << what << " (SMTPMAIL_ALLOC_BACKTRACE=1 shows where)";
    }
    EXPECT_EQ(server_.connectionCount(), 3u);
}

// The optional keys and the texts that cannot go out as they stand take no heap either: AUTH
// PLAIN, a Message-ID, a UTF-8 subject as encoded-words, a folded recipient list, and a body and a
// 4 MiB type-0 attachment that hold lines above 998 and forge the delimiter (quoted-printable, a
// boundary of the mail's own, the first pass over the file).
TEST_F(Allocations, TheOptionalKeysAndLongLinesAllocateNothing) {
    const std::string forge = "\r\n--" + std::string(MIME_BOUNDARY) + "\r\n";
    std::string text;
    while (text.size() < kAttachmentBytes)
        text += std::string(1200, 'y') + forge + "short line\r\n";
    root_.write("\big.txt", text);
    const std::string body = std::string(3000, 'b') + forge + "end";
    std::string subject;
    for (int i = 0; i < 40; ++i)
        subject += "Gr\xC3\xBC\xC3\x9F"
                   "e ";
    std::string recipients;
    for (int i = 0; i < 100; ++i)
        recipients += "r" + std::to_string(i) + "@x.test;";
    Script script{Reply("220 hi\r\n"), Reply("250 AUTH PLAIN\r\n"), Reply("235 ok\r\n"),
                  Reply("250 ok\r\n")};
    for (int i = 0; i < 100; ++i)
        script.push_back(Reply("250 ok\r\n"));
    script.push_back(Reply("354 go\r\n"));
    script.push_back(Reply("250 queued\r\n"));
    script.push_back(Reply("221 bye\r\n"));
    ScriptedServer server(script);
    root_.write(kIni, "[SMTP]\nCLIENT_NAME=client.test\nMAILSERVER_IP_ADDRESS=" + server.address() +
                          "\nUSER=user\nPASSWORD=secret\nTIMEOUT=30\nAUTH=PLAIN\n"
                          "MESSAGE_ID=true\nCHARSET=UTF-8\n");
    // The first send, with the attachment, meets the new settings once and is not counted.
    for (const int send : {0, 1, 2}) {
        const bool withAttachment = send != 1;
        MAIL_CONTENT mail = Mail(withAttachment ? "\\big.txt" : nullptr);
        mail.AtFileType = 0;
        mail.Subject = subject.c_str();
        mail.Body = body.c_str();
        mail.Recipient = recipients.c_str();
        Start();
        const bool sent = SMTP_SendMail(&mail);
        const int allocations = Stop();
        EXPECT_TRUE(sent) << lines();
        if (send > 0) {
            EXPECT_EQ(allocations, 0) << send << " (SMTPMAIL_ALLOC_BACKTRACE=1 shows where)";
        }
    }
    const ServerConnection got = server.connection(2);
    ASSERT_EQ(got.mails.size(), 1u);
    EXPECT_NE(got.mails[0].find("Message-ID: <"), std::string::npos);
    EXPECT_NE(got.mails[0].find("boundary=\"" + std::string(MIME_BOUNDARY) + "_"),
              std::string::npos);
    EXPECT_NE(got.mails[0].find("Content-Transfer-Encoding: quoted-printable"), std::string::npos);
}

// A stored mail is read into one block that holds its six strings, each with its zero byte; that
// block is the one allocation of the send. Opening, sending and deleting the file take none.
TEST_F(Allocations, SendingAStoredMailAllocatesOnlyItsStrings) {
    for (const bool withAttachment : {false, true}) {
        const char* what = withAttachment ? "4 MiB attachment" : "plain mail";
        std::u16string path = u"\\counted.mail";
        auto* name = reinterpret_cast<unsigned short*>(path.data());
        const MAIL_CONTENT m = Mail(withAttachment ? kAttachment : nullptr);
        ASSERT_TRUE(SMTP_WriteMailFile(name, m.SettingsFileName, m.Sender, m.Recipient, m.Subject,
                                       m.Body, withAttachment ? m.AtFileName : "", nullptr,
                                       m.AtFileType));
        Start();
        const bool sent = SMTP_SendMail(name, false);
        const int allocations = Stop();
        EXPECT_TRUE(sent) << what << "\n" << lines();
        EXPECT_FALSE(root_.exists("\\counted.mail")) << what << ": sent, so deleted";
        EXPECT_EQ(allocations, 1) << what << " (SMTPMAIL_ALLOC_BACKTRACE=1 shows where)";
        // The six strings and their zero bytes, the attachment's name empty without one.
        const size_t strings = std::strlen(m.SettingsFileName) + std::strlen(m.Sender) +
                               std::strlen(m.Recipient) + std::strlen(m.Subject) +
                               std::strlen(m.Body) +
                               (withAttachment ? std::strlen(kAttachment) : 0) + 6;
        EXPECT_EQ(g_bytes.load(), strings) << what;
    }
    EXPECT_EQ(server_.connectionCount(), 3u);
}

// The database driver in the test's hands: it takes each request whole and answers it with one
// last response, all from fixed storage, so that what is counted is the library's side of the
// exchange. The real driver's heap (its database engine) is its own.
namespace quiet_driver {
std::atomic<int> requests{0};
char lastRequest[DRIVER_RECORD_SIZE + 1];
size_t lastRequestSize = 0;
platform::DWORD Init(platform::DWORD) {
    return 1;
}
bool Deinit(platform::DWORD) {
    return true;
}
platform::DWORD Open(platform::DWORD, platform::DWORD, platform::DWORD) {
    return 1;
}
bool Close(platform::DWORD) {
    return true;
}
platform::DWORD Write(platform::DWORD, const void* buffer, platform::DWORD count) {
    lastRequestSize = count < DRIVER_RECORD_SIZE ? count : DRIVER_RECORD_SIZE;
    std::memcpy(lastRequest, buffer, lastRequestSize);
    ++requests;
    return count;
}
platform::DWORD Read(platform::DWORD, void* buffer, platform::DWORD count) {
    DriverRecord response{};
    response.Flags = RESPONSE_LAST;
    const platform::DWORD size = count < DRIVER_HEADER_SIZE ? count : DRIVER_HEADER_SIZE;
    std::memcpy(buffer, &response, size);
    return size;
}
constexpr platform::StreamDriver driver{Init, Deinit, Open, Close, Read, Write};
} // namespace quiet_driver

// With the log switch on, a send writes its row through a database client made for the entry: that
// client is the one allocation. Opening the device, the request and its response take none.
TEST_F(Allocations, LoggingASendAllocatesOnlyTheDatabaseClient) {
    platform::AddDriverLibrary(u"DbEngine.dll", &quiet_driver::driver);
    root_.write("\\PermStore\\v5Log.ini", "[SMTP]\nLOG=true\n");
    MAIL_CONTENT warmUp = Mail(); // registers the device and meets its tables once
    ASSERT_TRUE(SMTP_SendMail(&warmUp)) << lines();
    ASSERT_EQ(quiet_driver::requests, 1) << lines();

    MAIL_CONTENT mail = Mail();
    Start();
    const bool sent = SMTP_SendMail(&mail);
    const int allocations = Stop();
    EXPECT_TRUE(sent) << lines();
    EXPECT_EQ(quiet_driver::requests, 2);
    const std::string request(quiet_driver::lastRequest, quiet_driver::lastRequestSize);
    EXPECT_NE(request.find("'SMTP', 'Mail sent from from@x.test to to@x.test;cc@x.test: "
                           "Counted');"),
              std::string::npos)
        << request;
    EXPECT_EQ(allocations, 1) << "(SMTPMAIL_ALLOC_BACKTRACE=1 shows where)";
    EXPECT_EQ(g_bytes.load(), sizeof(SqlDriverClient));
    platform::ResetDevices();
}

} // namespace
