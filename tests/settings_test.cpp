// The mail settings load: required and optional keys, the log switch, the network bound, and
// what reaches the trace.
#include "diag/trace.h"
#include "encoding/base64.h"
#include "settings/mail_settings.h"
#include "support/scratch_root.h"
#include "support/trace_capture.h"
#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using testing_support::ScratchRoot;
using testing_support::TraceCapture;

namespace {

// A bound for every test here: a hang (an encoder that loops, mail data that never ends)
// fails that test by name within 30 s instead of running into the time-out of ctest.
const testing_support::EveryTestWithin kBound{std::chrono::seconds(30)};

// A path in backslash form: `root.host()` maps it to a real host path for the removals, while
// ReadIniSettings gets it as it stands. The trace shows it in two ways, as smtp.ini in the line
// for a missing key and as \smtp.ini in the line for a file that is too large.
constexpr const char* kMailIni = "\\smtp.ini";

std::string Ini(const std::string& lines) {
    return "[SMTP]\n" + lines;
}

// Ends with a line end, so that a test can append further keys directly. The values are spelt out
// again in the expected lines of namespace `line`, and the password again in
// PasswordNeverReachesTheTrace; a change here must be made there too.
const std::string kAllFour = Ini("CLIENT_NAME=ctrl-7\n"
                                 "MAILSERVER_IP_ADDRESS=10.1.2.3\n"
                                 "USER=ann\n"
                                 "PASSWORD=Zq7#Wk2!Xv9\n");

// The lines that the load writes, in the order written.
namespace line {
const std::string client = "ReadIniSettings(): CLIENT_NAME = 'ctrl-7'\n";
const std::string server = "ReadIniSettings(): MAILSERVER_IP_ADDRESS = '10.1.2.3'\n";
const std::string user = "ReadIniSettings(): USER = 'ann'\n";
// Holds no value, so the same line serves for the password of kAllFour and for the short
// PASSWORD=p of other cases.
const std::string password = "ReadIniSettings(): PASSWORD read (not shown)\n";
// The trace spells the key "Log" when a value was read but "LOG" when it is missing, so this line
// and Missing("LOG", ...) differ in case on purpose of the comparison.
const std::string logTrue = "ReadIniSettings(): Log = 'true'\n";
// The default suits the keys of the mail's own file; for LOG the callers pass v5Log.ini, since the
// log switch is looked up in a separate file.
std::string Missing(const std::string& key, const std::string& file = "smtp.ini") {
    return "ReadIniSettings(): Error: Could not read \"" + key + "\" from " + file + " file!\n";
}
} // namespace line

// The load writes to the global MailSettings, which outlives a test and is not reset here. A test
// that checks for stale values therefore plants them itself before it calls Load.
class ReadIniSettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both zones are needed: values read are traced as progress and missing keys as errors.
        // Because this runs before every test of the fixture, a test may change the mask without
        // restoring it.
        ZoneMask() = ZONE_DEFAULT | ZONE_ERROR;
        TracePrefix[0] = 0; // compare the lines as the load writes them
    }

    // Loads the mail's file `ini` (none when empty) with `log` as the log switch file (none when
    // empty) and returns what was traced.
    std::string Load(const std::string& ini, const std::string& log, bool* result) {
        // `root` lives for the whole test while Load runs many times in it. Without the two
        // removals, a case that wants no file would read the one that the case before it wrote.
        // The results are ignored, as there may be nothing to remove.
        std::remove(root.host(kMailIni).c_str());
        std::remove(root.host(LOG_SWITCH_FILE).c_str());
        // An empty string stands for "no file", so a file that exists but is empty cannot be asked
        // for through this method.
        if (!ini.empty())
            root.write(kMailIni, ini);
        if (!log.empty())
            root.write(LOG_SWITCH_FILE, log);
        // Set up after the files are written, so that the text returned is that of the load alone.
        TraceCapture capture;
        *result = ReadIniSettings(kMailIni);
        // The text is fetched while `capture` still exists; it is destroyed only after the return
        // value has been made.
        return capture.stderrText();
    }

    // GoogleTest builds a new fixture object for each test, so no test finds the files of another.
    ScratchRoot root;
};

// Every lookup runs whatever the earlier ones gave, and the trace says which key was missing.
TEST_F(ReadIniSettingsTest, RequiredKeysAndTheLinesOfEveryLookup) {
    // The same valid switch file for every case, so each expected trace ends with logTrue and the
    // cases differ only in the mail's file.
    const std::string logOn = Ini("LOG=true\n");
    // The 259 and 260 character rows stand on either side of the length bound. The oversized row
    // puts four valid keys before SETTINGS_FILE_MAX semicolons, which makes it larger than the
    // bound by the length of kAllFour; it thus fails for its size and not for want of a key.
    struct Case {
        const char* what;
        std::string ini;
        bool want;
        // The complete trace, compared for equality: an extra line, a lost one or a changed order
        // of the lookups fails the case.
        std::string wantTrace;
    } const cases[] = {
        {.what = "all four keys",
         .ini = kAllFour,
         .want = true,
         .wantTrace = line::client + line::server + line::user + line::password + line::logTrue},
        {.what = "no CLIENT_NAME",
         .ini = Ini("MAILSERVER_IP_ADDRESS=10.1.2.3\nUSER=ann\nPASSWORD=p\n"),
         .want = false,
         .wantTrace = line::Missing("CLIENT_NAME") + line::server + line::user + line::password +
                      line::logTrue},
        {.what = "no MAILSERVER_IP_ADDRESS",
         .ini = Ini("CLIENT_NAME=ctrl-7\nUSER=ann\nPASSWORD=p\n"),
         .want = false,
         .wantTrace = line::client + line::Missing("MAILSERVER_IP_ADDRESS") + line::user +
                      line::password + line::logTrue},
        {.what = "required keys only",
         .ini = Ini("CLIENT_NAME=ctrl-7\nMAILSERVER_IP_ADDRESS=10.1.2.3\n"),
         .want = true,
         .wantTrace = line::client + line::server + line::Missing("USER") +
                      line::Missing("PASSWORD") + line::logTrue},
        {.what = "no settings file",
         .ini = "",
         .want = false,
         .wantTrace = line::Missing("CLIENT_NAME") + line::Missing("MAILSERVER_IP_ADDRESS") +
                      line::Missing("USER") + line::Missing("PASSWORD") + line::logTrue},
        {.what = "CLIENT_NAME of 259 characters is whole",
         .ini = Ini("CLIENT_NAME=" + std::string(259, 'c') + "\nMAILSERVER_IP_ADDRESS=10.1.2.3\n"),
         .want = true,
         .wantTrace = "ReadIniSettings(): CLIENT_NAME = '" + std::string(259, 'c') + "'\n" +
                      line::server + line::Missing("USER") + line::Missing("PASSWORD") +
                      line::logTrue},
        {.what = "CLIENT_NAME of 260 characters is refused, not cut",
         .ini = Ini("CLIENT_NAME=" + std::string(260, 'c') + "\nMAILSERVER_IP_ADDRESS=10.1.2.3\n"),
         .want = false,
         .wantTrace = "ReadIniSettings(): Error: the value of CLIENT_NAME is longer than 259 "
                      "characters (or holds a zero byte); the settings are not used!\n" +
                      line::server + line::Missing("USER") + line::Missing("PASSWORD") +
                      line::logTrue},
        {.what = "a settings file above 1 MiB is not read, and says so once",
         .ini = kAllFour + std::string(SETTINGS_FILE_MAX, ';'),
         .want = false,
         .wantTrace = "ReadIniSettings(): Error: \"\\smtp.ini\" is larger than 1 MiB, not read!\n" +
                      line::Missing("CLIENT_NAME") + line::Missing("MAILSERVER_IP_ADDRESS") +
                      line::Missing("USER") + line::Missing("PASSWORD") + line::logTrue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts as the opposite of what is wanted, so the check below can pass only through the
        // value that Load stores.
        bool got = !c.want;
        EXPECT_EQ(Load(c.ini, logOn, &got), c.wantTrace);
        EXPECT_EQ(got, c.want);
    }
    // USER=ann does stand in that last file, but the file is above the size bound and is not read,
    // so nothing of it may show up in the settings.
    EXPECT_EQ(std::string(MailSettings.USER), ""); // the last case's file has no USER
}

// A mail whose file lacks the optional keys must not use the previous mail's credentials, log
// switch or network bound.
// A key that the library does not read is told with its line and the known key it is nearest
// to, and the mail goes on without it; a known key given twice (in any case of its letters, in
// any [SMTP] section) fails the load, since which of the two counts would be a guess.
TEST_F(ReadIniSettingsTest, UnknownKeysAreToldAndAKeyGivenTwiceFailsTheLoad) {
    const std::string required = "CLIENT_NAME=ctrl-7\nMAILSERVER_IP_ADDRESS=10.1.2.3\n";
    const std::string error = "ReadIniSettings(): Error: ";
    std::string manyUnknown;
    for (int i = 0; i < 10; ++i)
        manyUnknown += "X_" + std::to_string(i) + "=1\n";
    struct Case {
        const char* what;
        std::string ini;
        bool want;
        std::vector<std::string> wantLines; // in this order
        // Texts that must be nowhere in the trace; the default lets a row leave them out.
        std::vector<std::string> notLines{};
    } const cases[] = {
        {"a swap of two letters",
         Ini(required + "TSL=starttls\n"),
         true,
         {error + "unknown key TSL (line 4); did you mean TLS?\n"}},
        {"a letter left out",
         Ini(required + "PASWORD=p\n"),
         true,
         {error + "unknown key PASWORD (line 4); did you mean PASSWORD?\n"}},
        {"a required key misspelt",
         Ini("CLIENT_NAME=c\nMAILSERVER_IP_ADRESS=10.1.2.3\n"),
         false,
         {error +
              "unknown key MAILSERVER_IP_ADRESS (line 3); did you mean MAILSERVER_IP_ADDRESS?\n",
          line::Missing("MAILSERVER_IP_ADDRESS")}},
        {"nothing near",
         Ini(required + "  Colour = blue\n"),
         true,
         {error + "unknown key Colour (line 4)\n"}},
        {"other sections and comments are not looked at",
         "[OTHER]\nTSL=1\n" + Ini(required + "; TSL=starttls\n# TLS=none\n"),
         true,
         {},
         {"unknown key"}},
        {"ten unknown keys: eight named",
         Ini(required + manyUnknown),
         true,
         {error + "unknown key X_7 (line 11)\n", error + "and 2 more unknown keys\n"},
         {"X_8"}},
        {"a key twice",
         Ini(required + "TLS=none\ntls=starttls\n"),
         false,
         {error + "TLS is given twice (lines 4 and 5); the settings are not used!\n"}},
        {"a key twice in two sections",
         Ini(required + "PORT=25\n") + Ini("PORT=2525\n"),
         false,
         {error + "PORT is given twice (lines 4 and 6); the settings are not used!\n"}},
        {"a required key twice",
         Ini(required + "CLIENT_NAME=other\n"),
         false,
         {error + "CLIENT_NAME is given twice (lines 2 and 4); the settings are not used!\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool got = !c.want;
        // No switch file is written, so the trace also holds the line for the missing LOG, besides
        // those of the other lookups. That is why the wanted lines are searched for here and not
        // compared with the whole trace.
        const std::string trace = Load(c.ini, "", &got);
        EXPECT_EQ(got, c.want) << trace;
        // Each search starts behind the previous match, which is what enforces the order of
        // wantLines.
        size_t from = 0;
        for (const std::string& want : c.wantLines) {
            const size_t at = trace.find(want, from);
            EXPECT_NE(at, std::string::npos) << want << "in:\n" << trace;
            // After a miss the position stays where it was, so the remaining lines are still
            // looked for and each reports its own result.
            from = at == std::string::npos ? from : at + want.size();
        }
        for (const std::string& unwanted : c.notLines)
            EXPECT_EQ(trace.find(unwanted), std::string::npos) << trace;
    }
    // The problem names the key and both lines, for a caller that words it.
    bool got = true;
    // The two values differ and are both valid for TLS, so the failure comes from the repetition
    // alone. SettingsProblem is global and read after the call, so it must be checked before
    // another load runs.
    Load(Ini(required + "TLS=none\nTLS=starttls\n"), "", &got);
    ASSERT_NE(SettingsProblem.Key, nullptr);
    EXPECT_STREQ(SettingsProblem.Key, "TLS");
    EXPECT_EQ(SettingsProblem.Lines[0], 4u);
    EXPECT_EQ(SettingsProblem.Lines[1], 5u);
}

TEST_F(ReadIniSettingsTest, OptionalValuesDoNotLeakIntoTheNextMail) {
    bool ok = false;
    Load(kAllFour + "TIMEOUT=30\n", Ini("LOG=true\n"), &ok);
    // Stops the test on a failure, because the second load proves nothing unless the first one has
    // really filled the optional values.
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::string(MailSettings.USER), "ann");
    EXPECT_EQ(std::string(MailSettings.PASSWORD), "Zq7#Wk2!Xv9");
    EXPECT_TRUE(MailSettings.LOG);
    EXPECT_EQ(MailSettings.TIMEOUT, 30u);

    // Neither USER, PASSWORD nor TIMEOUT is in this file, and the switch file is gone too, so all
    // four must fall back to their empty values while the two required ones are replaced.
    Load(Ini("CLIENT_NAME=other\nMAILSERVER_IP_ADDRESS=mail.example\n"), "", &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(std::string(MailSettings.CLIENT_NAME), "other");
    EXPECT_EQ(std::string(MailSettings.MAILSERVER_IP_ADDRESS), "mail.example");
    EXPECT_EQ(std::string(MailSettings.USER), "");
    EXPECT_EQ(std::string(MailSettings.PASSWORD), "");
    EXPECT_FALSE(MailSettings.LOG);
    // Zero is what the load leaves when no valid TIMEOUT was given.
    EXPECT_EQ(MailSettings.TIMEOUT, 0u);
}

TEST_F(ReadIniSettingsTest, LogSwitchIsOnForTrueExactly) {
    // The utility library trims blanks around a value, so "true " in the file reads as "true";
    // what comes after a blank inside the value is kept. Names match in any case, the value
    // only as written.
    struct Case {
        // A switch file without the key and no switch file at all give the same line, so the trace
        // does not tell these two cases apart.
        const char* what;
        std::string log; // content of the switch file; empty: no file
        bool want;
        std::string wantLine;
    } const cases[] = {
        {.what = "true", .log = Ini("LOG=true\n"), .want = true, .wantLine = line::logTrue},
        {.what = "section and key in any case",
         .log = "[smtp]\nLog=true\n",
         .want = true,
         .wantLine = line::logTrue},
        {.what = "blanks around the value are trimmed",
         .log = Ini("LOG = \ttrue  \n"),
         .want = true,
         .wantLine = line::logTrue},
        {.what = "capital letter",
         .log = Ini("LOG=True\n"),
         .want = false,
         .wantLine = "ReadIniSettings(): Log = 'True'\n"},
        {.what = "upper case",
         .log = Ini("LOG=TRUE\n"),
         .want = false,
         .wantLine = "ReadIniSettings(): Log = 'TRUE'\n"},
        {.what = "digit 1",
         .log = Ini("LOG=1\n"),
         .want = false,
         .wantLine = "ReadIniSettings(): Log = '1'\n"},
        {.what = "more after a blank",
         .log = Ini("LOG=true x\n"),
         .want = false,
         .wantLine = "ReadIniSettings(): Log = 'true x'\n"},
        {.what = "longer word",
         .log = Ini("LOG=trueish\n"),
         .want = false,
         .wantLine = "ReadIniSettings(): Log = 'trueish'\n"},
        {.what = "empty value",
         .log = Ini("LOG=\n"),
         .want = false,
         .wantLine = "ReadIniSettings(): Log = ''\n"},
        {.what = "259 characters fit the buffer",
         .log = Ini("LOG=" + std::string(259, 't') + "\n"),
         .want = false,
         .wantLine = "ReadIniSettings(): Log = '" + std::string(259, 't') + "'\n"},
        {.what = "no LOG key",
         .log = Ini("OTHER=true\n"),
         .want = false,
         .wantLine = line::Missing("LOG", "v5Log.ini")},
        {.what = "no switch file",
         .log = "",
         .want = false,
         .wantLine = line::Missing("LOG", "v5Log.ini")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Planted as the opposite of the wanted value, so that a load which left LOG alone would
        // fail in each row, also in those where no LOG is found.
        MailSettings.LOG = !c.want;
        bool ok = false;
        const std::string trace = Load(kAllFour, c.log, &ok);
        EXPECT_TRUE(ok); // the switch never fails the load
        EXPECT_EQ(MailSettings.LOG, c.want);
        // LOG is looked up after the four mail keys, so its line closes the trace whatever its
        // value.
        const std::string head = line::client + line::server + line::user + line::password;
        EXPECT_EQ(trace, head + c.wantLine);
    }
}

TEST_F(ReadIniSettingsTest, TimeoutIsOneToThreeThousandSixHundredSeconds) {
    // A refused value gives 0 and does not fail the load. 4294967297 is 2^32 + 1 and would become
    // a valid 1 if it were cut to 32 bits; 060 must be read as decimal 60, where an octal reading
    // would give 48.
    struct Case {
        const char* value; // null: no TIMEOUT key
        uint32_t want;
    } const cases[] = {
        {nullptr, 0},      {"0", 0},
        {"1", 1},          {"3600", 3600},
        {"3601", 0},       {"abc", 0},
        {"5x", 0},         {"-5", 0},
        {"+5", 0},         {"1 0", 0},
        {"", 0},           {"060", 60},
        {"4294967297", 0}, {"99999999999999999999", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(absent)");
        // A value that no row expects, so one left over from before the load is noticed.
        MailSettings.TIMEOUT = 77;
        std::string ini = kAllFour;
        // Null leaves the key out, whereas an empty string writes "TIMEOUT=" with nothing behind
        // it; both must end in 0.
        if (c.value != nullptr)
            ini += "TIMEOUT=" + std::string(c.value) + "\n";
        bool ok = false;
        const std::string trace = Load(ini, Ini("LOG=true\n"), &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(MailSettings.TIMEOUT, c.want);
        std::string want =
            line::client + line::server + line::user + line::password + line::logTrue;
        // Only an accepted value is traced, and as it is written in the file: for 060 the line
        // says '060' although the setting is 60. A refused one leaves no line.
        if (c.want != 0)
            want += "ReadIniSettings(): TIMEOUT = '" + std::string(c.value) + "'\n";
        EXPECT_EQ(trace, want);
    }
}

// The connection keys: a valid value is taken and traced, an absent key gives its default
// silently, and any other value fails the load with a line that names the key.
TEST_F(ReadIniSettingsTest, ConnectionKeysTakeExactValuesOrFailTheLoad) {
    const std::string head =
        line::client + line::server + line::user + line::password + line::logTrue;
    // Builds the line for a refused value. For example, PORT with "0" and notPort gives:
    // ReadIniSettings(): Error: PORT = '0' is not a port number from 1 to 65535!
    const auto bad = [](const std::string& key, const std::string& value,
                        const std::string& wanted) {
        return "ReadIniSettings(): Error: " + key + " = '" + value + "' " + wanted + "!\n";
    };
    const std::string notPort = "is not a port number from 1 to 65535";
    const std::string notMode = "is not none, starttls or implicit";
    const std::string notBool = "is not true or false";
    struct Case {
        const char* what;
        std::string lines; // added to the four keys
        bool want;
        std::string wantTrace; // after the lines of the four keys and LOG
        // The defaults of this field and the next three are expectations too: a row that does not
        // name one demands that an absent or refused key ends in its default. The last row shows
        // that a failed load still stores its valid values, with TLS at StartTls beside a refused
        // PORT and TLS_VERIFY.
        uint16_t port = DEFAULT_SMTP_PORT;
        TlsMode tls = TlsMode::None;
        std::string caFile = "";
        bool verify = true;
    } const cases[] = {
        {.what = "none of them: the defaults, no line", .lines = "", .want = true, .wantTrace = ""},
        {.what = "submission with STARTTLS",
         .lines = "PORT=587\nTLS=starttls\n",
         .want = true,
         .wantTrace = "ReadIniSettings(): PORT = '587'\nReadIniSettings(): TLS = 'starttls'\n",
         .port = 587,
         .tls = TlsMode::StartTls},
        {.what = "implicit TLS, own CA, no check",
         .lines = "PORT=465\nTLS=implicit\nTLS_CA_FILE=\\certs\\ca.pem\nTLS_VERIFY=false\n",
         .want = true,
         .wantTrace = "ReadIniSettings(): PORT = '465'\nReadIniSettings(): TLS = 'implicit'\n"
                      "ReadIniSettings(): TLS_CA_FILE = '\\certs\\ca.pem'\n"
                      "ReadIniSettings(): TLS_VERIFY = 'false'\n",
         .port = 465,
         .tls = TlsMode::Implicit,
         .caFile = "\\certs\\ca.pem",
         .verify = false},
        {.what = "the edges of PORT",
         .lines = "PORT=1\nTLS=none\nTLS_VERIFY=true\n",
         .want = true,
         .wantTrace = "ReadIniSettings(): PORT = '1'\nReadIniSettings(): TLS = 'none'\n"
                      "ReadIniSettings(): TLS_VERIFY = 'true'\n",
         .port = 1},
        {.what = "PORT 65535",
         .lines = "PORT=65535\n",
         .want = true,
         .wantTrace = "ReadIniSettings(): PORT = '65535'\n",
         .port = 65535},
        {.what = "PORT 0",
         .lines = "PORT=0\n",
         .want = false,
         .wantTrace = bad("PORT", "0", notPort)},
        {.what = "PORT 65536",
         .lines = "PORT=65536\n",
         .want = false,
         .wantTrace = bad("PORT", "65536", notPort)},
        {.what = "PORT with a letter",
         .lines = "PORT=25a\n",
         .want = false,
         .wantTrace = bad("PORT", "25a", notPort)},
        {.what = "PORT signed",
         .lines = "PORT=+25\n",
         .want = false,
         .wantTrace = bad("PORT", "+25", notPort)},
        {.what = "PORT empty",
         .lines = "PORT=\n",
         .want = false,
         .wantTrace = bad("PORT", "", notPort)},
        {.what = "PORT huge",
         .lines = "PORT=99999999999999999999\n",
         .want = false,
         .wantTrace = bad("PORT", "99999999999999999999", notPort)},
        {.what = "TLS in upper case",
         .lines = "TLS=STARTTLS\n",
         .want = false,
         .wantTrace = bad("TLS", "STARTTLS", notMode)},
        {.what = "TLS of another word",
         .lines = "TLS=ssl\n",
         .want = false,
         .wantTrace = bad("TLS", "ssl", notMode)},
        {.what = "TLS empty",
         .lines = "TLS=\n",
         .want = false,
         .wantTrace = bad("TLS", "", notMode)},
        {.what = "TLS_VERIFY yes",
         .lines = "TLS_VERIFY=yes\n",
         .want = false,
         .wantTrace = bad("TLS_VERIFY", "yes", notBool)},
        {.what = "TLS_VERIFY 0",
         .lines = "TLS_VERIFY=0\n",
         .want = false,
         .wantTrace = bad("TLS_VERIFY", "0", notBool)},
        {.what = "TLS_CA_FILE empty",
         .lines = "TLS_CA_FILE=\n",
         .want = false,
         .wantTrace = bad("TLS_CA_FILE", "", "is not a path of 1 to 127 characters")},
        {.what = "TLS_CA_FILE too long for a path",
         .lines = "TLS_CA_FILE=" + std::string(128, 'c') + "\n",
         .want = false,
         .wantTrace =
             bad("TLS_CA_FILE", std::string(128, 'c'), "is not a path of 1 to 127 characters")},
        {.what = "every bad value is told, the good ones kept",
         .lines = "PORT=x\nTLS=starttls\nTLS_VERIFY=no\n",
         .want = false,
         .wantTrace = bad("PORT", "x", notPort) + "ReadIniSettings(): TLS = 'starttls'\n" +
                      bad("TLS_VERIFY", "no", notBool),
         .port = DEFAULT_SMTP_PORT,
         .tls = TlsMode::StartTls},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case's values must not stay.
        MailSettings.PORT = 9;
        // None of the planted values is a default, so a row that expects defaults passes only if
        // the load has written them, even when it fails.
        MailSettings.TLS = TlsMode::Implicit;
        std::snprintf(MailSettings.TLS_CA_FILE, sizeof MailSettings.TLS_CA_FILE, "old");
        MailSettings.TLS_VERIFY = false;
        bool ok = !c.want;
        // Comparing the whole trace also shows that a bad key does not stop the lookups after it,
        // and that absent keys add no line.
        EXPECT_EQ(Load(kAllFour + c.lines, Ini("LOG=true\n"), &ok), head + c.wantTrace);
        EXPECT_EQ(ok, c.want);
        EXPECT_EQ(MailSettings.PORT, c.port);
        EXPECT_EQ(MailSettings.TLS, c.tls);
        EXPECT_EQ(std::string(MailSettings.TLS_CA_FILE), c.caFile);
        EXPECT_EQ(MailSettings.TLS_VERIFY, c.verify);
    }
}

// The default mask has only "Error" on: a complete configuration traces nothing, also with an
// invalid TIMEOUT.
TEST_F(ReadIniSettingsTest, DefaultMaskWithEveryKeyTracesNothing) {
    // Overrides the mask of SetUp, which also lets the progress lines through.
    ZoneMask() = ZONE_ERROR;
    for (const std::string& ini : {kAllFour, kAllFour + "TIMEOUT=never\n"}) {
        bool ok = false;
        // The switch file is supplied because a missing LOG would be traced as an error of its
        // own. The second text shows that a refused TIMEOUT is silent and leaves the load
        // successful.
        EXPECT_EQ(Load(ini, Ini("LOG=true\n"), &ok), "");
        EXPECT_TRUE(ok);
    }
}

// AUTH, MESSAGE_ID and CHARSET: absent gives the default and no line; a valid value its line; any
// other value (a wrong case, blanks inside, an empty value) fails the load with a line naming the
// key, while every other lookup still runs.
TEST_F(ReadIniSettingsTest, CheckedKeysTakeTheirValuesExactly) {
    // The lines come in the load's own order, not the file's: CHARSET, MESSAGE_ID, AUTH in the
    // file are traced as AUTH, MESSAGE_ID, CHARSET. XOAUTH2 without TOKEN_FILE is first traced as
    // a valid value and stored, and then the missing partner key fails the load.
    struct Case {
        const char* what;
        std::string lines; // added to kAllFour
        bool want;
        std::string wantTail; // after the lines of the four keys and LOG
        // As in the test of the connection keys, this default and the two below are what an absent
        // or refused key must give.
        AuthMechanism wantAuth = AuthMechanism::Login;
        bool wantMessageId = false;
        MailCharset wantCharset = MailCharset::ByText;
    } const cases[] = {
        {.what = "none of them", .lines = "", .want = true, .wantTail = ""},
        {.what = "AUTH=PLAIN",
         .lines = "AUTH=PLAIN\n",
         .want = true,
         .wantTail = "ReadIniSettings(): AUTH = 'PLAIN'\n",
         .wantAuth = AuthMechanism::Plain},
        {.what = "AUTH=LOGIN",
         .lines = "AUTH=LOGIN\n",
         .want = true,
         .wantTail = "ReadIniSettings(): AUTH = 'LOGIN'\n"},
        {.what = "all three set",
         .lines = "CHARSET=UTF-8\nMESSAGE_ID=true\nAUTH=PLAIN\n",
         .want = true,
         .wantTail = "ReadIniSettings(): AUTH = 'PLAIN'\nReadIniSettings(): MESSAGE_ID = 'true'\n"
                     "ReadIniSettings(): CHARSET = 'UTF-8'\n",
         .wantAuth = AuthMechanism::Plain,
         .wantMessageId = true,
         .wantCharset = MailCharset::Utf8},
        {.what = "a bearer token: AUTH and TOKEN_FILE",
         .lines = "AUTH=OAUTHBEARER\nTOKEN_FILE=\\PermStore\\token\n",
         .want = true,
         .wantTail = "ReadIniSettings(): AUTH = 'OAUTHBEARER'\n"
                     "ReadIniSettings(): TOKEN_FILE = '\\PermStore\\token'\n",
         .wantAuth = AuthMechanism::OAuthBearer},
        {.what = "AUTH=auto",
         .lines = "AUTH=auto\n",
         .want = true,
         .wantTail = "ReadIniSettings(): AUTH = 'auto'\n",
         .wantAuth = AuthMechanism::Auto},
        {.what = "XOAUTH2 without TOKEN_FILE: nothing to send",
         .lines = "AUTH=XOAUTH2\n",
         .want = false,
         .wantTail = "ReadIniSettings(): AUTH = 'XOAUTH2'\n"
                     "ReadIniSettings(): Error: AUTH = 'XOAUTH2' needs TOKEN_FILE, the file of the "
                     "access token!\n",
         .wantAuth = AuthMechanism::XOAuth2},
        {.what = "TOKEN_FILE empty",
         .lines = "TOKEN_FILE=\n",
         .want = false,
         .wantTail =
             "ReadIniSettings(): Error: TOKEN_FILE = '' is not a path of 1 to 127 characters!\n"},
        {.what = "MESSAGE_ID=false",
         .lines = "MESSAGE_ID=false\n",
         .want = true,
         .wantTail = "ReadIniSettings(): MESSAGE_ID = 'false'\n"},
        {.what = "CHARSET=ISO-8859-1",
         .lines = "CHARSET=ISO-8859-1\n",
         .want = true,
         .wantTail = "ReadIniSettings(): CHARSET = 'ISO-8859-1'\n",
         .wantCharset = MailCharset::Iso8859_1},
        {.what = "AUTH in lower case",
         .lines = "AUTH=plain\n",
         .want = false,
         .wantTail = "ReadIniSettings(): Error: AUTH = 'plain' is not LOGIN, PLAIN, XOAUTH2, "
                     "OAUTHBEARER or auto!\n"},
        {.what = "AUTH of another mechanism",
         .lines = "AUTH=CRAM-MD5\n",
         .want = false,
         .wantTail = "ReadIniSettings(): Error: AUTH = 'CRAM-MD5' is not LOGIN, PLAIN, XOAUTH2, "
                     "OAUTHBEARER or auto!\n"},
        {.what = "MESSAGE_ID=1",
         .lines = "MESSAGE_ID=1\n",
         .want = false,
         .wantTail = "ReadIniSettings(): Error: MESSAGE_ID = '1' is not true or false!\n"},
        {.what = "MESSAGE_ID empty",
         .lines = "MESSAGE_ID=\n",
         .want = false,
         .wantTail = "ReadIniSettings(): Error: MESSAGE_ID = '' is not true or false!\n"},
        {.what = "CHARSET=utf8",
         .lines = "CHARSET=utf8\n",
         .want = false,
         .wantTail = "ReadIniSettings(): Error: CHARSET = 'utf8' is not ISO-8859-1 or UTF-8!\n"},
        {.what = "a bad value beside good ones",
         .lines = "AUTH=PLAIN\nCHARSET=UTF 8\nMESSAGE_ID=true\n",
         .want = false,
         .wantTail = "ReadIniSettings(): AUTH = 'PLAIN'\nReadIniSettings(): MESSAGE_ID = 'true'\n"
                     "ReadIniSettings(): Error: CHARSET = 'UTF 8' is not ISO-8859-1 or UTF-8!\n",
         .wantAuth = AuthMechanism::Plain,
         .wantMessageId = true},
    };
    const std::string head =
        line::client + line::server + line::user + line::password + line::logTrue;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous mail's values must not stay.
        MailSettings.AUTH = AuthMechanism::Plain;
        // True and the two planted enum values differ from the defaults, so in a row without these
        // keys each check fails unless the load resets the field.
        MailSettings.MESSAGE_ID = true;
        MailSettings.CHARSET = MailCharset::Utf8;
        bool ok = !c.want;
        EXPECT_EQ(Load(kAllFour + c.lines, Ini("LOG=true\n"), &ok), head + c.wantTail);
        EXPECT_EQ(ok, c.want);
        EXPECT_EQ(MailSettings.AUTH, c.wantAuth);
        EXPECT_EQ(MailSettings.MESSAGE_ID, c.wantMessageId);
        EXPECT_EQ(MailSettings.CHARSET, c.wantCharset);
    }
}

// No part of the password reaches the trace in any zone, neither as it stands nor in base64.
TEST_F(ReadIniSettingsTest, PasswordNeverReachesTheTrace) {
    // Must be the same text as the PASSWORD of kAllFour, otherwise the searches below would look
    // for something that was never loaded.
    const std::string password = "Zq7#Wk2!Xv9";
    char encoded[Base64EncodedSize(11)];
    ASSERT_TRUE(Base64Encode(encoded, reinterpret_cast<const unsigned char*>(password.data()),
                             static_cast<int32_t>(password.size())));
    // Base64 turns each started group of 3 bytes into 4 characters: 11 bytes are 4 groups, hence
    // 16 characters, the last one a padding sign.
    const std::string base64(encoded, 16); // without CR LF
    // Turns on every zone bit, so that lines which are masked out by default are searched as well.
    ZoneMask() = 0xFFFFFFFF;
    bool ok = false;
    const std::string trace = Load(kAllFour + "TIMEOUT=30\n", Ini("LOG=true\n"), &ok);
    // Shows that the password was read and its lookup traced; without this, an empty trace would
    // satisfy the searches that follow.
    EXPECT_NE(trace.find(line::password), std::string::npos);
    // Slides a window of three characters over the password, from "Zq7" at 0 to "Xv9" at 8, nine
    // in all, so that a part of it is found too. Writing the bound as i + 3 <= size avoids a
    // subtraction in unsigned numbers.
    for (size_t i = 0; i + 3 <= password.size(); ++i)
        EXPECT_EQ(trace.find(password.substr(i, 3)), std::string::npos) << password.substr(i, 3);
    // The encoded form is looked for only as a whole, all 16 characters in one piece.
    EXPECT_EQ(trace.find(base64), std::string::npos);
}

} // namespace
