// Random bytes from the host's generator.
#pragma once

#include "platform/types.h"

namespace platform {

// Fills `buffer` with `length` random bytes from the system's cryptographic generator. False
// when the generator could not deliver them (the buffer's content is then undefined).
bool CeGenRandom(DWORD length, unsigned char* buffer);

} // namespace platform
