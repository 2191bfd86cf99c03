// Files and devices by wide path, on the host's file system.
//
// The device opens every file without sharing: while one handle is open, any other open of the
// same file fails with ERROR_SHARING_VIOLATION. The host has no such mode, so every open takes an
// exclusive flock() on its own open file description right away and gives up when the lock is
// held; flock() locks of different descriptions conflict within one process as well as between
// processes, which is exactly the device's rule.
//
// Handles are small integers into one table of the platform, shared by files and devices (the
// kind tag tells them apart), so that a handle can never mean two things. A handle is never 0 and
// never reused within a process, so a stale handle fails with ERROR_INVALID_HANDLE rather than
// reaching a file that someone else opened later.
#include "platform/file.h"
#include "platform/device_open.h"
#include "platform/error.h"
#include "platform/wide.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// An open host file descriptor, closed with its owner.
class HostFile {
  public:
    HostFile(int fd, DWORD access) : fd_(fd), access_(access) {}
    ~HostFile() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    HostFile(const HostFile&) = delete;
    HostFile& operator=(const HostFile&) = delete;

    int fd() const { return fd_; }
    bool mayRead() const { return (access_ & GENERIC_READ) != 0; }
    bool mayWrite() const { return (access_ & GENERIC_WRITE) != 0; }

  private:
    int fd_;
    DWORD access_;
};

enum class HandleKind { File, Device };

struct HandleEntry {
    HandleKind kind;
    std::shared_ptr<HostFile> file; // for File; shared so that a read in progress keeps it open
    DeviceContext device = 0;       // for Device
};

// The handle table. Handles count up from a base well clear of 0 and of INVALID_HANDLE_VALUE.
class HandleTable {
  public:
    HANDLE Add(HandleEntry entry) {
        std::lock_guard lock(mutex_);
        const HANDLE handle = next_++;
        entries_.emplace(handle, std::move(entry));
        return handle;
    }

    bool Find(HANDLE handle, HandleEntry* entry) {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(handle);
        if (it == entries_.end())
            return false;
        *entry = it->second;
        return true;
    }

    bool Remove(HANDLE handle, HandleEntry* entry) {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(handle);
        if (it == entries_.end())
            return false;
        *entry = std::move(it->second);
        entries_.erase(it);
        return true;
    }

  private:
    std::mutex mutex_;
    HANDLE next_ = 0x100;
    std::map<HANDLE, HandleEntry> entries_;
};

HandleTable& Handles() {
    static HandleTable table; // built on first use, so it is there for callers at load time
    return table;
}

bool FindHandle(HANDLE handle, HandleEntry* entry) {
    if (!Handles().Find(handle, entry)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

// The platform tells a missing file (2) from a missing folder on the way to it (3); the host says
// ENOENT for both.
DWORD MissingFileError(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return ERROR_FILE_NOT_FOUND;
    struct stat folder {};
    if (::stat(path.substr(0, slash).c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
        return ERROR_PATH_NOT_FOUND;
    return ERROR_FILE_NOT_FOUND;
}

DWORD OpenError(int err, const std::string& path) {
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

HANDLE OpenHostFile(const WCHAR* name, DWORD access, DWORD creation) {
    // Not blocking, so that a named pipe without a writer cannot hold the open; the mode is
    // cleared again once the descriptor is known to be a regular file.
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if ((access & GENERIC_READ) && (access & GENERIC_WRITE))
        flags |= O_RDWR;
    else if (access & GENERIC_WRITE)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    if (creation == CREATE_NEW)
        flags |= O_CREAT | O_EXCL;

    const std::string path = HostPath(name);
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        SetLastError(OpenError(errno, path));
        return INVALID_HANDLE_VALUE;
    }
    auto file = std::make_shared<HostFile>(fd, access);

    // The host opens folders, device nodes and named pipes for reading; the device's files are
    // files only, so anything else is refused as the device refuses a folder. (An endless device
    // such as /dev/zero would otherwise make an endless attachment, and a pipe a read that waits
    // for a writer for good.)
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    if (!S_ISREG(status.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    // A file that this call created and then found locked (another opener came in between) is
    // left in place: it is that opener's file now.
    if (!LockExclusive(fd))
        return INVALID_HANDLE_VALUE;
    return Handles().Add({HandleKind::File, std::move(file), 0});
}

} // namespace

bool IsDeviceName(const WCHAR* name) {
    if (name == nullptr)
        return false;
    const auto letter = [](WCHAR c) {
        return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
    };
    return letter(name[0]) && letter(name[1]) && letter(name[2]) && name[3] >= u'0' &&
           name[3] <= u'9' && name[4] == u':' && name[5] == 0;
}

std::string HostPath(const WCHAR* name) {
    std::string path = ToUtf8(name);
    if (path.empty() || path.front() != '\\')
        return path;
    const char* root = std::getenv("SMTPMAIL_ROOT");
    std::string host = root != nullptr ? root : "";
    while (!host.empty() && host.back() == '/')
        host.pop_back(); // the root "/" (the default) and "/a/" both join without "//"
    for (char& c : path)
        if (c == '\\')
            c = '/';
    return host + path;
}

HANDLE CreateFile(const WCHAR* name, DWORD access, DWORD share, DWORD creation, DWORD) {
    if (name == nullptr || share != FILE_SHARE_NONE ||
        (creation != CREATE_NEW && creation != OPEN_EXISTING)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (IsDeviceName(name)) {
        const DeviceContext device = OpenDevice(name, access);
        if (device == 0)
            return INVALID_HANDLE_VALUE; // the device manager has set the last error
        return Handles().Add({HandleKind::Device, nullptr, device});
    }
    return OpenHostFile(name, access, creation);
}

bool ReadFile(HANDLE handle, void* buffer, DWORD count, DWORD* done) {
    if (done != nullptr)
        *done = 0;
    HandleEntry entry;
    if (!FindHandle(handle, &entry))
        return false;
    DWORD got = 0;
    if (entry.kind == HandleKind::Device) {
        if (!DeviceRead(entry.device, buffer, count, &got))
            return false;
    } else {
        if (!entry.file->mayRead()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        ssize_t result = 0;
        do {
            result = ::read(entry.file->fd(), buffer, count);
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
    HandleEntry entry;
    if (!FindHandle(handle, &entry))
        return false;
    DWORD put = 0;
    if (entry.kind == HandleKind::Device) {
        if (!DeviceWrite(entry.device, buffer, count, &put))
            return false;
    } else {
        if (!entry.file->mayWrite()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        ssize_t result = 0;
        do {
            result = ::write(entry.file->fd(), buffer, count);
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

DWORD GetFileSize(HANDLE handle) {
    HandleEntry entry;
    if (!FindHandle(handle, &entry))
        return INVALID_FILE_SIZE;
    if (entry.kind != HandleKind::File) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_FILE_SIZE;
    }
    struct stat status {};
    if (::fstat(entry.file->fd(), &status) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return INVALID_FILE_SIZE;
    }
    // INVALID_FILE_SIZE is also a size; the cleared last error tells the two apart.
    if (static_cast<uint64_t>(status.st_size) > 0xFFFFFFFFull) {
        SetLastError(ERROR_FILE_TOO_LARGE);
        return INVALID_FILE_SIZE;
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(status.st_size);
}

bool CloseHandle(HANDLE handle) {
    HandleEntry entry;
    if (!Handles().Remove(handle, &entry)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (entry.kind == HandleKind::Device)
        return DeviceClose(entry.device);
    return true; // the descriptor closes with the last reference to it
}

bool DeleteFile(const WCHAR* name) {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const std::string path = HostPath(name);
    // The device deletes files only. A host device node or pipe is never one of its files (and
    // for root, unlink() would remove /dev/zero as readily as a mail); a folder is left to
    // unlink() below, a symbolic link is removed itself.
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) &&
        !S_ISDIR(status.st_mode) && !S_ISLNK(status.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    // The device does not delete a file that is open. Taking the same lock as an opener tells
    // whether someone holds it; the lock is held across the unlink so that nobody opens the file
    // in between. A file that cannot be opened for this check (no read permission, a folder) is
    // left to unlink() to judge.
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    const HostFile guard(fd, GENERIC_READ);
    if (fd >= 0 && !LockExclusive(fd))
        return false;
    if (::unlink(path.c_str()) != 0) {
        SetLastError(OpenError(errno, path));
        return false;
    }
    return true;
}

} // namespace platform
