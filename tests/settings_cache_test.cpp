// Settings files read once for many loads: inside a scope a load gives what a load alone gives,
// an edited settings file is read again, and the activity-log switch is read once per scope.
#include "diag/trace.h"
#include "settings/mail_settings.h"
#include "settings/settings_cache.h"
#include "support/scratch_root.h"
#include "support/trace_capture.h"
#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string>

using testing_support::ScratchRoot;
using testing_support::TraceCapture;

namespace {

const testing_support::EveryTestWithin kBound{std::chrono::seconds(30)};

constexpr const char* kMailIni = "\\smtp.ini";

std::string Ini(const std::string& lines) {
    return "[SMTP]\n" + lines;
}

const std::string kSettings = Ini("CLIENT_NAME=ctrl-7\nMAILSERVER_IP_ADDRESS=10.1.2.3\n"
                                  "USER=ann\nPASSWORD=Zq7#Wk2!Xv9\nPORT=2526\n");

// What one load gave: its result, its trace and the fields that the cases change.
struct Loaded {
    bool ok;
    std::string trace;
    std::string user;
    bool log;
    bool operator==(const Loaded&) const = default;
};

void PrintTo(const Loaded& l, std::ostream* out) {
    *out << (l.ok ? "ok" : "failed") << " user=" << l.user << " log=" << l.log << "\n" << l.trace;
}

class SettingsCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ZoneMask() = ZONE_DEFAULT | ZONE_ERROR;
        TracePrefix[0] = 0;
    }

    Loaded Load() {
        TraceCapture capture;
        const bool ok = ReadIniSettings(kMailIni);
        return {ok, capture.stderrText(), MailSettings.USER, MailSettings.LOG};
    }

    // Sets a file's times an hour back, so that it no longer counts as just written.
    void Age(const char* devicePath) {
        const timespec times[2] = {{.tv_sec = time(nullptr) - 3600, .tv_nsec = 0},
                                   {.tv_sec = time(nullptr) - 3600, .tv_nsec = 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, root.host(devicePath).c_str(), times, 0), 0);
    }

    ScratchRoot root;
};

// The same file loaded alone, loaded in a scope, and loaded again in that scope: the same result,
// lines and values, for files that a slot keeps, one too large for a slot, one above the limit of
// a settings file, a missing one, and one that is a folder.
TEST_F(SettingsCacheTest, LoadInScopeGivesWhatALoadAloneGives) {
    struct Case {
        const char* what;
        std::optional<std::string> ini; // none: no file
        bool folder = false;
    };
    const Case cases[] = {
        {"a plain file", kSettings},
        {"a key missing, a bad value", Ini("CLIENT_NAME=c\nMAILSERVER_IP_ADDRESS=m\nTLS=yes\n")},
        {"larger than a slot", kSettings + std::string(20 * 1024, ';') + "\n"},
        {"above the limit", kSettings + std::string(SETTINGS_FILE_MAX, ';')},
        {"missing", std::nullopt},
        {"a folder", std::nullopt, true},
    };
    root.write(LOG_SWITCH_FILE, Ini("LOG=true\n"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(root.host(kMailIni).c_str());
        if (c.ini)
            root.write(kMailIni, *c.ini);
        if (c.folder) {
            ASSERT_EQ(::mkdir(root.host(kMailIni).c_str(), 0700), 0);
        }
        const Loaded alone = Load();
        const SettingsReadScope scope;
        EXPECT_EQ(Load(), alone);
        EXPECT_EQ(Load(), alone);
        if (c.folder)
            ::rmdir(root.host(kMailIni).c_str());
    }
}

// Between two loads of one scope the settings file is rewritten in place with the same size,
// replaced by another file, removed, or made: the second load reads what is there now.
TEST_F(SettingsCacheTest, ChangedSettingsFileIsReadAgain) {
    const std::string bob = Ini("CLIENT_NAME=ctrl-7\nMAILSERVER_IP_ADDRESS=10.1.2.3\n"
                                "USER=bob\nPASSWORD=Zq7#Wk2!Xv9\nPORT=2526\n");
    ASSERT_EQ(bob.size(), kSettings.size());
    struct Case {
        const char* what;
        bool before; // a file at the first load
        bool aged;   // its times set an hour back after the first load
        void (*change)(const ScratchRoot&, const std::string&);
        bool after; // a file at the second load
    };
    const Case cases[] = {
        {"rewritten in place, just now", true, false,
         [](const ScratchRoot& r, const std::string& to) { r.write(kMailIni, to); }, true},
        {"an old file replaced by a renamed one", true, true,
         [](const ScratchRoot& r, const std::string& to) {
             r.write("\\smtp.ini.new", to);
             ASSERT_EQ(std::rename(r.host("\\smtp.ini.new").c_str(), r.host(kMailIni).c_str()), 0);
         },
         true},
        {"removed", true, true,
         [](const ScratchRoot& r, const std::string&) { std::remove(r.host(kMailIni).c_str()); },
         false},
        {"made", false, false,
         [](const ScratchRoot& r, const std::string& to) { r.write(kMailIni, to); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(root.host(kMailIni).c_str());
        if (c.before)
            root.write(kMailIni, kSettings);
        const SettingsReadScope scope;
        const Loaded first = Load();
        EXPECT_EQ(first.ok, c.before);
        if (c.aged)
            Age(kMailIni);
        c.change(root, bob);
        const Loaded second = Load();
        EXPECT_EQ(second.ok, c.after);
        if (c.after) {
            EXPECT_EQ(second.user, "bob");
        }
    }
}

// The switch is read once per scope: a change inside it waits for the next call.
TEST_F(SettingsCacheTest, LogSwitchIsReadOncePerScope) {
    root.write(kMailIni, kSettings);
    root.write(LOG_SWITCH_FILE, Ini("LOG=true\n"));
    {
        const SettingsReadScope scope;
        EXPECT_TRUE(Load().log);
        root.write(LOG_SWITCH_FILE, Ini("LOG=off\n"));
        EXPECT_TRUE(Load().log);
    }
    EXPECT_FALSE(Load().log);
}

} // namespace
