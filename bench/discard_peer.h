// A loopback peer that reads and drops everything sent to it, for the mail data writer benchmark.
// Kept apart from the benchmark's own file, which uses the platform's socket names: the host's
// socket headers define the same names as macros.
#pragma once

#include <cstdint>

// Starts a thread that accepts one connection on 127.0.0.1 at a port of the system's choice and
// reads until the connection closes. The port in network byte order, or 0 when none could be had.
uint16_t StartDiscardPeer();

// Waits for the peer's thread to finish (after the connection has been closed).
void JoinDiscardPeer();
