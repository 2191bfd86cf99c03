// The keys of a settings file's section checked against the keys that the library reads: a key
// that it does not know (a typo, most likely, which would otherwise pass in silence) and a key
// given twice (only the first would count).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// A key's name as a finding shows it: at most this many characters, each control byte or byte
// above 0x7E as '?'.
inline constexpr size_t SETTINGS_KEY_SHOWN_MAX = 40;

struct SettingsKeyFinding {
    enum class Kind { Unknown, Twice } kind;
    char key[SETTINGS_KEY_SHOWN_MAX + 1]; // as written (Unknown), or the known name (Twice)
    unsigned line;                        // the line that gives it
    unsigned firstLine;                   // Twice: the line that gave it first
    const char* nearest; // Unknown: the known name nearest to it, or null when none is near
};
using SettingsKeyFindingFn = void (*)(void* context, const SettingsKeyFinding& finding);

// At most this many known names are told apart in the check for a key given twice.
inline constexpr size_t SETTINGS_KNOWN_KEYS_MAX = 64;

// Looks at every key of every section named `section` of `file`, whose names (matched, as
// GetSetting matches them, without regard to ASCII case) the library reads from `known`. Calls
// `found` for each key that is not among them and for each later giving of a known key, in file
// order. False when the file cannot be read; `found` is then never called. Allocates nothing.
bool CheckSettingsKeys(const char* file, const char* section, std::span<const char* const> known,
                       SettingsKeyFindingFn found, void* context);

// The name of `known` nearest to `key` (ASCII case aside) by the count of letters to insert,
// delete, change or swap with their neighbour, when that count is small enough for a typo: one
// for a name of up to four letters, two up to eight, three beyond. Null when none is that near.
const char* NearestKey(std::string_view key, std::span<const char* const> known);
