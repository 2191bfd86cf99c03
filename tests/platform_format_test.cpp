// The platform's bounded formatter and its UTF-8 / UTF-16 conversions.
#include "platform/wide.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

using platform::WCHAR;

namespace {

// Each row formats into a buffer of `bound` characters through its own call, so that the
// arguments of every row can differ in type.
struct WideCase {
    const char* what;
    size_t bound;
    std::u16string want;
    size_t (*run)(std::span<WCHAR> out);
};

const WideCase kWideCases[] = {
    {"narrow string through %hs", 64, u"[abc]",
     [](std::span<WCHAR> o) { return platform::FormatWide(o, u"[%hs]", "abc"); }},
    {"wide string through %ls and %s", 64, u"x-y",
     [](std::span<WCHAR> o) { return platform::FormatWide(o, u"%ls-%s", u"x", u"y"); }},
    {"UTF-8 narrow text becomes one wide character", 64, u"caf\u00e9",
     [](std::span<WCHAR> o) { return platform::FormatWide(o, u"%hs", "caf\xc3\xa9"); }},
    {"a stray 8-bit byte is taken as Latin-1", 64, u"caf\u00e9",
     [](std::span<WCHAR> o) { return platform::FormatWide(o, u"%hs", "caf\xe9"); }},
    {"null strings", 64, u"(null)(null)",
     [](std::span<WCHAR> o) {
         return platform::FormatWide(o, u"%hs%ls", static_cast<const char*>(nullptr),
                                     static_cast<const WCHAR*>(nullptr));
     }},
    {"precision cuts a string", 64, u"abc|",
     [](std::span<WCHAR> o) { return platform::FormatWide(o, u"%.3ls|", u"abcdef"); }},
    {"precision of 29 on a long module name", 64, u"ABCDEFGHIJKLMNOPQRSTUVWXYZ012",
     [](std::span<WCHAR> o) {
         return platform::FormatWide(o, u"%.29ls", u"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
     }},
    {"width on strings, both sides", 64, u"  ab|ab  |",
     [](std::span<WCHAR> o) { return platform::FormatWide(o, u"%4hs|%-4ls|", "ab", u"ab"); }},
    {"%5d right-aligns", 64, u":    2 ->",
     [](std::span<WCHAR> o) { return platform::FormatWide(o, u":%5d ->", 2); }},
    {"%5d of a code with the high bit set is negative", 64, u"-2147467259",
     [](std::span<WCHAR> o) { return platform::FormatWide(o, u"%5d", 0x80004005u); }},
    {"hex forms with zero padding and 'l'", 64, u"0000beef 0000BEEF 00003039",
     [](std::span<WCHAR> o) {
         return platform::FormatWide(o, u"%08x %08X %08lX", 0xBEEFu, 0xBEEFu, 12345u);
     }},
    {"%08X of a wide code", 64, u"80004005",
     [](std::span<WCHAR> o) { return platform::FormatWide(o, u"%08X", 0x80004005u); }},
    {"zero pad goes after the sign; '-' pads right", 64, u"-007|7   |",
     [](std::span<WCHAR> o) { return platform::FormatWide(o, u"%04d|%-4d|", -7, 7); }},
    {"unsigned extremes and INT_MIN", 64, u"4294967295 -2147483648 0",
     [](std::span<WCHAR> o) {
         return platform::FormatWide(o, u"%u %d %x", 0xFFFFFFFFu, INT32_MIN, 0u);
     }},
    {"'h' on integers takes 16 bits", 64, u"1 65535",
     [](std::span<WCHAR> o) { return platform::FormatWide(o, u"%hd %hu", 65537, -1); }},
    {"%c and %%", 64, u"A%Z",
     [](std::span<WCHAR> o) { return platform::FormatWide(o, u"%c%%%c", u'A', u'Z'); }},
    {"unknown and unfinished conversions are copied", 64, u"%q %5y 100%",
     [](std::span<WCHAR> o) { return platform::FormatWide(o, u"%q %5y 100%"); }},
    {"a value holding %s and %d is written literally", 64, u"<100%s %d>",
     [](std::span<WCHAR> o) { return platform::FormatWide(o, u"<%ls>", u"100%s %d"); }},
    {"cut at the bound, terminated", 6, u"abcde",
     [](std::span<WCHAR> o) { return platform::FormatWide(o, u"abc%hs", "defgh"); }},
    {"cut inside a padded number", 5, u"    ",
     [](std::span<WCHAR> o) { return platform::FormatWide(o, u"%6d", 42); }},
    {"exactly fitting text is whole", 6, u"abcde",
     [](std::span<WCHAR> o) { return platform::FormatWide(o, u"%ls", u"abcde"); }},
    {"a bound of one leaves the empty string", 1, u"",
     [](std::span<WCHAR> o) { return platform::FormatWide(o, u"abc"); }},
    {"a surrogate pair is not split at the bound", 3, u"a",
     [](std::span<WCHAR> o) { return platform::FormatWide(o, u"a%ls", u"\U0001F600"); }},
    {"a surrogate pair of the format itself is not split at the bound", 3, u"a",
     [](std::span<WCHAR> o) { return platform::FormatWide(o, u"a\U0001F600b"); }},
    {"nothing is written after a cut", 3, u"a",
     [](std::span<WCHAR> o) { return platform::FormatWide(o, u"a%lsb", u"\U0001F600"); }},
};

TEST(FormatWide, Table) {
    for (const WideCase& row : kWideCases) {
        std::array<WCHAR, 80> buffer;
        buffer.fill(u'#');
        const size_t got = row.run(std::span<WCHAR>(buffer.data(), row.bound));
        const std::u16string gotText(buffer.data());
        EXPECT_EQ(gotText, row.want) << row.what;
        EXPECT_EQ(got, row.want.size()) << row.what;
        EXPECT_EQ(buffer[row.bound], u'#') << row.what << ": wrote past the bound";
    }
}

TEST(FormatWide, EmptySpanWritesNothing) {
    WCHAR sentinel = u'#';
    EXPECT_EQ(platform::FormatWide(std::span<WCHAR>(&sentinel, 0), u"abc"), 0u);
    EXPECT_EQ(sentinel, u'#');
}

struct NarrowCase {
    const char* what;
    size_t bound;
    std::string want;
    size_t (*run)(std::span<char> out);
};

const NarrowCase kNarrowCases[] = {
    {"a wide line becomes UTF-8", 64, "x\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\n",
     [](std::span<char> o) {
         return platform::FormatNarrow(o, "%ls", u"x\u00e9\u20ac\U0001F600\n");
     }},
    {"%s is narrow in a narrow format, bytes kept", 64, "[a\xe9]",
     [](std::span<char> o) { return platform::FormatNarrow(o, "[%s]", "a\xe9"); }},
    {"an unpaired surrogate becomes U+FFFD", 64, "\xef\xbf\xbd!",
     [](std::span<char> o) { return platform::FormatNarrow(o, "%ls!", u"\xD800"); }},
    {"numbers as in the wide format", 64, "-2147467259 0000BEEF",
     [](std::span<char> o) { return platform::FormatNarrow(o, "%5d %08X", 0x80004005u, 0xBEEFu); }},
    {"a UTF-8 sequence is not split at the bound", 3, "a",
     [](std::span<char> o) { return platform::FormatNarrow(o, "%ls", u"a\u00e9"); }},
    {"a UTF-8 sequence of the format itself is not split at the bound", 3, "a",
     [](std::span<char> o) { return platform::FormatNarrow(o, "a\xc3\xa9b"); }},
};

TEST(FormatNarrow, Table) {
    for (const NarrowCase& row : kNarrowCases) {
        std::array<char, 80> buffer;
        buffer.fill('#');
        const size_t got = row.run(std::span<char>(buffer.data(), row.bound));
        EXPECT_EQ(std::string(buffer.data()), row.want) << row.what;
        EXPECT_EQ(got, row.want.size()) << row.what;
        EXPECT_EQ(buffer[row.bound], '#') << row.what << ": wrote past the bound";
    }
}

TEST(Utf, ConversionsBothWays) {
    EXPECT_EQ(platform::ToUtf8(u"a\u00e9\U0001F600"), "a\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(platform::FromUtf8("a\xc3\xa9\xf0\x9f\x98\x80"), u"a\u00e9\U0001F600");
    EXPECT_EQ(platform::ToUtf8(u"\xDC00x"), "\xef\xbf\xbdx");
    // Overlong forms, encoded surrogates and cut sequences are not UTF-8: each byte is Latin-1.
    EXPECT_EQ(platform::FromUtf8("\xc0\xaf"), u"\u00c0\u00af");
    EXPECT_EQ(platform::FromUtf8("\xed\xa0\x80"), u"\u00ed\u00a0\u0080");
    EXPECT_EQ(platform::FromUtf8("\xe2\x82"), u"\u00e2\u0082");
    EXPECT_EQ(platform::ToUtf8(nullptr), "");
    EXPECT_EQ(platform::FromUtf8(nullptr), u"");
}

} // namespace
