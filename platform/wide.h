// Wide (16-bit) strings and the platform's bounded formatting.
//
// Format syntax, the platform's own (not the host's): "%hs" a narrow string, "%ls" a wide string,
// "%s" a wide string in a wide format and a narrow one in a narrow format, "%d" and "%u" with an
// optional width and '0' flag ("%5d", "%02d"), "%x"/"%X" likewise ("%08x", "%08X"), the length
// modifier 'l' accepted and ignored on integers ("%08lX"), a precision on strings ("%.29ls"),
// "%c", and "%%"; also a '-' flag (left-aligned), '*' for width or precision, 'h' (16 bits) and
// "ll" (64 bits) on integers. A null string prints as "(null)". Unknown conversions are copied
// literally and take no argument. Narrow text in a wide output is read as UTF-8 and wide text in
// a narrow output is written as UTF-8, with the byte escapes of the conversions below. A cut at
// the bound never splits a character.
#pragma once

#include "platform/types.h"

#include <cstdarg>
#include <cstddef>
#include <span>
#include <string>

namespace platform {

size_t wcslen(const WCHAR* s);

// Formats into `out`, writing at most out.size() - 1 characters and always a terminator (nothing
// at all for an empty span). Returns the number of characters written, terminator not counted;
// a result that does not fit is cut at the bound.
size_t FormatWideV(std::span<WCHAR> out, const WCHAR* format, va_list args);
size_t FormatWide(std::span<WCHAR> out, const WCHAR* format, ...);
size_t FormatNarrowV(std::span<char> out, const char* format, va_list args);
size_t FormatNarrow(std::span<char> out, const char* format, ...);

// The one narrow-to-wide conversion of the platform, for paths, names and output alike: UTF-8 to
// UTF-16 and back. A byte that is not part of valid UTF-8 becomes U+DC80 + (byte - 0x80), a lone
// low surrogate, and that unit becomes the same byte again, so any narrow string survives the way
// there and back byte for byte (a file name in an 8-bit code page still names its file). Other
// unpaired surrogates become U+FFFD.
std::string ToUtf8(const WCHAR* s);
std::u16string FromUtf8(const char* s);
// The same into a caller's buffer, terminated; false when the whole text and its terminator do
// not fit, and `out` then holds the whole characters that fit, never half of one. No heap.
bool ToUtf8(const WCHAR* s, std::span<char> out);
bool FromUtf8(const char* s, std::span<WCHAR> out);

} // namespace platform
