// The mail file writer: the bytes it lays down, what it refuses, and what a failed write leaves.
#include "diag/trace.h"
#include "support/scratch_root.h"
#include "support/trace_capture.h"
#include <smtpmail/mail_content.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testing_support;

namespace {

// The defaults are the worked example's arguments, so a test names just the fields it changes, as
// in {.body = nullptr}. The byte counts beside them feed the length words and offsets in the
// expected strings: changing a default means recomputing kWorkedExample, the offsets cut out of it
// and the file size limits further down.
struct MailArgs {
    const char* settings = "\\PermStore\\smtp.ini"; // 19 bytes
    const char* sender = "dev@plant.example";       // 17
    const char* recipient = "ops1@example.org";     // 16
    const char* subject = "Test";                   // 4
    const char* body = "Hello world";               // 11
    const char* atFileName = nullptr;
    const char* atFileContent = nullptr;
    int atFileType = 0;
};

// Returns the writer's own result. The file name is a separate parameter because MailArgs holds
// none, and it can't be null here; the test of a null name therefore calls SMTP_WriteMailFile
// directly.
bool Write(const std::u16string& name, const MailArgs& a) {
    // The writer takes a pointer to non-const, so it gets a local copy; data() of a u16string ends
    // in a zero unit, which the callee needs to find the end of the name.
    std::u16string path = name;
    return SMTP_WriteMailFile(reinterpret_cast<unsigned short*>(path.data()), a.settings, a.sender,
                              a.recipient, a.subject, a.body, a.atFileName, a.atFileContent,
                              a.atFileType);
}

// Lays a 32-bit value down low byte first, whatever the byte order of the host: Word(19) is 13 00
// 00 00 in hex. The four-character list keeps zero bytes as content.
std::string Word(uint32_t w) {
    return {static_cast<char>(w), static_cast<char>(w >> 8), static_cast<char>(w >> 16),
            static_cast<char>(w >> 24)};
}

// The worked example of the layout, byte for byte: lengths 19, 17, 16, 4, 11 and 0.
const std::string kWorkedExample =
    Word(0) + Word(19) + Word(17) + Word(16) + Word(4) + Word(11) + Word(0) +
    std::string("\\PermStore\\smtp.ini\0", 20) + std::string("dev@plant.example\0", 18) +
    std::string("ops1@example.org\0", 17) + std::string("Test\0", 5) +
    std::string("Hello world\0", 12) + std::string("\0", 1);

TEST(WriteMailFile, WorkedExampleIsLaidDownByteForByte) {
    ScratchRoot root;
    ASSERT_TRUE(Write(u"\\example.mail", {}));
    const std::string got = root.read("\\example.mail");
    // Seven words take 28 bytes; the strings with their zero bytes add 20 + 18 + 17 + 5 + 12 + 1 =
    // 73, which makes 101.
    ASSERT_EQ(got.size(), 101u);
    EXPECT_EQ(got, kWorkedExample);
    // Each offset is a string's start plus its length: 28 + 19 = 47, then 48 + 17 = 65, 66 + 16 =
    // 82, 83 + 4 = 87, 88 + 11 = 99, and the empty attachment name puts its zero byte at 100.
    for (const size_t zero : {47, 65, 82, 87, 99, 100})
        EXPECT_EQ(got[zero], '\0') << "offset " << zero;
}

TEST(WriteMailFile, OptionalStringsTrailerAndType) {
    const std::string head =
        Word(19) + Word(17) + Word(16); // the three required lengths of the defaults
    // The explicit counts include the written \0. Without them the constructor would stop at the
    // first zero byte and drop it from the expected text.
    const std::string required = std::string("\\PermStore\\smtp.ini\0", 20) +
                                 std::string("dev@plant.example\0", 18) +
                                 std::string("ops1@example.org\0", 17);
    // Expected files are either built from words and strings or cut from kWorkedExample. For the
    // empty settings name, substr(8, 20) keeps the five length words from Sender on, and
    // substr(48) resumes at the sender's text. In the attachment case the count 27 is 5 + 12 + 7 +
    // 3, the last three being the trailer without a zero byte.
    struct Case {
        const char* what;
        MailArgs args;
        std::string want;
    } const cases[] = {
        {"null Subject, Body and AtFileName are single zero bytes",
         {.subject = nullptr, .body = nullptr},
         Word(0) + head + Word(0) + Word(0) + Word(0) + required + std::string(3, '\0')},
        {"an empty AtFileContent writes no trailer", {.atFileContent = ""}, kWorkedExample},
        {"a given AtFileContent follows the last zero byte, covered by no length word",
         {.atFileContent = "raw\0"},
         kWorkedExample + "raw"},
        {"an attachment name and a trailer",
         {.atFileName = "\\a.png", .atFileContent = "PNG", .atFileType = 2},
         Word(2) + head + Word(4) + Word(11) + Word(6) + required +
             std::string("Test\0Hello world\0\\a.png\0PNG", 27)},
        {"AtFileType 7 is stored as given", {.atFileType = 7}, Word(7) + kWorkedExample.substr(4)},
        {"an empty SettingsFileName is its zero byte at offset 28",
         {.settings = ""},
         Word(0) + Word(0) + kWorkedExample.substr(8, 20) + std::string("\0", 1) +
             kWorkedExample.substr(48)},
    };
    ScratchRoot root;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh name, \case1.mail and so on, since the writer refuses a file that
        // already exists.
        const std::string name = "\\case" + std::to_string(++n) + ".mail";
        // Widens char by char, which is right only while the names stay ASCII.
        const std::u16string wide(name.begin(), name.end());
        ASSERT_TRUE(Write(wide, c.args));
        EXPECT_EQ(root.read(name), c.want);
    }
}

TEST(WriteMailFile, RefusesAMissingRequiredArgumentAndCreatesNothing) {
    TraceAsWritten();
    struct Case {
        MailArgs args;
        // Asks for a null file name, which MailArgs can't express.
        bool nullName;
        const char* want;
    } const cases[] = {
        {.args = {}, .nullName = true, .want = "WriteMailFile(): Error: FileName not specified!\n"},
        {.args = {.settings = nullptr},
         .nullName = false,
         .want = "WriteMailFile(): Error: SettingsFileName not specified!\n"},
        {.args = {.sender = nullptr},
         .nullName = false,
         .want = "WriteMailFile(): Error: Sender not specified!\n"},
        {.args = {.recipient = nullptr},
         .nullName = false,
         .want = "WriteMailFile(): Error: Recipient not specified!\n"},
    };
    ScratchRoot root;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        TraceCapture trace;
        const MailArgs& a = c.args;
        std::u16string path = u"\\refused.mail";
        const bool written = SMTP_WriteMailFile(
            c.nullName ? nullptr : reinterpret_cast<unsigned short*>(path.data()), a.settings,
            a.sender, a.recipient, a.subject, a.body, a.atFileName, a.atFileContent, a.atFileType);
        EXPECT_FALSE(written);
        EXPECT_EQ(trace.stderrText(), c.want);
        // Checks the whole root instead of one name, so a file created under another name would
        // fail the test too.
        EXPECT_TRUE(std::filesystem::is_empty(root.path()));
    }
}

TEST(WriteMailFile, LeavesAnExistingFileUntouched) {
    TraceAsWritten();
    ScratchRoot root;
    root.write("\\taken.mail", "an earlier mail");
    TraceCapture trace;
    EXPECT_FALSE(Write(u"\\taken.mail", {}));
    EXPECT_EQ(trace.stderrText(),
              "WriteMailFile(): Error: Could not create file '\\taken.mail'!\n");
    // The false result alone would not show that the old content survived; a writer that truncated
    // first and failed later would be caught here.
    EXPECT_EQ(root.read("\\taken.mail"), "an earlier mail");
}

TEST(WriteMailFile, DefaultMaskTracesNothingAndDefaultZoneNamesTheFile) {
    TraceStyle = 0x02;
    ScratchRoot root;
    {
        // The inner block ends this capture before the mask changes, so the quiet and the loud
        // write are judged on separate texts.
        TraceCapture trace; // the zone mask as the library starts: "Error" only
        ASSERT_TRUE(Write(u"\\quiet.mail", {}));
        EXPECT_EQ(trace.stderrText(), "");
    }
    ZoneMask() = ZONE_ERROR | ZONE_DEFAULT;
    TraceCapture trace;
    ASSERT_TRUE(Write(u"\\loud.mail", {}));
    EXPECT_EQ(trace.stderrText(), "WriteMailFile(): Create file '\\loud.mail'\n");
}

// Under a file size limit the write stops part way: false, the failed step's line, and no file:
// the part written is removed, so no sender ever reads a mail cut short (one cut in its trailer
// would read as whole). The limit is set in a child process so that this test process keeps
// writing freely.
TEST(WriteMailFile, AFailedWriteLeavesNoFile) {
    ScratchRoot root;
    // Each limit falls inside the step named in its message, by the offsets of the worked example.
    // 2 cuts the first word, 14 the word at 12 to 15, 40 the settings name at 28 to 46, and 95 the
    // body at 88 to 98. 47 and 101 lie exactly on a boundary: the step before fits whole and the
    // next one gets no byte at all.
    struct Case {
        rlim_t limit;
        const char* want;
    } const cases[] = {
        {2, "WriteMailFile(): Error: Could not write sizeof \"AtFileType\" to file!\n"},
        {14, "WriteMailFile(): Error: Could not write strlen \"Recipient\" to file!\n"},
        {40, "WriteMailFile(): Error: Could not write \"SettingsFileName\" to file!\n"},
        {47, "WriteMailFile(): Error: Could not write \"ZeroByte\" to file!\n"},
        {95, "WriteMailFile(): Error: Could not write \"Text\" to file!\n"},
        {101, "WriteMailFile(): Error: Could not write \"AtFileContent\" to file!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        const std::string name = "\\limit" + std::to_string(c.limit) + ".mail";
        // The trace goes through a pipe: the limit would cut a file of it too.
        int pipeEnds[2];
        ASSERT_EQ(::pipe(pipeEnds), 0);
        // The child inherits the scratch root's state and the pipe, so it writes into the same
        // folder that the parent inspects afterwards.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::dup2(pipeEnds[1], STDERR_FILENO);
            std::signal(SIGXFSZ, SIG_IGN); // the write fails with EFBIG instead of a signal
            // Soft and hard limit are both set, and only in the child.
            const rlimit limit{c.limit, c.limit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            TraceAsWritten();
            const std::u16string wide(name.begin(), name.end());
            // The exit status is inverted: 0 means the writer returned false as expected. _exit
            // leaves without running destructors or exit handlers, so the child's copies of root
            // and of the test framework's state do no cleanup that belongs to the parent.
            _exit(Write(wide, {.atFileContent = "trailer"}) ? 1 : 0);
        }
        ::close(pipeEnds[1]);
        // Reading ends when no write end is open any more, which is why the parent has closed its
        // own first. The pipe is drained before waitpid, as a child blocked on a full pipe would
        // never exit.
        std::string trace;
        char buffer[256];
        for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
            trace.append(buffer, static_cast<size_t>(n));
        ::close(pipeEnds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the write must report failure";
        EXPECT_EQ(trace, c.want);
        EXPECT_FALSE(root.exists(name));
    }
}

// A tmpfs of 64 KiB, mounted for this test in a mount namespace of its own.
class SmallMedium {
  public:
    // Failure is reported through mounted() and whyNot() rather than thrown, so the test can skip
    // where mounting isn't permitted. Marking the mounts private, recursively, comes before the
    // tmpfs: unshare copies the mount tree, but shared mounts would still pass the new one on to
    // the original namespace.
    explicit SmallMedium(const std::string& folder) : folder_(folder) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why_ = std::string("no mount namespace of its own (root is needed): ") +
                   std::strerror(errno);
            return;
        }
        std::filesystem::create_directories(folder_);
        if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=64k") != 0) {
            why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    // Unmounts only what the constructor mounted. MNT_DETACH takes the folder out of the tree at
    // once, even if something in it is still open.
    ~SmallMedium() {
        if (mounted_)
            ::umount2(folder_.c_str(), MNT_DETACH);
    }
    // A copy would unmount the same folder a second time.
    SmallMedium(const SmallMedium&) = delete;
    SmallMedium& operator=(const SmallMedium&) = delete;

    const std::string& whyNot() const { return why_; }
    bool mounted() const { return mounted_; }
    // A failed statvfs gives 0, the same value as a full medium.
    uint64_t freeBlocks() const {
        struct statvfs status {};
        return ::statvfs(folder_.c_str(), &status) == 0 ? status.f_bfree : 0;
    }

  private:
    std::string folder_;
    std::string why_;
    bool mounted_ = false;
};

// A medium that fills up part way (the host reports a short write, then no space): no file is
// left behind and no space stays taken, whichever string does not fit; a mail that fits is then
// written whole on the same medium.
TEST(WriteMailFile, FullMediumLeavesNoFile) {
    ScratchRoot root;
    // Declared after root, so it is destroyed first and the tmpfs is gone before the scratch root
    // is.
    const SmallMedium medium(root.host("\\small"));
    if (!medium.mounted())
        GTEST_SKIP() << medium.whyNot();
    TraceAsWritten();
    // 256 KiB is four times the medium, so the string can't fit wherever it stands in the file,
    // while the steps before it do.
    const std::string big(256 * 1024, 'b');
    struct Case {
        MailArgs args;
        const char* want;
    } const cases[] = {
        {.args = {.subject = big.c_str()},
         .want = "WriteMailFile(): Error: Could not write \"Subject\" to file!\n"},
        {.args = {.body = big.c_str()},
         .want = "WriteMailFile(): Error: Could not write \"Text\" to file!\n"},
        {.args = {.atFileContent = big.c_str()},
         .want = "WriteMailFile(): Error: Could not write \"AtFileContent\" to file!\n"},
    };
    // Taken once, before the first case: each failed write has to give back all its blocks, or the
    // comparison fails in that round and the later ones. The cases also share one file name, so a
    // leftover file would make the next write fail at creation with a different message.
    const uint64_t freeBefore = medium.freeBlocks();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        TraceCapture trace;
        EXPECT_FALSE(Write(u"\\small\\full.mail", c.args));
        EXPECT_EQ(trace.stderrText(), c.want);
        EXPECT_FALSE(root.exists("\\small\\full.mail"));
        EXPECT_EQ(medium.freeBlocks(), freeBefore);
    }
    // Shows that the failed writes left the medium usable: the 101 bytes fit and arrive complete.
    EXPECT_TRUE(Write(u"\\small\\fits.mail", {}));
    EXPECT_EQ(root.read("\\small\\fits.mail"), kWorkedExample);
}

} // namespace
