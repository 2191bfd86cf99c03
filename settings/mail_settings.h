// The process-wide mail settings and their loader.
#pragma once

#include "platform/utilkit.h"

#include <cstdint>

// Each string field bears the name of the key that it is read from, section "SMTP". A value holds
// at most SETTING_VALUE_MAX characters and its terminator.
struct MailSettingsRecord {
    char CLIENT_NAME[SETTING_VALUE_SIZE];
    char MAILSERVER_IP_ADDRESS[SETTING_VALUE_SIZE];
    char USER[SETTING_VALUE_SIZE];
    char PASSWORD[SETTING_VALUE_SIZE]; // empty: the logon does not authenticate
    bool LOG;                          // the activity-log switch
    uint32_t TIMEOUT; // seconds, 1 to 3600, bounding every network wait; 0: the default waits
};

// All zero when the library is loaded; written only by ReadIniSettings.
extern MailSettingsRecord MailSettings;

// The file that holds the activity-log switch: section "SMTP", key LOG.
inline constexpr const char* LOG_SWITCH_FILE = "\\PermStore\\v5Log.ini";

// Loads MailSettings from the mail's settings file `file` (which may be null) and the log switch
// from LOG_SWITCH_FILE. True when CLIENT_NAME and MAILSERVER_IP_ADDRESS were both read. Every
// lookup runs, whatever the earlier ones gave: CLIENT_NAME, MAILSERVER_IP_ADDRESS, USER, PASSWORD,
// LOG, TIMEOUT. USER, PASSWORD, LOG and TIMEOUT are set on every load, so a key that this file
// lacks never keeps the previous mail's value; a required key that is missing leaves its field as
// it was (the load has failed, and the field is not used). LOG is on for the value "true" exactly;
// TIMEOUT is a plain decimal number 1 to 3600, anything else gives 0 and traces nothing. The
// password never reaches the trace.
bool ReadIniSettings(const char* file);
