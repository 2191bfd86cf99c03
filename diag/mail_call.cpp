// The process lock of the exported mail calls.
#include "diag/mail_call.h"

std::recursive_mutex& MailCallLock() {
    // Made at the first call, not at load: no mail call runs before the library is loaded.
    static std::recursive_mutex lock;
    return lock;
}
