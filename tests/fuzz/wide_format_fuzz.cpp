// Fuzzes the platform's bounded formatter, wide and narrow, with formats and values drawn from the
// input.
//
// A format is literal text (any code units but the zero; '%' doubled) with up to four conversions
// built from flags, width, precision, length modifier and conversion character, and the argument
// list is made to match it exactly: an int for each '*', then the value of the type that the
// conversion takes. Checked, with guard regions on both sides of the output: nothing is written
// outside out.size() units, the result is terminated at the returned count, it is a prefix of the
// same formatting into a large buffer and equal to it when that fits, a cut loses less than one
// character, and a cut never falls inside a UTF-16 surrogate pair. Also: the input's bytes come
// back unchanged from their wide form.
#include "platform/wide.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace {

using platform::WCHAR;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "wide_format_fuzz: %s\n", what);
    std::abort();
}

enum class Type { Int, Unsigned, LongLong, UnsignedLongLong, Narrow, Wide };

struct Arg {
    Type type;
    long long integer = 0; // Int, Unsigned, LongLong, UnsignedLongLong (as its bits)
    int text = -1;         // Narrow, Wide: index of the text it points to; -1 for a null pointer
    const char* narrow = nullptr;
    const WCHAR* wide = nullptr;
};

// At most this many arguments per format: every combination of their types is a call of its own
// below, so the count keeps the number of instantiations small.
constexpr size_t kMaxArgs = 4;

size_t Format(std::span<WCHAR> out, const WCHAR* format, auto... args) {
    return platform::FormatWide(out, format, args...);
}
size_t Format(std::span<char> out, const char* format, auto... args) {
    return platform::FormatNarrow(out, format, args...);
}

// Calls the formatter with args[i...] appended to `given`, each with its own type.
template <typename Ch, typename... Given>
size_t Call(std::span<Ch> out, const Ch* format, const std::vector<Arg>& args, size_t i,
            Given... given) {
    if (i == args.size())
        return Format(out, format, given...);
    if constexpr (sizeof...(Given) < kMaxArgs) {
        const Arg& a = args[i];
        switch (a.type) {
        case Type::Int:
            return Call(out, format, args, i + 1, given..., static_cast<int>(a.integer));
        case Type::Unsigned:
            return Call(out, format, args, i + 1, given..., static_cast<unsigned>(a.integer));
        case Type::LongLong:
            return Call(out, format, args, i + 1, given..., a.integer);
        case Type::UnsignedLongLong:
            return Call(out, format, args, i + 1, given...,
                        static_cast<unsigned long long>(a.integer));
        case Type::Narrow:
            return Call(out, format, args, i + 1, given..., a.narrow);
        case Type::Wide:
            return Call(out, format, args, i + 1, given..., a.wide);
        }
    }
    Fail("more arguments than the harness can pass");
}

// What the input asks for: a format, its arguments, the strings they point to, an output size.
template <typename Ch> struct Case {
    std::basic_string<Ch> format;
    std::vector<Arg> args;
    std::vector<std::string> narrowTexts;
    std::vector<std::u16string> wideTexts;
};

template <typename Ch> void AppendLiteral(FuzzedDataProvider& in, std::basic_string<Ch>& format) {
    const size_t count = in.ConsumeIntegralInRange<size_t>(0, 12);
    for (size_t i = 0; i < count; ++i) {
        Ch c = sizeof(Ch) == 2 ? static_cast<Ch>(in.ConsumeIntegral<uint16_t>())
                               : static_cast<Ch>(in.ConsumeIntegral<uint8_t>());
        if (c == 0)
            c = 'z';
        format.push_back(c);
        if (c == '%')
            format.push_back('%');
    }
}

int StarValue(FuzzedDataProvider& in) {
    // Mostly sizes around the output's, now and then any int at all (a width of 2^31 included).
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
        return in.ConsumeIntegral<int>();
    return in.ConsumeIntegralInRange<int>(-400, 400);
}

// Appends one conversion and its arguments, within kMaxArgs arguments in all: a '*' is taken only
// while room for the value remains, and without any room the conversion is "%%".
template <typename Ch> void AppendConversion(FuzzedDataProvider& in, Case<Ch>& c) {
    auto& f = c.format;
    const auto room = [&] { return kMaxArgs - c.args.size(); };
    f.push_back('%');
    const unsigned flags = in.ConsumeIntegralInRange<unsigned>(0, 3);
    if (flags & 1)
        f.push_back('-');
    if (flags & 2)
        f.push_back('0');
    const auto digits = [&](int value) {
        for (const char d : std::to_string(value))
            f.push_back(static_cast<Ch>(d));
    };
    switch (in.ConsumeIntegralInRange<int>(0, 2)) { // width
    case 1:
        digits(in.ConsumeIntegralInRange<int>(0, 400));
        break;
    case 2:
        if (room() < 2)
            break;
        f.push_back('*');
        c.args.push_back({Type::Int, StarValue(in)});
        break;
    default:
        break;
    }
    switch (in.ConsumeIntegralInRange<int>(0, 2)) { // precision
    case 1:
        f.push_back('.');
        digits(in.ConsumeIntegralInRange<int>(0, 400));
        break;
    case 2:
        if (room() < 2)
            break;
        f.push_back('.');
        f.push_back('*');
        c.args.push_back({Type::Int, StarValue(in)});
        break;
    default:
        break;
    }
    static constexpr char kConversions[] = {'d', 'i', 'u', 'x', 'X', 'c', 's', '%'};
    const char conversion =
        room() == 0 ? '%' : kConversions[in.ConsumeIntegralInRange<size_t>(0, 7)];
    const bool text = conversion == 's' || conversion == 'c';
    // Length modifiers that the conversion takes: h, l, ll on integers; h, l, w on texts.
    const int length = in.ConsumeIntegralInRange<int>(0, 3);
    if (conversion != '%') {
        if (length == 1)
            f.push_back('h');
        else if (length == 2)
            f.push_back('l');
        else if (length == 3) {
            f.push_back(text ? 'w' : 'l');
            if (!text)
                f.push_back('l');
        }
    }
    f.push_back(static_cast<Ch>(conversion));

    switch (conversion) {
    case '%':
        return;
    case 'c':
        c.args.push_back({Type::Int, in.ConsumeIntegral<int>()});
        return;
    case 's': {
        const bool wide = length >= 2 || (length == 0 && sizeof(Ch) == 2);
        if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
            c.args.push_back({wide ? Type::Wide : Type::Narrow}); // null: "(null)"
            return;
        }
        if (wide) {
            std::u16string s;
            const size_t count = in.ConsumeIntegralInRange<size_t>(0, 40);
            for (size_t i = 0; i < count; ++i)
                s.push_back(static_cast<char16_t>(in.ConsumeIntegral<uint16_t>()));
            c.wideTexts.push_back(std::move(s));
            c.args.push_back({Type::Wide, 0, static_cast<int>(c.wideTexts.size() - 1)});
        } else {
            c.narrowTexts.push_back(in.ConsumeRandomLengthString(60));
            c.args.push_back({Type::Narrow, 0, static_cast<int>(c.narrowTexts.size() - 1)});
        }
        return;
    }
    default: {
        const bool wide64 = length == 3;
        const bool isSigned = conversion == 'd' || conversion == 'i';
        const Type type = wide64 ? (isSigned ? Type::LongLong : Type::UnsignedLongLong)
                                 : (isSigned ? Type::Int : Type::Unsigned);
        c.args.push_back({type, in.ConsumeIntegral<long long>()});
        return;
    }
    }
}

template <typename Ch> void Run(FuzzedDataProvider& in) {
    Case<Ch> c;
    const size_t outSize = in.ConsumeIntegralInRange<size_t>(0, 300);
    const size_t conversions = in.ConsumeIntegralInRange<size_t>(0, 4);
    AppendLiteral(in, c.format);
    for (size_t i = 0; i < conversions; ++i) {
        AppendConversion(in, c);
        AppendLiteral(in, c.format);
    }
    // The texts are in place now (no vector grows any more), so their pointers hold.
    for (Arg& a : c.args) {
        if (a.type == Type::Narrow && a.text >= 0)
            a.narrow = c.narrowTexts[a.text].c_str();
        if (a.type == Type::Wide && a.text >= 0)
            a.wide = c.wideTexts[a.text].c_str();
    }

    constexpr size_t kGuard = 32;
    constexpr Ch kGuardUnit = static_cast<Ch>(0x5A5A);
    std::vector<Ch> area(kGuard + outSize + kGuard, kGuardUnit);
    const std::span<Ch> out(area.data() + kGuard, outSize);
    const size_t n = Call(out, c.format.c_str(), c.args, 0);
    for (size_t i = 0; i < kGuard; ++i)
        if (area[i] != kGuardUnit || area[kGuard + outSize + i] != kGuardUnit)
            Fail("a guard region was written");
    if (outSize == 0) {
        if (n != 0)
            Fail("an empty output reported characters");
        return;
    }
    if (n >= outSize)
        Fail("the count does not leave room for the terminator");
    if (out[n] != 0)
        Fail("the output is not terminated at the count");

    constexpr size_t kLarge = 1 << 16;
    std::vector<Ch> large(kLarge);
    const size_t full = Call(std::span<Ch>(large), c.format.c_str(), c.args, 0);
    if (std::memcmp(out.data(), large.data(), n * sizeof(Ch)) != 0)
        Fail("the bounded output is not a prefix of the whole text");
    const bool fullFits = full + 1 < kLarge;
    if (fullFits && full + 1 <= outSize && n != full)
        Fail("a text that fits was cut");
    // A cut drops at most the one character that did not fit: 2 units of UTF-16, 4 of UTF-8.
    constexpr size_t kUnitsPerChar = sizeof(Ch) == 2 ? 2 : 4;
    if (n < full && n + kUnitsPerChar < outSize)
        Fail("a cut dropped more than the character that did not fit");
    if constexpr (sizeof(Ch) == 2) {
        const auto high = [](Ch u) { return u >= 0xD800 && u <= 0xDBFF; };
        const auto low = [](Ch u) { return u >= 0xDC00 && u <= 0xDFFF; };
        if (n > 0 && n < full && high(large[n - 1]) && low(large[n]))
            Fail("a cut split a surrogate pair");
    }
}

// Any narrow text, UTF-8 or not, comes back byte for byte from the wide form: a path names the
// host file of exactly its bytes.
void RoundTrip(const uint8_t* data, size_t size) {
    const std::string narrow(reinterpret_cast<const char*>(data),
                             strnlen(reinterpret_cast<const char*>(data), size));
    if (platform::ToUtf8(platform::FromUtf8(narrow.c_str()).c_str()) != narrow)
        Fail("a narrow text did not come back from its wide form");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RoundTrip(data, size);
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool())
        Run<WCHAR>(in);
    else
        Run<char>(in);
    return 0;
}
