// The Message-ID: time, process, counter and random bits on the left, the client on the right.
#include "message/message_id.h"

#include "platform/random.h"
#include "platform/time.h"
#include "platform/toolhelp.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// RFC 5322, 3.2.3: atext, the characters of an atom besides letters and digits.
constexpr std::string_view ATEXT_SPECIALS = "!#$%&'*+-/=?^_`{|}~";
constexpr std::string_view EMPTY_NAME = "localhost";

bool IsAtext(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           ATEXT_SPECIALS.find(c) != std::string_view::npos;
}

// One character of the right side: a dot only between two atext characters.
char DotAtomChar(std::string_view name, size_t i) {
    const char c = name[i];
    if (IsAtext(c))
        return c;
    const bool innerDot =
        c == '.' && i > 0 && i + 1 < name.size() && IsAtext(name[i - 1]) && IsAtext(name[i + 1]);
    return innerDot ? '.' : '-';
}

std::atomic<uint64_t> g_counter{0};
char g_messageId[MESSAGE_ID_SIZE];

} // namespace

size_t FormatMessageId(const MessageIdSeed& s, std::string_view clientName, std::span<char> out) {
    const std::string_view right = clientName.empty() ? EMPTY_NAME : clientName;
    if (out.size() < MESSAGE_ID_SIZE || right.size() > static_cast<size_t>(SETTING_VALUE_MAX))
        return 0;
    const int left = std::snprintf(
        out.data(), out.size(), "<%04u%02u%02u%02u%02u%02u%03u.%u.%llu.%016llx@", unsigned{s.year},
        unsigned{s.month}, unsigned{s.day}, unsigned{s.hour}, unsigned{s.minute},
        unsigned{s.second}, unsigned{s.millisecond}, unsigned{s.processId},
        static_cast<unsigned long long>(s.counter), static_cast<unsigned long long>(s.random));
    if (left <= 0)
        return 0;
    size_t length = static_cast<size_t>(left);
    for (size_t i = 0; i < right.size(); ++i)
        out[length++] = clientName.empty() ? right[i] : DotAtomChar(right, i);
    out[length++] = '>';
    out[length] = '\0';
    return length;
}

const char* NewMessageId(std::string_view clientName) {
    platform::SYSTEMTIME now{};
    platform::GetSystemTime(&now);
    MessageIdSeed seed{now.wYear,
                       now.wMonth,
                       now.wDay,
                       now.wHour,
                       now.wMinute,
                       now.wSecond,
                       now.wMilliseconds,
                       platform::GetCurrentProcessId(),
                       g_counter.fetch_add(1, std::memory_order_relaxed),
                       0};
    // Without random bits the time, the process and the counter still tell this host's
    // identifiers apart; the bits are what separates two hosts that share a name.
    unsigned char bits[sizeof seed.random] = {};
    if (platform::CeGenRandom(sizeof bits, bits))
        std::memcpy(&seed.random, bits, sizeof bits);
    if (FormatMessageId(seed, clientName, g_messageId) == 0)
        g_messageId[0] = '\0';
    return g_messageId;
}
