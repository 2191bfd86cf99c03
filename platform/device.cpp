// The device manager: driver libraries by name, registered stream devices, the opens that the file
// layer forwards to it, and critical sections.
//
// The tables are process-wide and guarded by one mutex. A driver's entry points are called outside
// that mutex, so that a slow driver call on one device never holds up the opens of another; the
// driver guards its own state.
#include "platform/device.h"
#include "platform/dbengine.h"
#include "platform/device_open.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/tls_module.h"
#include "platform/wide.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

namespace {

char16_t AsciiUpper(char16_t c) {
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

bool IsAsciiLetter(char16_t c) {
    c = AsciiUpper(c);
    return c >= u'A' && c <= u'Z';
}

bool IsWellFormedDeviceName(const WCHAR* name) {
    return IsAsciiLetter(name[0]) && IsAsciiLetter(name[1]) && IsAsciiLetter(name[2]) &&
           name[3] >= u'0' && name[3] <= u'9' && name[4] == u':' && name[5] == 0;
}

// Library and device names compare without regard to ASCII case, as the device's loader and
// device manager do.
std::u16string Folded(const WCHAR* name) {
    std::u16string out;
    for (const WCHAR* p = name; *p != 0; ++p)
        out.push_back(AsciiUpper(*p));
    return out;
}

struct Device {
    std::u16string name; // "SQL0:", upper case
    const StreamDriver* driver;
    DWORD context; // the value Init returned
};

struct OpenRecord {
    const StreamDriver* driver;
    DWORD open; // the value the driver's Open returned
};

// The opens of devices, in fixed slots as the file layer's handles are (no heap per open): at
// most one per handle. Contexts count up and are never reused; 0 marks a free slot.
struct OpenSlot {
    DeviceContext context = 0;
    OpenRecord record{};
};
using OpenSlots = std::array<OpenSlot, MAX_OPEN_HANDLES>;

// A driver library by name: its driver, or, until its first registration, the host file that the
// driver is loaded from and why its last load failed (empty before the first).
struct Library {
    const StreamDriver* driver = nullptr;
    const char* file = nullptr;
    std::array<char, DRIVER_LOAD_REPORT_MAX + 1> failure{};
};

struct Tables {
    std::mutex mutex;
    std::map<std::u16string, Library> libraries{
        {u"DBENGINE.DLL", {nullptr, DBENGINE_LIBRARY_FILE, {}}}};
    std::map<HANDLE, Device> devices; // by registration handle
    OpenSlots opens{};
    HANDLE nextRegistration = 1;
    DeviceContext nextOpen = 1;
};

// Built on first use, so that the table exists whatever order static objects start in; never
// destroyed, so that a driver call made while the process exits still finds it.
Tables& TheTables() {
    static Tables* tables = new Tables;
    return *tables;
}

std::atomic<int> openAttempts{0};

// A driver that fails without saying why still leaves a last error for the caller to report.
void EnsureError(DWORD fallback) {
    if (GetLastError() == ERROR_SUCCESS)
        SetLastError(fallback);
}

// The slot of an open device context; the tables' mutex is held.
OpenSlot* FindOpen(Tables& t, DeviceContext device) {
    if (device == 0)
        return nullptr;
    for (OpenSlot& slot : t.opens)
        if (slot.context == device)
            return &slot;
    return nullptr;
}

bool LookUpOpen(DeviceContext device, OpenRecord* record) {
    Tables& t = TheTables();
    std::lock_guard guard(t.mutex);
    OpenSlot* slot = FindOpen(t, device);
    if (slot == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    *record = slot->record;
    return true;
}

bool HostPathInto(const WCHAR* name, char* out, size_t size) {
    return HostPath(name, std::span<char>(out, size));
}

constexpr DriverServices SERVICES{SetLastError, ErrorFromErrno, HostPathInto};

// The folder of the module that holds this code, with its final '/'; empty when the loader does
// not name it with a folder. For a shared library that is the file the loader mapped; for a
// program that holds the library's code itself it is the program's own file as the host knows
// it, never argv[0], which whoever starts the program may set to any folder (and plant a module
// there).
std::string ModuleFolder() {
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(reinterpret_cast<void*>(&ModuleFolder), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) == 0 ||
        map == nullptr)
        return {};
    std::string path;
    if (map->l_name != nullptr && map->l_name[0] != '\0') {
        path = map->l_name;
    } else {
        char program[HOST_PATH_SIZE];
        const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
        if (length <= 0)
            return {};
        path.assign(program, static_cast<size_t>(length));
    }
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The folders that the host's loader searches for a library of the program: its run path,
// LD_LIBRARY_PATH and the system's folders, each with its final '/'. Asked of the loader rather
// than left to a dlopen by bare name, which searches the run path of the object that calls it:
// under a sanitizer that intercepts dlopen, that is the sanitizer's runtime, not the program.
std::vector<std::string> ProgramSearchFolders() {
    std::vector<std::string> folders;
    void* program = dlopen(nullptr, RTLD_LAZY);
    Dl_serinfo size{};
    if (program == nullptr || dlinfo(program, RTLD_DI_SERINFOSIZE, &size) != 0)
        return folders;
    std::vector<std::max_align_t> storage(size.dls_size / sizeof(std::max_align_t) + 1);
    auto* info = reinterpret_cast<Dl_serinfo*>(storage.data());
    info->dls_size = size.dls_size;
    info->dls_cnt = size.dls_cnt;
    if (dlinfo(program, RTLD_DI_SERINFOSIZE, info) != 0 ||
        dlinfo(program, RTLD_DI_SERINFO, info) != 0)
        return folders;
    for (unsigned i = 0; i < info->dls_cnt; ++i)
        folders.push_back(std::string(info->dls_serpath[i].dls_name) + "/");
    return folders;
}

// The folders searched for a driver's file, in order, each once: beside the module that holds this
// code, then the program's search folders.
std::vector<std::string> DriverSearchFolders() {
    std::vector<std::string> folders;
    std::vector<std::string> candidates = ProgramSearchFolders();
    candidates.insert(candidates.begin(), ModuleFolder());
    for (std::string& folder : candidates)
        if (!folder.empty() && std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(std::move(folder));
    return folders;
}

// The folders as a list for a report: "/a/, /b/".
std::string FolderList(const std::vector<std::string>& folders) {
    std::string list;
    for (const std::string& folder : folders)
        list += (list.empty() ? "" : ", ") + folder;
    return list.empty() ? std::string("no folder (the loader names none)") : list;
}

// Loads `file` from the first folder that has it. Null when none has it, with `failure` saying
// why: the file found in no folder searched, or the first file found that the loader refused
// with its reason; and the folders searched.
void* OpenDriverFile(const char* file, std::string& failure, int binding = RTLD_NOW) {
    const std::vector<std::string> folders = DriverSearchFolders();
    std::string refused; // "<path> does not load: <the loader's reason>"
    for (const std::string& folder : folders) {
        const std::string path = folder + file;
        if (void* library = dlopen(path.c_str(), binding | RTLD_LOCAL))
            return library;
        const char* reason = dlerror();
        if (refused.empty() && access(path.c_str(), F_OK) == 0)
            refused = path + " does not load: " + (reason != nullptr ? reason : "no reason given");
    }
    failure = refused.empty() ? std::string(file) + " not found in " + FolderList(folders)
                              : refused + " (searched " + FolderList(folders) + ")";
    return nullptr;
}

} // namespace

void* LoadLibraryModuleFile(const char* file, std::string& failure) {
    // Its calls are bound as they are first made: a connection uses a few dozen of the hundreds
    // that the module imports. A library of the wrong version fails the load all the same, since
    // the versions of the symbols it must give are checked when it is loaded.
    return OpenDriverFile(file, failure, RTLD_LAZY);
}

namespace {

// Loads a driver library's file and takes its driver, or null with the last error set and the
// library's failure report written. The file stays loaded for the life of the process: its driver
// may hold devices until the end.
const StreamDriver* LoadDriverFile(Library& lib) {
    std::string failure;
    void* library = OpenDriverFile(lib.file, failure);
    const auto entry = library != nullptr
                           ? reinterpret_cast<DriverEntry>(dlsym(library, DRIVER_ENTRY_NAME))
                           : nullptr;
    const StreamDriver* driver = entry != nullptr ? entry(&SERVICES) : nullptr;
    if (library != nullptr && driver == nullptr) {
        failure = std::string(lib.file) +
                  (entry == nullptr ? " has no entry " : " gave no driver from ") +
                  DRIVER_ENTRY_NAME;
        dlclose(library);
    }
    FormatNarrow(lib.failure, "%s", failure.c_str());
    if (driver == nullptr)
        SetLastError(library == nullptr ? ERROR_MOD_NOT_FOUND : ERROR_PROC_NOT_FOUND);
    return driver;
}

// The driver of a known library, loading its file on first use; the tables' mutex is held, so
// two registrations never load a file twice. Null with the last error set.
const StreamDriver* DriverOf(Library& library) {
    if (library.driver == nullptr && library.file != nullptr)
        library.driver = LoadDriverFile(library);
    return library.driver;
}

} // namespace

void AddDriverLibrary(const WCHAR* library, const StreamDriver* driver) {
    if (library == nullptr || driver == nullptr)
        return;
    Tables& t = TheTables();
    std::lock_guard guard(t.mutex);
    t.libraries[Folded(library)] = Library{driver, nullptr, {}};
}

void AddDriverLibraryFile(const WCHAR* library, const char* file) {
    if (library == nullptr || file == nullptr)
        return;
    Tables& t = TheTables();
    std::lock_guard guard(t.mutex);
    t.libraries[Folded(library)] = Library{nullptr, file, {}};
}

void DriverLoadReport(const WCHAR* library, std::span<char> out) {
    if (out.empty())
        return;
    out[0] = 0;
    if (library == nullptr)
        return;
    Tables& t = TheTables();
    std::lock_guard guard(t.mutex);
    auto lib = t.libraries.find(Folded(library));
    if (lib != t.libraries.end() && lib->second.driver == nullptr)
        FormatNarrow(out, "%s", lib->second.failure.data());
}

HANDLE RegisterDevice(const WCHAR* prefix, DWORD index, const WCHAR* library, DWORD context) {
    if (prefix == nullptr || library == nullptr || index > 9 || !IsAsciiLetter(prefix[0]) ||
        !IsAsciiLetter(prefix[1]) || !IsAsciiLetter(prefix[2]) || prefix[3] != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string name = Folded(prefix);
    name.push_back(static_cast<char16_t>(u'0' + index));
    name.push_back(u':');

    Tables& t = TheTables();
    const StreamDriver* driver = nullptr;
    {
        std::lock_guard guard(t.mutex);
        auto lib = t.libraries.find(Folded(library));
        if (lib == t.libraries.end()) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return 0;
        }
        driver = DriverOf(lib->second);
        if (driver == nullptr)
            return 0;
        for (const auto& [handle, device] : t.devices) {
            if (device.name == name) {
                SetLastError(ERROR_FILE_EXISTS);
                return 0;
            }
        }
    }

    SetLastError(ERROR_SUCCESS);
    DWORD deviceContext = driver->Init(context);
    if (deviceContext == 0) {
        EnsureError(ERROR_DEV_NOT_EXIST);
        return 0;
    }

    std::lock_guard guard(t.mutex);
    // Two threads may have registered the same name while Init ran: the first one keeps it.
    for (const auto& [handle, device] : t.devices) {
        if (device.name == name) {
            driver->Deinit(deviceContext);
            SetLastError(ERROR_FILE_EXISTS);
            return 0;
        }
    }
    HANDLE registration = t.nextRegistration++;
    try {
        t.devices.emplace(registration, Device{std::move(name), driver, deviceContext});
    } catch (...) { // out of memory for the table's entry: the device the driver made goes again
        driver->Deinit(deviceContext);
        throw;
    }
    return registration;
}

void ResetDevices() {
    Tables& t = TheTables();
    std::map<HANDLE, Device> devices;
    OpenSlots opens{};
    {
        std::lock_guard guard(t.mutex);
        devices.swap(t.devices);
        opens.swap(t.opens);
    }
    for (const OpenSlot& slot : opens)
        if (slot.context != 0)
            slot.record.driver->Close(slot.record.open);
    for (const auto& [handle, device] : devices)
        device.driver->Deinit(device.context);
}

int DeviceOpenAttempts() {
    return openAttempts.load();
}

DeviceContext OpenDevice(const WCHAR* name, DWORD access) {
    ++openAttempts;
    if (name == nullptr || !IsWellFormedDeviceName(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    const std::u16string wanted = Folded(name);

    Tables& t = TheTables();
    HANDLE registration = 0;
    Device device{};
    {
        std::lock_guard guard(t.mutex);
        for (const auto& [handle, candidate] : t.devices) {
            if (candidate.name == wanted) {
                registration = handle;
                device = candidate;
                break;
            }
        }
    }
    if (registration == 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }

    SetLastError(ERROR_SUCCESS);
    DWORD open = device.driver->Open(device.context, access, 0);
    if (open == 0) {
        EnsureError(ERROR_DEV_NOT_EXIST);
        return 0;
    }

    {
        std::lock_guard guard(t.mutex);
        for (OpenSlot& slot : t.opens) {
            if (slot.context != 0)
                continue;
            slot.context = t.nextOpen++;
            slot.record = OpenRecord{device.driver, open};
            return slot.context;
        }
    }
    // Every slot is taken: the driver's open is undone.
    device.driver->Close(open);
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return 0;
}

namespace {

// One read or write on an open device through its driver; `fault` is the error when the driver
// fails without setting one.
template <typename Buffer, typename Transfer>
bool DeviceTransfer(DeviceContext device, Buffer buffer, DWORD count, DWORD* done, DWORD fault,
                    Transfer transfer) {
    if (done != nullptr)
        *done = 0;
    OpenRecord record{};
    if (!LookUpOpen(device, &record))
        return false;
    SetLastError(ERROR_SUCCESS);
    const DWORD n = transfer(*record.driver, record.open, buffer, count);
    if (n == DWORD(-1)) {
        EnsureError(fault);
        return false;
    }
    if (done != nullptr)
        *done = n;
    return true;
}

} // namespace

bool DeviceRead(DeviceContext device, void* buffer, DWORD count, DWORD* done) {
    return DeviceTransfer(
        device, buffer, count, done, ERROR_READ_FAULT,
        [](const auto& driver, DWORD open, void* to, DWORD n) { return driver.Read(open, to, n); });
}

bool DeviceWrite(DeviceContext device, const void* buffer, DWORD count, DWORD* done) {
    return DeviceTransfer(device, buffer, count, done, ERROR_WRITE_FAULT,
                          [](const auto& driver, DWORD open, const void* from, DWORD n) {
                              return driver.Write(open, from, n);
                          });
}

bool DeviceClose(DeviceContext device) {
    OpenRecord record{};
    {
        Tables& t = TheTables();
        std::lock_guard guard(t.mutex);
        OpenSlot* slot = FindOpen(t, device);
        if (slot == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        record = slot->record;
        *slot = OpenSlot{};
    }
    return record.driver->Close(record.open);
}

// Critical sections: a recursive mutex built in the caller's storage.
namespace {

static_assert(sizeof(std::recursive_mutex) <= sizeof(CRITICAL_SECTION::storage));
static_assert(alignof(std::recursive_mutex) <= alignof(CRITICAL_SECTION));

std::recursive_mutex& MutexOf(CRITICAL_SECTION* section) {
    return *std::launder(reinterpret_cast<std::recursive_mutex*>(section->storage));
}

} // namespace

void InitializeCriticalSection(CRITICAL_SECTION* section) {
    new (section->storage) std::recursive_mutex;
}

void EnterCriticalSection(CRITICAL_SECTION* section) {
    MutexOf(section).lock();
}

bool TryEnterCriticalSection(CRITICAL_SECTION* section) {
    return MutexOf(section).try_lock();
}

void LeaveCriticalSection(CRITICAL_SECTION* section) {
    MutexOf(section).unlock();
}

void DeleteCriticalSection(CRITICAL_SECTION* section) {
    MutexOf(section).~recursive_mutex();
}

} // namespace platform
