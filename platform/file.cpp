// Files and devices by wide path, on the host's file system.
//
// The device opens every file without sharing: while one handle is open, any other open of the
// same file fails with ERROR_SHARING_VIOLATION. The host has no such mode, so every open takes an
// exclusive flock() on its own open file description right away and gives up when the lock is
// held; flock() locks of different descriptions conflict within one process as well as between
// processes, which is exactly the device's rule.
//
// Handles are small integers into one fixed table of the platform, shared by files and devices
// (the kind tag tells them apart), so that a handle can never mean two things. A handle is never 0
// and never reused within a process, so a stale handle fails with ERROR_INVALID_HANDLE rather than
// reaching a file that someone else opened later.
#include "platform/file.h"
#include "platform/device_open.h"
#include "platform/error.h"
#include "platform/host_file.h"
#include "platform/wide.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace platform {

namespace {

enum class HandleKind { File, Device };

struct HandleEntry {
    HandleKind kind = HandleKind::File;
    int fd = -1;              // for File
    DWORD access = 0;         // for File
    DeviceContext device = 0; // for Device

    bool mayRead() const { return (access & GENERIC_READ) != 0; }
    bool mayWrite() const { return (access & GENERIC_WRITE) != 0; }
};

void CloseDescriptor(int fd) {
    if (fd >= 0)
        ::close(fd);
}

// The handle table: a fixed number of slots, so that opening, using and closing a handle takes no
// heap. Handles count up from a base well clear of 0 and of INVALID_HANDLE_VALUE. A slot counts
// the calls that use it at the moment: a file's descriptor is closed by whichever comes last, the
// close of the handle or the end of a read in progress, and the slot is taken again only after
// both.
class HandleTable {
  public:
    // The new handle, or INVALID_HANDLE_VALUE when every slot is taken.
    HANDLE Add(const HandleEntry& entry) {
        std::lock_guard lock(mutex_);
        for (Slot& slot : slots_) {
            if (slot.handle != 0 || slot.users != 0)
                continue;
            slot.handle = next_++;
            slot.entry = entry;
            return slot.handle;
        }
        return INVALID_HANDLE_VALUE;
    }

    // Takes a use of the slot of `handle`: its index, or -1 when the handle is not open.
    int Use(HANDLE handle, HandleEntry* entry) {
        std::lock_guard lock(mutex_);
        const int index = Find(handle);
        if (index < 0)
            return -1;
        ++slots_[index].users;
        *entry = slots_[index].entry;
        return index;
    }

    void Release(int index) {
        int fd = -1;
        {
            std::lock_guard lock(mutex_);
            Slot& slot = slots_[index];
            if (--slot.users == 0 && slot.handle == 0)
                fd = std::exchange(slot.entry.fd, -1);
        }
        CloseDescriptor(fd);
    }

    // Closes the handle: no new use finds it. A file's descriptor is closed now or by the last
    // use in progress.
    bool Remove(HANDLE handle, HandleEntry* entry) {
        int fd = -1;
        {
            std::lock_guard lock(mutex_);
            const int index = Find(handle);
            if (index < 0)
                return false;
            Slot& slot = slots_[index];
            *entry = slot.entry;
            slot.handle = 0;
            if (slot.users == 0)
                fd = std::exchange(slot.entry.fd, -1);
        }
        CloseDescriptor(fd);
        return true;
    }

  private:
    struct Slot {
        HANDLE handle = 0; // 0: the slot is free once no use is in progress
        HandleEntry entry{};
        int users = 0;
    };

    int Find(HANDLE handle) const {
        if (handle == 0)
            return -1;
        for (size_t i = 0; i < slots_.size(); ++i)
            if (slots_[i].handle == handle)
                return static_cast<int>(i);
        return -1;
    }

    std::mutex mutex_;
    HANDLE next_ = 0x100;
    std::array<Slot, MAX_OPEN_HANDLES> slots_{};
};

HandleTable& Handles() {
    static HandleTable table; // built on first use, so it is there for callers at load time
    return table;
}

// One use of an open handle for the length of a call; `ok` is false (with ERROR_INVALID_HANDLE)
// when the handle is not open.
class HandleUse {
  public:
    explicit HandleUse(HANDLE handle) : index_(Handles().Use(handle, &entry)) {
        if (index_ < 0)
            SetLastError(ERROR_INVALID_HANDLE);
    }
    ~HandleUse() {
        if (index_ >= 0)
            Handles().Release(index_);
    }
    HandleUse(const HandleUse&) = delete;
    HandleUse& operator=(const HandleUse&) = delete;

    bool ok() const { return index_ >= 0; }
    HandleEntry entry;

  private:
    int index_;
};

// The platform tells a missing file (2) from a missing folder on the way to it (3); the host says
// ENOENT for both.
DWORD MissingFileError(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr || slash == path)
        return ERROR_FILE_NOT_FOUND;
    char folderPath[HOST_PATH_SIZE];
    const size_t length = static_cast<size_t>(slash - path);
    std::memcpy(folderPath, path, length); // a prefix of a path that fits the same size
    folderPath[length] = '\0';
    struct stat folder {};
    if (::stat(folderPath, &folder) != 0 || !S_ISDIR(folder.st_mode))
        return ERROR_PATH_NOT_FOUND;
    return ERROR_FILE_NOT_FOUND;
}

DWORD OpenError(int err, const char* path) {
    return err == ENOENT ? MissingFileError(path) : ErrorFromErrno(err);
}

// Takes the no-sharing lock on a freshly opened descriptor.
bool LockExclusive(int fd) {
    int result = 0;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0)
        return true;
    SetLastError(errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : ErrorFromErrno(errno));
    return false;
}

// Whether `path` still leads to the file `held` (the status of a descriptor that is open: its
// identity cannot pass to another file while the descriptor holds it, and a file that a path
// leads to has a name, so a match is all it takes).
bool StillNamed(const struct stat& held, const char* path) {
    struct stat named {};
    return ::stat(path, &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The record of deletions for tests (StartDeleteRecord).
struct DeleteRecord {
    std::atomic<bool> on{false};
    std::mutex mutex;
    size_t count = 0;
    std::array<DeleteRecordEntry, DELETE_RECORD_MAX> entries{};
};

DeleteRecord& DeletionLog() {
    static DeleteRecord record;
    return record;
}

void RecordDeletion(const struct stat& file, bool held) {
    DeleteRecord& record = DeletionLog();
    if (!record.on.load())
        return;
    const std::lock_guard lock(record.mutex);
    if (record.count < DELETE_RECORD_MAX)
        record.entries[record.count] = {static_cast<uint64_t>(file.st_dev),
                                        static_cast<uint64_t>(file.st_ino), held};
    ++record.count;
}

// The name that the file open at `fd` has now, as the host keeps it across renames, into `path`;
// false when the host names none (the file was deleted) or the name does not fit.
bool CurrentName(int fd, char (&path)[HOST_PATH_SIZE]) {
    char link[40];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, path, sizeof path - 1);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path - 1 || path[0] != '/')
        return false;
    path[length] = '\0';
    return true;
}

// Removes the name `path` when it leads to the file `held`, and never another file's: the name is
// first moved aside, in one step, to a name of this process's own in the same folder, so that what
// is then looked at is exactly what stood at `path`. Another file that stood there goes back.
// False with the last error set.
bool UnlinkIfSame(const char* path, const struct stat& held) {
    const char* slash = std::strrchr(path, '/');
    char folderPath[HOST_PATH_SIZE] = ".";
    const char* base = path;
    if (slash != nullptr) {
        const size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
        std::memcpy(folderPath, path, length); // a prefix of a path that fits the same size
        folderPath[length] = '\0';
        base = slash + 1;
    }
    // A path descriptor: the folder is only a place for the calls below, never read.
    const int folder = ::open(folderPath, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        SetLastError(OpenError(errno, path));
        return false;
    }
    const struct Guard {
        int fd;
        ~Guard() { CloseDescriptor(fd); }
    } guard{folder};
    static std::atomic<unsigned> serial{0};
    char aside[64];
    std::snprintf(aside, sizeof aside, ".deleting.%ld.%u", static_cast<long>(::getpid()),
                  serial.fetch_add(1));
    if (::renameat2(folder, base, folder, aside, RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) {
            SetLastError(OpenError(errno, path));
            return false;
        }
        // A file system (or a host) that cannot move a name without replacing: the name is
        // looked at and removed in two steps.
        struct stat named {};
        if (::fstatat(folder, base, &named, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(named, held)) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return false;
        }
        if (::unlinkat(folder, base, 0) != 0) {
            SetLastError(OpenError(errno, path));
            return false;
        }
        return true;
    }
    struct stat moved {};
    if (::fstatat(folder, aside, &moved, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(moved, held)) {
        if (::unlinkat(folder, aside, 0) == 0)
            return true;
        const int error = errno;
        (void)::renameat2(folder, aside, folder, base, RENAME_NOREPLACE);
        SetLastError(ErrorFromErrno(error));
        return false;
    }
    // Not the held file: it goes back to its name. Should a new file have taken that name in the
    // moment between, this one stays under the aside name rather than replace it.
    (void)::renameat2(folder, aside, folder, base, RENAME_NOREPLACE);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
}

HANDLE OpenHostFile(const WCHAR* name, DWORD access, DWORD creation, DWORD attributes) {
    int flags = O_RDONLY;
    if ((access & GENERIC_READ) && (access & GENERIC_WRITE))
        flags = O_RDWR;
    else if (access & GENERIC_WRITE)
        flags = O_WRONLY;
    if (creation == CREATE_NEW)
        flags |= O_CREAT | O_EXCL;
    if ((attributes & FILE_FLAG_NO_SYMBOLIC_LINK) != 0)
        flags |= O_NOFOLLOW;

    char path[HOST_PATH_SIZE];
    if (!HostPath(name, path)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return INVALID_HANDLE_VALUE;
    }
    DWORD error = ERROR_SUCCESS;
    struct stat opened {};
    const int fd = OpenRegularHostFile(path, flags, error, opened);
    if (fd < 0) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    // A file that this call created and then found locked (another opener came in between) is
    // left in place: it is that opener's file now.
    if (!LockExclusive(fd)) {
        CloseDescriptor(fd);
        return INVALID_HANDLE_VALUE;
    }
    // The lock may have come free because its holder deleted the file (DeleteOpenFile unlinks
    // it before it lets go): a file that no longer has this name is gone for this opener too,
    // as on the device, where nobody opens a file that was deleted while held.
    if (!StillNamed(opened, path)) {
        CloseDescriptor(fd);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const HANDLE handle = Handles().Add({HandleKind::File, fd, access, 0});
    if (handle == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        CloseDescriptor(fd);
    }
    return handle;
}

} // namespace

DWORD GetFileAttributes(const WCHAR* name) {
    char path[HOST_PATH_SIZE];
    if (name == nullptr || !HostPath(name, path)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat status {};
    if (::stat(path, &status) != 0) {
        SetLastError(OpenError(errno, path));
        return INVALID_FILE_ATTRIBUTES;
    }
    if (S_ISREG(status.st_mode))
        return FILE_ATTRIBUTE_NORMAL;
    return S_ISDIR(status.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_DEVICE;
}

bool GetFileSizeByName(const WCHAR* name, uint64_t* size) {
    char path[HOST_PATH_SIZE];
    if (name == nullptr || !HostPath(name, path)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    struct stat status {};
    if (::stat(path, &status) != 0) {
        SetLastError(OpenError(errno, path));
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    *size = static_cast<uint64_t>(status.st_size);
    SetLastError(ERROR_SUCCESS);
    return true;
}

int OpenRegularHostFile(const char* path, int flags, DWORD& error, struct stat& status) {
    // Not blocking, so that a named pipe without a writer cannot hold the open. The mode stays:
    // only a regular file is kept, and O_NONBLOCK has no effect on a regular file's reads and
    // writes (open(2)), so clearing it would cost two calls for nothing.
    int fd = -1;
    do {
        fd = ::open(path, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = (flags & O_NOFOLLOW) != 0 && errno == ELOOP ? ERROR_STOPPED_ON_SYMLINK
                                                            : OpenError(errno, path);
        return -1;
    }
    if (::fstat(fd, &status) != 0)
        error = ErrorFromErrno(errno);
    else if (!S_ISREG(status.st_mode))
        error = ERROR_ACCESS_DENIED;
    else
        return fd;
    CloseDescriptor(fd);
    return -1;
}

int OpenRegularHostFile(const char* path, int flags, DWORD& error) {
    struct stat status {};
    return OpenRegularHostFile(path, flags, error, status);
}

bool OpensAsRegularHostFile(const char* path, DWORD& error) {
    const int fd = OpenRegularHostFile(path, O_RDONLY, error);
    CloseDescriptor(fd);
    return fd >= 0;
}

bool ReadRegularHostFile(const char* path, size_t max, std::string& content, DWORD& error) {
    content.clear();
    struct stat status {};
    const int fd = OpenRegularHostFile(path, O_RDONLY, error, status);
    if (fd < 0)
        return false;
    const struct Closer {
        int fd;
        ~Closer() { CloseDescriptor(fd); }
    } closer{fd};
    if (static_cast<uint64_t>(status.st_size) > max) {
        error = ERROR_FILE_TOO_LARGE;
        return false;
    }
    // One byte more than the size, so that a file that grew since shows as a full buffer.
    content.resize(static_cast<size_t>(status.st_size) + 1);
    size_t got = 0;
    while (got < content.size()) {
        const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = ErrorFromErrno(errno);
            content.clear();
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got == content.size()) {
        error = ERROR_FILE_TOO_LARGE; // it grew while it was read: not the file that was measured
        content.clear();
        return false;
    }
    content.resize(got);
    return true;
}

bool IsDeviceName(const WCHAR* name) {
    if (name == nullptr)
        return false;
    const auto letter = [](WCHAR c) {
        return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
    };
    return letter(name[0]) && letter(name[1]) && letter(name[2]) && name[3] >= u'0' &&
           name[3] <= u'9' && name[4] == u':' && name[5] == 0;
}

bool HostPath(const WCHAR* name, std::span<char> out) {
    if (!ToUtf8(name, out))
        return false;
    if (out[0] != '\\')
        return true;
    const char* root = std::getenv("SMTPMAIL_ROOT");
    size_t rootLength = root != nullptr ? std::strlen(root) : 0;
    while (rootLength > 0 && root[rootLength - 1] == '/')
        --rootLength; // the root "/" (the default) and "/a/" both join without "//"
    const size_t pathLength = std::strlen(out.data());
    if (rootLength + pathLength + 1 > out.size())
        return false;
    std::memmove(out.data() + rootLength, out.data(), pathLength + 1);
    if (rootLength > 0) // root may be null: no root set
        std::memcpy(out.data(), root, rootLength);
    for (char& c : out.subspan(rootLength, pathLength))
        if (c == '\\')
            c = '/';
    return true;
}

std::string HostPath(const WCHAR* name) {
    std::string path = ToUtf8(name);
    if (path.empty() || path.front() != '\\')
        return path;
    const char* root = std::getenv("SMTPMAIL_ROOT");
    std::string host = root != nullptr ? root : "";
    while (!host.empty() && host.back() == '/')
        host.pop_back();
    for (char& c : path)
        if (c == '\\')
            c = '/';
    return host + path;
}

namespace {

// The test's count of the opens of one file.
struct OpenCounter {
    std::atomic<bool> on{false};
    std::mutex lock;
    std::u16string name;
    size_t count = 0;
};

OpenCounter& Opens() {
    static OpenCounter counter;
    return counter;
}

void CountOpen(const WCHAR* name) {
    OpenCounter& opens = Opens();
    if (!opens.on.load(std::memory_order_relaxed) || name == nullptr)
        return;
    const std::lock_guard<std::mutex> hold(opens.lock);
    if (opens.name == name)
        ++opens.count;
}

} // namespace

void StartOpenCount(const WCHAR* name) {
    OpenCounter& opens = Opens();
    const std::lock_guard<std::mutex> hold(opens.lock);
    opens.name = name;
    opens.count = 0;
    opens.on = true;
}

size_t OpenCount() {
    OpenCounter& opens = Opens();
    const std::lock_guard<std::mutex> hold(opens.lock);
    return opens.count;
}

void StopOpenCount() {
    Opens().on = false;
}

HANDLE CreateFile(const WCHAR* name, DWORD access, DWORD share, DWORD creation, DWORD attributes) {
    CountOpen(name);
    if (name == nullptr || share != FILE_SHARE_NONE ||
        (creation != CREATE_NEW && creation != OPEN_EXISTING)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (IsDeviceName(name)) {
        const DeviceContext device = OpenDevice(name, access);
        if (device == 0)
            return INVALID_HANDLE_VALUE; // the device manager has set the last error
        const HANDLE handle = Handles().Add({HandleKind::Device, -1, access, device});
        if (handle == INVALID_HANDLE_VALUE) {
            DeviceClose(device);
            SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        }
        return handle;
    }
    return OpenHostFile(name, access, creation, attributes);
}

bool ReadFile(HANDLE handle, void* buffer, DWORD count, DWORD* done) {
    if (done != nullptr)
        *done = 0;
    const HandleUse use(handle);
    if (!use.ok())
        return false;
    const HandleEntry& entry = use.entry;
    DWORD got = 0;
    if (entry.kind == HandleKind::Device) {
        if (!DeviceRead(entry.device, buffer, count, &got))
            return false;
    } else {
        if (!entry.mayRead()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        ssize_t result = 0;
        do {
            result = ::read(entry.fd, buffer, count);
        } while (result < 0 && errno == EINTR);
        if (result < 0) {
            SetLastError(ErrorFromErrno(errno));
            return false;
        }
        got = static_cast<DWORD>(result);
    }
    if (done != nullptr)
        *done = got;
    return true;
}

bool WriteFile(HANDLE handle, const void* buffer, DWORD count, DWORD* done) {
    if (done != nullptr)
        *done = 0;
    const HandleUse use(handle);
    if (!use.ok())
        return false;
    const HandleEntry& entry = use.entry;
    DWORD put = 0;
    if (entry.kind == HandleKind::Device) {
        if (!DeviceWrite(entry.device, buffer, count, &put))
            return false;
    } else {
        if (!entry.mayWrite()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        ssize_t result = 0;
        do {
            result = ::write(entry.fd, buffer, count);
        } while (result < 0 && errno == EINTR);
        if (result < 0) {
            SetLastError(ErrorFromErrno(errno));
            return false;
        }
        put = static_cast<DWORD>(result);
    }
    if (done != nullptr)
        *done = put;
    return true;
}

DWORD SetFilePointer(HANDLE handle, LONG distance, LONG* high, DWORD method) {
    const HandleUse use(handle);
    if (!use.ok())
        return INVALID_SET_FILE_POINTER;
    const HandleEntry& entry = use.entry;
    if (entry.kind != HandleKind::File) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_SET_FILE_POINTER;
    }
    if (method != FILE_BEGIN || high != nullptr || distance < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    if (::lseek(entry.fd, distance, SEEK_SET) < 0) {
        SetLastError(ErrorFromErrno(errno));
        return INVALID_SET_FILE_POINTER;
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(distance);
}

DWORD GetFileSize(HANDLE handle, DWORD* sizeHigh) {
    const HandleUse use(handle);
    if (!use.ok())
        return INVALID_FILE_SIZE;
    const HandleEntry& entry = use.entry;
    if (entry.kind != HandleKind::File) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_FILE_SIZE;
    }
    struct stat status {};
    if (::fstat(entry.fd, &status) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return INVALID_FILE_SIZE;
    }
    // INVALID_FILE_SIZE is also a size; the cleared last error tells the two apart.
    const auto size = static_cast<uint64_t>(status.st_size);
    if (sizeHigh != nullptr)
        *sizeHigh = static_cast<DWORD>(size >> 32);
    else if (size > 0xFFFFFFFFull) {
        SetLastError(ERROR_FILE_TOO_LARGE);
        return INVALID_FILE_SIZE;
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size);
}

std::optional<uint64_t> FileSize64(HANDLE file) {
    DWORD high = 0;
    const DWORD low = GetFileSize(file, &high);
    if (low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS)
        return std::nullopt;
    return uint64_t{high} << 32 | low;
}

bool FlushFileBuffers(HANDLE handle) {
    const HandleUse use(handle);
    if (!use.ok())
        return false;
    if (use.entry.kind != HandleKind::File) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    int result = 0;
    do {
        result = ::fsync(use.entry.fd);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    return true;
}

bool CloseHandle(HANDLE handle) {
    HandleEntry entry;
    if (!Handles().Remove(handle, &entry)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (entry.kind == HandleKind::Device)
        return DeviceClose(entry.device);
    return true; // the descriptor closes now or at the end of a read or write in progress
}

bool DeleteFile(const WCHAR* name) {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    char path[HOST_PATH_SIZE];
    if (!HostPath(name, path)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    // The device deletes files only. A host device node or pipe is never one of its files (and
    // for root, unlink() would remove /dev/zero as readily as a mail); a folder is left to
    // unlink() below, a symbolic link is removed itself.
    struct stat status {};
    if (::lstat(path, &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode) &&
        !S_ISLNK(status.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    // The device does not delete a file that is open. Taking the same lock as an opener tells
    // whether someone holds it; the lock is held across the unlink so that nobody opens the file
    // in between. A file that cannot be opened for this check (no read permission, a folder) is
    // left to unlink() to judge.
    int fd = -1;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    const struct Guard {
        int fd;
        ~Guard() { CloseDescriptor(fd); }
    } guard{fd};
    if (fd >= 0 && !LockExclusive(fd))
        return false;
    if (::unlink(path) != 0) {
        SetLastError(OpenError(errno, path));
        return false;
    }
    RecordDeletion(status, false);
    return true;
}

bool GetFileInformationByHandle(HANDLE handle, FILE_INFORMATION* info) {
    const HandleUse use(handle);
    if (!use.ok())
        return false;
    struct stat status {};
    if (use.entry.kind != HandleKind::File || info == nullptr) {
        SetLastError(use.entry.kind != HandleKind::File ? ERROR_INVALID_HANDLE
                                                        : ERROR_INVALID_PARAMETER);
        return false;
    }
    if (::fstat(use.entry.fd, &status) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    *info = FILE_INFORMATION{
        .Volume = static_cast<uint64_t>(status.st_dev),
        .Index = static_cast<uint64_t>(status.st_ino),
        .NumberOfLinks = static_cast<DWORD>(status.st_nlink),
        .OthersMayRead = (status.st_mode & (S_IRGRP | S_IROTH)) != 0,
        .Size = static_cast<uint64_t>(status.st_size),
    };
    return true;
}

bool DeleteOpenFile(HANDLE handle, const WCHAR* name) {
    const HandleUse use(handle);
    if (!use.ok())
        return false;
    if (use.entry.kind != HandleKind::File || name == nullptr) {
        SetLastError(use.entry.kind != HandleKind::File ? ERROR_INVALID_HANDLE
                                                        : ERROR_INVALID_PARAMETER);
        return false;
    }
    char path[HOST_PATH_SIZE];
    if (!HostPath(name, path)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    const int fd = use.entry.fd;
    struct stat held {};
    if (::fstat(fd, &held) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    if (held.st_nlink == 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    if (held.st_nlink > 1) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    // The name it was opened by, or else the one it was renamed to while held.
    struct stat named {};
    const bool byName = ::lstat(path, &named) == 0 && SameFile(held, named);
    if (!byName && !CurrentName(fd, path)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    if (!UnlinkIfSame(path, held))
        return false;
    RecordDeletion(held, true);
    // A name made for the file while it was held keeps it: it has not gone.
    if (::fstat(fd, &held) == 0 && held.st_nlink != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

bool MoveFile(const WCHAR* from, const WCHAR* to) {
    if (from == nullptr || to == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    char source[HOST_PATH_SIZE];
    char target[HOST_PATH_SIZE];
    if (!HostPath(from, source) || !HostPath(to, target)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    // In one step, never replacing a file: a mail file is never seen with two names, which a
    // sender refuses. A file system (or a host) that cannot: a second name first, then the first
    // one gone (link() fails on an existing name, where rename() would replace it).
    if (::renameat2(AT_FDCWD, source, AT_FDCWD, target, RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) {
            SetLastError(errno == EEXIST ? ERROR_FILE_EXISTS : OpenError(errno, source));
            return false;
        }
        if (::link(source, target) != 0) {
            SetLastError(errno == EEXIST ? ERROR_FILE_EXISTS : OpenError(errno, target));
            return false;
        }
        if (::unlink(source) != 0) {
            const int error = errno;
            ::unlink(target);
            SetLastError(OpenError(error, source));
            return false;
        }
    }
    std::string folder(target);
    const size_t slash = folder.rfind('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    int fd = -1;
    do {
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 || ::fsync(fd) != 0) {
        SetLastError(ErrorFromErrno(errno));
        CloseDescriptor(fd);
        return false;
    }
    CloseDescriptor(fd);
    return true;
}

void StartDeleteRecord() {
    const std::lock_guard lock(DeletionLog().mutex);
    DeletionLog().count = 0;
    DeletionLog().on.store(true);
}

size_t StopDeleteRecord(std::span<DeleteRecordEntry> out) {
    DeleteRecord& record = DeletionLog();
    const std::lock_guard lock(record.mutex);
    record.on.store(false);
    const size_t kept = std::min(record.count, DELETE_RECORD_MAX);
    for (size_t i = 0; i < kept && i < out.size(); ++i)
        out[i] = record.entries[i];
    return record.count;
}

} // namespace platform
