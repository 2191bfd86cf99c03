#include "platform/wide.h"

namespace platform {

size_t wcslen(const WCHAR* s) {
    size_t n = 0;
    while (s[n] != 0)
        ++n;
    return n;
}
size_t FormatWideV(std::span<WCHAR> out, const WCHAR*, va_list) {
    if (!out.empty())
        out[0] = 0;
    return 0;
}
size_t FormatWide(std::span<WCHAR> out, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    size_t n = FormatWideV(out, format, args);
    va_end(args);
    return n;
}
size_t FormatNarrowV(std::span<char> out, const char*, va_list) {
    if (!out.empty())
        out[0] = 0;
    return 0;
}
size_t FormatNarrow(std::span<char> out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    size_t n = FormatNarrowV(out, format, args);
    va_end(args);
    return n;
}
std::string ToUtf8(const WCHAR*) {
    return {};
}
std::u16string FromUtf8(const char*) {
    return {};
}

} // namespace platform
