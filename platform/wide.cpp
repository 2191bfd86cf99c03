// Wide strings and the platform's own bounded formatter.
//
// The formatter is written here rather than taken from the host because the host's wide printf
// neither speaks the platform's syntax ("%s" is a wide string in a wide format, "%hs" a narrow
// one) nor works on 16-bit characters. One template serves both the wide and the narrow output, so
// that the trace lines and the debug output can never disagree on a conversion.
#include "platform/wide.h"

#include <cstdint>
#include <type_traits>

namespace platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLowSurrogate(char32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// A byte that is not part of valid UTF-8 stands for itself as U+DC80 to U+DCFF, a code point that
// no valid UTF-8 decodes to (a lone low surrogate), and becomes the same byte again on the way
// back. So every narrow string, whatever its bytes, comes back as it was: a file named in an 8-bit
// code page is found by the path a caller gave for it.
constexpr char32_t kEscapeFirst = 0xDC80;
constexpr char32_t kEscapeLast = 0xDCFF;

bool IsEscapedByte(char32_t u) {
    return u >= kEscapeFirst && u <= kEscapeLast;
}

// Takes one code point from UTF-16 text and moves past it. An unpaired surrogate becomes U+FFFD,
// except an escaped byte, which stays as it is.
char32_t NextUtf16(const WCHAR*& p) {
    const char32_t first = static_cast<char16_t>(*p++);
    if (IsHighSurrogate(first) && IsLowSurrogate(static_cast<char16_t>(*p))) {
        const char32_t second = static_cast<char16_t>(*p++);
        return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
    }
    if (IsEscapedByte(first))
        return first;
    if (IsHighSurrogate(first) || IsLowSurrogate(first))
        return kReplacement;
    return first;
}

// Takes one code point from UTF-8 text and moves past it. A byte that does not begin a valid,
// shortest-form sequence is escaped on its own (see kEscapeFirst).
char32_t NextUtf8(const char*& p) {
    const auto* s = reinterpret_cast<const unsigned char*>(p);
    const unsigned char lead = s[0];
    int length = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        ++p;
        return lead;
    }
    if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    }
    for (int i = 1; i < length; ++i) {
        if ((s[i] & 0xC0) != 0x80) {
            length = 0; // also stops at the terminator, which is not a continuation byte
            break;
        }
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    if (length == 0 || cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++p;
        return 0xDC00 | lead;
    }
    p += length;
    return cp;
}

// The code units of one code point in the output's encoding: UTF-16 or UTF-8.
struct Units {
    char32_t unit[4];
    int count;
};

Units Encode(char32_t cp, const WCHAR*) {
    if (cp < 0x10000)
        return {{cp}, 1};
    cp -= 0x10000;
    return {{0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF)}, 2};
}

Units Encode(char32_t cp, const char*) {
    if (cp < 0x80)
        return {{cp}, 1};
    if (IsEscapedByte(cp))
        return {{cp & 0xFF}, 1};
    if (cp < 0x800)
        return {{0xC0 | (cp >> 6), 0x80 | (cp & 0x3F)}, 2};
    if (cp < 0x10000)
        return {{0xE0 | (cp >> 12), 0x80 | ((cp >> 6) & 0x3F), 0x80 | (cp & 0x3F)}, 3};
    return {{0xF0 | (cp >> 18), 0x80 | ((cp >> 12) & 0x3F), 0x80 | ((cp >> 6) & 0x3F),
             0x80 | (cp & 0x3F)},
            4};
}

// The bounded output. Once something does not fit, nothing more is written, so the result is
// always a clean prefix of the full text: no character is split and nothing after a cut appears.
template <typename Ch> class Sink {
  public:
    explicit Sink(std::span<Ch> out) : out_(out) {}

    void Unit(Ch c) {
        if (full_ || count_ + 1 >= out_.size()) {
            Cut(c);
            return;
        }
        out_[count_++] = c;
    }

    void CodePoint(char32_t cp) {
        const Units units = Encode(cp, static_cast<const Ch*>(nullptr));
        if (full_ || count_ + units.count >= out_.size()) {
            Cut(static_cast<Ch>(units.unit[0]));
            return;
        }
        for (int i = 0; i < units.count; ++i)
            out_[count_++] = static_cast<Ch>(units.unit[i]);
    }

    // Copies the code units of one character as they stand, all of them or none.
    void Whole(const Ch* units, size_t count) {
        if (full_ || count_ + count >= out_.size()) {
            Cut(units[0]);
            return;
        }
        for (size_t i = 0; i < count; ++i)
            out_[count_++] = units[i];
    }

    // Stops once the output is full: a width can be any int ("%*d"), and 2^31 rounds of a sink
    // that takes nothing more would hold the caller for seconds.
    void Repeat(Ch c, size_t times) {
        for (size_t i = 0; i < times && !full_; ++i)
            Unit(c);
    }

    size_t Finish() {
        out_[count_] = 0;
        return count_;
    }

  private:
    // Ends the output before `first`, the first unit that did not fit. Two pieces written apart
    // can meet as one surrogate pair (a lone high surrogate of the format, then a byte of a
    // narrow argument that is no UTF-8, which stands as a low one): the high half goes too, so
    // that the text is never cut inside a pair.
    void Cut(Ch first) {
        if (full_)
            return;
        full_ = true;
        if constexpr (sizeof(Ch) == 2) {
            if (count_ > 0 && IsHighSurrogate(static_cast<char16_t>(out_[count_ - 1])) &&
                IsLowSurrogate(static_cast<char16_t>(first)))
                --count_;
        }
    }

    std::span<Ch> out_;
    size_t count_ = 0;
    bool full_ = false;
};

// How many code units the character at `p` has in text that is copied as it stands: a surrogate
// pair, or a lead byte with its continuation bytes, so that a cut never falls inside one. A unit
// that begins no such sequence counts alone.
size_t UnitsOfChar(const WCHAR* p) {
    return IsHighSurrogate(static_cast<char16_t>(p[0])) &&
                   IsLowSurrogate(static_cast<char16_t>(p[1]))
               ? 2
               : 1;
}
size_t UnitsOfChar(const char* p) {
    const auto lead = static_cast<unsigned char>(p[0]);
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    for (size_t i = 1; i < length; ++i) {
        if ((static_cast<unsigned char>(p[i]) & 0xC0) != 0x80)
            return 1; // also stops at the terminator
    }
    return length;
}

// How many characters a string argument gives, up to `limit`: bytes when narrow text goes into a
// narrow output (it is copied as it stands), code points otherwise.
template <typename Ch, typename Src> size_t CountChars(const Src* s, size_t limit) {
    size_t n = 0;
    while (n < limit && *s != 0) {
        if constexpr (sizeof(Ch) == 1 && sizeof(Src) == 1)
            ++s;
        else if constexpr (sizeof(Src) == 1)
            NextUtf8(s);
        else
            NextUtf16(s);
        ++n;
    }
    return n;
}

// Narrow text into a narrow output is copied byte by byte (it is already in the output's
// encoding); every other pairing is decoded and encoded again.
template <typename Ch, typename Src> void EmitString(Sink<Ch>& sink, const Src* s, size_t chars) {
    for (size_t i = 0; i < chars && *s != 0; ++i) {
        if constexpr (sizeof(Ch) == 1 && sizeof(Src) == 1)
            sink.Unit(*s++); // a precision counts bytes here, as the host's printf does
        else if constexpr (sizeof(Src) == 1)
            sink.CodePoint(NextUtf8(s));
        else
            sink.CodePoint(NextUtf16(s));
    }
}

struct Conversion {
    bool left = false;      // '-': pad on the right
    bool zero = false;      // '0': pad numbers with zeros
    size_t width = 0;       // minimum characters
    int precision = -1;     // strings: most characters; integers: least digits; -1 none
    int length = 0;         // -1 'h', 0 none, 1 'l', 2 'll'
    bool narrowArg = false; // 'h' on s/c
    bool wideArg = false;   // 'l' or 'w' on s/c
};

template <typename Ch, typename Src>
void FormatString(Sink<Ch>& sink, const Conversion& conv, const Src* s) {
    static constexpr Src kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
    if (s == nullptr)
        s = kNull;
    const size_t limit = conv.precision < 0 ? SIZE_MAX : static_cast<size_t>(conv.precision);
    const size_t chars = CountChars<Ch>(s, limit);
    const size_t pad = conv.width > chars ? conv.width - chars : 0;
    if (!conv.left)
        sink.Repeat(' ', pad);
    EmitString(sink, s, chars);
    if (conv.left)
        sink.Repeat(' ', pad);
}

template <typename Ch>
void FormatInteger(Sink<Ch>& sink, const Conversion& conv, uint64_t magnitude, bool negative,
                   unsigned base, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char text[24]; // 2^64 has 20 decimal digits
    size_t n = 0;
    do {
        text[n++] = digits[magnitude % base];
        magnitude /= base;
    } while (magnitude != 0);
    const size_t minDigits = conv.precision < 0 ? 1 : static_cast<size_t>(conv.precision);
    const size_t digitCount = n > minDigits ? n : minDigits;
    const size_t body = digitCount + (negative ? 1 : 0);
    const size_t pad = conv.width > body ? conv.width - body : 0;
    const bool zeroPad = conv.zero && !conv.left && conv.precision < 0;
    if (!conv.left && !zeroPad)
        sink.Repeat(' ', pad);
    if (negative)
        sink.Unit('-');
    if (zeroPad)
        sink.Repeat('0', pad);
    sink.Repeat('0', digitCount - n);
    while (n > 0)
        sink.Unit(static_cast<Ch>(text[--n]));
    if (conv.left)
        sink.Repeat(' ', pad);
}

// Reads the decimal digits of a width or precision.
template <typename Ch> int ReadDigits(const Ch*& p) {
    int value = 0;
    while (*p >= '0' && *p <= '9') {
        if (value < 100000) // a width beyond any buffer is as good as infinite
            value = value * 10 + (*p - '0');
        ++p;
    }
    return value;
}

template <typename Ch> size_t FormatV(std::span<Ch> out, const Ch* format, va_list args) {
    if (out.empty())
        return 0;
    Sink<Ch> sink(out);
    if (format == nullptr)
        return sink.Finish();
    const Ch* p = format;
    while (*p != 0) {
        if (*p != '%') {
            const size_t units = UnitsOfChar(p);
            sink.Whole(p, units);
            p += units;
            continue;
        }
        const Ch* start = p++;
        Conversion conv;
        for (;; ++p) {
            if (*p == '-')
                conv.left = true;
            else if (*p == '0')
                conv.zero = true;
            else
                break;
        }
        int width = 0;
        if (*p == '*') {
            ++p;
            width = va_arg(args, int);
        } else {
            width = ReadDigits(p);
        }
        if (width < 0) {
            conv.left = true; // as printf: a negative '*' width means left-aligned
            conv.width = static_cast<size_t>(-static_cast<int64_t>(width));
        } else {
            conv.width = static_cast<size_t>(width);
        }
        if (*p == '.') {
            ++p;
            int precision = 0;
            if (*p == '*') {
                ++p;
                precision = va_arg(args, int);
            } else {
                precision = ReadDigits(p);
            }
            conv.precision = precision < 0 ? -1 : precision;
        }
        if (*p == 'h') {
            ++p;
            conv.length = -1;
            conv.narrowArg = true;
        } else if (*p == 'l') {
            ++p;
            conv.length = 1;
            conv.wideArg = true;
            if (*p == 'l') {
                ++p;
                conv.length = 2;
            }
        } else if (*p == 'w') {
            ++p;
            conv.wideArg = true;
        }
        const Ch conversion = *p;
        if (conversion != 0)
            ++p;
        switch (conversion) {
        case '%':
            sink.Unit('%');
            break;
        case 's': {
            const bool wide = conv.wideArg || (!conv.narrowArg && sizeof(Ch) == 2);
            // The branches differ in the type of the argument they take.
            if (wide) // NOLINT(bugprone-branch-clone): see above
                FormatString(sink, conv, va_arg(args, const WCHAR*));
            else
                FormatString(sink, conv, va_arg(args, const char*));
            break;
        }
        case 'c': {
            const int c = va_arg(args, int);
            const bool wide = conv.wideArg || (!conv.narrowArg && sizeof(Ch) == 2);
            const char32_t cp = wide ? static_cast<char16_t>(c) : static_cast<unsigned char>(c);
            const size_t pad = conv.width > 1 ? conv.width - 1 : 0;
            if (!conv.left)
                sink.Repeat(' ', pad);
            sink.CodePoint(cp);
            if (conv.left)
                sink.Repeat(' ', pad);
            break;
        }
        case 'd':
        case 'i': {
            // 'l' is the platform's 32-bit long; only "ll" takes 64 bits.
            int64_t value = conv.length == 2 ? va_arg(args, long long) : va_arg(args, int);
            if (conv.length == -1)
                value = static_cast<short>(value);
            else if (conv.length != 2)
                value = static_cast<int32_t>(value);
            const uint64_t magnitude = value < 0 ? uint64_t{0} - static_cast<uint64_t>(value)
                                                 : static_cast<uint64_t>(value);
            FormatInteger(sink, conv, magnitude, value < 0, 10, false);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            uint64_t value =
                conv.length == 2 ? va_arg(args, unsigned long long) : va_arg(args, unsigned int);
            if (conv.length == -1)
                value = static_cast<unsigned short>(value);
            else if (conv.length != 2)
                value = static_cast<uint32_t>(value);
            FormatInteger(sink, conv, value, false, conversion == 'u' ? 10 : 16, conversion == 'X');
            break;
        }
        default:
            // Unknown or incomplete: the sequence is text, and it consumes no argument.
            for (const Ch* q = start; q != p; ++q)
                sink.Unit(*q);
            break;
        }
    }
    return sink.Finish();
}

} // namespace

size_t wcslen(const WCHAR* s) {
    size_t n = 0;
    while (s[n] != 0)
        ++n;
    return n;
}

size_t FormatWideV(std::span<WCHAR> out, const WCHAR* format, va_list args) {
    return FormatV(out, format, args);
}

size_t FormatWide(std::span<WCHAR> out, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    const size_t n = FormatV(out, format, args);
    va_end(args);
    return n;
}

size_t FormatNarrowV(std::span<char> out, const char* format, va_list args) {
    return FormatV(out, format, args);
}

size_t FormatNarrow(std::span<char> out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const size_t n = FormatV(out, format, args);
    va_end(args);
    return n;
}

namespace {

template <typename From, typename To> Units NextUnits(const From*& s) {
    if constexpr (std::is_same_v<From, WCHAR>)
        return Encode(NextUtf16(s), static_cast<const To*>(nullptr));
    else
        return Encode(NextUtf8(s), static_cast<const To*>(nullptr));
}

// Appends every unit of `text` through `put`.
template <typename From, typename To, typename Put> void Convert(const From* s, Put put) {
    if (s == nullptr)
        return;
    while (*s != 0) {
        const Units units = NextUnits<From, To>(s);
        for (int i = 0; i < units.count; ++i)
            put(static_cast<To>(units.unit[i]));
    }
}

// Converts whole characters while they fit with the terminator; a character that does not fit
// ends the text there, never split (half a surrogate pair or half a UTF-8 sequence would name
// another file).
template <typename From, typename To> bool ConvertInto(const From* s, std::span<To> out) {
    if (out.empty())
        return false;
    size_t n = 0;
    while (s != nullptr && *s != 0) {
        const Units units = NextUnits<From, To>(s);
        if (n + static_cast<size_t>(units.count) >= out.size()) {
            out[n] = 0;
            return false;
        }
        for (int i = 0; i < units.count; ++i)
            out[n++] = static_cast<To>(units.unit[i]);
    }
    out[n] = 0;
    return true;
}

} // namespace

std::string ToUtf8(const WCHAR* s) {
    std::string text;
    Convert<WCHAR, char>(s, [&](char unit) { text.push_back(unit); });
    return text;
}

std::u16string FromUtf8(const char* s) {
    std::u16string text;
    Convert<char, WCHAR>(s, [&](WCHAR unit) { text.push_back(unit); });
    return text;
}

bool ToUtf8(const WCHAR* s, std::span<char> out) {
    return ConvertInto<WCHAR, char>(s, out);
}

bool FromUtf8(const char* s, std::span<WCHAR> out) {
    return ConvertInto<char, WCHAR>(s, out);
}

} // namespace platform
