// The set-up at load: the prefix from the module's and the process's names, the mask and the
// style from "\registry.reg", in this process (which links the library) and in a child process
// that loads the shared library as any caller does.
#include "diag/trace.h"
#include "platform/module.h"
#include "platform/toolhelp.h"
#include "platform/wide.h"
#include "support/scratch_root.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testing_support::ReadHostFile;
using testing_support::ScratchRoot;

namespace {

// Puts the four globals that InitDiagnostics writes back to known values. The load hook has
// already run in this process, so without this a check could pass on values left by the hook or by
// an earlier case.
void ResetTraceSettings() {
    ZoneMask() = ZONE_ERROR;
    TraceStyle = 0x12;
    std::fill(std::begin(TracePrefix), std::end(TracePrefix), 0);
    std::fill(std::begin(ZoneTable.lpszName), std::end(ZoneTable.lpszName), 0);
}

// Wraps value lines in the header and the one key the tests use. Each value line must bring its
// own "\r\n", and an empty argument gives the key without values.
std::string Registry(const std::string& values) {
    return "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\DebugZones]\r\n" + values;
}

// Every test case runs in a fresh process, so what a test finds first is what the load hook left.
TEST(LoadHook, RanBeforeMainInAProgramThatLinksTheLibrary) {
    // The full prefix "diag_setup_test(diag_setup_test): " has 15 + 1 + 15 + 1 + 2 = 34
    // characters, so the limit of 32 drops exactly the ": " at its end.
    EXPECT_EQ(platform::ToUtf8(TracePrefix), "diag_setup_test(diag_setup_test)"); // cut at 32
    EXPECT_EQ(platform::ToUtf8(ZoneTable.lpszName), "diag_setup_test");
    // Compares addresses: the registration must point to the live table, not to a copy of it.
    EXPECT_EQ(platform::RegisteredDbgZones(platform::GetLibraryModule()), &ZoneTable);
}

// The cases fix the order of precedence: a value under the module's own name beats "Quorvat", so
// 0x10 wins over 0x11 in the fourth case, and the last case shows that the name is matched without
// regard to case. Mask and style are independent, so giving one leaves the other at its default.
TEST(InitDiagnostics, NamesThePrefixAndTakesTheRegistryValues) {
    struct Case {
        const char* registry; // null: no registry file
        platform::DWORD wantMask;
        platform::DWORD wantStyle;
    } const cases[] = {
        {.registry = nullptr, .wantMask = 0x10, .wantStyle = 0x12},
        // the key without the values
        {.registry = "\"Other\"=dword:00000001\r\n", .wantMask = 0x10, .wantStyle = 0x12},
        {.registry = "\"Quorvat\"=dword:00000011\r\n", .wantMask = 0x11, .wantStyle = 0x12},
        {.registry = "\"diag_setup_test\"=dword:00000010\r\n\"Quorvat\"=dword:00000011\r\n",
         .wantMask = 0x10,
         .wantStyle = 0x12},
        {.registry = "\"Quorvat.Style\"=dword:0000001a\r\n", .wantMask = 0x10, .wantStyle = 0x1A},
        {.registry = "\"Quorvat.Style\"=dword:000000e5\r\n\"DIAG_SETUP_TEST\"=dword:00000003\r\n",
         .wantMask = 0x03,
         .wantStyle = 0xE5},
    };
    const platform::HMODULE module = platform::GetLibraryModule();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.registry == nullptr ? "no registry" : c.registry);
        // A new root for each case, so that the registry file of the case before cannot be found
        // by this one.
        ScratchRoot root;
        if (c.registry != nullptr)
            root.write("\\registry.reg", Registry(c.registry));
        ResetTraceSettings();
        InitDiagnostics(module);
        // This program links the library statically: the library's module is the program.
        EXPECT_EQ(platform::ToUtf8(TracePrefix),
                  std::string("diag_setup_test(diag_setup_test): ").substr(0, TRACE_PREFIX_MAX));
        EXPECT_EQ(platform::ToUtf8(ZoneTable.lpszName), "diag_setup_test");
        EXPECT_EQ(ZoneMask(), c.wantMask);
        EXPECT_EQ(TraceStyle, c.wantStyle);
        EXPECT_EQ(platform::RegisteredDbgZones(module), &ZoneTable);
    }
}

// The registry is read before the program's main: a registry file that is no file, or far too
// large, must give the default settings at once, never hold the load (a pipe without a writer)
// or read for ever (/dev/zero, a sparse file of gigabytes). Each holds a mask that must not win.
TEST(InitDiagnostics, RegistryThatIsNoFileOrTooLargeGivesTheDefaults) {
    // A well-formed registry with mask 0x11, which differs from the default 0x10. If any of it
    // were taken from a file that must be refused, the mask would show it.
    const std::string values = Registry("\"Quorvat\"=dword:00000011\r\n");
    struct Case {
        const char* what;
        // A plain function pointer, which the lambdas convert to because they capture nothing;
        // that is why the root and the values come in as arguments.
        void (*make)(const ScratchRoot& root, const std::string& values);
    } const cases[] = {
        {.what = "a named pipe without a writer",
         .make =
             [](const ScratchRoot& root, const std::string&) {
                 // Opening a pipe for reading normally waits until a writer opens it, and here
                 // none ever does.
                 ASSERT_EQ(mkfifo(root.host("\\registry.reg").c_str(), 0644), 0);
             }},
        {.what = "a link to /dev/zero",
         .make =
             [](const ScratchRoot& root, const std::string&) {
                 fs::create_symlink("/dev/zero", root.host("\\registry.reg"));
             }},
        {.what = "a folder",
         .make = [](const ScratchRoot& root,
                    const std::string&) { fs::create_directory(root.host("\\registry.reg")); }},
        {.what = "one byte above 1 MiB",
         .make =
             [](const ScratchRoot& root, const std::string& values) {
                 // Pads the valid registry to 1048576 + 1 bytes. The values end with a line break,
                 // so the filler is one line of its own starting with ';', a comment in this
                 // format: only the size can be the reason for refusing the file.
                 root.write("\\registry.reg",
                            values + std::string((size_t{1} << 20) + 1 - values.size(), ';'));
             }},
        {.what = "a sparse file of 8 GiB",
         .make =
             [](const ScratchRoot& root, const std::string& values) {
                 const std::string path = root.write("\\registry.reg", values);
                 // Extends the file without writing data: the values stay at its start and the
                 // rest reads as zeros. The shift is done in off_t because 8 << 30 does not fit a
                 // 32-bit int.
                 ASSERT_EQ(truncate(path.c_str(), off_t{8} << 30), 0);
             }},
    };
    const platform::HMODULE module = platform::GetLibraryModule();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchRoot root;
        c.make(root, values);
        ResetTraceSettings();
        // That this call returns at all is part of the check, since a blocking open or an endless
        // read would hold the test here.
        InitDiagnostics(module);
        EXPECT_EQ(ZoneMask(), 0x10u);
        EXPECT_EQ(TraceStyle, 0x12u);
        // The zone table is registered even when the registry gives nothing.
        EXPECT_EQ(platform::RegisteredDbgZones(module), &ZoneTable);
    }
    // The same values in a file of exactly 1 MiB are read.
    ScratchRoot root;
    // The accepted side of the limit: 1048576 bytes, one fewer than the refused case above, with
    // the same values and the same kind of filler.
    root.write("\\registry.reg", values + std::string((size_t{1} << 20) - values.size(), ';'));
    ResetTraceSettings();
    InitDiagnostics(module);
    EXPECT_EQ(ZoneMask(), 0x11u);
}

TEST(DllMain, OnlyTheProcessAttachDoesAnything) {
    ScratchRoot root;
    // The registry serves as a witness: had the set-up run, the mask would turn from the reset
    // value into 0x11 and the prefix would be filled.
    root.write("\\registry.reg", Registry("\"Quorvat\"=dword:00000011\r\n"));
    for (const platform::DWORD reason :
         {platform::DLL_THREAD_ATTACH, platform::DLL_THREAD_DETACH, platform::DLL_PROCESS_DETACH}) {
        ResetTraceSettings();
        EXPECT_TRUE(DllMain(platform::GetLibraryModule(), reason, nullptr));
        EXPECT_EQ(ZoneMask(), ZONE_ERROR);
        EXPECT_EQ(TracePrefix[0], 0);
    }
    ResetTraceSettings();
    // The same file and the same reset state now give 0x11, which proves that the unchanged mask
    // in the loop came from the reason passed and not from an unreadable registry.
    EXPECT_TRUE(DllMain(platform::GetLibraryModule(), platform::DLL_PROCESS_ATTACH, nullptr));
    EXPECT_EQ(ZoneMask(), 0x11u);
}

TEST(InitDiagnostics, UnknownModuleLeavesPrefixAndNameEmpty) {
    ScratchRoot root;
    ResetTraceSettings();
    InitDiagnostics(0x1234); // no module starts there
    EXPECT_EQ(TracePrefix[0], 0);
    EXPECT_EQ(ZoneTable.lpszName[0], 0);
    EXPECT_EQ(ZoneMask(), ZONE_ERROR);
}

// The handle that tool help lists for the module file named `name`, or 0.
platform::HMODULE ModuleNamed(const std::string& name) {
    // Process id 0 stands for the calling process.
    const platform::HANDLE snapshot =
        platform::CreateToolhelp32Snapshot(platform::TH32CS_SNAPMODULE, 0);
    platform::MODULEENTRY32 entry{};
    // By the tool help convention the caller states the size of the structure before the first
    // call.
    entry.dwSize = sizeof entry;
    platform::HMODULE found = 0;
    // The walk stops at the first match, and a name that is not listed leaves 0. Both ways reach
    // the close of the snapshot below.
    for (bool more = platform::Module32First(snapshot, &entry); more && found == 0;
         more = platform::Module32Next(snapshot, &entry)) {
        if (platform::ToUtf8(entry.szModule) == name)
            found = entry.hModule;
    }
    platform::CloseToolhelp32Snapshot(snapshot);
    return found;
}

// Only the last extension goes, so "a.b.so" becomes "a.b". For the long name, 29 characters plus
// "(" leave two for the process name before the limit of 32, hence "(di".
TEST(InitDiagnostics, ModuleNameLosesItsExtensionAndIsCutAt29) {
    const std::string forty(40, 'm');
    struct Case {
        std::string file;
        std::string wantName;
        std::string wantPrefix;
    } const cases[] = {
        {.file = "a.b.so", .wantName = "a.b", .wantPrefix = "a.b(diag_setup_test): "},
        {.file = forty + ".so",
         .wantName = forty.substr(0, 29),
         .wantPrefix = forty.substr(0, 29) + "(di"},
    };
    ScratchRoot root;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string copy = root.path() + "/" + c.file;
        // The name under test comes from the file, so the library is copied under each name and
        // loaded from there.
        fs::copy_file(SMTPMAIL_LIBRARY_PATH, copy);
        void* library = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        const platform::HMODULE module = ModuleNamed(c.file);
        ASSERT_NE(module, 0u);
        // Must come after dlopen, which runs the load hook of the copy. The call below is this
        // program's own InitDiagnostics and fills this program's globals; the handle only tells it
        // which module to name.
        ResetTraceSettings();
        InitDiagnostics(module);
        EXPECT_EQ(platform::ToUtf8(ZoneTable.lpszName), c.wantName);
        EXPECT_EQ(platform::ToUtf8(TracePrefix), c.wantPrefix);
        dlclose(library);
    }
}

// --- The shared library in a process of its own ---------------------------------------------

struct ProbeRun {
    // Stays -1 when the fork fails, and is also -1 when a signal ended the child. 127 means that
    // the program could not be started.
    int status = -1;
    std::string err; // the debug output
    std::string out; // the console
};

// Runs `program` with `args` (SMTPMAIL_ROOT as the caller has set it) and collects its output.
ProbeRun RunProbe(const ScratchRoot& root, const std::string& program,
                  const std::vector<std::string>& args = {}) {
    const std::string errFile = root.path() + "/probe.err";
    const std::string outFile = root.path() + "/probe.out";
    // Built before the fork, so that the child has no memory to allocate. The pointers refer to
    // the caller's strings, which outlive the call; the casts are needed because execv takes
    // non-const pointers.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, 2);
        dup2(out, 1);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and the stream buffers
        // inherited from the test program, which would otherwise run or be written twice.
        _exit(127);
    }
    ProbeRun run;
    if (child < 0)
        return run;
    int status = 0;
    // The output files are read only after the child has ended, so they are complete.
    waitpid(child, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.err = ReadHostFile(errFile);
    run.out = ReadHostFile(outFile);
    return run;
}

std::string ProbePath() {
    // The environment variable, when set, replaces the build folder as the place of the probe.
    const char* dir = std::getenv("SMTPMAIL_TEST_PROGRAMS");
    return std::string(dir != nullptr ? dir : SMTPMAIL_BINARY_DIR "/tests") + "/trace_probe";
}

// A line of the settings load (zone Error) and the mail file's progress line (zone Default).
constexpr const char* kFailure = "ReadIniSettings(): Error: Could not read \"CLIENT_NAME\"";
constexpr const char* kProgress = "WriteMailFile(): Create file '\\probe.mail'";

// Finds `line` anywhere in the text, even in the middle of a line. A search without a prefix
// therefore also matches a prefixed line, so callers that care check the line starts separately.
bool HasLine(const std::string& text, const std::string& line) {
    return text.find(line) != std::string::npos;
}

// The lines of a trace, each without its line break.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    // A last line without a break is kept, and a final break adds no empty line: "a\nb" gives "a"
    // and "b", "a\n" gives only "a". When no break is left, the huge length passed to substr is
    // clamped to the end of the text.
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// The masks separate the two probe lines: 0x10 lets the failure through, 0x01 the progress line,
// 0x11 both. In the style, 0x1A is the default 0x12 plus the console bit 0x08, while 0xE5 has
// neither that bit nor the prefix bit 0x10.
TEST(LoadedLibrary, RegistryAndNamesTakeEffectInTheLoadingProcess) {
    const std::string named = "libsmtpmail(trace_probe): ";
    struct Case {
        const char* what;
        const char* registry; // null: no registry file
        std::string prefix;   // every line begins with it
        bool wantFailure;
        bool wantProgress;
        bool wantConsole;
    } const cases[] = {
        {.what = "defaults",
         .registry = nullptr,
         .prefix = named,
         .wantFailure = true,
         .wantProgress = false,
         .wantConsole = false},
        {.what = "Quorvat 0x11",
         .registry = "\"Quorvat\"=dword:00000011\r\n",
         .prefix = named,
         .wantFailure = true,
         .wantProgress = true,
         .wantConsole = false},
        {.what = "the module's own value wins",
         .registry = "\"Quorvat\"=dword:00000011\r\n\"libsmtpmail\"=dword:00000010\r\n",
         .prefix = named,
         .wantFailure = true,
         .wantProgress = false,
         .wantConsole = false},
        {.what = "console copy",
         .registry = "\"Quorvat.Style\"=dword:0000001A\r\n",
         .prefix = named,
         .wantFailure = true,
         .wantProgress = false,
         .wantConsole = true},
        {.what = "no prefix",
         .registry = "\"Quorvat.Style\"=dword:000000E5\r\n",
         .prefix = "",
         .wantFailure = true,
         .wantProgress = false,
         .wantConsole = false},
        {.what = "Error off",
         .registry = "\"Quorvat\"=dword:00000001\r\n",
         .prefix = named,
         .wantFailure = false,
         .wantProgress = true,
         .wantConsole = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchRoot root;
        if (c.registry != nullptr)
            root.write("\\registry.reg", Registry(c.registry));
        const ProbeRun run = RunProbe(root, ProbePath());
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(HasLine(run.err, c.prefix + kFailure), c.wantFailure) << run.err;
        EXPECT_EQ(HasLine(run.err, c.prefix + kProgress), c.wantProgress) << run.err;
        for (const std::string& line : Lines(run.err)) {
            EXPECT_TRUE(line.starts_with(c.prefix)) << line;
            // Every string starts with an empty prefix, so the check above proves nothing in that
            // case and the absence of the usual prefix is tested instead.
            if (c.prefix.empty()) {
                EXPECT_FALSE(line.starts_with("libsmtpmail(")) << line;
            }
        }
        // The console copy must equal the debug output in full. Without it the console must stay
        // empty, so the probe itself may print nothing there on success.
        EXPECT_EQ(run.out, c.wantConsole ? run.err : "");
    }
}

TEST(LoadedLibrary, LongProcessNameCutsThePrefixAt32) {
    ScratchRoot root;
    const std::string name = "probe_with_a_name_of_30_chars_"; // 30 characters
    ASSERT_EQ(name.size(), 30u);
    const std::string copy = root.path() + "/" + name;
    fs::copy_file(ProbePath(), copy);
    fs::permissions(copy, fs::perms::owner_all);
    const ProbeRun run = RunProbe(root, copy);
    // "libsmtpmail(" takes 12 of the 32 characters and leaves 20 for the process name. The closing
    // "): " is lost, so the message follows the cut name directly.
    const std::string prefix = "libsmtpmail(" + name.substr(0, 20);
    ASSERT_EQ(prefix.size(), 32u);
    EXPECT_TRUE(run.err.starts_with(prefix + kFailure)) << run.err;
}

TEST(LoadedLibrary, CopyUnderAnotherNameNamesItsOwnPrefix) {
    ScratchRoot root;
    // The key is the name of the copy without ".so", so this mask applies only if the library
    // looks itself up by its actual file name.
    root.write("\\registry.reg", Registry("\"a.b\"=dword:00000011\r\n"));
    const std::string copy = root.path() + "/a.b.so";
    fs::copy_file(SMTPMAIL_LIBRARY_PATH, copy);
    // The argument makes the probe load the copy. Only the module part of the prefix changes; the
    // process is still trace_probe.
    const ProbeRun run = RunProbe(root, ProbePath(), {copy});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(run.err.starts_with(std::string("a.b(trace_probe): ") + kFailure)) << run.err;
    // The copy's own registry value turned its progress line on.
    EXPECT_TRUE(HasLine(run.err, std::string("a.b(trace_probe): ") + kProgress)) << run.err;
}

} // namespace
