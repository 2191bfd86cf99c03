// The keys of a settings file's section checked against the keys that the library reads.
#include "settings/settings_keys.h"

#include "settings/settings_cache.h"

#include "platform/utilkit.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace {

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return Lower(x) == Lower(y); });
}

// A key longer than this is no typo of a known name; its distance is not worked out.
constexpr size_t DISTANCE_NAME_MAX = 48;

// The edit distance of two names with a swap of neighbours counting one (the optimal string
// alignment distance), ASCII case aside; three rows of a fixed size, no allocation.
size_t Distance(std::string_view a, std::string_view b) {
    // Only three rows of the table are kept: `current` for i letters of `a`, `previous` for i - 1
    // and `before` for i - 2. Each has 49 entries, so `b` may hold at most 48 characters;
    // NearestKey checks this before it calls.
    std::array<size_t, DISTANCE_NAME_MAX + 1> before{}, previous{}, current{};
    // Row 0: making the first j letters of `b` from nothing takes j insertions.
    for (size_t j = 0; j <= b.size(); ++j)
        previous[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t change = Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1;
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + change});
            // A swap goes back two rows and two columns. "PROT" against "PORT" at i = 3, j = 3:
            // before[1] is 0, so the swap costs 1 where two changes would cost 2.
            if (i > 1 && j > 1 && Lower(a[i - 1]) == Lower(b[j - 2]) &&
                Lower(a[i - 2]) == Lower(b[j - 1]))
                current[j] = std::min(current[j], before[j - 2] + 1);
        }
        before = previous;
        previous = current;
    }
    // The last row was moved into `previous`; for an empty `a` that is still row 0, giving the
    // length of `b`.
    return previous[b.size()];
}

struct Check {
    std::span<const char* const> known;
    SettingsKeyFindingFn found;
    void* context;
    std::array<unsigned, SETTINGS_KNOWN_KEYS_MAX> firstLine{}; // 0: not given yet
};

void Shown(std::string_view key, char (&shown)[SETTINGS_KEY_SHOWN_MAX + 1]) {
    const size_t length = std::min(key.size(), SETTINGS_KEY_SHOWN_MAX);
    for (size_t i = 0; i < length; ++i) {
        // Taken as unsigned, so that a byte above 0x7F compares as large even where char is
        // signed.
        const auto byte = static_cast<unsigned char>(key[i]);
        shown[i] = byte < 0x20 || byte > 0x7E ? '?' : key[i];
    }
    shown[length] = '\0';
}

void OnKey(void* context, const char* name, size_t length, unsigned line) {
    Check& check = *static_cast<Check*>(context);
    const std::string_view key(name, length);
    SettingsKeyFinding finding{};
    finding.line = line;
    for (size_t i = 0; i < check.known.size(); ++i) {
        if (!SameName(key, check.known[i]))
            continue;
        // A known name past the table's 64 entries still counts as known, but its repeats are not
        // reported.
        if (i >= check.firstLine.size())
            return;
        // The first line stays recorded, so a third giving also refers to the first, not to the
        // second.
        if (check.firstLine[i] == 0) {
            check.firstLine[i] = line;
            return;
        }
        finding.kind = SettingsKeyFinding::Kind::Twice;
        finding.firstLine = check.firstLine[i];
        Shown(check.known[i], finding.key);
        check.found(check.context, finding);
        return;
    }
    finding.kind = SettingsKeyFinding::Kind::Unknown;
    finding.nearest = NearestKey(key, check.known);
    Shown(key, finding.key);
    check.found(check.context, finding);
}

} // namespace

const char* NearestKey(std::string_view key, std::span<const char* const> known) {
    if (key.empty() || key.size() > DISTANCE_NAME_MAX)
        return nullptr;
    const size_t limit = key.size() <= 4 ? 1 : key.size() <= 8 ? 2 : 3;
    const char* nearest = nullptr;
    size_t best = limit + 1;
    for (const char* name : known) {
        const std::string_view candidate(name);
        // A longer name would run past the end of Distance's rows.
        if (candidate.size() > DISTANCE_NAME_MAX)
            continue;
        const size_t distance = Distance(key, candidate);
        // Strictly less, so among equally near names the earliest in `known` wins. For "PROT" the
        // limit is 1 and `best` starts at 2: only a distance of 0 or 1 is taken.
        if (distance < best) {
            best = distance;
            nearest = name;
        }
    }
    return nearest;
}

bool CheckSettingsKeys(const char* file, const char* section, std::span<const char* const> known,
                       SettingsKeyFindingFn found, void* context) {
    // Made anew for each call, so first lines from one check never count in the next.
    Check check{known, found, context};
    return ReadSettingKeys(file, section, OnKey, &check);
}
