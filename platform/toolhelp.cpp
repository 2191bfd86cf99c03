// Tool help from the host: processes from /proc, the current process's modules from the dynamic
// loader. A snapshot takes the module list when it is taken; a process's name is read when the
// walk reaches it. A snapshot taken for the calling process lists that process first and reads
// the ids of the others from /proc only when a walk goes past it, so that the load set-up, which
// looks for its own process, neither lists /proc nor reads another process's name.
#include "platform/toolhelp.h"
#include "platform/error.h"
#include "platform/wide.h"

#include <dirent.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
namespace {

constexpr DWORD kNoMoreFiles = 18; // ERROR_NO_MORE_FILES: the walk has passed the last entry

// Snapshot handles count up from a base of their own: never 0, never a small file handle, and a
// closed snapshot's handle is never given out again.
constexpr HANDLE kFirstSnapshotHandle = 0x54480001;

struct Process {
    DWORD id;
};
struct Module {
    HMODULE base;
    std::u16string name;
};
struct Snapshot {
    DWORD processId;
    std::vector<Process> processes;
    std::vector<Module> modules;
    size_t nextProcess = 0;
    size_t nextModule = 0;
    bool othersToList = false; // the processes after the first are still to be read from /proc
};

struct SnapshotTable {
    std::mutex lock;
    std::map<HANDLE, Snapshot> open;
    HANDLE next = kFirstSnapshotHandle;
};

SnapshotTable& Snapshots() {
    static SnapshotTable table;
    return table;
}

std::string_view BaseName(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string ReadLink(const std::string& path) {
    char buffer[4096]; // PATH_MAX: the longest path the host resolves
    const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer)
        return {};
    std::string target(buffer, static_cast<size_t>(n));
    // The kernel marks the image of a running program whose file has been removed.
    constexpr std::string_view kDeleted = " (deleted)";
    if (target.ends_with(kDeleted))
        target.resize(target.size() - kDeleted.size());
    return target;
}

// The executable's file name: from /proc/PID/exe, or, where that link cannot be read (another
// user's process, a kernel thread), the kernel's short name in /proc/PID/comm.
std::string ExeName(const std::string& pid) {
    const std::string target = ReadLink("/proc/" + pid + "/exe");
    if (!target.empty())
        return std::string(BaseName(target));
    std::ifstream comm("/proc/" + pid + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The ids of the host's processes but `except`, highest (newest) first.
std::vector<Process> ListProcesses(DWORD except) {
    std::vector<Process> out;
    DIR* dir = opendir("/proc");
    if (dir == nullptr)
        return out;
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.empty() ||
            !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const auto id = static_cast<DWORD>(std::strtoul(entry->d_name, nullptr, 10));
        if (id != except)
            out.push_back({id});
    }
    closedir(dir);
    std::sort(out.begin(), out.end(),
              [](const Process& a, const Process& b) { return a.id > b.id; });
    return out;
}

int AddModule(dl_phdr_info* info, size_t, void* data) {
    auto* modules = static_cast<std::vector<Module>*>(data);
    // The module's handle is where its image starts: the load bias plus the lowest segment
    // address, which is what dladdr reports as the file's base (module.cpp).
    ElfW(Addr) lowest = ~ElfW(Addr){0};
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type == PT_LOAD)
            lowest = std::min(lowest, info->dlpi_phdr[i].p_vaddr);
    }
    if (lowest == ~ElfW(Addr){0})
        return 0;
    std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
    if (name.empty()) {
        // The loader lists the main program first and without a name.
        if (!modules->empty())
            return 0;
        name = ReadLink("/proc/self/exe");
    }
    modules->push_back({static_cast<HMODULE>(info->dlpi_addr + lowest),
                        FromUtf8(std::string(BaseName(name)).c_str())});
    return 0;
}

template <typename T> void CopyName(const std::u16string& name, T& field) {
    const size_t n = std::min(name.size(), std::size(field) - 1);
    std::copy_n(name.begin(), n, field);
    field[n] = 0;
}

// Steps a snapshot's list (`items`, its cursor `next`; first: from the start) and hands the next
// item to `fill`; `atEnd` may lengthen the list when the cursor reaches its end. The table stays
// locked meanwhile.
template <typename Entry, typename Item, typename AtEnd, typename Fill>
bool NextEntry(HANDLE snapshot, Entry* entry, bool first, std::vector<Item> Snapshot::*items,
               size_t Snapshot::*next, AtEnd atEnd, Fill fill) {
    if (entry == nullptr || entry->dwSize < sizeof(Entry)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    SnapshotTable& table = Snapshots();
    const std::lock_guard guard(table.lock);
    const auto it = table.open.find(snapshot);
    if (it == table.open.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    Snapshot& s = it->second;
    size_t& cursor = s.*next;
    if (first)
        cursor = 0;
    if (cursor >= (s.*items).size())
        atEnd(s);
    if (cursor >= (s.*items).size()) {
        SetLastError(kNoMoreFiles);
        return false;
    }
    fill(s, (s.*items)[cursor++]);
    return true;
}

// A walk past the calling process's own entry: the host's other processes join the list.
void ListOthers(Snapshot& s) {
    if (!s.othersToList)
        return;
    s.othersToList = false;
    const std::vector<Process> others = ListProcesses(s.processId);
    s.processes.insert(s.processes.end(), others.begin(), others.end());
}

// Fills `entry` from the snapshot's next process (first: from the start).
bool NextProcess(HANDLE snapshot, PROCESSENTRY32* entry, bool first) {
    return NextEntry(snapshot, entry, first, &Snapshot::processes, &Snapshot::nextProcess,
                     ListOthers, [entry](const Snapshot&, const Process& p) {
                         entry->th32ProcessID = p.id;
                         // Empty when the process has ended since the snapshot was taken.
                         CopyName(FromUtf8(ExeName(std::to_string(p.id)).c_str()),
                                  entry->szExeFile);
                     });
}

bool NextModule(HANDLE snapshot, MODULEENTRY32* entry, bool first) {
    return NextEntry(
        snapshot, entry, first, &Snapshot::modules, &Snapshot::nextModule, [](Snapshot&) {},
        [entry](const Snapshot& s, const Module& m) {
            entry->th32ProcessID = s.processId;
            entry->hModule = m.base;
            CopyName(m.name, entry->szModule);
        });
}

} // namespace

DWORD GetCurrentProcessId() {
    return static_cast<DWORD>(getpid());
}

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId) {
    const DWORD self = GetCurrentProcessId();
    if (processId == 0)
        processId = self;
    // The dynamic loader only knows the modules of the process it runs in.
    if ((flags & TH32CS_SNAPMODULE) != 0 && processId != self) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    Snapshot snapshot{processId, {}, {}};
    // A snapshot for the calling process starts with its own entry: the one its walk looks for.
    if ((flags & TH32CS_SNAPPROCESS) != 0 && processId == self) {
        snapshot.processes = {{self}};
        snapshot.othersToList = true;
    } else if ((flags & TH32CS_SNAPPROCESS) != 0) {
        snapshot.processes = ListProcesses(0);
    }
    if ((flags & TH32CS_SNAPMODULE) != 0)
        dl_iterate_phdr(AddModule, &snapshot.modules);

    SnapshotTable& table = Snapshots();
    const std::lock_guard guard(table.lock);
    const HANDLE handle = table.next++;
    table.open.emplace(handle, std::move(snapshot));
    return handle;
}

bool Process32First(HANDLE snapshot, PROCESSENTRY32* entry) {
    return NextProcess(snapshot, entry, true);
}
bool Process32Next(HANDLE snapshot, PROCESSENTRY32* entry) {
    return NextProcess(snapshot, entry, false);
}
bool Module32First(HANDLE snapshot, MODULEENTRY32* entry) {
    return NextModule(snapshot, entry, true);
}
bool Module32Next(HANDLE snapshot, MODULEENTRY32* entry) {
    return NextModule(snapshot, entry, false);
}

bool CloseToolhelp32Snapshot(HANDLE snapshot) {
    SnapshotTable& table = Snapshots();
    const std::lock_guard guard(table.lock);
    if (table.open.erase(snapshot) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

} // namespace platform
