// The two operations that the library takes from the device's utility library.
#pragma once

#include "platform/types.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Reads `key` of `section` from the ini file `file` into `value`. True when a value was found:
// `value` then holds it, zero-terminated. No buffer size is passed: every caller hands a buffer of
// SETTING_VALUE_SIZE bytes, and a value longer than SETTING_VALUE_MAX characters, or one with a
// zero byte inside, is refused (false, ERROR_INVALID_DATA, nothing written) rather than cut. False
// with the last error set for a null argument, a file that is missing or not a regular file, a
// file above SETTINGS_FILE_MAX bytes (ERROR_FILE_TOO_LARGE, nothing of it read), and a missing
// section or key (ERROR_FILE_NOT_FOUND). The bytes read from the file are wiped before it returns.
//
// File syntax: "[section]" lines, "key=value" lines with blanks around key and value trimmed,
// lines that begin with ';' are comments. Section and key names match without regard to ASCII
// case; the value is returned as written.
inline constexpr int SETTING_VALUE_MAX = 259;
// A settings file is a few short lines. 1 MiB is far beyond any real one and bounds what a damaged
// or hostile file can cost (memory, and the time of a scan done once per key).
inline constexpr size_t SETTINGS_FILE_MAX = size_t{1} << 20;
inline constexpr int SETTING_VALUE_SIZE = SETTING_VALUE_MAX + 1;
bool GetSetting(char* value, const char* file, const char* section, const char* key);

// The same lookup in a file read once for many lookups.
//
// What names one version of a settings file: a rewrite changes its modification or change time,
// a replacement its inode. ReadAtNs, when the bytes were read, is no part of the comparison.
struct SettingsFileIdentity {
    uint64_t Device;
    uint64_t Inode;
    int64_t Size;
    int64_t ModifiedNs;
    int64_t ChangedNs;
    int64_t ReadAtNs;
};
enum class SettingsFileRead : uint8_t {
    Read,      // the whole file is in the buffer, with its identity
    Failed,    // the last error is what GetSetting gives for every key of this file
    DoesNotFit // within SETTINGS_FILE_MAX but not the buffer: nothing is kept, nothing is wrong
};
// Reads the whole settings file `file` into `text` (up to text.size() - 1 bytes, so that a file
// that grows while it is read is seen), with the identity of the file read: the bytes in
// text[0, used). On Failed the bytes read so far are wiped.
SettingsFileRead ReadSettingsFile(const char* file, std::span<char> text, size_t& used,
                                  SettingsFileIdentity& identity);
// Whether `file` still names the version that was read with `identity`. A file written less than
// SETTINGS_TIME_TICK_NS before its read counts as changed: a file system's times move in ticks
// (up to two seconds), and a rewrite of the same size within the tick of the read would keep
// every field of the identity.
inline constexpr int64_t SETTINGS_TIME_TICK_NS = 2'000'000'000;
bool SettingsFileUnchanged(const char* file, const SettingsFileIdentity& identity);
// GetSetting over the bytes of a file that ReadSettingsFile read: the same value, the same
// refusals (ERROR_FILE_NOT_FOUND for a missing section or key, ERROR_INVALID_DATA for a value
// too long or with a zero byte).
bool GetSettingFromText(char* value, std::string_view text, const char* section, const char* key);

// Calls `found` with each "key=value" line of every section named `section` of the ini file
// `file`, in file order: the key's name as written (blanks trimmed, not zero-terminated) and its
// line number, counted from 1; a line that begins with '#' is a comment here too. Read as
// GetSetting reads (the same checks, the same syntax, the
// bytes wiped after); false with the last error set as GetSetting sets it when the file cannot be
// read, and then `found` is never called.
using SettingKeyFn = void (*)(void* context, const char* key, size_t keyLength, unsigned line);
bool ForEachSettingKey(const char* file, const char* section, SettingKeyFn found, void* context);
// The same over the bytes of a file that ReadSettingsFile read.
void ForEachSettingKeyInText(std::string_view text, const char* section, SettingKeyFn found,
                             void* context);

// Converts the narrow `in` to wide characters in `out`: at most `max` characters, then a zero.
// `out` must hold max + 1 characters. The text is decoded as UTF-8 exactly as every other path of
// the platform (platform::FromUtf8): bytes that are not UTF-8 are escaped so that the wide path
// names the same host bytes, and a character that does not fit whole is left out.
void C2T(platform::WCHAR* out, const char* in, int max);

// The library converts paths with C2T into buffers of C2T_PATH_SIZE characters (a limit of
// C2T_PATH_MAX); a longer narrow path does not fit whole.
inline constexpr int C2T_PATH_MAX = 127;
inline constexpr int C2T_PATH_SIZE = C2T_PATH_MAX + 1;
