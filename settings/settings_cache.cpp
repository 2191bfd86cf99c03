// Settings files read once for many lookups (see settings_cache.h).
#include "settings/settings_cache.h"

#include "platform/error.h"
#include "platform/utilkit.h"

#include <array>
#include <cstring>
#include <span>
#include <string.h>
#include <string_view>

namespace {

// A settings file is a few hundred bytes; a slot takes one of up to 16 KiB, and the cache holds
// four: the activity-log switch and the files of up to three logons of one drain.
constexpr size_t SETTINGS_CACHE_FILE_MAX = size_t{16} * 1024;
constexpr size_t SLOTS = 4;

struct Slot {
    bool used = false;
    bool recheck = false; // compare the path's identity before the next lookup
    char path[SETTING_VALUE_SIZE]{};
    SettingsFileRead read = SettingsFileRead::Failed;
    platform::DWORD error = 0; // a failed read's error, which every lookup gives
    SettingsFileIdentity identity{};
    size_t size = 0;
    char text[SETTINGS_CACHE_FILE_MAX];
};

// Process-wide and fixed, like every buffer of a send; the mail-call lock covers it.
std::array<Slot, SLOTS> Slots;
int ScopeDepth = 0;

void Forget(Slot& slot) {
    ::explicit_bzero(slot.text, slot.size);
    slot.size = 0;
    slot.used = false;
    slot.recheck = false;
    slot.path[0] = '\0';
}

void Load(Slot& slot) {
    ::explicit_bzero(slot.text, slot.size);
    slot.size = 0;
    slot.recheck = false;
    slot.read = ReadSettingsFile(slot.path, slot.text, slot.size, slot.identity);
    slot.error = slot.read == SettingsFileRead::Failed ? platform::GetLastError() : 0;
}

// The slot of `file`, read or checked as needed; null when it cannot be kept.
Slot* SlotOf(const char* file) {
    const std::string_view name = file;
    if (name.size() >= SETTING_VALUE_SIZE)
        return nullptr;
    Slot* free = nullptr;
    for (Slot& slot : Slots) {
        if (!slot.used) {
            if (free == nullptr)
                free = &slot;
            continue;
        }
        if (name != slot.path)
            continue;
        if (slot.recheck) {
            // A failed read is tried again: the file may have come since.
            const bool same =
                slot.read == SettingsFileRead::Read && SettingsFileUnchanged(file, slot.identity);
            if (same)
                slot.recheck = false;
            else
                Load(slot);
        }
        return &slot;
    }
    if (free == nullptr)
        return nullptr;
    free->used = true;
    free->path[name.copy(free->path, name.size())] = '\0';
    Load(*free);
    return free;
}

} // namespace

SettingsReadScope::SettingsReadScope() {
    ++ScopeDepth;
}

SettingsReadScope::~SettingsReadScope() {
    if (--ScopeDepth == 0) {
        for (Slot& slot : Slots)
            Forget(slot);
    }
}

void RecheckSettingsFile(const char* file) {
    if (file == nullptr)
        return;
    for (Slot& slot : Slots) {
        if (slot.used && std::strcmp(slot.path, file) == 0)
            slot.recheck = true;
    }
}

bool ReadSetting(char* value, const char* file, const char* section, const char* key) {
    Slot* slot = ScopeDepth > 0 && file != nullptr ? SlotOf(file) : nullptr;
    if (slot == nullptr || slot->read == SettingsFileRead::DoesNotFit)
        return GetSetting(value, file, section, key);
    if (slot->read == SettingsFileRead::Failed) {
        if (value == nullptr || section == nullptr || key == nullptr) {
            platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
            return false;
        }
        platform::SetLastError(slot->error);
        return false;
    }
    return GetSettingFromText(value, std::string_view(slot->text, slot->size), section, key);
}

bool ReadSettingKeys(const char* file, const char* section, SettingKeyFn found, void* context) {
    Slot* slot = ScopeDepth > 0 && file != nullptr ? SlotOf(file) : nullptr;
    if (slot == nullptr || slot->read == SettingsFileRead::DoesNotFit)
        return ForEachSettingKey(file, section, found, context);
    if (section == nullptr || found == nullptr) {
        platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
        return false;
    }
    if (slot->read == SettingsFileRead::Failed) {
        platform::SetLastError(slot->error);
        return false;
    }
    ForEachSettingKeyInText(std::string_view(slot->text, slot->size), section, found, context);
    return true;
}
