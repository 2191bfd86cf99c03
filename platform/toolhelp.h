// Tool help: snapshots of the processes and of one process's modules.
//
// On the host the processes come from /proc (the executable's file name from /proc/PID/exe, or
// /proc/PID/comm where that link cannot be read) and the modules of the current process from the
// dynamic loader, the program first. Only the current process's modules can be listed. A snapshot
// takes the process ids (highest, that is newest, first) and the module list when it is taken;
// each process's name is read when the walk reaches it (empty for a process that has ended since).
// A snapshot taken for the current process (processId 0 or its own id) lists that process first,
// and the others, newest first, from the moment a walk goes past it: a walk that looks for its own
// process reads its entry and nothing of /proc besides.
#pragma once

#include "platform/types.h"

namespace platform {

inline constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;
inline constexpr DWORD TH32CS_SNAPMODULE = 0x00000008;
inline constexpr DWORD TH32CS_SNAPNOHEAPS = 0x40000000;

inline constexpr int MAX_PATH = 260;
inline constexpr int MAX_MODULE_NAME32 = 255;

struct PROCESSENTRY32 {
    DWORD dwSize; // set to sizeof(PROCESSENTRY32) before the first call
    DWORD th32ProcessID;
    WCHAR szExeFile[MAX_PATH]; // the executable's file name, without folders
};

struct MODULEENTRY32 {
    DWORD dwSize; // set to sizeof(MODULEENTRY32) before the first call
    DWORD th32ProcessID;
    HMODULE hModule;                       // the module's base address, as ModuleOf() gives it
    WCHAR szModule[MAX_MODULE_NAME32 + 1]; // the module's file name, without folders
};

DWORD GetCurrentProcessId();

// processId 0 is the current process. INVALID_HANDLE_VALUE when no snapshot can be taken
// (ERROR_NOT_SUPPORTED: modules of another process were asked for). A snapshot handle is never
// 0 and is never given out again after it has been closed.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
// First: the list's first entry; Next: the entry after the last one returned. False with
// ERROR_NO_MORE_FILES (18) past the last entry, ERROR_INVALID_PARAMETER when entry->dwSize is
// smaller than the record, ERROR_INVALID_HANDLE for a snapshot that is not open.
bool Process32First(HANDLE snapshot, PROCESSENTRY32* entry);
bool Process32Next(HANDLE snapshot, PROCESSENTRY32* entry);
bool Module32First(HANDLE snapshot, MODULEENTRY32* entry);
bool Module32Next(HANDLE snapshot, MODULEENTRY32* entry);
// False with ERROR_INVALID_HANDLE for a snapshot that is not open.
bool CloseToolhelp32Snapshot(HANDLE snapshot);

} // namespace platform
