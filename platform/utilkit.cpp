// Stand-in of the device's utility library: ini settings and the narrow-to-wide copy.
#include "platform/utilkit.h"

#include "platform/file.h"
#include "platform/host_file.h"
#include "platform/wide.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view Trim(std::string_view text) {
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    const size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// Section and key names compare without regard to ASCII case, as the device's ini reader does
// ("[smtp]" and "log=" name the same as "[SMTP]" and "LOG="); values are never folded.
bool SameName(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

// A settings file that fits this buffer is read on the stack; a larger one goes to the heap.
constexpr size_t SMALL_FILE_SIZE = size_t{16} * 1024;

// Reads from `fd` until its end: into `small` while it fits, then on into `large`, which doubles
// as it fills. The text read is `*content`. False when a read fails.
bool ReadAll(int fd, std::span<char> small, std::string* large, std::string_view* content) {
    char* buffer = small.data();
    size_t size = small.size();
    size_t got = 0;
    for (;;) {
        if (got == size) {
            if (large->empty())
                large->assign(small.data(), got);
            large->resize(2 * size);
            buffer = large->data();
            size = large->size();
        }
        ssize_t n = 0;
        do {
            n = ::read(fd, buffer + got, size - got);
        } while (n < 0 && errno == EINTR);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    *content = std::string_view(buffer, got);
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
        const size_t equals = line.find('=');
        if (!inSection || equals == std::string_view::npos ||
            !SameName(Trim(line.substr(0, equals)), key))
            continue;
        *value = Trim(line.substr(equals + 1));
        return true;
    }
    return false;
}

} // namespace

bool GetSetting(char* value, const char* file, const char* section, const char* key) {
    if (value == nullptr || file == nullptr || section == nullptr || key == nullptr)
        return false;
    platform::WCHAR wide[platform::HOST_PATH_SIZE];
    char path[platform::HOST_PATH_SIZE];
    if (!platform::FromUtf8(file, wide) || !platform::HostPath(wide, path))
        return false;
    // A regular file only: a device node such as /dev/zero never ends, and a named pipe without a
    // writer would hold the open for good.
    platform::DWORD error = 0;
    const int fd = platform::OpenRegularHostFile(path, O_RDONLY, error);
    if (fd < 0)
        return false;
    char small[SMALL_FILE_SIZE];
    std::string large;
    std::string_view content;
    const bool read = ReadAll(fd, small, &large, &content);
    ::close(fd);
    std::string_view found;
    if (!read || !FindValue(content, section, key, &found))
        return false;
    // The caller's buffer holds SETTING_VALUE_SIZE bytes; a longer value is refused, not cut, so
    // that a truncated server name or password is never used as if it were the real one.
    if (found.size() > static_cast<size_t>(SETTING_VALUE_MAX))
        return false;
    found.copy(value, found.size());
    value[found.size()] = '\0';
    return true;
}

void C2T(platform::WCHAR* out, const char* in, int max) {
    if (out == nullptr)
        return;
    int n = 0;
    if (in != nullptr)
        for (; n < max && in[n] != '\0'; ++n)
            out[n] = static_cast<unsigned char>(in[n]); // Latin-1: each byte is its code point
    out[n] = 0;
}
