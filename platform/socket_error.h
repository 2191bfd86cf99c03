// The socket library's error code for a host errno value, for the parts of the platform layer
// that make host socket calls of their own (the TLS layer).
#pragma once

namespace platform {

// WSAECONNRESET for ECONNRESET and EPIPE, WSAETIMEDOUT for EAGAIN, ...; WSASYSCALLFAILURE for a
// value without a closer equivalent.
int SocketErrorFromHost(int hostErrno);

// Adds a host send on descriptor `fd` to the test record of sends (StartSendRecord), when one is
// being made: `sent` is the count the host took or SOCKET_ERROR, `flags` the platform's flags.
void RecordHostSend(int fd, int sent, int flags);

} // namespace platform
