// The process-wide mail settings and their loader. The record's own header is
// settings/mail_settings_record.h; the session's and the message's layers see only that one, and
// are handed the record by the send pipeline.
#pragma once

#include "diag/mail_outcome.h"
#include "platform/utilkit.h"
#include "settings/mail_settings_record.h"
#include "settings/settings_keys.h"

#include <cstdint>
#include <span>

// Why the last load failed, for a caller that says it in words: the first required key that could
// not be read, or else the first optional key whose value is not valid, with that value and the
// values the key takes. Reset by every load; Key null when no key failed it.
struct SettingsProblemRecord {
    const char* Key;
    bool Missing;                   // a required key that could not be read
    char Value[SETTING_VALUE_SIZE]; // the value refused (empty when Missing)
    const char* Accepted;           // what the key takes, in words ("none, starttls, implicit")
    bool TooLong;      // the value is longer than SETTING_VALUE_MAX (or holds a zero byte)
    unsigned Lines[2]; // a key given twice: the lines of its first two givings; else 0, 0
};
extern SettingsProblemRecord SettingsProblem;

// The port when the settings give none (the device's server always listened there).
inline constexpr uint16_t DEFAULT_SMTP_PORT = 2525;

// All zero when the library is loaded; written only by ReadIniSettings.
extern MailSettingsRecord MailSettings;

// The file that holds the activity-log switch: section "SMTP", key LOG.
inline constexpr const char* LOG_SWITCH_FILE = "\\PermStore\\v5Log.ini";

// Loads MailSettings from the mail's settings file `file` (which may be null) and the log switch
// from LOG_SWITCH_FILE. True when CLIENT_NAME and MAILSERVER_IP_ADDRESS were both read and no
// optional key was bad; LOADED says the same. Every
// lookup runs, whatever the earlier ones gave: CLIENT_NAME, MAILSERVER_IP_ADDRESS, USER, PASSWORD,
// LOG, TIMEOUT. USER, PASSWORD, LOG and TIMEOUT are set on every load, so a key that this file
// lacks never keeps the previous mail's value; a required key that is missing leaves its field as
// it was (the load has failed, and the field is not used). LOG is on for the value "true" exactly;
// TIMEOUT is a plain decimal number 1 to 3600, anything else gives 0 and traces nothing. The
// password never reaches the trace.
//
// Then each optional key of the table in mail_settings.cpp (PORT, TLS, TLS_CA_FILE, TLS_VERIFY,
// AUTH, TOKEN_FILE, MESSAGE_ID, CHARSET):
// absent, it takes its default and traces nothing; present with a valid value, it traces its
// progress line; present with any other value (an empty one included), it traces an Error line
// that names the key and what is wanted, keeps its default, and fails the load. Values are exact
// (case-sensitive, no blanks), like LOG's.
//
// Before the lookups the file's [SMTP] keys are checked (SETTINGS_KEYS): a key that the library
// does not read traces an Error line with its line and the known key nearest to it, and the load
// goes on (other programs may keep keys there); a known key given twice traces an Error line with
// both lines and fails the load, as does a value of any known key that does not fit its buffer
// (longer than SETTING_VALUE_MAX characters): never taken for a missing key.
bool ReadIniSettings(const char* file);

// ReadIniSettings, with why a failed load failed in `facts` (SettingsProblem, in the outcome's
// words): the settings' part of a mail's outcome, filled here.
bool LoadMailSettings(const char* file, SettingsFacts& facts);

// The names of the keys that the library reads from a mail's settings file, section SMTP.
std::span<const char* const> SettingsKeyNames();

// Calls `line` with each unknown key of `file` in the words of ReadIniSettings' Error line, without
// its prefix ("unknown key TSL (line 4); did you mean TLS?"), in file order, and with the finding
// itself (null for the line that counts the keys beyond those named).
using SettingsKeyLineFn = void (*)(void* context, const char* text,
                                   const SettingsKeyFinding* finding);
void ForEachUnknownSettingsKey(const char* file, SettingsKeyLineFn line, void* context);
