// The Message-ID of a mail (RFC 5322, 3.6.4): "<left@right>", unique across calls and processes.
#pragma once

#include "platform/types.h"
#include "platform/utilkit.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// What makes one identifier unlike every other: the moment, the process, the process's count of
// identifiers and random bits (so that two hosts with the same name and clock still differ).
struct MessageIdSeed {
    uint16_t year, month, day, hour, minute, second, millisecond; // UTC
    platform::DWORD processId;
    uint64_t counter;
    uint64_t random;
};

// "<" 17 digits of time "." 10 of the process "." 20 of the counter "." 16 hex digits "@" the
// client name (at most SETTING_VALUE_MAX) ">" and the zero byte.
inline constexpr size_t MESSAGE_ID_SIZE =
    1 + 17 + 1 + 10 + 1 + 20 + 1 + 16 + 1 + static_cast<size_t>(SETTING_VALUE_MAX) + 1 + 1;

// Formats the msg-id of `seed` with `clientName` as its right side into `out` (MESSAGE_ID_SIZE
// bytes), zero-terminated; returns its length, 0 when `out` is too small. The right side must be
// a dot-atom-text: each character of the name that may not stand there (a blank, a control
// character, a byte of 0x80 and above, '@', a '.' at either end or beside another) is written as
// '-', and an empty name as "localhost".
size_t FormatMessageId(const MessageIdSeed& seed, std::string_view clientName, std::span<char> out);

// A new identifier for now, in a buffer that the next call overwrites.
const char* NewMessageId(std::string_view clientName);
