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
    // Printed with each failed check, since all rows run inside one test and nothing else tells
    // them apart.
    const char* what;
    // Counts characters with the terminator included, so at most bound - 1 characters of text fit.
    // It must stay below the 80 of the test's buffer, because the character at this index is
    // checked too.
    size_t bound;
    // The text that is left after a cut, and through its size also the expected return value.
    std::u16string want;
    // A plain function pointer, so the lambda of a row can capture nothing and has to hold its
    // arguments itself.
    size_t (*run)(std::span<WCHAR> out);
};

// In a wide format %s reads a wide string, as %ls does, and %hs a narrow one. The %5d row passes
// 0x80004005, which is 2147500037 unsigned; read as a signed 32-bit number it is 2147500037 -
// 4294967296 = -2147467259, longer than the width of 5 and therefore not cut.
const WideCase kWideCases[] = {
    {.what = "narrow string through %hs",
     .bound = 64,
     .want = u"[abc]",
     .run = [](std::span<WCHAR> o) { return platform::FormatWide(o, u"[%hs]", "abc"); }},
    {.what = "wide string through %ls and %s",
     .bound = 64,
     .want = u"x-y",
     .run = [](std::span<WCHAR> o) { return platform::FormatWide(o, u"%ls-%s", u"x", u"y"); }},
    {.what = "UTF-8 narrow text becomes one wide character",
     .bound = 64,
     .want = u"caf\u00e9",
     .run = [](std::span<WCHAR> o) { return platform::FormatWide(o, u"%hs", "caf\xc3\xa9"); }},
    {.what = "a stray 8-bit byte is escaped as U+DC00 plus the byte",
     .bound = 64,
     .want = u"caf\xDCE9",
     .run = [](std::span<WCHAR> o) { return platform::FormatWide(o, u"%hs", "caf\xe9"); }},
    {.what = "null strings",
     .bound = 64,
     .want = u"(null)(null)",
     .run =
         [](std::span<WCHAR> o) {
             // The casts give each null the pointer type that its conversion reads; a bare nullptr
             // has a type of its own.
             return platform::FormatWide(o, u"%hs%ls", static_cast<const char*>(nullptr),
                                         static_cast<const WCHAR*>(nullptr));
         }},
    {.what = "precision cuts a string",
     .bound = 64,
     .want = u"abc|",
     .run = [](std::span<WCHAR> o) { return platform::FormatWide(o, u"%.3ls|", u"abcdef"); }},
    {.what = "precision of 29 on a long module name",
     .bound = 64,
     .want = u"ABCDEFGHIJKLMNOPQRSTUVWXYZ012",
     .run =
         [](std::span<WCHAR> o) {
             // The argument has 36 characters; 29 of them are the 26 letters and the digits 0, 1
             // and 2.
             return platform::FormatWide(o, u"%.29ls", u"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
         }},
    {.what = "width on strings, both sides",
     .bound = 64,
     .want = u"  ab|ab  |",
     .run =
         [](std::span<WCHAR> o) { return platform::FormatWide(o, u"%4hs|%-4ls|", "ab", u"ab"); }},
    {.what = "%5d right-aligns",
     .bound = 64,
     .want = u":    2 ->",
     .run = [](std::span<WCHAR> o) { return platform::FormatWide(o, u":%5d ->", 2); }},
    {.what = "%5d of a code with the high bit set is negative",
     .bound = 64,
     .want = u"-2147467259",
     .run = [](std::span<WCHAR> o) { return platform::FormatWide(o, u"%5d", 0x80004005u); }},
    {.what = "hex forms with zero padding and 'l'",
     .bound = 64,
     .want = u"0000beef 0000BEEF 00003039",
     .run =
         [](std::span<WCHAR> o) {
             // 12345 is 0x3039, so the last field gets four zeros in front. The case of the digits
             // follows the x or X of the conversion.
             return platform::FormatWide(o, u"%08x %08X %08lX", 0xBEEFu, 0xBEEFu, 12345u);
         }},
    {.what = "%08X of a wide code",
     .bound = 64,
     .want = u"80004005",
     .run = [](std::span<WCHAR> o) { return platform::FormatWide(o, u"%08X", 0x80004005u); }},
    {.what = "zero pad goes after the sign; '-' pads right",
     .bound = 64,
     .want = u"-007|7   |",
     .run = [](std::span<WCHAR> o) { return platform::FormatWide(o, u"%04d|%-4d|", -7, 7); }},
    {.what = "unsigned extremes and INT_MIN",
     .bound = 64,
     .want = u"4294967295 -2147483648 0",
     .run =
         [](std::span<WCHAR> o) {
             // The magnitude of INT32_MIN, 2147483648, does not fit a signed 32-bit number, so a
             // formatter that simply negates the value would overflow. Zero must still give one
             // digit, not an empty field.
             return platform::FormatWide(o, u"%u %d %x", 0xFFFFFFFFu, INT32_MIN, 0u);
         }},
    {.what = "'h' on integers takes 16 bits",
     .bound = 64,
     .want = u"1 65535",
     .run = [](std::span<WCHAR> o) { return platform::FormatWide(o, u"%hd %hu", 65537, -1); }},
    {.what = "%c and %%",
     .bound = 64,
     .want = u"A%Z",
     .run = [](std::span<WCHAR> o) { return platform::FormatWide(o, u"%c%%%c", u'A', u'Z'); }},
    {.what = "unknown and unfinished conversions are copied",
     .bound = 64,
     .want = u"%q %5y 100%",
     .run = [](std::span<WCHAR> o) { return platform::FormatWide(o, u"%q %5y 100%"); }},
    {.what = "a value holding %s and %d is written literally",
     .bound = 64,
     .want = u"<100%s %d>",
     .run = [](std::span<WCHAR> o) { return platform::FormatWide(o, u"<%ls>", u"100%s %d"); }},
    {.what = "cut at the bound, terminated",
     .bound = 6,
     .want = u"abcde",
     .run = [](std::span<WCHAR> o) { return platform::FormatWide(o, u"abc%hs", "defgh"); }},
    {.what = "cut inside a padded number",
     .bound = 5,
     .want = u"    ",
     .run = [](std::span<WCHAR> o) { return platform::FormatWide(o, u"%6d", 42); }},
    {.what = "exactly fitting text is whole",
     .bound = 6,
     .want = u"abcde",
     .run = [](std::span<WCHAR> o) { return platform::FormatWide(o, u"%ls", u"abcde"); }},
    {.what = "a bound of one leaves the empty string",
     .bound = 1,
     .want = u"",
     .run = [](std::span<WCHAR> o) { return platform::FormatWide(o, u"abc"); }},
    {.what = "a surrogate pair is not split at the bound",
     .bound = 3,
     .want = u"a",
     .run = [](std::span<WCHAR> o) { return platform::FormatWide(o, u"a%ls", u"\U0001F600"); }},
    {.what = "a surrogate pair of the format itself is not split at the bound",
     .bound = 3,
     .want = u"a",
     .run = [](std::span<WCHAR> o) { return platform::FormatWide(o, u"a\U0001F600b"); }},
    {.what =
         "a lone high surrogate of the format and a byte escape that meet as a pair are not split",
     .bound = 3,
     .want = u"a",
     .run =
         [](std::span<WCHAR> o) {
             // Spelled out unit by unit to end the literal text in a lone high surrogate. The byte
             // 0xff is escaped as U+DCFF, a low surrogate, so the two would read as one pair. A
             // bound of 3 has room for two characters and the terminator: keeping 0xD800 alone
             // would split that pair, so only the "a" stays.
             static constexpr WCHAR kFormat[] = {u'a', 0xD800, u'%', u'h', u's', 0};
             return platform::FormatWide(o, kFormat, "\xff");
         }},
    {.what = "nothing is written after a cut",
     .bound = 3,
     .want = u"a",
     .run = [](std::span<WCHAR> o) { return platform::FormatWide(o, u"a%lsb", u"\U0001F600"); }},
};

// Compares text, returned length and the character behind the span for each row. The checks are
// EXPECTs, so a failing row does not hide the rows after it.
TEST(FormatWide, Table) {
    for (const WideCase& row : kWideCases) {
        std::array<WCHAR, 80> buffer;
        // The filler makes a write past the bound visible, and it is no terminator, so one found
        // in the buffer was put there by the formatter.
        buffer.fill(u'#');
        const size_t got = row.run(std::span<WCHAR>(buffer.data(), row.bound));
        // Reads up to the first terminator; what the formatter may leave behind it is not
        // compared.
        const std::u16string gotText(buffer.data());
        EXPECT_EQ(gotText, row.want) << row.what;
        // The length returned leaves out the terminator and counts what was kept: "abcdefgh" cut
        // at a bound of 6 gives 5, not 8.
        EXPECT_EQ(got, row.want.size()) << row.what;
        EXPECT_EQ(buffer[row.bound], u'#') << row.what << ": wrote past the bound";
    }
}

// With no room even for a terminator, the formatter must return 0 and leave memory alone, unlike a
// bound of one, where the terminator is written.
TEST(FormatWide, EmptySpanWritesNothing) {
    WCHAR sentinel = u'#';
    // The empty span still points at a real character, so a terminator written regardless would
    // replace the '#'.
    EXPECT_EQ(platform::FormatWide(std::span<WCHAR>(&sentinel, 0), u"abc"), 0u);
    EXPECT_EQ(sentinel, u'#');
}

// The narrow counterpart of WideCase: bound and the returned length count bytes here, not
// characters of text.
struct NarrowCase {
    const char* what;
    size_t bound;
    std::string want;
    size_t (*run)(std::span<char> out);
};

// %s reads a narrow string here and passes its bytes on unchanged, even when they are not UTF-8,
// while %ls converts from UTF-16.
const NarrowCase kNarrowCases[] = {
    {.what = "a wide line becomes UTF-8",
     .bound = 64,
     .want = "x\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\n",
     .run =
         [](std::span<char> o) {
             // Covers each UTF-8 length: one byte for x, two for U+00E9, three for U+20AC and four
             // for U+1F600, which arrives as two UTF-16 units. With the newline that makes 11
             // bytes.
             return platform::FormatNarrow(o, "%ls", u"x\u00e9\u20ac\U0001F600\n");
         }},
    {.what = "%s is narrow in a narrow format, bytes kept",
     .bound = 64,
     .want = "[a\xe9]",
     .run = [](std::span<char> o) { return platform::FormatNarrow(o, "[%s]", "a\xe9"); }},
    {.what = "an unpaired surrogate becomes U+FFFD",
     .bound = 64,
     .want = "\xef\xbf\xbd!",
     .run = [](std::span<char> o) { return platform::FormatNarrow(o, "%ls!", u"\xD800"); }},
    {.what = "numbers as in the wide format",
     .bound = 64,
     .want = "-2147467259 0000BEEF",
     .run =
         [](std::span<char> o) {
             return platform::FormatNarrow(o, "%5d %08X", 0x80004005u, 0xBEEFu);
         }},
    {.what = "a UTF-8 sequence is not split at the bound",
     .bound = 3,
     .want = "a",
     .run = [](std::span<char> o) { return platform::FormatNarrow(o, "%ls", u"a\u00e9"); }},
    {.what = "a UTF-8 sequence of the format itself is not split at the bound",
     .bound = 3,
     .want = "a",
     .run =
         [](std::span<char> o) {
             // The literal is in two pieces because b is a hex digit and would otherwise be taken
             // into the \xa9 escape. Two bytes fit besides the terminator, but "a" and the
             // two-byte character need three, so the character is dropped whole and the b after it
             // is not written either.
             return platform::FormatNarrow(o, "a\xc3\xa9"
                                              "b");
         }},
};

// Works like the wide table test, with the guard byte directly behind the bound.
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

// Valid text must survive both directions. Malformed input is never refused: it turns into
// replacement characters on the way to UTF-8 and into byte escapes on the way from it.
TEST(Utf, ConversionsBothWays) {
    EXPECT_EQ(platform::ToUtf8(u"a\u00e9\U0001F600"), "a\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(platform::FromUtf8("a\xc3\xa9\xf0\x9f\x98\x80"), u"a\u00e9\U0001F600");
    // Unpaired surrogates other than the byte escapes U+DC80..U+DCFF are not text.
    EXPECT_EQ(platform::ToUtf8(u"\xDC00x\xD800"), "\xef\xbf\xbdx\xef\xbf\xbd");
    // Overlong forms, encoded surrogates and cut sequences are not UTF-8: each byte is escaped on
    // its own, and comes back as the same byte.
    EXPECT_EQ(platform::FromUtf8("\xc0\xaf"), u"\xDCC0\xDCAF");
    // These three bytes would decode to U+D800, a surrogate, which UTF-8 may not encode.
    EXPECT_EQ(platform::FromUtf8("\xed\xa0\x80"), u"\xDCED\xDCA0\xDC80");
    // The first two bytes of the three-byte U+20AC; the missing third makes both of them stray.
    EXPECT_EQ(platform::FromUtf8("\xe2\x82"), u"\xDCE2\xDC82");
    // The escape gives back its low byte, 0xDCE9 - 0xDC00 = 0xE9, so the result need not be valid
    // UTF-8.
    EXPECT_EQ(platform::ToUtf8(u"caf\xDCE9"), "caf\xe9");
    // A null pointer counts as empty text in both directions.
    EXPECT_EQ(platform::ToUtf8(nullptr), "");
    EXPECT_EQ(platform::FromUtf8(nullptr), u"");
}

} // namespace
