// The TLS module: the TLS code and OpenSSL in a shared object of their own, TLS_MODULE_FILE, which
// the platform loads at the first TLS connection (tls_loader.cpp), so that a process that sends
// only in clear text maps no OpenSSL. It lies beside libsmtpmail.so and is found as the database
// driver is (device.cpp). The module takes the platform's few services it needs as pointers, so it
// links nothing of the platform; it hands back the calls of tls.h.
#pragma once

#include "platform/tls.h"

#include <cstddef>
#include <string>

namespace platform {

inline constexpr const char* TLS_MODULE_FILE = "libsmtpmail_tls.so";
inline constexpr const char* TLS_MODULE_ENTRY = "SmtpmailTlsModule";

// What the module uses of the rest of the platform.
struct TlsModuleServices {
    int (*socketErrorFromHost)(int hostErrno);
    void (*recordHostSend)(int fd, int sent, int flags);
    bool (*readRegularHostFile)(const char* path, size_t max, std::string& content, DWORD& error);
    int (*inetPton)(int family, const char* text, void* address);
};

// The calls of tls.h, as the module makes them.
struct TlsModuleCalls {
    TLS_CONNECTION (*connect)(SOCKET s, const TLS_CLIENT_OPTIONS& options, DWORD boundMs);
    int (*send)(TLS_CONNECTION tls, const char* data, int length, int flags, DWORD boundMs);
    int (*recv)(TLS_CONNECTION tls, char* buffer, int length, DWORD boundMs);
    void (*close)(TLS_CONNECTION tls);
    const char* (*version)(TLS_CONNECTION tls);
    DWORD (*lastError)();
    const char* (*lastReason)();
    TlsCounts (*counts)();
};

// The module's one exported function, under the name TLS_MODULE_ENTRY: it keeps `services` for
// the life of the process and returns its calls.
using TlsModuleEntry = const TlsModuleCalls* (*)(const TlsModuleServices* services);

// Loads a shared object of the library's by its file name, from beside the module that holds the
// platform's code, then from the program's search folders: the handle, or null with `failure`
// saying why and where it was looked for (device.cpp).
void* LoadLibraryModuleFile(const char* file, std::string& failure);

} // namespace platform
