// Random bytes: the kernel's generator through getrandom(2).
#include "platform/random.h"

#include <cerrno>
#include <sys/random.h>

namespace platform {

bool CeGenRandom(DWORD length, unsigned char* buffer) {
    DWORD filled = 0;
    // A call may deliver fewer bytes than asked, or be interrupted by a signal; the loop is
    // bounded by the request, since every pass that goes on has delivered at least one byte or
    // was interrupted before any.
    constexpr int MAX_INTERRUPTIONS = 16;
    int interruptions = 0;
    while (filled < length) {
        const ssize_t got = getrandom(buffer + filled, length - filled, 0);
        if (got < 0) {
            if (errno == EINTR && ++interruptions < MAX_INTERRUPTIONS)
                continue;
            return false;
        }
        filled += static_cast<DWORD>(got);
    }
    return true;
}

} // namespace platform
