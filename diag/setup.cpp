// The set-up done when a process loads the library: the trace prefix from the names of the
// module and the process, the zone mask and the style from the registry, the zone registration
// and the debug library's start. It cannot fail and traces nothing.
#include "diag/trace.h"
#include "platform/registry.h"
#include "platform/toolhelp.h"
#include "platform/tracelib.h"
#include "platform/wide.h"

#include <array>
#include <span>

using platform::DWORD;
using platform::WCHAR;

namespace {

// At most this many characters of the module's name enter the zone record and the prefix.
constexpr int kModuleNameMax = 29;
// The prefix in narrow characters, as the debug library takes it: at most 31 and the terminator.
constexpr size_t kNarrowPrefixBuffer = 32;

// A shared object's version after its ".so": ".1", ".1.0.0" (digits and dots, a digit first).
bool IsSoVersion(const WCHAR* p) {
    if (*p == 0)
        return true;
    if (p[0] != u'.' || p[1] < u'0' || p[1] > u'9')
        return false;
    for (++p; *p != 0; ++p)
        if (*p != u'.' && (*p < u'0' || *p > u'9'))
            return false;
    return true;
}

// Cuts a file name at its extension, so that "libsmtpmail.so" names the module "libsmtpmail",
// and so do "libsmtpmail.so.1" and "libsmtpmail.so.1.0.0" (the versioned files of one library),
// and "a.b.so" names it "a.b": at the last ".so" that only a version follows, else at the last '.'.
void CutExtension(WCHAR* name) {
    WCHAR* dot = nullptr;
    WCHAR* so = nullptr;
    for (WCHAR* p = name; *p != 0; ++p) {
        if (*p != u'.')
            continue;
        dot = p;
        if (p[1] == u's' && p[2] == u'o' && IsSoVersion(p + 3))
            so = p;
    }
    if (so != nullptr)
        *so = 0;
    else if (dot != nullptr)
        *dot = 0;
}

// Reads one dword value into `setting`; an absent (or unreadable) value leaves it as it was.
void ReadSetting(platform::HKEY key, const WCHAR* name, DWORD* setting) {
    DWORD value = 0;
    DWORD size = sizeof value;
    if (platform::RegQueryValueEx(key, name, &value, &size) == platform::REG_OK &&
        size == sizeof value)
        *setting = value;
}

// Takes the process's and the module's names from tool help and writes the prefix and the zone
// record's module name. Both stay empty when there is no snapshot or the module is not in it.
void NameTrace(platform::HMODULE module) {
    const DWORD self = platform::GetCurrentProcessId();
    const platform::HANDLE snapshot = platform::CreateToolhelp32Snapshot(
        platform::TH32CS_SNAPPROCESS | platform::TH32CS_SNAPMODULE | platform::TH32CS_SNAPNOHEAPS,
        self);
    if (snapshot == platform::INVALID_HANDLE_VALUE)
        return;

    platform::PROCESSENTRY32 process{};
    process.dwSize = sizeof process;
    const WCHAR* processName = u"";
    for (bool more = platform::Process32First(snapshot, &process); more;
         more = platform::Process32Next(snapshot, &process)) {
        if (process.th32ProcessID == self) {
            CutExtension(process.szExeFile);
            processName = process.szExeFile;
            break;
        }
    }

    platform::MODULEENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (bool more = platform::Module32First(snapshot, &entry); more;
         more = platform::Module32Next(snapshot, &entry)) {
        if (entry.hModule == module) {
            CutExtension(entry.szModule);
            // "%.29ls(%ls): " in 32 characters: a long process name loses its end, and with it
            // the closing parenthesis, the colon and the blank.
            platform::FormatWide(TracePrefix, u"%.29ls(%ls): ", entry.szModule, processName);
            platform::FormatWide(ZoneTable.lpszName, u"%.29ls", entry.szModule);
            break;
        }
    }
    platform::CloseToolhelp32Snapshot(snapshot);
}

} // namespace

static_assert(kModuleNameMax < static_cast<int>(std::size(platform::DBGPARAM{}.lpszName)));

void InitDiagnostics(platform::HMODULE module) {
    NameTrace(module);

    // "Quorvat" sets the mask of every module, the value named after this module overrides it
    // for this one; so the module's own value is read last.
    platform::HKEY key = 0;
    if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, u"DebugZones", &key) ==
        platform::REG_OK) {
        ReadSetting(key, u"Quorvat", &ZoneTable.ulZoneMask);
        ReadSetting(key, u"Quorvat.Style", &TraceStyle);
        ReadSetting(key, ZoneTable.lpszName, &ZoneTable.ulZoneMask);
        platform::RegCloseKey(key);
    }

    platform::RegisterDbgZones(module, &ZoneTable);

    std::array<char, kNarrowPrefixBuffer> narrowPrefix{};
    platform::FormatNarrow(narrowPrefix, "%ls", TracePrefix);
    // The style's high and low fields are the debug library's own; the high one stays in place.
    platform::DbgInitEx(narrowPrefix.data(), TraceStyle & 0xE0, TraceStyle & 0x07, "");
}

bool DllMain(platform::HMODULE module, DWORD reason, void*) {
    // Thread notifications and the process's detach need nothing: nothing is registered that
    // would have to be undone.
    if (reason == platform::DLL_PROCESS_ATTACH)
        InitDiagnostics(module);
    return true;
}
