#include "platform/module.h"

namespace platform {

HMODULE GetLibraryModule() {
    return 0;
}
bool RegisterDbgZones(HMODULE, DBGPARAM*) {
    return true;
}
DBGPARAM* RegisteredDbgZones(HMODULE) {
    return nullptr;
}

} // namespace platform
