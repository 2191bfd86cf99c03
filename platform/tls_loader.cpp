// The calls of tls.h, made by the TLS module, which is loaded at the first TLS connection and
// kept for the life of the process. A module that cannot be loaded fails that connection like a
// TLS client that cannot be set up, with a reason that names the file and where it was looked for.
#include "platform/error.h"
#include "platform/host_file.h"
#include "platform/socket_error.h"
#include "platform/tls.h"
#include "platform/tls_module.h"
#include "platform/winsock.h"

#include <cstdio>
#include <dlfcn.h>
#include <mutex>
#include <string>

namespace platform {

namespace {

constexpr TlsModuleServices SERVICES{SocketErrorFromHost, RecordHostSend, ReadRegularHostFile,
                                     inet_pton};

// Room for the reason of a failed load: the file, the loader's reason and the folders searched.
constexpr size_t LOAD_REASON_SIZE = 1024;

struct ModuleState {
    std::mutex lock;
    const char* file = TLS_MODULE_FILE;
    const TlsModuleCalls* calls = nullptr;
};

ModuleState& State() {
    static ModuleState state;
    return state;
}

// The failure of the calling thread's last load, reported until its next TlsConnect.
thread_local bool loadFailed = false;
thread_local char loadReason[LOAD_REASON_SIZE] = "";

const TlsModuleCalls* Loaded() {
    ModuleState& state = State();
    const std::lock_guard<std::mutex> held(state.lock);
    return state.calls;
}

// The module's calls, loading it on first use. Null when it cannot be loaded, with the reason.
const TlsModuleCalls* Load() {
    ModuleState& state = State();
    const std::lock_guard<std::mutex> held(state.lock);
    if (state.calls != nullptr)
        return state.calls;
    std::string failure;
    void* module = LoadLibraryModuleFile(state.file, failure);
    const auto entry = module != nullptr
                           ? reinterpret_cast<TlsModuleEntry>(dlsym(module, TLS_MODULE_ENTRY))
                           : nullptr;
    state.calls = entry != nullptr ? entry(&SERVICES) : nullptr;
    if (module != nullptr && state.calls == nullptr)
        failure = std::string(state.file) + " has no entry " + TLS_MODULE_ENTRY;
    if (state.calls == nullptr)
        std::snprintf(loadReason, sizeof loadReason, "cannot load the TLS module: %s",
                      failure.c_str());
    return state.calls;
}

} // namespace

TLS_CONNECTION TlsConnect(SOCKET s, const TLS_CLIENT_OPTIONS& options, DWORD boundMs) {
    const TlsModuleCalls* calls = Load();
    loadFailed = calls == nullptr;
    return calls != nullptr ? calls->connect(s, options, boundMs) : nullptr;
}

// A connection exists only where the module was loaded.
int TlsSend(TLS_CONNECTION tls, const char* data, int length, int flags, DWORD boundMs) {
    const TlsModuleCalls* calls = Loaded();
    return calls != nullptr ? calls->send(tls, data, length, flags, boundMs) : SOCKET_ERROR;
}

int TlsRecv(TLS_CONNECTION tls, char* buffer, int length, DWORD boundMs) {
    const TlsModuleCalls* calls = Loaded();
    return calls != nullptr ? calls->recv(tls, buffer, length, boundMs) : SOCKET_ERROR;
}

void TlsClose(TLS_CONNECTION tls) {
    if (const TlsModuleCalls* calls = Loaded(); calls != nullptr)
        calls->close(tls);
}

const char* TlsVersion(TLS_CONNECTION tls) {
    const TlsModuleCalls* calls = Loaded();
    return calls != nullptr ? calls->version(tls) : "";
}

TlsCounts TlsCountsSoFar() {
    const TlsModuleCalls* calls = Loaded();
    return calls != nullptr ? calls->counts() : TlsCounts{};
}

DWORD TlsGetLastError() {
    const TlsModuleCalls* calls = Loaded();
    return loadFailed || calls == nullptr ? SEC_E_INTERNAL_ERROR : calls->lastError();
}

const char* TlsLastReason() {
    const TlsModuleCalls* calls = Loaded();
    return loadFailed || calls == nullptr ? loadReason : calls->lastReason();
}

void SetTlsModuleFile(const char* file) {
    ModuleState& state = State();
    const std::lock_guard<std::mutex> held(state.lock);
    state.file = file != nullptr ? file : TLS_MODULE_FILE;
    state.calls = nullptr;
}

} // namespace platform
