// The process-wide mail settings and their loader.
#include "settings/mail_settings.h"

#include "diag/trace.h"

#include <cstring>
#include <string_view>

MailSettingsRecord MailSettings{};

namespace {

// Both files keep the mail library's keys in this one section.
constexpr const char* SECTION = "SMTP";

// The words of the activity-log switch and of the network bound.
constexpr std::string_view LOG_ON = "true";
constexpr uint32_t TIMEOUT_MIN = 1;
constexpr uint32_t TIMEOUT_MAX = 3600; // an hour: longer than any wait RFC 5321 4.5.3.2 advises

// One string setting of the mail's settings file, read straight into its field.
struct StringKey {
    const char* key;
    char* field;
    bool required; // a missing required key fails the load
    bool secret;   // the value never reaches the trace, so its progress line has no "%hs"
    const platform::WCHAR* progress;
    const platform::WCHAR* missing;
};

// "Read" means GetSetting said so; an empty value that it reports counts as read.
bool ReadStringKey(const char* file, const StringKey& k) {
    if (GetSetting(k.field, file, SECTION, k.key)) {
        if (k.secret)
            TraceProgress(k.progress);
        else
            TraceProgress(k.progress, k.field);
        return true;
    }
    TraceError(k.missing);
    // An optional key that this file lacks must not keep the previous mail's value; a required
    // one fails the load, and its field is then not used.
    if (!k.required)
        k.field[0] = '\0';
    return false;
}

// A plain decimal number of seconds within the bound, or 0 for anything else (a sign, blanks,
// other characters, an empty value, a value out of range).
uint32_t ParseTimeout(std::string_view text) {
    if (text.empty())
        return 0;
    uint32_t seconds = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return 0;
        seconds = seconds * 10 + static_cast<uint32_t>(c - '0');
        if (seconds > TIMEOUT_MAX) // stop before a long run of digits could overflow
            return 0;
    }
    return seconds >= TIMEOUT_MIN ? seconds : 0;
}

} // namespace

bool ReadIniSettings(const char* file) {
    // The four lookups run in this order, whatever the earlier ones gave.
    const StringKey keys[] = {
        {"CLIENT_NAME", MailSettings.CLIENT_NAME, true, false,
         u"ReadIniSettings(): CLIENT_NAME = '%hs'\n",
         u"ReadIniSettings(): Error: Could not read \"CLIENT_NAME\" from smtp.ini file!\n"},
        {"MAILSERVER_IP_ADDRESS", MailSettings.MAILSERVER_IP_ADDRESS, true, false,
         u"ReadIniSettings(): MAILSERVER_IP_ADDRESS = '%hs'\n",
         u"ReadIniSettings(): Error: Could not read \"MAILSERVER_IP_ADDRESS\" from smtp.ini "
         u"file!\n"},
        {"USER", MailSettings.USER, false, false, u"ReadIniSettings(): USER = '%hs'\n",
         u"ReadIniSettings(): Error: Could not read \"USER\" from smtp.ini file!\n"},
        {"PASSWORD", MailSettings.PASSWORD, false, true,
         u"ReadIniSettings(): PASSWORD read (not shown)\n",
         u"ReadIniSettings(): Error: Could not read \"PASSWORD\" from smtp.ini file!\n"},
    };
    bool ok = true;
    for (const StringKey& k : keys) {
        if (!ReadStringKey(file, k) && k.required)
            ok = false;
    }

    // GetSetting is given no buffer size, so every value, the switch's too, goes into a buffer
    // that holds the longest value it accepts.
    char value[SETTING_VALUE_SIZE];
    MailSettings.LOG = false;
    if (GetSetting(value, LOG_SWITCH_FILE, SECTION, "LOG")) {
        TraceProgress(u"ReadIniSettings(): Log = '%hs'\n", value);
        MailSettings.LOG = std::string_view(value) == LOG_ON; // exactly, case-sensitive
    } else {
        TraceError(u"ReadIniSettings(): Error: Could not read \"LOG\" from v5Log.ini file!\n");
    }

    // TIMEOUT is optional and new: an absent or unusable value means the default waits and is
    // not traced, so that a settings file without it traces exactly as before.
    MailSettings.TIMEOUT = 0;
    if (GetSetting(value, file, SECTION, "TIMEOUT")) {
        MailSettings.TIMEOUT = ParseTimeout(value);
        if (MailSettings.TIMEOUT != 0)
            TraceProgress(u"ReadIniSettings(): TIMEOUT = '%hs'\n", value);
    }
    return ok;
}
