// Stand-in of the device's utility library: ini settings and the narrow-to-wide copy.
#include "platform/utilkit.h"

#include "platform/error.h"
#include "platform/file.h"
#include "platform/host_file.h"
#include "platform/wide.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// The text without its leading and trailing blanks. Every key lookup trims each line of the
// file, so this is a plain loop rather than a search in a set of characters per byte.
std::string_view Trim(std::string_view text) {
    size_t first = 0;
    size_t end = text.size();
    while (first < end && IsBlank(text[first]))
        ++first;
    while (end > first && IsBlank(text[end - 1]))
        --end;
    return text.substr(first, end - first);
}

// Section and key names compare without regard to ASCII case, as the device's ini reader does
// ("[smtp]" and "log=" name the same as "[SMTP]" and "LOG="); values are never folded.
constexpr char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return Lower(x) == Lower(y); });
}

// A settings file up to this size (nearly all) is read on the stack; a larger one, up to
// SETTINGS_FILE_MAX, into one heap block of its own size.
constexpr size_t SMALL_FILE_SIZE = size_t{16} * 1024;

// The bytes of one settings file, wiped when the reading is over: the file holds the password,
// and no copy of it may stay behind in freed memory or on the stack.
class FileBytes {
  public:
    FileBytes() = default;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes() {
        if (used_ > 0)
            ::explicit_bzero(data(), used_);
    }

    // Room for a file of `size` bytes and one more, so that a file that grows while it is read
    // shows as a buffer filled to the last byte. False when the heap has no room.
    bool Reserve(size_t size) {
        capacity_ = size + 1;
        if (capacity_ <= sizeof small_) {
            capacity_ = sizeof small_;
            return true;
        }
        large_.reset(new (std::nothrow) char[capacity_]);
        return large_ != nullptr;
    }

    char* data() { return large_ != nullptr ? large_.get() : small_; }
    size_t capacity() const { return capacity_; }
    void SetUsed(size_t used) { used_ = used; }
    std::string_view text() { return {data(), used_}; }

  private:
    char small_[SMALL_FILE_SIZE];
    std::unique_ptr<char[]> large_;
    size_t capacity_ = 0;
    size_t used_ = 0;
};

// Reads the regular file `fd` into data[0, capacity), a byte more than the file had when opened, so
// that one that grows while it is read fills the buffer to its end: false then, with
// ERROR_READ_FAULT (it is being rewritten), or with the read's error. `got` says what was read.
bool ReadUpTo(int fd, char* data, size_t capacity, size_t& got) {
    got = 0;
    while (got < capacity) {
        ssize_t n = 0;
        do {
            n = ::read(fd, data + got, capacity - got);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            platform::SetLastError(platform::ErrorFromErrno(errno));
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got == capacity) {
        platform::SetLastError(platform::ERROR_READ_FAULT);
        return false;
    }
    return true;
}

// Whether a file of `status` (as its open found it) is within SETTINGS_FILE_MAX; above it
// ERROR_FILE_TOO_LARGE, before anything is read.
bool SizeWithinLimit(const struct stat& status) {
    if (static_cast<uint64_t>(status.st_size) > SETTINGS_FILE_MAX) {
        platform::SetLastError(platform::ERROR_FILE_TOO_LARGE);
        return false;
    }
    return true;
}

// Reads the whole regular file `fd` (of `status`, as its open found it) into `bytes`. False
// with the last error set: the file is larger than SETTINGS_FILE_MAX, no memory, a read fails, or
// the file grew beyond the size it had when opened.
bool ReadAll(int fd, const struct stat& status, FileBytes& bytes) {
    if (!SizeWithinLimit(status))
        return false;
    if (!bytes.Reserve(static_cast<size_t>(status.st_size))) {
        platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    size_t got = 0;
    const bool read = ReadUpTo(fd, bytes.data(), bytes.capacity(), got);
    bytes.SetUsed(got);
    return read;
}

SettingsFileIdentity IdentityOf(const struct stat& status) {
    return {
        .Device = static_cast<uint64_t>(status.st_dev),
        .Inode = static_cast<uint64_t>(status.st_ino),
        .Size = static_cast<int64_t>(status.st_size),
        .ModifiedNs =
            static_cast<int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec,
        .ChangedNs =
            static_cast<int64_t>(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec,
        .ReadAtNs = 0,
    };
}

int64_t RealTimeNs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The host path of the device path `file`; false with ERROR_FILENAME_EXCED_RANGE.
bool SettingsHostPath(const char* file, std::span<char> path) {
    platform::WCHAR wide[platform::HOST_PATH_SIZE];
    if (!platform::FromUtf8(file, wide) || !platform::HostPath(wide, path)) {
        platform::SetLastError(platform::ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    return true;
}

// The value of `key` in the first section named `section` that has it; false when there is none.
bool FindValue(std::string_view content, std::string_view section, std::string_view key,
               std::string_view* value) {
    if (content.starts_with("\xEF\xBB\xBF")) // a byte-order mark that some editors write
        content.remove_prefix(3);
    bool inSection = false;
    while (!content.empty()) {
        const size_t end = content.find('\n');
        std::string_view line = content.substr(0, end);
        content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        line = Trim(line);
        if (line.empty() || line.front() == ';')
            continue;
        if (line.front() == '[' && line.back() == ']') {
            inSection = SameName(Trim(line.substr(1, line.size() - 2)), section);
            continue;
        }
        // A line of another section, or one whose first letter is not the key's, is passed over
        // before it is searched for its '='.
        if (!inSection || (!key.empty() && Lower(line.front()) != Lower(key.front())))
            continue;
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos || !SameName(Trim(line.substr(0, equals)), key))
            continue;
        *value = Trim(line.substr(equals + 1));
        return true;
    }
    return false;
}

// Calls `found` with each key of `section` in `content`, by the syntax of FindValue.
void ListKeys(std::string_view content, std::string_view section, SettingKeyFn found,
              void* context) {
    if (content.starts_with("\xEF\xBB\xBF"))
        content.remove_prefix(3);
    bool inSection = false;
    unsigned number = 0;
    while (!content.empty()) {
        const size_t end = content.find('\n');
        std::string_view line = content.substr(0, end);
        content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
        ++number;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        line = Trim(line);
        // ';' begins a comment; so does '#' as people write one ("#TLS=none" names no key
        // that is read, so a line that GetSetting passes over is no key here either).
        if (line.empty() || line.front() == ';' || line.front() == '#')
            continue;
        if (line.front() == '[' && line.back() == ']') {
            inSection = SameName(Trim(line.substr(1, line.size() - 2)), section);
            continue;
        }
        const size_t equals = line.find('=');
        if (!inSection || equals == std::string_view::npos)
            continue;
        const std::string_view key = Trim(line.substr(0, equals));
        found(context, key.data(), key.size(), number);
    }
}

// Opens and reads the settings file `file` into `bytes` as GetSetting does; false with the last
// error set.
bool ReadWholeSettingsFile(const char* file, FileBytes& bytes) {
    char path[platform::HOST_PATH_SIZE];
    if (!SettingsHostPath(file, path))
        return false;
    // A regular file only: a device node such as /dev/zero never ends, and a named pipe without a
    // writer would hold the open for good.
    platform::DWORD error = 0;
    struct stat status {};
    const int fd = platform::OpenRegularHostFile(path, O_RDONLY, error, status);
    if (fd < 0) {
        platform::SetLastError(error);
        return false;
    }
    const bool read = ReadAll(fd, status, bytes);
    ::close(fd);
    return read;
}

} // namespace

bool ForEachSettingKey(const char* file, const char* section, SettingKeyFn found, void* context) {
    if (file == nullptr || section == nullptr || found == nullptr) {
        platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
        return false;
    }
    FileBytes bytes;
    if (!ReadWholeSettingsFile(file, bytes))
        return false;
    ListKeys(bytes.text(), section, found, context);
    return true;
}

void ForEachSettingKeyInText(std::string_view text, const char* section, SettingKeyFn found,
                             void* context) {
    if (section != nullptr && found != nullptr)
        ListKeys(text, section, found, context);
}

bool GetSetting(char* value, const char* file, const char* section, const char* key) {
    if (value == nullptr || file == nullptr || section == nullptr || key == nullptr) {
        platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
        return false;
    }
    FileBytes bytes;
    return ReadWholeSettingsFile(file, bytes) &&
           GetSettingFromText(value, bytes.text(), section, key);
}

bool GetSettingFromText(char* value, std::string_view text, const char* section, const char* key) {
    if (value == nullptr || section == nullptr || key == nullptr) {
        platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string_view found;
    if (!FindValue(text, section, key, &found)) {
        platform::SetLastError(platform::ERROR_FILE_NOT_FOUND);
        return false;
    }
    // The caller's buffer holds SETTING_VALUE_SIZE bytes; a longer value is refused, not cut, so
    // that a truncated server name or password is never used as if it were the real one. A zero
    // byte inside the value would cut it just the same on the caller's side.
    if (found.size() > static_cast<size_t>(SETTING_VALUE_MAX) ||
        found.find('\0') != std::string_view::npos) {
        platform::SetLastError(platform::ERROR_INVALID_DATA);
        return false;
    }
    found.copy(value, found.size());
    value[found.size()] = '\0';
    return true;
}

SettingsFileRead ReadSettingsFile(const char* file, std::span<char> text, size_t& used,
                                  SettingsFileIdentity& identity) {
    used = 0;
    if (file == nullptr) {
        platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
        return SettingsFileRead::Failed;
    }
    char path[platform::HOST_PATH_SIZE];
    if (!SettingsHostPath(file, path))
        return SettingsFileRead::Failed;
    platform::DWORD error = 0;
    struct stat status {};
    const int fd = platform::OpenRegularHostFile(path, O_RDONLY, error, status);
    if (fd < 0) {
        platform::SetLastError(error);
        return SettingsFileRead::Failed;
    }
    SettingsFileRead result = SettingsFileRead::Failed;
    if (SizeWithinLimit(status)) {
        if (static_cast<size_t>(status.st_size) >= text.size()) {
            result = SettingsFileRead::DoesNotFit;
        } else if (ReadUpTo(fd, text.data(), text.size(), used)) {
            identity = IdentityOf(status);
            identity.ReadAtNs = RealTimeNs();
            result = SettingsFileRead::Read;
        } else {
            ::explicit_bzero(text.data(), used);
            used = 0;
        }
    }
    ::close(fd);
    return result;
}

bool SettingsFileUnchanged(const char* file, const SettingsFileIdentity& identity) {
    char path[platform::HOST_PATH_SIZE];
    if (file == nullptr || !SettingsHostPath(file, path))
        return false;
    struct stat status {};
    if (::stat(path, &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    const SettingsFileIdentity now = IdentityOf(status);
    const int64_t settled = identity.ReadAtNs - SETTINGS_TIME_TICK_NS;
    return now.Device == identity.Device && now.Inode == identity.Inode &&
           now.Size == identity.Size && now.ModifiedNs == identity.ModifiedNs &&
           now.ChangedNs == identity.ChangedNs && now.ModifiedNs < settled &&
           now.ChangedNs < settled;
}

void C2T(platform::WCHAR* out, const char* in, int max) {
    if (out == nullptr)
        return;
    // The platform's one conversion, as for every other path: UTF-8, other bytes escaped so that
    // they name the same host bytes again. At most `max` units; a character that would not fit
    // whole ends the text.
    platform::FromUtf8(in, std::span(out, static_cast<size_t>(max < 0 ? 0 : max) + 1));
}
