// Tool help: snapshots of the processes and of one process's modules.
//
// On the host the processes come from /proc and the modules of the current process from the
// dynamic loader. Only the current process's modules can be listed.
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

// INVALID_HANDLE_VALUE when no snapshot can be taken.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
bool Process32First(HANDLE snapshot, PROCESSENTRY32* entry);
bool Process32Next(HANDLE snapshot, PROCESSENTRY32* entry);
bool Module32First(HANDLE snapshot, MODULEENTRY32* entry);
bool Module32Next(HANDLE snapshot, MODULEENTRY32* entry);
bool CloseToolhelp32Snapshot(HANDLE snapshot);

} // namespace platform
