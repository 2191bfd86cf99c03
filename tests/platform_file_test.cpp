// Files by device path: the path mapping, no sharing (in this process and from another), and the
// last error codes of the failures that the mail code meets.
#include "platform/dbengine.h"
#include "platform/device.h"
#include "platform/device_open.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/wide.h"
#include "support/scratch_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace platform;
using testing_support::ScratchRoot;

namespace {

HANDLE OpenRead(const WCHAR* name) {
    return CreateFile(name, GENERIC_READ, FILE_SHARE_NONE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
}

HANDLE CreateNew(const WCHAR* name) {
    return CreateFile(name, GENERIC_WRITE, FILE_SHARE_NONE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
}

TEST(HostPath, MapsDevicePathsUnderTheRootReadAtEveryCall) {
    struct Case {
        const char* root; // null: unset
        const WCHAR* name;
        std::string want;
    } const cases[] = {
        {"/srv/dev", u"\\PermStore\\v5Log.ini", "/srv/dev/PermStore/v5Log.ini"},
        {"/srv/dev/", u"\\a.ini", "/srv/dev/a.ini"},
        {nullptr, u"\\registry.reg", "/registry.reg"},
        {"", u"\\a\\b", "/a/b"},
        {"/", u"\\a", "/a"},
        {"/srv/dev", u"relative/x.txt", "relative/x.txt"}, // host paths stay as given
        {"/srv/dev", u"/tmp/x.txt", "/tmp/x.txt"},
        {"/srv/dev", u"\\caf\u00e9", "/srv/dev/caf\xc3\xa9"},
    };
    for (const Case& c : cases) {
        if (c.root != nullptr)
            setenv("SMTPMAIL_ROOT", c.root, 1);
        else
            unsetenv("SMTPMAIL_ROOT");
        EXPECT_EQ(HostPath(c.name), c.want) << (c.root ? c.root : "(unset)");
    }
    unsetenv("SMTPMAIL_ROOT");
}

TEST(File, WriteReadSizeDelete) {
    ScratchRoot root;
    HANDLE out = CreateNew(u"\\mail.bin");
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    EXPECT_NE(out, 0);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(out, "hello\0world", 11, &done));
    EXPECT_EQ(done, 11u);
    EXPECT_EQ(GetFileSize(out), 11u);
    EXPECT_TRUE(CloseHandle(out));
    EXPECT_EQ(root.read("\\mail.bin"), std::string("hello\0world", 11));

    HANDLE in = OpenRead(u"\\mail.bin");
    ASSERT_NE(in, INVALID_HANDLE_VALUE);
    char buffer[32] = {};
    ASSERT_TRUE(ReadFile(in, buffer, 5, &done));
    EXPECT_EQ(std::string(buffer, done), "hello");
    ASSERT_TRUE(ReadFile(in, buffer, sizeof buffer, &done));
    EXPECT_EQ(std::string(buffer, done), std::string("\0world", 6));
    ASSERT_TRUE(ReadFile(in, buffer, sizeof buffer, &done)); // the end: success, 0 bytes
    EXPECT_EQ(done, 0u);
    // A read-only handle does not write.
    EXPECT_FALSE(WriteFile(in, "x", 1, &done));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(CloseHandle(in));

    EXPECT_FALSE(CloseHandle(in)); // handles are not reused: a stale one stays invalid
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ReadFile(in, buffer, 1, &done));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    EXPECT_TRUE(DeleteFile(u"\\mail.bin"));
    EXPECT_FALSE(root.exists("\\mail.bin"));
}

// A held file is deleted by its identity: at the name it was opened by, or at the one it was
// renamed to while held; never a file that took its old name, and never a file with a second name
// (deleting one name would leave it). The handle stays open either way.
TEST(File, DeleteOpenFileGoesByTheHeldFilesIdentity) {
    const struct {
        const char* what;
        void (*change)(const ScratchRoot& root); // while the file is held
        bool wantDeleted;
        DWORD wantError;
        std::vector<std::string> wantLeft; // of \\held, \\sub\\moved, \\twin
    } cases[] = {
        {"unchanged", [](const ScratchRoot&) {}, true, ERROR_SUCCESS, {}},
        {"renamed into another folder",
         [](const ScratchRoot& r) {
             ASSERT_EQ(::rename(r.host("\\held").c_str(), r.host("\\sub\\moved").c_str()), 0);
         },
         true,
         ERROR_SUCCESS,
         {}},
        {"renamed, and another file under its old name",
         [](const ScratchRoot& r) {
             ASSERT_EQ(::rename(r.host("\\held").c_str(), r.host("\\sub\\moved").c_str()), 0);
             r.write("\\held", "another file");
         },
         true,
         ERROR_SUCCESS,
         {"\\held"}},
        {"given a second name",
         [](const ScratchRoot& r) {
             ASSERT_EQ(::link(r.host("\\held").c_str(), r.host("\\twin").c_str()), 0);
         },
         false,
         ERROR_ACCESS_DENIED,
         {"\\held", "\\twin"}},
        {"deleted by another",
         [](const ScratchRoot& r) { ASSERT_EQ(::unlink(r.host("\\held").c_str()), 0); },
         false,
         ERROR_FILE_NOT_FOUND,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchRoot root;
        root.write("\\held", "the held file");
        std::filesystem::create_directories(root.host("\\sub"));
        const HANDLE held = OpenRead(u"\\held");
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        c.change(root);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(DeleteOpenFile(held, u"\\held"), c.wantDeleted);
        EXPECT_EQ(GetLastError(), c.wantError);
        std::vector<std::string> left;
        for (const char* name : {"\\held", "\\sub\\moved", "\\twin"})
            if (root.exists(name))
                left.push_back(name);
        EXPECT_EQ(left, c.wantLeft);
        if (c.wantLeft.size() == 1) {
            EXPECT_EQ(root.read("\\held"), "another file");
        }
        // No name that the deletion moved a file to on its way is left behind.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path()))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
        EXPECT_TRUE(CloseHandle(held));
    }
}

// A name that is itself a symbolic link is not followed where the open asks so; what an open
// file is: its names, and whether others may read it.
TEST(File, OpensWithoutFollowingALinkAndTellsWhatAFileIs) {
    ScratchRoot root;
    root.write("\\file", "text");
    ASSERT_EQ(::symlink(root.host("\\file").c_str(), root.host("\\link").c_str()), 0);
    EXPECT_EQ(CreateFile(u"\\link", GENERIC_READ, FILE_SHARE_NONE, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_NO_SYMBOLIC_LINK),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_STOPPED_ON_SYMLINK);

    ASSERT_EQ(::chmod(root.host("\\file").c_str(), 0600), 0);
    const HANDLE file = CreateFile(u"\\file", GENERIC_READ, FILE_SHARE_NONE, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_NO_SYMBOLIC_LINK);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FILE_INFORMATION info;
    ASSERT_TRUE(GetFileInformationByHandle(file, &info));
    struct stat status {};
    ASSERT_EQ(::stat(root.host("\\file").c_str(), &status), 0);
    EXPECT_EQ(info.Volume, status.st_dev);
    EXPECT_EQ(info.Index, status.st_ino);
    EXPECT_EQ(info.NumberOfLinks, 1u);
    EXPECT_FALSE(info.OthersMayRead);
    ASSERT_EQ(::link(root.host("\\file").c_str(), root.host("\\twin").c_str()), 0);
    ASSERT_EQ(::chmod(root.host("\\file").c_str(), 0640), 0);
    ASSERT_TRUE(GetFileInformationByHandle(file, &info));
    EXPECT_EQ(info.NumberOfLinks, 2u);
    EXPECT_TRUE(info.OthersMayRead);
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_FALSE(GetFileInformationByHandle(file, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(File, FailuresSetThePlatformsErrorCodes) {
    ScratchRoot root;
    root.write("\\plain.txt", "x");
    mkdir(root.host("\\folder").c_str(), 0755);
    ASSERT_EQ(mkfifo(root.host("\\pipe").c_str(), 0644), 0);

    struct Case {
        const char* what;
        bool (*fails)();
        DWORD want;
    } const cases[] = {
        {"open a missing file", [] { return OpenRead(u"\\missing.txt") == INVALID_HANDLE_VALUE; },
         ERROR_FILE_NOT_FOUND},
        {"open in a missing folder",
         [] { return OpenRead(u"\\nofolder\\x.txt") == INVALID_HANDLE_VALUE; },
         ERROR_PATH_NOT_FOUND},
        {"create in a missing folder",
         [] { return CreateNew(u"\\nofolder\\x.txt") == INVALID_HANDLE_VALUE; },
         ERROR_PATH_NOT_FOUND},
        {"a file used as a folder",
         [] { return OpenRead(u"\\plain.txt\\x") == INVALID_HANDLE_VALUE; }, ERROR_PATH_NOT_FOUND},
        {"create over an existing file",
         [] { return CreateNew(u"\\plain.txt") == INVALID_HANDLE_VALUE; }, ERROR_FILE_EXISTS},
        {"open a folder as a file", [] { return OpenRead(u"\\folder") == INVALID_HANDLE_VALUE; },
         ERROR_ACCESS_DENIED},
        {"delete a folder", [] { return !DeleteFile(u"\\folder"); }, ERROR_ACCESS_DENIED},
        {"delete a named pipe", [] { return !DeleteFile(u"\\pipe"); }, ERROR_ACCESS_DENIED},
        // Files only: a device node would be an endless file, and a pipe without a writer an
        // open that never returns.
        {"open a device node as a file",
         [] { return OpenRead(u"/dev/zero") == INVALID_HANDLE_VALUE; }, ERROR_ACCESS_DENIED},
        {"open a named pipe as a file", [] { return OpenRead(u"\\pipe") == INVALID_HANDLE_VALUE; },
         ERROR_ACCESS_DENIED},
        {"delete a missing file", [] { return !DeleteFile(u"\\missing.txt"); },
         ERROR_FILE_NOT_FOUND},
        {"a share mode other than none",
         [] {
             return CreateFile(u"\\plain.txt", GENERIC_READ, 1, OPEN_EXISTING, 0) ==
                    INVALID_HANDLE_VALUE;
         },
         ERROR_INVALID_PARAMETER},
        {"close a handle never given", [] { return !CloseHandle(12345); }, ERROR_INVALID_HANDLE},
        {"size of a handle never given", [] { return GetFileSize(0) == INVALID_FILE_SIZE; },
         ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_TRUE(c.fails()) << c.what;
        EXPECT_EQ(GetLastError(), c.want) << c.what;
    }
    EXPECT_EQ(root.read("\\plain.txt"), "x"); // CREATE_NEW left the existing file untouched
    EXPECT_TRUE(root.exists("\\folder"));
    EXPECT_TRUE(root.exists("\\pipe"));
}

TEST(File, NoSharingWithinTheProcess) {
    ScratchRoot root;
    root.write("\\mail.bin", "content");
    HANDLE first = OpenRead(u"\\mail.bin");
    ASSERT_NE(first, INVALID_HANDLE_VALUE);

    EXPECT_EQ(OpenRead(u"\\mail.bin"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(CreateFile(u"\\mail.bin", GENERIC_WRITE, 0, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(CreateNew(u"\\mail.bin"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_FALSE(DeleteFile(u"\\mail.bin")); // an open file is not deleted
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(root.read("\\mail.bin"), "content");

    ASSERT_TRUE(CloseHandle(first));
    HANDLE again = OpenRead(u"\\mail.bin");
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(again));
}

// The child's exit status is the last error of its open, or 0 when the open succeeded.
int OpenInChild(const WCHAR* name) {
    const pid_t child = fork();
    if (child == 0) {
        const HANDLE h = OpenRead(name);
        _exit(h == INVALID_HANDLE_VALUE ? static_cast<int>(GetLastError()) : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(File, NoSharingWithAnotherProcess) {
    ScratchRoot root;
    root.write("\\mail.bin", "content");
    HANDLE held = CreateFile(u"\\mail.bin", GENERIC_READ, 0, OPEN_EXISTING, 0);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenInChild(u"\\mail.bin"), static_cast<int>(ERROR_SHARING_VIOLATION));

    ASSERT_TRUE(CloseHandle(held));
    EXPECT_EQ(OpenInChild(u"\\mail.bin"), 0);

    // A file created here is held just the same.
    HANDLE created = CreateNew(u"\\new.bin");
    ASSERT_NE(created, INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenInChild(u"\\new.bin"), static_cast<int>(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(CloseHandle(created));
}

// The table of handles is fixed: one open beyond it fails, closes none of the others, and leaves no
// descriptor behind; a close makes room again, and a stale handle never comes back.
TEST(File, OpenHandlesAreBoundedByTheTable) {
    ScratchRoot root;
    std::vector<HANDLE> open;
    auto name = [](size_t i) {
        return u"\\f" + std::u16string(1, u'a' + i % 26) + u"\\" +
               std::u16string(1, u'a' + i / 26 % 26);
    };
    for (size_t i = 0; i <= MAX_OPEN_HANDLES; ++i)
        root.write(ToUtf8(name(i).c_str()), "x");
    for (size_t i = 0; i < MAX_OPEN_HANDLES; ++i) {
        open.push_back(OpenRead(name(i).c_str()));
        ASSERT_NE(open.back(), INVALID_HANDLE_VALUE) << i;
    }
    EXPECT_EQ(OpenRead(name(MAX_OPEN_HANDLES).c_str()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_OPEN_FILES);

    // The refused open let go of the file's lock: the next open of it, once there is room, works.
    ASSERT_TRUE(CloseHandle(open[7]));
    const HANDLE next = OpenRead(name(MAX_OPEN_HANDLES).c_str());
    ASSERT_NE(next, INVALID_HANDLE_VALUE);
    for (const HANDLE h : open)
        EXPECT_NE(next, h);
    char c = 0;
    DWORD done = 0;
    EXPECT_TRUE(ReadFile(open[8], &c, 1, &done));
    EXPECT_EQ(c, 'x');
    EXPECT_FALSE(ReadFile(open[7], &c, 1, &done));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    open[7] = next;
    for (const HANDLE h : open)
        EXPECT_TRUE(CloseHandle(h));
}

TEST(File, DeviceNamesGoToTheDeviceManager) {
    struct Case {
        const WCHAR* name;
        bool device;
    } const cases[] = {
        {.name = u"SQL0:", .device = true},   {.name = u"abc9:", .device = true},
        {.name = u"SQL0", .device = false},   {.name = u"SQ10:", .device = false},
        {.name = u"SQL0:x", .device = false}, {.name = u"\\SQL0:", .device = false},
        {.name = u"SQLA:", .device = false},  {.name = u"", .device = false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsDeviceName(c.name), c.device);
    // No device of this name is registered: the open fails as for a missing file.
    EXPECT_EQ(OpenRead(u"ZZZ7:"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// A driver that answers every read with "pong" and counts what reaches it.
struct EchoDriver {
    static inline int opens = 0, closes = 0;
    static inline std::string written;
    static DWORD Init(DWORD) { return 1; }
    static bool Deinit(DWORD) { return true; }
    static DWORD Open(DWORD, DWORD, DWORD) { return ++opens; }
    static bool Close(DWORD) { return ++closes > 0; }
    static DWORD Read(DWORD, void* buffer, DWORD count) {
        const DWORD n = count < 4 ? count : 4;
        memcpy(buffer, "pong", n);
        return n;
    }
    static DWORD Write(DWORD, const void* buffer, DWORD count) {
        written.append(static_cast<const char*>(buffer), count);
        return count;
    }
};

TEST(File, DeviceHandlesShareTheTableAndReachTheDriver) {
    ScratchRoot root;
    static const StreamDriver driver{EchoDriver::Init,  EchoDriver::Deinit, EchoDriver::Open,
                                     EchoDriver::Close, EchoDriver::Read,   EchoDriver::Write};
    AddDriverLibrary(u"Echo.dll", &driver);
    ASSERT_NE(RegisterDevice(u"ECH", 0, u"Echo.dll", 0), 0);

    root.write("\\a.txt", "file");
    HANDLE file = OpenRead(u"\\a.txt");
    HANDLE device = CreateFile(u"ECH0:", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    EXPECT_NE(device, file);
    EXPECT_NE(device, 0);

    DWORD done = 0;
    EXPECT_TRUE(WriteFile(device, "ping", 4, &done));
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(EchoDriver::written, "ping");
    char buffer[8] = {};
    EXPECT_TRUE(ReadFile(device, buffer, sizeof buffer, &done));
    EXPECT_EQ(std::string(buffer, done), "pong");
    EXPECT_TRUE(ReadFile(file, buffer, sizeof buffer, &done)); // the file is still the file
    EXPECT_EQ(std::string(buffer, done), "file");

    EXPECT_TRUE(CloseHandle(device));
    EXPECT_EQ(EchoDriver::closes, 1);
    EXPECT_FALSE(WriteFile(device, "x", 1, &done));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(file));
    ResetDevices();
}

// A driver library that lives in a host file is loaded when it is first registered: a file the
// loader cannot find, and one without the driver entry, fail the registration with the error that
// says which; the database driver's own file loads and its device comes up.
TEST(File, DriverLibraryFilesLoadOnFirstRegistration) {
    ScratchRoot root;
    root.write("\\PermStore\\keep", "");
    struct Case {
        const WCHAR* library;
        const char* file;
        DWORD wantError; // ERROR_SUCCESS: the device comes up
    } const cases[] = {
        {u"Missing.dll", "libsmtpmail_no_such_driver.so", ERROR_MOD_NOT_FOUND},
        {u"NoEntry.dll", "libm.so.6", ERROR_PROC_NOT_FOUND},
        {u"Db.dll", DBENGINE_LIBRARY_FILE, ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        AddDriverLibraryFile(c.library, c.file);
        SetLastError(ERROR_SUCCESS);
        const HANDLE registration = RegisterDevice(u"DBT", 1, c.library, 0);
        EXPECT_EQ(GetLastError(), c.wantError);
        EXPECT_EQ(registration != 0, c.wantError == ERROR_SUCCESS);
    }
    ResetDevices();
}

} // namespace
