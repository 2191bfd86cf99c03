// The registry as a REGEDIT4-style text file on the device root (see registry.h).
#include "platform/registry.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/host_file.h"
#include "platform/wide.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace platform {
namespace {

constexpr std::string_view kRootName = "hkey_local_machine\\";

// A handful of keys are open at once (the diagnostics set-up opens one and closes it again); the
// limit only guards against a caller that never closes.
constexpr size_t kMaxOpenKeys = 16;

// Handles count up from a base of their own, so a key handle is never 0, never looks like a small
// file or snapshot handle, and a closed handle is not taken for a key opened later.
constexpr HKEY kFirstKeyHandle = 0x52470001;

struct OpenKey {
    HKEY handle = 0;                                   // 0: the slot is free
    std::vector<std::pair<std::string, DWORD>> values; // lower-case name, value; later wins
};

struct KeyTable {
    std::mutex lock;
    std::array<OpenKey, kMaxOpenKeys> slots;
    HKEY next = kFirstKeyHandle;
};

KeyTable& Keys() {
    static KeyTable table;
    return table;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view Trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// "name"=dword:0000001f -> {"name", 0x1f}. Names may escape '"' and '\' with a backslash, as
// REGEDIT4 writes them. Anything else (another type, a malformed line) gives nothing.
std::optional<std::pair<std::string, DWORD>> ParseDwordLine(std::string_view line) {
    std::string name;
    size_t i = 1; // past the opening quote
    for (;; ++i) {
        if (i >= line.size())
            return std::nullopt;
        char c = line[i];
        if (c == '"')
            break;
        if (c == '\\') {
            if (++i >= line.size())
                return std::nullopt;
            c = line[i];
        }
        name.push_back(c);
    }
    std::string_view rest = Trim(line.substr(i + 1));
    if (rest.empty() || rest.front() != '=')
        return std::nullopt;
    rest = Trim(rest.substr(1));
    constexpr std::string_view kDword = "dword:";
    if (Lower(rest.substr(0, kDword.size())) != kDword)
        return std::nullopt;
    const std::string_view digits = rest.substr(kDword.size());
    // A dword is 32 bits: at most eight hexadecimal digits.
    if (digits.empty() || digits.size() > 8)
        return std::nullopt;
    DWORD value = 0;
    for (const char c : digits) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        const int digit = std::isdigit(static_cast<unsigned char>(c))
                              ? c - '0'
                              : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        value = value << 4 | static_cast<DWORD>(digit);
    }
    return std::pair{Lower(name), value};
}

// The registry file is a few keys of the device's settings; 1 MiB is far beyond a real one. The
// file is read when the library is loaded, before the program's main, so a larger file (or an
// endless device, or a pipe that nobody writes) must cost nothing: it reads as no file at all.
constexpr size_t kRegistryFileMax = size_t{1} << 20;

// The whole registry file, read through the regular-file open of the file layer: a folder, a
// device node or a named pipe is refused at once. Empty (and false) when it cannot be read or is
// above kRegistryFileMax bytes; one block of the file's own size otherwise.
bool ReadRegistryFile(std::string* content) {
    char path[HOST_PATH_SIZE];
    if (!HostPath(u"\\registry.reg", path))
        return false;
    DWORD error = 0;
    return ReadRegularHostFile(path, kRegistryFileMax, *content, error);
}

// Reads the values of the section named `keyPath` (lower case, root included). False when the
// file or the section is missing.
bool ReadKey(const std::string& keyPath, std::vector<std::pair<std::string, DWORD>>* values) {
    std::string content;
    if (!ReadRegistryFile(&content))
        return false;
    bool found = false;
    bool inKey = false;
    std::string_view rest = content;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = Trim(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.empty())
            continue;
        if (line.front() == '[') {
            // "[-key]" deletes a key on import; it opens no section here.
            inKey = line.back() == ']' && Lower(line.substr(1, line.size() - 2)) == keyPath;
            found = found || inKey;
            continue;
        }
        // Comments, the "REGEDIT4" line and whatever else is not a value line.
        if (!inKey || line.front() != '"')
            continue;
        if (auto value = ParseDwordLine(line))
            values->push_back(std::move(*value));
    }
    return found;
}

OpenKey* Find(KeyTable& table, HKEY key) {
    if (key == 0)
        return nullptr;
    for (OpenKey& slot : table.slots) {
        if (slot.handle == key)
            return &slot;
    }
    return nullptr;
}

} // namespace

LONG RegOpenKeyEx(HKEY root, const WCHAR* subKey, HKEY* key) {
    if (key == nullptr)
        return ERROR_INVALID_PARAMETER;
    *key = 0;
    if (root != HKEY_LOCAL_MACHINE || subKey == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::vector<std::pair<std::string, DWORD>> values;
    if (!ReadKey(std::string(kRootName) + Lower(ToUtf8(subKey)), &values))
        return ERROR_FILE_NOT_FOUND;

    KeyTable& table = Keys();
    const std::lock_guard guard(table.lock);
    for (OpenKey& slot : table.slots) {
        if (slot.handle != 0)
            continue;
        slot.handle = table.next++;
        slot.values = std::move(values);
        *key = slot.handle;
        return REG_OK;
    }
    return ERROR_TOO_MANY_OPEN_FILES;
}

LONG RegQueryValueEx(HKEY key, const WCHAR* name, void* data, DWORD* size) {
    if (name == nullptr || size == nullptr)
        return ERROR_INVALID_PARAMETER;
    KeyTable& table = Keys();
    const std::lock_guard guard(table.lock);
    const OpenKey* open = Find(table, key);
    if (open == nullptr)
        return ERROR_INVALID_HANDLE;
    const std::string wanted = Lower(ToUtf8(name));
    const std::optional<DWORD> value = [&]() -> std::optional<DWORD> {
        for (auto it = open->values.rbegin(); it != open->values.rend(); ++it) {
            if (it->first == wanted)
                return it->second;
        }
        return std::nullopt;
    }();
    if (!value)
        return ERROR_FILE_NOT_FOUND;
    const DWORD room = *size;
    *size = sizeof(DWORD);
    if (data == nullptr)
        return REG_OK;
    if (room < sizeof(DWORD))
        return REG_MORE_DATA;
    const DWORD v = *value;
    std::copy_n(reinterpret_cast<const unsigned char*>(&v), sizeof v,
                static_cast<unsigned char*>(data));
    return REG_OK;
}

LONG RegCloseKey(HKEY key) {
    KeyTable& table = Keys();
    const std::lock_guard guard(table.lock);
    OpenKey* open = Find(table, key);
    if (open == nullptr)
        return ERROR_INVALID_HANDLE;
    *open = OpenKey{};
    return REG_OK;
}

} // namespace platform
