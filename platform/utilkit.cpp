#include "settings/utilkit.h"

bool GetSetting(char*, const char*, const char*, const char*) {
    return false;
}
void C2T(platform::WCHAR* out, const char*, int) {
    out[0] = 0;
}
