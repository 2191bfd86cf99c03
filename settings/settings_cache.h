// Settings files read once for many lookups: within one call of the library, each file is read
// whole the first time a key of it is looked up, and every later lookup takes the bytes kept.
#pragma once

#include "platform/utilkit.h"

// While a scope is open (scopes nest; the outermost one counts), ReadSetting keeps the bytes of
// each file it reads. The outermost scope's end wipes them all: a settings file holds the
// password, and nothing of it stays after the call.
class SettingsReadScope {
  public:
    SettingsReadScope();
    ~SettingsReadScope();
    SettingsReadScope(const SettingsReadScope&) = delete;
    SettingsReadScope& operator=(const SettingsReadScope&) = delete;
};

// The next lookup in `file` first checks that the path still names the version that was read
// (SettingsFileUnchanged: the same file, size and times) and reads it again when it does not, so
// that a settings file edited between two mails of one call is read afresh. A file that is never
// named here is read once per scope (the activity-log switch).
void RecheckSettingsFile(const char* file);

// GetSetting, with the same value, result and last error, from the bytes kept in the scope. Out
// of any scope, or for a file that does not fit a slot of the cache (SETTINGS_CACHE_FILE_MAX) or
// a fifth file at once, it is GetSetting itself.
bool ReadSetting(char* value, const char* file, const char* section, const char* key);

// ForEachSettingKey, with the same calls, result and last error, from the bytes kept in the scope.
bool ReadSettingKeys(const char* file, const char* section, SettingKeyFn found, void* context);
