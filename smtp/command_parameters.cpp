// The builder of a command's parameters.
#include "smtp/command_parameters.h"

#include <algorithm>

namespace {

bool KeywordByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool ValueByte(char c) {
    // Bytes above 0x7F fail either way: negative where char is signed, above '~' where it is not.
    return c > ' ' && c <= '~' && c != '=';
}

} // namespace

bool AddParameter(CommandParameters& out, std::string_view keyword, std::string_view value) {
    if (keyword.empty() || !std::all_of(keyword.begin(), keyword.end(), KeywordByte) ||
        !std::all_of(value.begin(), value.end(), ValueByte))
        return false;
    // "SIZE" with "1000" needs 1 + 4 + 1 + 4 = 10 bytes, the zero byte not counted.
    const size_t needed = 1 + keyword.size() + (value.empty() ? 0 : 1 + value.size());
    // Equality is refused too, which keeps one byte for the terminator: empty `out` takes at most
    // 511.
    if (needed >= sizeof out.text - out.length)
        return false;
    char* p = out.text + out.length;
    *p++ = ' ';
    p += keyword.copy(p, keyword.size());
    if (!value.empty()) {
        *p++ = '=';
        p += value.copy(p, value.size());
    }
    *p = '\0';
    out.length += needed;
    return true;
}
