// The process-wide mail settings and their loader.
#include "settings/mail_settings.h"

#include "diag/trace.h"
#include "platform/error.h"
#include "settings/settings_cache.h"
#include "settings/settings_keys.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string_view>

MailSettingsRecord MailSettings{};
SettingsProblemRecord SettingsProblem{};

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
    // When set, a value with a control byte (below 0x20, or 0x7F) is a bad value that fails the
    // load with this line: it goes into a command line and the header, and reaches the trace.
    const platform::WCHAR* controlByte = nullptr;
};

bool HoldsControlByte(std::string_view value) {
    return std::any_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// A file above SETTINGS_FILE_MAX is refused whole by GetSetting; that is said once per file, so
// that the "Could not read" lines that follow are not taken for missing keys.
void TraceIfTooLarge(const char* file, bool& traced) {
    if (traced || platform::GetLastError() != platform::ERROR_FILE_TOO_LARGE)
        return;
    traced = true;
    TraceError(u"ReadIniSettings(): Error: \"%hs\" is larger than 1 MiB, not read!\n", file);
}

// A value that does not fit its buffer is refused by GetSetting; it is never taken for a key that
// the file lacks (a user name dropped would send the password without it), and it fails the load.
// True when that is why the last GetSetting failed.
bool RefusedAsTooLong(const char* key) {
    if (platform::GetLastError() != platform::ERROR_INVALID_DATA)
        return false;
    TraceError(u"ReadIniSettings(): Error: the value of %hs is longer than %d characters (or holds "
               u"a zero byte); the settings are not used!\n",
               key, SETTING_VALUE_MAX);
    if (SettingsProblem.Key == nullptr)
        SettingsProblem = {.Key = key,
                           .Missing = false,
                           .Value = {},
                           .Accepted = nullptr,
                           .TooLong = true,
                           .Lines = {0, 0}};
    return true;
}

// "Read" means GetSetting said so; an empty value that it reports counts as read. False when the
// key fails the load: a required key that could not be read, a bad value, a value too long.
bool ReadStringKey(const char* file, const StringKey& k, bool& tooLargeTraced) {
    if (ReadSetting(k.field, file, SECTION, k.key)) {
        if (k.controlByte != nullptr && HoldsControlByte(k.field)) {
            TraceError(k.controlByte);
            return false;
        }
        if (k.secret)
            TraceProgress(k.progress);
        else
            TraceProgress(k.progress, k.field);
        return true;
    }
    if (RefusedAsTooLong(k.key)) {
        k.field[0] = '\0';
        return false;
    }
    TraceIfTooLarge(file, tooLargeTraced);
    TraceError(k.missing);
    if (k.required && SettingsProblem.Key == nullptr)
        SettingsProblem = {.Key = k.key,
                           .Missing = true,
                           .Value = {},
                           .Accepted = nullptr,
                           .TooLong = false,
                           .Lines = {0, 0}};
    // An optional key that this file lacks must not keep the previous mail's value; a required
    // one fails the load, and its field is then not used.
    if (!k.required)
        k.field[0] = '\0';
    return !k.required;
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

bool ParseDecimal(std::string_view text, uint32_t max, uint32_t& value) {
    if (text.empty())
        return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > max) // stop before a long run of digits could overflow
            return false;
    }
    return true;
}

bool ParseWord(std::string_view text, std::string_view yes, std::string_view no, bool& value) {
    if (text != yes && text != no)
        return false;
    value = text == yes;
    return true;
}

// A value that is one of a fixed set of words, written exactly, and the field value it stands for.
template <typename Field> struct Choice {
    std::string_view word;
    Field value;
};
template <typename Field>
bool ParseChoice(std::string_view text, std::initializer_list<Choice<Field>> choices,
                 Field& field) {
    for (const Choice<Field>& c : choices) {
        if (text == c.word) {
            field = c.value;
            return true;
        }
    }
    return false;
}

// An optional key: `reset` gives the field its default on every load; `parse` takes a value
// that GetSetting read and returns false when it is not valid (the field then keeps its
// default). Both lines take the value as their "%hs".
struct OptionKey {
    const char* key;
    void (*reset)(MailSettingsRecord&);
    bool (*parse)(std::string_view, MailSettingsRecord&);
    const platform::WCHAR* progress;
    const platform::WCHAR* invalid;
    const char* accepted; // the values it takes, for SettingsProblem
};

constexpr uint32_t PORT_MAX = 65535;

// A device path: it becomes a wide host path through C2T, which takes C2T_PATH_MAX characters.
bool TakePath(std::string_view value, char (&field)[SETTING_VALUE_SIZE]) {
    if (value.empty() || value.size() > static_cast<size_t>(C2T_PATH_MAX))
        return false;
    field[value.copy(field, value.size())] = '\0';
    return true;
}

constexpr OptionKey OPTION_KEYS[] = {
    {"PORT", [](MailSettingsRecord& s) { s.PORT = DEFAULT_SMTP_PORT; },
     [](std::string_view v, MailSettingsRecord& s) {
         uint32_t port = 0;
         if (!ParseDecimal(v, PORT_MAX, port) || port == 0)
             return false;
         s.PORT = static_cast<uint16_t>(port);
         return true;
     },
     u"ReadIniSettings(): PORT = '%hs'\n",
     u"ReadIniSettings(): Error: PORT = '%hs' is not a port number from 1 to 65535!\n",
     "a port number from 1 to 65535"},
    {"TLS", [](MailSettingsRecord& s) { s.TLS = TlsMode::None; },
     [](std::string_view v, MailSettingsRecord& s) {
         constexpr struct {
             std::string_view word;
             TlsMode mode;
         } modes[] = {{"none", TlsMode::None},
                      {"starttls", TlsMode::StartTls},
                      {"implicit", TlsMode::Implicit}};
         for (const auto& m : modes) {
             if (v == m.word) {
                 s.TLS = m.mode;
                 return true;
             }
         }
         return false;
     },
     u"ReadIniSettings(): TLS = '%hs'\n",
     u"ReadIniSettings(): Error: TLS = '%hs' is not none, starttls or implicit!\n",
     "none, starttls, implicit"},
    {"TLS_CA_FILE", [](MailSettingsRecord& s) { s.TLS_CA_FILE[0] = '\0'; },
     [](std::string_view v, MailSettingsRecord& s) { return TakePath(v, s.TLS_CA_FILE); },
     u"ReadIniSettings(): TLS_CA_FILE = '%hs'\n",
     u"ReadIniSettings(): Error: TLS_CA_FILE = '%hs' is not a path of 1 to 127 characters!\n",
     "a path of 1 to 127 characters"},
    {"TLS_VERIFY", [](MailSettingsRecord& s) { s.TLS_VERIFY = true; },
     [](std::string_view v, MailSettingsRecord& s) {
         return ParseWord(v, "true", "false", s.TLS_VERIFY);
     },
     u"ReadIniSettings(): TLS_VERIFY = '%hs'\n",
     u"ReadIniSettings(): Error: TLS_VERIFY = '%hs' is not true or false!\n", "true, false"},
    {"AUTH", [](MailSettingsRecord& s) { s.AUTH = AuthMechanism::Login; },
     [](std::string_view v, MailSettingsRecord& s) {
         return ParseChoice(v,
                            {{"LOGIN", AuthMechanism::Login},
                             {"PLAIN", AuthMechanism::Plain},
                             {"XOAUTH2", AuthMechanism::XOAuth2},
                             {"OAUTHBEARER", AuthMechanism::OAuthBearer},
                             {"auto", AuthMechanism::Auto}},
                            s.AUTH);
     },
     u"ReadIniSettings(): AUTH = '%hs'\n",
     u"ReadIniSettings(): Error: AUTH = '%hs' is not LOGIN, PLAIN, XOAUTH2, OAUTHBEARER or "
     u"auto!\n",
     "LOGIN, PLAIN, XOAUTH2, OAUTHBEARER, auto"},
    {"TOKEN_FILE", [](MailSettingsRecord& s) { s.TOKEN_FILE[0] = '\0'; },
     [](std::string_view v, MailSettingsRecord& s) { return TakePath(v, s.TOKEN_FILE); },
     u"ReadIniSettings(): TOKEN_FILE = '%hs'\n",
     u"ReadIniSettings(): Error: TOKEN_FILE = '%hs' is not a path of 1 to 127 characters!\n",
     "a path of 1 to 127 characters"},
    {"MESSAGE_ID", [](MailSettingsRecord& s) { s.MESSAGE_ID = false; },
     [](std::string_view v, MailSettingsRecord& s) {
         return ParseWord(v, "true", "false", s.MESSAGE_ID);
     },
     u"ReadIniSettings(): MESSAGE_ID = '%hs'\n",
     u"ReadIniSettings(): Error: MESSAGE_ID = '%hs' is not true or false!\n", "true, false"},
    {"CHARSET", [](MailSettingsRecord& s) { s.CHARSET = MailCharset::ByText; },
     [](std::string_view v, MailSettingsRecord& s) {
         return ParseChoice(
             v, {{"ISO-8859-1", MailCharset::Iso8859_1}, {"UTF-8", MailCharset::Utf8}}, s.CHARSET);
     },
     u"ReadIniSettings(): CHARSET = '%hs'\n",
     u"ReadIniSettings(): Error: CHARSET = '%hs' is not ISO-8859-1 or UTF-8!\n",
     "ISO-8859-1, UTF-8"},
    {"DSN_NOTIFY", [](MailSettingsRecord& s) { s.DSN_NOTIFY[0] = '\0'; },
     [](std::string_view v, MailSettingsRecord& s) {
         if (!IsDsnNotify(v))
             return false;
         s.DSN_NOTIFY[v.copy(s.DSN_NOTIFY, sizeof s.DSN_NOTIFY - 1)] = '\0';
         return true;
     },
     u"ReadIniSettings(): DSN_NOTIFY = '%hs'\n",
     u"ReadIniSettings(): Error: DSN_NOTIFY = '%hs' is not NEVER, or SUCCESS, FAILURE and DELAY "
     u"joined by ','!\n",
     "NEVER, or SUCCESS, FAILURE and DELAY joined by ','"},
    {"DSN_RET", [](MailSettingsRecord& s) { s.DSN_RET[0] = '\0'; },
     [](std::string_view v, MailSettingsRecord& s) {
         if (v != "FULL" && v != "HDRS")
             return false;
         s.DSN_RET[v.copy(s.DSN_RET, sizeof s.DSN_RET - 1)] = '\0';
         return true;
     },
     u"ReadIniSettings(): DSN_RET = '%hs'\n",
     u"ReadIniSettings(): Error: DSN_RET = '%hs' is not FULL or HDRS!\n", "FULL, HDRS"},
};

// Reads one optional key; false when it is present with a value that is not valid.
bool ReadOptionKey(const char* file, const OptionKey& k, char (&value)[SETTING_VALUE_SIZE]) {
    k.reset(MailSettings);
    if (!ReadSetting(value, file, SECTION, k.key))
        return !RefusedAsTooLong(k.key); // absent: the default, and no line, as older files trace
    if (!k.parse(value, MailSettings)) {
        k.reset(MailSettings);
        TraceError(k.invalid, value);
        if (SettingsProblem.Key == nullptr) {
            SettingsProblem = {.Key = k.key,
                               .Missing = false,
                               .Value = {},
                               .Accepted = k.accepted,
                               .TooLong = false,
                               .Lines = {0, 0}};
            std::memcpy(SettingsProblem.Value, value, sizeof SettingsProblem.Value);
        }
        return false;
    }
    TraceProgress(k.progress, value);
    return true;
}

// The keys that the library reads from the mail's settings file: the four string keys and
// TIMEOUT, the sendmail interface's OUTBOX and SENDER (read where it needs them), then every
// optional key of the table.
constexpr const char* READ_KEYS[] = {
    "CLIENT_NAME", "MAILSERVER_IP_ADDRESS", "USER", "PASSWORD", "TIMEOUT", "OUTBOX", "SENDER"};
constexpr auto KEY_NAMES = [] {
    std::array<const char*, std::size(READ_KEYS) + std::size(OPTION_KEYS)> names{};
    size_t n = 0;
    for (const char* key : READ_KEYS)
        names[n++] = key;
    for (const OptionKey& k : OPTION_KEYS)
        names[n++] = k.key;
    return names;
}();
static_assert(KEY_NAMES.size() <= SETTINGS_KNOWN_KEYS_MAX, "every key told apart");

// A file of many unknown keys (a file of another program given by mistake) names the first few.
constexpr unsigned UNKNOWN_KEYS_SHOWN = 8;

// An unknown key in words: "unknown key TSL (line 4); did you mean TLS?".
void UnknownKeyText(const SettingsKeyFinding& finding, char (&text)[128]) {
    if (finding.nearest != nullptr)
        std::snprintf(text, sizeof text, "unknown key %s (line %u); did you mean %s?", finding.key,
                      finding.line, finding.nearest);
    else
        std::snprintf(text, sizeof text, "unknown key %s (line %u)", finding.key, finding.line);
}

struct KeyCheck {
    unsigned unknown = 0;
    bool twice = false;
    SettingsKeyLineFn line = nullptr; // for ForEachUnknownSettingsKey; null: trace
    void* context = nullptr;
};

void OnKeyFinding(void* context, const SettingsKeyFinding& finding) {
    KeyCheck& check = *static_cast<KeyCheck*>(context);
    if (finding.kind == SettingsKeyFinding::Kind::Twice) {
        if (check.line != nullptr)
            return;
        check.twice = true;
        TraceError(u"ReadIniSettings(): Error: %hs is given twice (lines %u and %u); the settings "
                   u"are not used!\n",
                   finding.key, finding.firstLine, finding.line);
        if (SettingsProblem.Key == nullptr) {
            // The known name, a static text, rather than the record's copy.
            for (const char* key : KEY_NAMES)
                if (std::strcmp(key, finding.key) == 0)
                    SettingsProblem = {.Key = key,
                                       .Missing = false,
                                       .Value = {},
                                       .Accepted = nullptr,
                                       .TooLong = false,
                                       .Lines = {finding.firstLine, finding.line}};
        }
        return;
    }
    if (++check.unknown > UNKNOWN_KEYS_SHOWN)
        return;
    char text[128];
    UnknownKeyText(finding, text);
    if (check.line != nullptr)
        check.line(check.context, text, &finding);
    else
        TraceError(u"ReadIniSettings(): Error: %hs\n", text);
}

void TraceMoreUnknown(const KeyCheck& check) {
    if (check.unknown > UNKNOWN_KEYS_SHOWN)
        TraceError(u"ReadIniSettings(): Error: and %u more unknown keys\n",
                   check.unknown - UNKNOWN_KEYS_SHOWN);
}

} // namespace

std::span<const char* const> SettingsKeyNames() {
    return KEY_NAMES;
}

void ForEachUnknownSettingsKey(const char* file, SettingsKeyLineFn line, void* context) {
    KeyCheck check{.line = line, .context = context};
    CheckSettingsKeys(file, SECTION, KEY_NAMES, OnKeyFinding, &check);
    if (check.unknown > UNKNOWN_KEYS_SHOWN) {
        char text[64];
        std::snprintf(text, sizeof text, "and %u more unknown keys",
                      check.unknown - UNKNOWN_KEYS_SHOWN);
        line(context, text, nullptr);
    }
}

bool IsDsnNotify(std::string_view value) {
    if (value == "NEVER")
        return true;
    bool seen[3] = {};
    constexpr std::string_view WORDS[] = {"SUCCESS", "FAILURE", "DELAY"};
    while (true) {
        const size_t cut = value.find(',');
        const std::string_view word = value.substr(0, cut);
        size_t i = 0;
        while (i < 3 && WORDS[i] != word)
            ++i;
        if (i == 3 || seen[i])
            return false;
        seen[i] = true;
        if (cut == std::string_view::npos)
            return true;
        value.remove_prefix(cut + 1);
    }
}

bool ReadIniSettings(const char* file) {
    // Each file is read once for all its keys; a call that loads the settings for many mails
    // holds a scope of its own, and this load checks that its file is still the one read.
    const SettingsReadScope scope;
    RecheckSettingsFile(file);
    SettingsProblem = {};
    MailSettings.LOADED = false;
    // The four lookups run in this order, whatever the earlier ones gave.
    const StringKey keys[] = {
        {"CLIENT_NAME", MailSettings.CLIENT_NAME, true, false,
         u"ReadIniSettings(): CLIENT_NAME = '%hs'\n",
         u"ReadIniSettings(): Error: Could not read \"CLIENT_NAME\" from smtp.ini file!\n",
         u"ReadIniSettings(): Error: CLIENT_NAME holds a control character, which no EHLO may "
         u"carry!\n"},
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
    // The keys as given first: an unknown one is told and passed over, one given twice fails the
    // load (which of the two counts would be a guess). A file that cannot be read is told by the
    // lookups below.
    KeyCheck check;
    if (file != nullptr)
        CheckSettingsKeys(file, SECTION, KEY_NAMES, OnKeyFinding, &check);
    TraceMoreUnknown(check);
    bool ok = !check.twice;
    bool tooLargeTraced = false;
    for (const StringKey& k : keys) {
        if (!ReadStringKey(file, k, tooLargeTraced))
            ok = false;
    }

    // GetSetting is given no buffer size, so every value, the switch's too, goes into a buffer
    // that holds the longest value it accepts.
    char value[SETTING_VALUE_SIZE];
    MailSettings.LOG = false;
    if (ReadSetting(value, LOG_SWITCH_FILE, SECTION, "LOG")) {
        TraceProgress(u"ReadIniSettings(): Log = '%hs'\n", value);
        MailSettings.LOG = std::string_view(value) == LOG_ON; // exactly, case-sensitive
    } else {
        bool logTooLargeTraced = false;
        TraceIfTooLarge(LOG_SWITCH_FILE, logTooLargeTraced);
        TraceError(u"ReadIniSettings(): Error: Could not read \"LOG\" from v5Log.ini file!\n");
    }

    // TIMEOUT is optional and new: an absent or unusable value means the default waits and is
    // not traced, so that a settings file without it traces exactly as before.
    MailSettings.TIMEOUT = 0;
    if (ReadSetting(value, file, SECTION, "TIMEOUT")) {
        MailSettings.TIMEOUT = ParseTimeout(value);
        if (MailSettings.TIMEOUT != 0)
            TraceProgress(u"ReadIniSettings(): TIMEOUT = '%hs'\n", value);
    } else if (RefusedAsTooLong("TIMEOUT")) {
        ok = false;
    }

    // Every optional key is read, whatever the earlier ones gave, so that each bad value is told.
    for (const OptionKey& k : OPTION_KEYS) {
        if (!ReadOptionKey(file, k, value))
            ok = false;
    }
    // A bearer-token login has nothing to send without the token's file.
    const bool tokenLogin = MailSettings.AUTH == AuthMechanism::XOAuth2 ||
                            MailSettings.AUTH == AuthMechanism::OAuthBearer;
    if (tokenLogin && MailSettings.TOKEN_FILE[0] == '\0') {
        TraceError(u"ReadIniSettings(): Error: AUTH = '%hs' needs TOKEN_FILE, the file of the "
                   u"access token!\n",
                   MailSettings.AUTH == AuthMechanism::XOAuth2 ? "XOAUTH2" : "OAUTHBEARER");
        if (SettingsProblem.Key == nullptr)
            SettingsProblem = {.Key = "TOKEN_FILE",
                               .Missing = true,
                               .Value = {},
                               .Accepted = nullptr,
                               .TooLong = false,
                               .Lines = {0, 0}};
        ok = false;
    }
    MailSettings.LOADED = ok;
    return ok;
}

bool LoadMailSettings(const char* file, SettingsFacts& facts) {
    if (ReadIniSettings(file))
        return true;
    const SettingsProblemRecord& problem = SettingsProblem;
    if (problem.Key == nullptr)
        return false;
    const std::string_view key = problem.Key;
    facts.SettingsKey[key.copy(facts.SettingsKey, sizeof facts.SettingsKey - 1)] = '\0';
    facts.SettingsKeyMissing = problem.Missing;
    static_assert(sizeof facts.SettingsValue == sizeof problem.Value, "the whole value");
    std::memcpy(facts.SettingsValue, problem.Value, sizeof facts.SettingsValue);
    facts.SettingsAccepted = problem.Accepted;
    facts.SettingsTooLong = problem.TooLong;
    facts.SettingsLines[0] = problem.Lines[0];
    facts.SettingsLines[1] = problem.Lines[1];
    return false;
}
