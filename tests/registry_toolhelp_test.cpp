// The registry file and tool help: what a key holds, how its lines are read, and that the
// process and the library's module are listed under their names.
#include "platform/error.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/toolhelp.h"
#include "platform/wide.h"
#include "support/scratch_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

using testing_support::ScratchRoot;

namespace {

// The value `name` of key `subKey`, or the error code.
struct Read {
    // The code of the open if that failed, otherwise the code of the query.
    platform::LONG result;
    // Meaningful only when result is REG_OK: it is 0 after a failed open and normally still the
    // filler after a failed query.
    platform::DWORD value;
};
// Opens the key, queries one value and closes the key again, so each call stands alone and leaves
// no handle behind. A failed open returns early, as there is then nothing to close.
Read ReadDword(const char16_t* subKey, const char16_t* name) {
    platform::HKEY key = 0;
    const platform::LONG opened =
        platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, subKey, &key);
    if (opened != platform::REG_OK)
        return {opened, 0};
    // A filler that no line of the test registry holds, so a query that reports success without
    // writing the value shows up as a wrong number.
    platform::DWORD value = 0xCCCCCCCC;
    platform::DWORD size = sizeof value;
    const platform::LONG result = platform::RegQueryValueEx(key, name, &value, &size);
    EXPECT_EQ(platform::RegCloseKey(key), platform::REG_OK);
    return {result, value};
}

// Each line sets up one reading rule. The same value name stands in three sections with 0xff, 0x11
// and 3, so the number read tells which section answered. The second section and its values vary
// in letter case, in blanks around the equals sign and in the number of digits. "TooLong" has nine
// hex digits, one more than a dword can hold, and "NotHex" ends in a letter that is no hex digit.
constexpr const char* kRegistry = "REGEDIT4\r\n"
                                  "\r\n"
                                  "; trace settings\r\n"
                                  "[HKEY_LOCAL_MACHINE\\Other]\r\n"
                                  "\"Quorvat\"=dword:000000ff\r\n"
                                  "[hkey_local_machine\\debugzones]\r\n"
                                  "\"Quorvat\"=dword:00000011\r\n"
                                  "\"quorvat.style\" = dword:1A\r\n"
                                  "\"Dup\"=dword:00000001\r\n"
                                  "\"Dup\"=dword:00000002\r\n"
                                  "\"Text\"=\"a string\"\r\n"
                                  "\"TooLong\"=dword:000000001\r\n"
                                  "\"NotHex\"=dword:0000001g\r\n"
                                  "\"Esc\\\"aped\"=dword:FFFFFFFF\r\n"
                                  "[-HKEY_LOCAL_MACHINE\\Gone]\r\n"
                                  "\"x\"=dword:00000001\r\n"
                                  "[HKEY_LOCAL_MACHINE\\DebugZones\\Sub]\r\n"
                                  "\"Quorvat\"=dword:00000003\r\n";

// Each row goes through ReadDword with a fresh open. A missing key, a missing value and a value
// that is not a well-formed dword must all end in the same code, ERROR_FILE_NOT_FOUND.
TEST(Registry, ReadsDwordValuesOfTheKeySection) {
    ScratchRoot root;
    root.write("\\registry.reg", kRegistry);
    struct Case {
        const char16_t* key;
        const char16_t* name;
        platform::LONG wantResult;
        platform::DWORD wantValue;
    } const cases[] = {
        // its own section, not "Other"'s
        {.key = u"DebugZones",
         .name = u"Quorvat",
         .wantResult = platform::REG_OK,
         .wantValue = 0x11},
        // names ignore case
        {.key = u"DEBUGZONES",
         .name = u"QUORVAT.STYLE",
         .wantResult = platform::REG_OK,
         .wantValue = 0x1A},
        // the later line wins
        {.key = u"DebugZones", .name = u"Dup", .wantResult = platform::REG_OK, .wantValue = 2},
        {.key = u"DebugZones",
         .name = u"Esc\"aped",
         .wantResult = platform::REG_OK,
         .wantValue = 0xFFFFFFFF},
        // only dwords are kept
        {.key = u"DebugZones",
         .name = u"Text",
         .wantResult = platform::ERROR_FILE_NOT_FOUND,
         .wantValue = 0},
        {.key = u"DebugZones",
         .name = u"TooLong",
         .wantResult = platform::ERROR_FILE_NOT_FOUND,
         .wantValue = 0},
        {.key = u"DebugZones",
         .name = u"NotHex",
         .wantResult = platform::ERROR_FILE_NOT_FOUND,
         .wantValue = 0},
        {.key = u"DebugZones",
         .name = u"Missing",
         .wantResult = platform::ERROR_FILE_NOT_FOUND,
         .wantValue = 0},
        {.key = u"DebugZones\\Sub",
         .name = u"Quorvat",
         .wantResult = platform::REG_OK,
         .wantValue = 3},
        // a deletion opens no key
        {.key = u"Gone",
         .name = u"x",
         .wantResult = platform::ERROR_FILE_NOT_FOUND,
         .wantValue = 0},
        {.key = u"Nothing",
         .name = u"Quorvat",
         .wantResult = platform::ERROR_FILE_NOT_FOUND,
         .wantValue = 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::ToUtf8(c.key) + "/" + platform::ToUtf8(c.name));
        const Read got = ReadDword(c.key, c.name);
        EXPECT_EQ(got.result, c.wantResult);
        // The value of a failed read is 0 or the filler, depending on the step that failed, so
        // wantValue is compared for successful rows alone.
        if (c.wantResult == platform::REG_OK) {
            EXPECT_EQ(got.value, c.wantValue);
        }
    }
}

// Covers the failures around a valid key in the order a caller could meet them: no file yet, a
// buffer that is too small, then a handle used after its close.
TEST(Registry, MissingFileSmallBufferAndStaleHandle) {
    ScratchRoot root;
    // Runs before the file is written: a missing registry file must look the same to the caller as
    // a missing key.
    EXPECT_EQ(ReadDword(u"DebugZones", u"Quorvat").result, platform::ERROR_FILE_NOT_FOUND);

    root.write("\\registry.reg", kRegistry);
    platform::HKEY key = 0;
    ASSERT_EQ(platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, u"DebugZones", &key),
              platform::REG_OK);
    EXPECT_NE(key, 0);
    unsigned char data[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    // Offers 2 bytes for a 4-byte dword. The query must refuse, and must still report the needed
    // size through the same variable.
    platform::DWORD size = 2;
    EXPECT_EQ(platform::RegQueryValueEx(key, u"Quorvat", data, &size), platform::REG_MORE_DATA);
    EXPECT_EQ(size, 4u);
    // The stored value is 0x11, so on a little-endian host a partial write would change this first
    // byte from 0xAA to 0x11.
    EXPECT_EQ(data[0], 0xAA) << "nothing is written into a buffer that is too small";

    ASSERT_EQ(platform::RegCloseKey(key), platform::REG_OK);
    // Offers enough room this time, so that the refusal can come only from the closed handle and
    // not from the buffer.
    size = 4;
    EXPECT_EQ(platform::RegQueryValueEx(key, u"Quorvat", data, &size),
              platform::ERROR_INVALID_HANDLE);
    // A second close of the same handle is reported as an error too, not quietly accepted.
    EXPECT_EQ(platform::RegCloseKey(key), platform::ERROR_INVALID_HANDLE);
}

// The expected name of this test's executable. It has to change together with the name of the
// built program, or the tool help checks fail.
std::string ProgramName() {
    return "registry_toolhelp_test";
}

// Walks the processes and then the modules of one snapshot, restarts the module walk, and finally
// checks that the closed handle is refused by both a walk and a second close.
TEST(ToolHelp, ListsThisProcessAndTheLibraryModule) {
    const platform::DWORD self = platform::GetCurrentProcessId();
    const platform::HANDLE snapshot = platform::CreateToolhelp32Snapshot(
        platform::TH32CS_SNAPPROCESS | platform::TH32CS_SNAPMODULE | platform::TH32CS_SNAPNOHEAPS,
        self);
    // INVALID_HANDLE_VALUE and 0 are different values, and neither may come back as a usable
    // snapshot.
    ASSERT_NE(snapshot, platform::INVALID_HANDLE_VALUE);
    ASSERT_NE(snapshot, 0);

    platform::PROCESSENTRY32 process{};
    // The size has to be filled in before the first call. An entry whose size is 0 is refused, as
    // the last test shows for modules.
    process.dwSize = sizeof process;
    // Stays empty if the walk never meets this process, and an empty optional cannot equal the
    // expected name.
    std::optional<std::string> exe;
    std::vector<platform::DWORD> ids;
    // The ids are kept in the order of the walk, because the checks below depend on position as
    // well as on presence.
    for (bool more = platform::Process32First(snapshot, &process); more;
         more = platform::Process32Next(snapshot, &process)) {
        ids.push_back(process.th32ProcessID);
        if (process.th32ProcessID == self)
            exe = platform::ToUtf8(process.szExeFile);
    }
    // Read directly after the loop, before another platform call can replace the code that the
    // last Process32Next left.
    EXPECT_EQ(platform::GetLastError(), 18u) << "ERROR_NO_MORE_FILES ends the walk";
    EXPECT_EQ(exe, ProgramName());
    // A snapshot for this process lists it first, the set-up's walk stopping there; past it come
    // the host's other processes (the test's parent among them), this one not again.
    ASSERT_GT(ids.size(), 1u);
    EXPECT_EQ(ids.front(), self);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), self), 1);
    // The cast is needed because getppid returns a signed pid_t while the list holds DWORDs.
    EXPECT_NE(std::find(ids.begin(), ids.end(), static_cast<platform::DWORD>(getppid())),
              ids.end());

    // This program links the library statically, so the library's module is the program.
    const platform::HMODULE library = platform::GetLibraryModule();
    // Fatal on 0, since the module walk looks for this handle and could not give a meaningful
    // match without it.
    ASSERT_NE(library, 0u);
    platform::MODULEENTRY32 module{};
    module.dwSize = sizeof module;
    std::optional<std::string> name;
    bool first = true;
    // Besides the order, the walk checks that every module belongs to this process and finds the
    // one whose handle GetLibraryModule returned.
    for (bool more = platform::Module32First(snapshot, &module); more;
         more = platform::Module32Next(snapshot, &module)) {
        if (first) {
            EXPECT_EQ(platform::ToUtf8(module.szModule), ProgramName()) << "the program first";
        }
        first = false;
        EXPECT_EQ(module.th32ProcessID, self);
        // The match by handle ties two sources together: the library's own idea of its module and
        // the list in the snapshot.
        if (module.hModule == library)
            name = platform::ToUtf8(module.szModule);
    }
    EXPECT_EQ(name, ProgramName());

    // A walk can start again from the first entry.
    ASSERT_TRUE(platform::Module32First(snapshot, &module));
    // The same entry is reused, so the name seen here must have been written by the restarted walk
    // over what the first walk left.
    EXPECT_EQ(platform::ToUtf8(module.szModule), ProgramName());

    EXPECT_TRUE(platform::CloseToolhelp32Snapshot(snapshot));
    // A failed Process32First can mean an empty list as well as a bad handle, so the error code
    // below is what tells them apart.
    EXPECT_FALSE(platform::Process32First(snapshot, &process));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_HANDLE);
    EXPECT_FALSE(platform::CloseToolhelp32Snapshot(snapshot));
}

// Process 1 stands for a process other than the test. Id 0 means the calling process, so the
// second snapshot succeeds and only the entry's missing size can make Module32First fail.
TEST(ToolHelp, RefusesModulesOfAnotherProcessAndAnUnsizedEntry) {
    EXPECT_EQ(platform::CreateToolhelp32Snapshot(platform::TH32CS_SNAPMODULE, 1),
              platform::INVALID_HANDLE_VALUE);
    const platform::HANDLE snapshot =
        platform::CreateToolhelp32Snapshot(platform::TH32CS_SNAPMODULE, 0);
    ASSERT_NE(snapshot, platform::INVALID_HANDLE_VALUE);
    platform::MODULEENTRY32 module{}; // dwSize left 0
    EXPECT_FALSE(platform::Module32First(snapshot, &module));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(platform::CloseToolhelp32Snapshot(snapshot));
}

} // namespace
