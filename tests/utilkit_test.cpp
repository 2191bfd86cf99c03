// The utility library's ini settings and its narrow-to-wide copy.
#include "platform/utilkit.h"
#include "support/scratch_root.h"

#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/wide.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

using testing_support::ScratchRoot;

// Every block is freed through free(), after a look for the watched text while a test watches.
namespace wipe {
// Null switches the search off. While set, it must point to a live zero-terminated string, since
// only the pointer is kept and every delete in the program reads it.
const char* watched = nullptr;
// Only ever set, never cleared, so a second test that watches would have to reset it first.
bool found = false;

// A request for zero bytes becomes one byte, so a null result always means that memory ran out.
// The callers decide whether that throws or is returned.
void* Allocate(size_t size) {
    return std::malloc(size > 0 ? size : 1);
}
// The look comes before the release because the block's contents may not be read afterwards.
// Nothing in here allocates or deletes, so the function can't call itself through operator delete.
// Only blocks released through operator delete arrive here; a direct free() does not.
void Free(void* p) {
    if (p != nullptr && watched != nullptr) {
        // The allocator's own size is used because the plain delete forms are given none. The
        // explicit length also lets the search run past zero bytes, where a C string would end.
        const std::string_view block(static_cast<const char*>(p), malloc_usable_size(p));
        if (block.find(watched) != std::string_view::npos)
            found = true;
    }
    std::free(p);
}
} // namespace wipe

// Replaces the operator for the whole test program. All forms of new take their memory from
// malloc, which is what lets each form of delete below end in free().
void* operator new(size_t size) {
    if (void* p = wipe::Allocate(size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) {
    return operator new(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return wipe::Allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return wipe::Allocate(size);
}
// Each delete form has to go through wipe::Free, otherwise blocks released by that form would
// escape the search.
void operator delete(void* p) noexcept {
    wipe::Free(p);
}
void operator delete[](void* p) noexcept {
    wipe::Free(p);
}
// The size is ignored: wipe::Free asks the allocator for it.
void operator delete(void* p, size_t) noexcept {
    wipe::Free(p);
}
void operator delete[](void* p, size_t) noexcept {
    wipe::Free(p);
}

namespace {

TEST(GetSetting, Table) {
    // 259 characters and the terminator make 260 bytes. With one character more the value is
    // refused whole, not shortened.
    const std::string v259(259, 'v');
    const std::string v260(260, 'v');
    std::string comments;
    // Each line is 45 bytes, so the loop stops after 911 lines at 40995 bytes, the first size not
    // below 40960.
    while (comments.size() < 40 * 1024)
        comments += "; a comment line that the reader passes over\n";
    struct Case {
        const char* what;
        // A std::string and not a C string, so that a case can hold a zero byte. That case gives
        // its length, 21: 7 for the section line, 9 for the key with '=', 5 for the value
        // including the zero.
        std::string content;
        const char* key;
        bool found;
        // Compared only when found is true.
        std::string want;
    } const cases[] = {
        {.what = "plain key",
         .content = "[SMTP]\nCLIENT_NAME=ctrl\n",
         .key = "CLIENT_NAME",
         .found = true,
         .want = "ctrl"},
        {.what = "blanks around key and value trimmed, inner ones kept",
         .content = "[SMTP]\n  USER \t=  a b  \t\n",
         .key = "USER",
         .found = true,
         .want = "a b"},
        {.what = "CR LF line ends",
         .content = "[SMTP]\r\nUSER=ann\r\nPASSWORD=x\r\n",
         .key = "USER",
         .found = true,
         .want = "ann"},
        {.what = "last line without a line end",
         .content = "[SMTP]\nUSER=ann",
         .key = "USER",
         .found = true,
         .want = "ann"},
        {.what = "empty value is a value",
         .content = "[SMTP]\nUSER=\n",
         .key = "USER",
         .found = true,
         .want = ""},
        {.what = "value keeps '=' and ';'",
         .content = "[SMTP]\nPASSWORD=a=b;c\n",
         .key = "PASSWORD",
         .found = true,
         .want = "a=b;c"},
        {.what = "comment lines are passed over",
         .content = "[SMTP]\n;USER=old\n  ; USER=older\nUSER=new\n",
         .key = "USER",
         .found = true,
         .want = "new"},
        {.what = "a commented key alone is missing",
         .content = "[SMTP]\n;USER=old\n",
         .key = "USER",
         .found = false,
         .want = ""},
        {.what = "key of another section",
         .content = "[OTHER]\nUSER=x\n[SMTP]\nLOG=true\n",
         .key = "USER",
         .found = false,
         .want = ""},
        {.what = "the section ends at the next one",
         .content = "[SMTP]\nLOG=true\n[OTHER]\nUSER=x\n",
         .key = "USER",
         .found = false,
         .want = ""},
        {.what = "missing section",
         .content = "USER=x\n[OTHER]\nUSER=y\n",
         .key = "USER",
         .found = false,
         .want = ""},
        {.what = "names match in any case, the value keeps its own",
         .content = "[sMtp]\nuser=MiXed\n",
         .key = "USER",
         .found = true,
         .want = "MiXed"},
        {.what = "the first of two keys that differ in case",
         .content = "[SMTP]\nUser=a\nUSER=b\n",
         .key = "USER",
         .found = true,
         .want = "a"},
        {.what = "first of two equal keys",
         .content = "[SMTP]\nUSER=a\nUSER=b\n",
         .key = "USER",
         .found = true,
         .want = "a"},
        {.what = "byte-order mark before the first section",
         .content = "\xEF\xBB\xBF[SMTP]\nUSER=a\n",
         .key = "USER",
         .found = true,
         .want = "a"},
        {.what = "259 characters fit",
         .content = "[SMTP]\nUSER=" + v259 + "\n",
         .key = "USER",
         .found = true,
         .want = v259},
        {.what = "260 characters are refused",
         .content = "[SMTP]\nUSER=" + v260 + "\n",
         .key = "USER",
         .found = false,
         .want = ""},
        {.what = "a zero byte inside the value is refused, not cut there",
         .content = std::string("[SMTP]\nPASSWORD=ab\0cd\n", 21),
         .key = "PASSWORD",
         .found = false,
         .want = ""},
        {.what = "a key after 40 KiB of comments",
         .content = "[SMTP]\n" + comments + "USER=far\n",
         .key = "USER",
         .found = true,
         .want = "far"},
    };
    for (const Case& c : cases) {
        ScratchRoot root;
        root.write("\\PermStore\\mail.ini", c.content);
        char value[SETTING_VALUE_SIZE + 8];
        // No expected value starts with '#', so the fill shows what was written: a '#' at index 0
        // after a false result means the start was left alone, and one at SETTING_VALUE_SIZE means
        // the call stayed within its size.
        memset(value, '#', sizeof value);
        const bool got = GetSetting(value, "\\PermStore\\mail.ini", "SMTP", c.key);
        EXPECT_EQ(got, c.found) << c.what;
        if (got) {
            EXPECT_EQ(std::string(value), c.want) << c.what;
        } else {
            EXPECT_EQ(value[0], '#') << c.what << ": nothing is written on false";
        }
        EXPECT_EQ(value[SETTING_VALUE_SIZE], '#') << c.what << ": wrote past the buffer";
    }
}

TEST(GetSetting, MissingOrNullFile) {
    ScratchRoot root;
    char value[SETTING_VALUE_SIZE] = "#";
    EXPECT_FALSE(GetSetting(value, "\\nothere.ini", "SMTP", "USER"));
    EXPECT_FALSE(GetSetting(value, nullptr, "SMTP", "USER"));
    EXPECT_EQ(value[0], '#');
    // A host path (no leading '\') is read as given.
    const std::string host = root.write("\\a.ini", "[SMTP]\nUSER=h\n");
    // Asserted, because the buffer still holds the "#" of the refused calls until this one
    // succeeds.
    ASSERT_TRUE(GetSetting(value, host.c_str(), "SMTP", "USER"));
    EXPECT_STREQ(value, "h");
}

// Only a regular file is read: a folder, an endless device and a pipe that nobody writes are
// refused at once (a read of /dev/zero would fill the memory, a pipe would hold the call).
TEST(GetSetting, NotAFileIsRefused) {
    ScratchRoot root;
    ASSERT_EQ(mkdir(root.host("\\folder.ini").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(root.host("\\pipe.ini").c_str(), 0644), 0);
    // The first two names lie under the scratch root; the /dev names start with '/' and so are
    // host paths.
    for (const char* file : {"\\folder.ini", "\\pipe.ini", "/dev/zero", "/dev/null"}) {
        char value[SETTING_VALUE_SIZE] = "#";
        EXPECT_FALSE(GetSetting(value, file, "SMTP", "USER")) << file;
        EXPECT_EQ(value[0], '#') << file;
    }
}

// A file above SETTINGS_FILE_MAX is refused before anything of it is read, so that a huge or
// sparse file costs neither memory nor time; one of exactly that size is read.
TEST(GetSetting, FileSizeIsBounded) {
    ScratchRoot root;
    const std::string head = "[SMTP]\n";
    const std::string tail = "USER=far\n";
    // The fill is SETTINGS_FILE_MAX less the 9 bytes of the tail, so fill and tail together are
    // exactly the limit. Everything after the section line is one long comment.
    std::string fill = head + std::string(SETTINGS_FILE_MAX - head.size() - tail.size(), ';');
    // Ends the comment line; without it USER=far would be part of the comment and not be found.
    fill.back() = '\n';
    root.write("\\max.ini", fill + tail);
    // One byte over the limit. The added ';' also turns the last line into a comment, so a false
    // result alone would not prove the size check; the error code tested below does.
    root.write("\\over.ini", fill + ";" + tail);
    const std::string huge = root.write("\\huge.ini", "[SMTP]\nUSER=x\n");
    // The setting stays at the start of the file, so a reader that looked only at the first bytes
    // would find it and fail the case.
    ASSERT_EQ(truncate(huge.c_str(), off_t{8} << 30), 0); // 8 GiB, sparse
    struct Case {
        const char* file;
        bool found;
    } const cases[] = {
        {.file = "\\max.ini", .found = true},
        {.file = "\\over.ini", .found = false},
        {.file = "\\huge.ini", .found = false},
    };
    for (const Case& c : cases) {
        char value[SETTING_VALUE_SIZE] = "#";
        // Cleared for each case, since two cases in a row expect the same error and the first
        // one's code would otherwise satisfy the second.
        platform::SetLastError(platform::ERROR_SUCCESS);
        EXPECT_EQ(GetSetting(value, c.file, "SMTP", "USER"), c.found) << c.file;
        if (c.found)
            EXPECT_STREQ(value, "far");
        else
            EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_TOO_LARGE) << c.file;
    }
}

// The password must not stay behind in freed memory: every block that is freed while
// GetSetting runs is searched for it (a file above the stack buffer's size is read into the heap).
TEST(GetSetting, ReadBufferIsWipedBeforeItIsFreed) {
    ScratchRoot root;
    const std::string password = "Zq7#Wk2!Xv9-secret";
    std::string content = "[SMTP]\nPASSWORD=" + password + "\n";
    while (content.size() < 64 * 1024)
        content += "; padding that takes the file past the stack buffer\n";
    root.write("\\big.ini", content);
    char value[SETTING_VALUE_SIZE] = "#";
    // Watching spans this one call only. The test's own strings hold the password too, and freeing
    // them while watching would set found.
    wipe::watched = password.c_str();
    const bool got = GetSetting(value, "\\big.ini", "SMTP", "PASSWORD");
    // Cleared before the assertion, which may leave the test and destroy the string that watched
    // points to.
    wipe::watched = nullptr;
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(value), password);
    EXPECT_FALSE(wipe::found) << "a freed block still held the password";
}

// C2T decodes a path as every other path of the platform does (the settings path, the mail file
// path of the command): the wide text is the same, and it names the host file of exactly the
// caller's bytes, valid UTF-8 or not, so the file is opened and deleted by the path it was given.
TEST(C2T, NamesTheFileOfTheSameBytesAsEveryPathConversion) {
    // A byte that is not part of valid UTF-8 becomes the unit 0xDC00 plus the byte, so E9 gives
    // DCE9. The bytes ED B3 A9 would decode to that same DCE9, so they are escaped one by one;
    // otherwise two different file names would share one wide text.
    struct Case {
        const char* what;
        std::string narrow;
        std::u16string wide;
    } const cases[] = {
        {.what = "UTF-8 is decoded", .narrow = "\\caf\xc3\xa9.txt", .wide = u"\\caf\u00e9.txt"},
        {.what = "beyond the BMP, a surrogate pair",
         .narrow = "\\\xf0\x9f\x98\x80.txt",
         .wide = u"\\\U0001F600.txt"},
        {.what = "a Latin-1 byte is escaped",
         .narrow = "\\caf\xe9.txt",
         .wide = u"\\caf\xDCE9.txt"},
        {.what = "an overlong form, byte by byte",
         .narrow = "\\\xc0\xaf.txt",
         .wide = u"\\\xDCC0\xDCAF.txt"},
        {.what = "the UTF-8 form of an escape is no escape",
         .narrow = "\\\xed\xb3\xa9.txt",
         .wide = u"\\\xDCED\xDCB3\xDCA9.txt"},
        {.what = "a cut sequence", .narrow = "\\x\xe2\x82.txt", .wide = u"\\x\xDCE2\xDC82.txt"},
    };
    ScratchRoot root;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::WCHAR out[C2T_PATH_SIZE];
        C2T(out, c.narrow.c_str(), C2T_PATH_MAX);
        EXPECT_EQ(std::u16string(out), c.wide);
        EXPECT_EQ(platform::FromUtf8(c.narrow.c_str()), c.wide);
        // The way back: the leading '\\' becomes the root's '/', and the remaining bytes must come
        // out unchanged.
        EXPECT_EQ(platform::HostPath(out), root.path() + "/" + c.narrow.substr(1));

        // Created under the narrow name, then opened and deleted under the wide one, so both must
        // name the same file.
        root.write(c.narrow, "content");
        const platform::HANDLE file =
            platform::CreateFile(out, platform::GENERIC_READ, platform::FILE_SHARE_NONE,
                                 platform::OPEN_EXISTING, platform::FILE_ATTRIBUTE_NORMAL);
        EXPECT_NE(file, platform::INVALID_HANDLE_VALUE);
        platform::CloseHandle(file);
        EXPECT_TRUE(platform::DeleteFile(out));
        // Looks by the narrow name again, to show that the deleted file was this one.
        EXPECT_FALSE(root.exists(c.narrow));
    }
}

// In the pair case 126 letters and two surrogates make 128 units, one above the limit of 127. The
// first surrogate alone would still fit, but half a character must not be written, so 126 remain.
TEST(C2T, StopsAtTheLimitWithoutSplittingACharacter) {
    struct Case {
        const char* what;
        std::string narrow;
        std::u16string want;
    } const cases[] = {
        {.what = "200 characters give 127",
         .narrow = std::string(200, 'p'),
         .want = std::u16string(C2T_PATH_MAX, u'p')},
        {.what = "a pair that would end at unit 128 is left out",
         .narrow = std::string(C2T_PATH_MAX - 1, 'p') + "\xf0\x9f\x98\x80",
         .want = std::u16string(C2T_PATH_MAX - 1, u'p')},
        {.what = "null input", .narrow = "", .want = u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::WCHAR out[C2T_PATH_SIZE + 4];
        // With no zero in the fill, the text comparison below depends on C2T writing the
        // terminator itself, for null input as well.
        std::fill(std::begin(out), std::end(out), u'#');
        // An empty narrow text stands for a null pointer here.
        C2T(out, c.narrow.empty() ? nullptr : c.narrow.c_str(), C2T_PATH_MAX);
        EXPECT_EQ(std::u16string(out), c.want);
        EXPECT_EQ(out[C2T_PATH_SIZE], u'#'); // at most 128 characters, terminator included
    }
}

} // namespace
