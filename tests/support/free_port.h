// Listening sockets and free ports for tests whose servers need a port other than 2525 or an
// address of the IPv6 loopback, declared without the host's socket headers (they define several
// of the platform's names as macros).
#pragma once

#include <cstdint>
#include <string>

namespace testing_support {

// A TCP listener on `address` (IPv4 or IPv6 text) at a port that the host picks: its descriptor
// (the caller closes it), or -1 with a test failure. `port` receives the port.
int ListenOnFreePort(const std::string& address, uint16_t& port);

// A port of `address` that nothing listens on right now (bound briefly and released), 0 when
// none could be bound. Another process may take it before the caller does: callers try again.
uint16_t FreePort(const std::string& address);

// True when the host lets a socket bind ::1 (an IPv6 loopback exists).
bool HasIpv6Loopback();

} // namespace testing_support
