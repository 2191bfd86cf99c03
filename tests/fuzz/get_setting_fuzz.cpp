// Fuzzes GetSetting over arbitrary settings-file bytes.
//
// Byte 0 of the input picks the key (and, for one value, the section) to ask for; the rest is the
// file. The value buffer is SETTING_VALUE_SIZE bytes between two guard regions. Checked: the guards
// are never touched; a value found is zero-terminated, at most SETTING_VALUE_MAX characters, holds
// no line end and no blank at either end, and stands in the file; a value not found leaves the
// buffer as it was. A value with a zero byte inside is refused, so a value found is always whole.
#include "platform/utilkit.h"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr unsigned char kGuardByte = 0xA5;
constexpr size_t kGuardSize = 64;

struct Lookup {
    const char* section;
    const char* key;
};

// The keys the library reads, and a few shapes that the parser must also take: an empty key,
// a key with a blank inside, a section name that is not the library's.
constexpr std::array<Lookup, 10> kLookups = {{
    {"SMTP", "CLIENT_NAME"},
    {"SMTP", "MAILSERVER_IP_ADDRESS"},
    {"SMTP", "USER"},
    {"SMTP", "PASSWORD"},
    {"SMTP", "LOG"},
    {"SMTP", "TIMEOUT"},
    {"SMTP", ""},
    {"SMTP", "A B"},
    {"", "CLIENT_NAME"},
    {"Other", "KEY"},
}};

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "get_setting_fuzz: %s\n", what);
    std::abort();
}

std::string g_file; // the settings file of this process, rewritten for every input

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = std::getenv("TMPDIR");
    g_file = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/get_setting_fuzz." +
             std::to_string(::getpid()) + ".ini";
    std::atexit([] { std::remove(g_file.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const Lookup& lookup = kLookups[data[0] % kLookups.size()];
    const std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::FILE* f = std::fopen(g_file.c_str(), "wb");
    if (f == nullptr || std::fwrite(content.data(), 1, content.size(), f) != content.size() ||
        std::fclose(f) != 0)
        Fail("cannot write the settings file");

    std::array<unsigned char, kGuardSize + SETTING_VALUE_SIZE + kGuardSize> area;
    area.fill(kGuardByte);
    char* value = reinterpret_cast<char*>(area.data() + kGuardSize);
    const bool found = GetSetting(value, g_file.c_str(), lookup.section, lookup.key);

    for (size_t i = 0; i < kGuardSize; ++i)
        if (area[i] != kGuardByte || area[kGuardSize + SETTING_VALUE_SIZE + i] != kGuardByte)
            Fail("a guard region was written");
    if (!found) {
        for (size_t i = 0; i < SETTING_VALUE_SIZE; ++i)
            if (static_cast<unsigned char>(value[i]) != kGuardByte)
                Fail("a refused lookup wrote into the value");
        return 0;
    }
    const void* end = std::memchr(value, '\0', SETTING_VALUE_SIZE);
    if (end == nullptr)
        Fail("the value is not zero-terminated within its buffer");
    const std::string_view got(value, static_cast<const char*>(end) - value);
    if (got.size() > static_cast<size_t>(SETTING_VALUE_MAX))
        Fail("the value is longer than SETTING_VALUE_MAX");
    if (got.find('\n') != std::string_view::npos)
        Fail("the value holds a line end");
    if (!got.empty() &&
        (got.front() == ' ' || got.front() == '\t' || got.back() == ' ' || got.back() == '\t'))
        Fail("the value is not trimmed");
    if (content.find(got) == std::string_view::npos)
        Fail("the value does not stand in the file");
    return 0;
}
