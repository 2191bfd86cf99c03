// The library's module handle, its zone registration, and the load hook that stands in for the
// system's load notification.
#include "platform/module.h"

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <mutex>

namespace platform {
namespace {

// One record per module; a process holds the library and perhaps a program that links it, far
// fewer than this.
constexpr size_t kMaxZoneModules = 16;

struct ZoneRegistration {
    HMODULE module = 0; // 0: the slot is free
    DBGPARAM* zones = nullptr;
};

struct ZoneRegistry {
    std::mutex lock;
    std::array<ZoneRegistration, kMaxZoneModules> slots;
};

ZoneRegistry& Registrations() {
    static ZoneRegistry registry;
    return registry;
}

} // namespace

HMODULE GetLibraryModule() {
    // The base of the file that holds this very function: the shared library, or the program
    // that links the library statically. It is the handle that tool help lists for that file.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&GetLibraryModule), &info) == 0)
        return 0;
    return reinterpret_cast<HMODULE>(info.dli_fbase);
}

bool RegisterDbgZones(HMODULE module, DBGPARAM* zones) {
    if (zones == nullptr)
        return false;
    ZoneRegistry& registry = Registrations();
    const std::lock_guard guard(registry.lock);
    ZoneRegistration* free = nullptr;
    for (ZoneRegistration& slot : registry.slots) {
        if (slot.module == module && slot.zones != nullptr) {
            slot.zones = zones; // a second registration replaces the first
            return true;
        }
        if (free == nullptr && slot.zones == nullptr)
            free = &slot;
    }
    if (free == nullptr)
        return false;
    *free = {module, zones};
    return true;
}

DBGPARAM* RegisteredDbgZones(HMODULE module) {
    ZoneRegistry& registry = Registrations();
    const std::lock_guard guard(registry.lock);
    for (const ZoneRegistration& slot : registry.slots) {
        if (slot.module == module && slot.zones != nullptr)
            return slot.zones;
    }
    return nullptr;
}

// Referenced by the trace output (diag/trace.cpp), so that a program that links the library
// statically and writes trace lines links this file, and with it the load hook, as well.
extern const bool LoadHookLinked = true;

namespace {

// The system calls a module's load handler once when a process attaches it; the host's loader
// runs this constructor when the library (or a program linking it) is loaded. The flag keeps it
// to one call even if the constructor were run again.
std::atomic<bool> attached{false};

[[gnu::constructor]] void OnLoad() {
    if (attached.exchange(true))
        return;
    DllMain(GetLibraryModule(), DLL_PROCESS_ATTACH, nullptr);
}

} // namespace
} // namespace platform
