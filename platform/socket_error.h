// The socket library's error code for a host errno value, for the parts of the platform layer
// that make host socket calls of their own (the TLS layer).
#pragma once

namespace platform {

// WSAECONNRESET for ECONNRESET and EPIPE, WSAETIMEDOUT for EAGAIN, ...; WSASYSCALLFAILURE for a
// value without a closer equivalent.
int SocketErrorFromHost(int hostErrno);

} // namespace platform
