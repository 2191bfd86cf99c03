// The text encoders of a mail: UTF-8 validation, quoted-printable, RFC 2047 encoded-words, header
// folding, and the first pass that finds long lines and delimiter lines.
#include "encoding/encoded_word.h"
#include "encoding/header_fold.h"
#include "encoding/line_scan.h"
#include "encoding/parameter_sections.h"
#include "encoding/quoted_printable.h"
#include "encoding/utf8.h"
#include "support/quoted_printable_reference.h"

#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string>
#include <vector>

namespace {

// The refused forms each break a different rule. C0 AF and E0 80 AF would both decode to U+002F, a
// plain '/', in more bytes than it needs; ED A0 80 would be U+D800, and F4 90 80 80 would be
// U+110000, one past the highest code point that F4 8F BF BF encodes. The last case ends in E9,
// which announces a three-byte sequence that never comes.
TEST(Utf8, WellFormedSequencesOnly) {
    struct Case {
        const char* what;
        std::string text;
        bool want;
    } const cases[] = {
        {"ASCII", "Hello", true},
        {"two, three and four bytes", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"highest code point", "\xF4\x8F\xBF\xBF", true},
        {"empty", "", true},
        {"stray continuation byte", "a\x80", false},
        {"cut sequence at the end", "\xE2\x82", false},
        {"overlong two-byte form", "\xC0\xAF", false},
        {"overlong three-byte form", "\xE0\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"F5 lead byte", "\xF5\x80\x80\x80", false},
        {"Latin-1 byte alone", "caf\xE9", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(IsValidUtf8(c.text), c.want);
    }
}

// What a text's bytes are, whole and fed through the census in pieces of every size: a sequence
// cut between two pieces is judged as one, and one cut at the end of the text is not UTF-8.
TEST(Utf8, TextBytesWholeAndInPieces) {
    const std::string words(21, 'w'); // past the 8-byte steps of the ASCII runs
    struct Case {
        const char* what;
        std::string text;
        TextBytes want;
    } const cases[] = {
        {"empty", "", TextBytes::Ascii},
        {"ASCII", words + "\r\n" + words, TextBytes::Ascii},
        {"UTF-8 among ASCII runs", words + "Gr\xC3\xBC\xC3\x9F" + words + "\xF0\x9F\x98\x80",
         TextBytes::Utf8},
        {"one Latin-1 byte after UTF-8", words + "\xC3\xA9" + words + "\xE9", TextBytes::Other},
        {"a sequence cut at the end", words + "\xE2\x82", TextBytes::Other},
        {"a lead byte followed by ASCII", "\xE2" + words, TextBytes::Other},
        {"a surrogate split over pieces", words + "\xED\xA0\x80", TextBytes::Other},
        {"an overlong form", "\xE0\x80\xAF", TextBytes::Other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(TextBytesOf(c.text), c.want);
        for (size_t piece = 1; piece <= c.text.size(); ++piece) {
            TextCensus census;
            for (size_t at = 0; at < c.text.size(); at += piece)
                TextCensusFeed(census, std::string_view(c.text).substr(at, piece));
            EXPECT_EQ(Utf8ScanResult(census.utf8), c.want) << "pieces of " << piece;
        }
    }
}

// The test's own decoder (RFC 2045, 6.7): soft breaks vanish, "=XX" is a byte.
std::string DecodeQp(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Blanks, tabs and hard line ends are copied as they stand, so whatever the encoder did to
        // them shows up in the comparison with the original text.
        if (text[i] != '=') {
            out += text[i];
            continue;
        }
        // Tested before the hex digits, since "\r\n" is no number. When '=' is the last character,
        // i + 1 equals the size, which compare and substr accept; std::stoi then throws on the
        // empty string, so a cut escape fails the test instead of passing unseen.
        if (text.compare(i + 1, 2, "\r\n") == 0) {
            i += 2;
            continue;
        }
        // For "=3D" the two digits give 0x3D, the '=' itself. The step of 2 below and the loop's
        // own ++i together pass the three characters.
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
    }
    return out;
}

// Encodes `text` in pieces of `piece` bytes, then finishes.
std::string EncodeQp(const std::string& text, size_t piece) {
    // One state serves all pieces, because the encoder cannot judge a byte at a cut by itself: a
    // blank that ends one piece becomes "=20" only if a line end or the end of the text follows.
    QuotedPrintableState state;
    std::string out;
    // `piece` must not be 0, or `at` would never advance. The last piece may be shorter, as substr
    // stops at the end of the view.
    for (size_t at = 0; at < text.size(); at += piece) {
        const std::string_view part = std::string_view(text).substr(at, piece);
        // The buffer is sized for the worst case of this piece. With too little room
        // QuotedPrintableEncode returns 0, and the piece would be missing from the result.
        std::vector<char> buffer(QuotedPrintableMaxSize(part.size()));
        out.append(buffer.data(), QuotedPrintableEncode(state, part, buffer));
    }
    // Finishing settles what the end of the text decides: "end " gets its "=20" and a final bare
    // CR its CR LF. Without this call those cases would lose their last bytes.
    char tail[QP_FINISH_MAX];
    out.append(tail, QuotedPrintableFinish(state, tail));
    return out;
}

// Splits at CR LF only, so a bare CR or LF stays inside its line. What follows the last CR LF is
// added even when empty: "a\r\n" gives "a" and "". Callers must therefore test for an empty line
// before they look at its first or last character.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t eol; (eol = text.find("\r\n", at)) != std::string::npos; at = eol + 2)
        lines.push_back(text.substr(at, eol - at));
    lines.push_back(text.substr(at));
    return lines;
}

TEST(QuotedPrintable, EncodesWhatMustBeEncoded) {
    struct Case {
        const char* what;
        std::string text;
        std::string want;
    } const cases[] = {
        {"plain text stays", "Hello, world.", "Hello, world."},
        {"equals sign", "a=b", "a=3Db"},
        {"8-bit and control bytes", "caf\xE9\x01", "caf=E9=01"},
        {"blank before a line end", "x \r\ny\t\nz", "x=20\r\ny=09\r\nz"},
        {"blank at the end of the text", "end ", "end=20"},
        {"blank inside a line stays", "a b", "a b"},
        {"bare LF and bare CR become CR LF", "a\nb\rc\r\n", "a\r\nb\r\nc\r\n"},
        {"a '-' that begins a line", "--x\r\n-y", "=2D-x\r\n=2Dy"},
        {"a '.' stays for the writer's transparency", ".\r\n", ".\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One more than the size feeds the text in a single piece and keeps the piece size above 0
        // even for an empty text.
        EXPECT_EQ(EncodeQp(c.text, c.text.size() + 1), c.want);
    }
}

// A long line in any split of pieces: lines of at most 76, no line that begins with '-' (so
// content cannot open a part), no blank before a line end, and the text back when decoded.
TEST(QuotedPrintable, LongLinesSplitAndDecodeBack) {
    // 5000 characters without a line end, so the encoder has to place the soft breaks itself.
    // Blanks fall on multiples of 7 and '-' on the other multiples of 11 (77 is a blank), which
    // moves both across the columns where a line is cut.
    std::string text;
    for (int i = 0; i < 5000; ++i)
        text += static_cast<char>(i % 7 == 0 ? ' ' : i % 11 == 0 ? '-' : 'a' + i % 26);
    // The tail adds what the long line lacks: an 8-bit character, a '=' right before a line end, a
    // line that begins like a delimiter, an empty line, and a blank before a bare CR that ends the
    // text.
    text += "\xC3\xA9=\r\n--NextPart\r\n\r\ntail \r";
    const std::string whole = EncodeQp(text, text.size());
    for (const size_t piece : {1, 2, 3, 7, 75, 76, 1026}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(EncodeQp(text, piece), whole); // a CR LF split over two pieces included
    }
    // The lines checked here include those that end in a soft break, so the '=' of the break
    // counts towards QP_LINE_MAX.
    for (const std::string& line : Lines(whole)) {
        EXPECT_LE(line.size(), QP_LINE_MAX) << line;
        EXPECT_FALSE(!line.empty() && line[0] == '-') << line;
        EXPECT_FALSE(!line.empty() && (line.back() == ' ' || line.back() == '\t')) << line;
    }
    EXPECT_EQ(DecodeQp(whole), text + "\n"); // the bare CR at the end became CR LF
}

// The encoder copies runs of literal bytes at once; the byte-at-a-time encoder it replaced is the
// oracle. The texts are drawn from an alphabet that puts blanks, TABs, '-', '=', line ends and
// 8-bit bytes next to the column where a soft break falls, in lines short and long, and each is
// fed whole and in pieces that cut runs, blanks and CR LF pairs at every offset.
TEST(QuotedPrintable, SameTextAsTheByteAtATimeEncoder) {
    constexpr std::string_view alphabet[] = {"a",    "Zy", " ",  "  ",   "\t",   "-",  "--",  "=",
                                             "\r\n", "\n", "\r", "\xE9", "\x01", "~.", "\x7F"};
    // A fixed seed: std::mt19937 yields the same numbers in every run, so the round named in a
    // failure can be repeated.
    std::mt19937 random(22);
    for (int round = 0; round < 400; ++round) {
        std::string text;
        const size_t lineRun = 1 + random() % 160; // letters between the others
        while (text.size() < 1200) {
            // Adds between 1 and lineRun letters, as the remainder is at most lineRun - 1. With a
            // lineRun of 1 the special pieces stand one letter apart; with 160 a line often passes
            // the limit before the next one comes.
            text.append(lineRun - random() % lineRun, 'x');
            text += alphabet[random() % std::size(alphabet)];
        }
        QuotedPrintableState state;
        // Room for the encoded text and the finishing bytes together, since both calls of the
        // reference write into this one string.
        std::string want(QuotedPrintableMaxSize(text.size()) + QP_FINISH_MAX, '\0');
        size_t n = reference_qp::Encode(state, text, want);
        // Finish writes directly behind the n bytes of Encode. The argument is evaluated before
        // resize runs, so the span still covers the full buffer while Finish fills it.
        want.resize(n + reference_qp::Finish(state, std::span(want).subspan(n)));
        for (const size_t piece : {text.size(), size_t{1}, size_t{13}, size_t{75}, size_t{1026}}) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", pieces of " << piece);
            ASSERT_EQ(EncodeQp(text, piece), want);
        }
    }
}

// The count stands for the encoded text in the size a mail declares, so it must be what the
// encoder writes, piece for piece, with the same state after each piece (the next piece, and the
// end, go on from it). Awkward lines first, each in pieces that cut it at every kind of place; then
// prose whose blanks and '-' fall on the soft-break column in every way, in random pieces.
TEST(QuotedPrintable, CountIsWhatTheEncoderWrites) {
    const auto check = [](const std::string& text, size_t piece) {
        QuotedPrintableState encoding, counting;
        for (size_t at = 0; at < text.size(); at += piece) {
            const std::string_view part = std::string_view(text).substr(at, piece);
            std::vector<char> buffer(QuotedPrintableMaxSize(part.size()));
            ASSERT_EQ(QuotedPrintableCount(counting, part),
                      QuotedPrintableEncode(encoding, part, buffer))
                << "the piece at " << at;
            ASSERT_EQ(counting.column, encoding.column) << "after the piece at " << at;
            ASSERT_EQ(counting.pendingBlank, encoding.pendingBlank) << "after the piece at " << at;
            ASSERT_EQ(counting.afterCR, encoding.afterCR) << "after the piece at " << at;
        }
        char tail[QP_FINISH_MAX];
        ASSERT_EQ(QuotedPrintableFinishCount(counting), QuotedPrintableFinish(encoding, tail));
    };
    const auto line = [](size_t columns, char last = 'x') {
        return std::string(columns - 1, 'a') + last;
    };
    const std::string awkward[] = {
        "",
        line(75) + "\r\n" + line(76) + "\r\n" + line(77) + "\r\n" + line(150) + "\r\n",
        line(75) + "\n" + line(76) + "\n" + line(77) + "\n" + line(151) + "\n" + line(76),
        line(74, '=') + "\r\n" + line(75, '=') + "\n" + line(76, '=') + "=\r\n=",
        line(75, ' ') + "\r\n" + line(76, ' ') + "\n" + line(77, '\t') + "\r" + line(80, ' '),
        line(75) + " x" + line(73) + "  x" + line(74) + "\t-" + line(74) + "-" + line(160) + " ",
        line(74, '\xE9') + line(73, '\x01') + "\x7F" + line(76) + "\r\r\n\n" + line(200, '-'),
        "-" + line(75) + "\n--" + line(300) + "\r\n \r\n" + std::string(200, ' ') + "\n",
        std::string(300, '-') + std::string(300, '=') + std::string(300, '\t') + "\r",
    };
    for (const std::string& text : awkward)
        for (const size_t piece : {text.size() + 1, size_t{1}, size_t{2}, size_t{3}, size_t{7},
                                   size_t{75}, size_t{76}, size_t{77}, size_t{1026}}) {
            SCOPED_TRACE(testing::Message()
                         << "text " << &text - awkward << ", pieces of " << piece);
            check(text, piece);
        }
    std::mt19937 random(32);
    constexpr std::string_view between[] = {" ",    " ",  " ",    "  ",       "-",
                                            " -",   "\t", "=",    "\xC3\xA9", "\n",
                                            "\r\n", "\r", "\x01", ". ",       " \r\n"};
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        const size_t words = 1 + random() % 12; // longest word: a line of text or longer
        const size_t size = random() % 4000;
        while (text.size() < size) {
            text.append(1 + random() % (words * words), static_cast<char>('a' + random() % 26));
            text += between[random() % (random() % 3 == 0 ? std::size(between) : 5)];
        }
        const size_t piece = 1 + random() % (random() % 2 == 0 ? 80 : text.size() + 1);
        SCOPED_TRACE(testing::Message() << "round " << round << ", pieces of " << piece);
        check(text, piece);
    }
}

// "ab" would come out as two characters, yet five are refused: the room is judged by a worst case,
// not by the actual result. Two bytes written as "=XX" would take six.
TEST(QuotedPrintable, RefusesAnOutputBufferThatIsTooSmall) {
    QuotedPrintableState state;
    char out[5];
    EXPECT_EQ(QuotedPrintableEncode(state, "ab", out), 0u);
}

// An encoded-word spends 7 characters on "=?", "?B?" and "?=" plus the length of the charset name,
// and base64 turns 3 bytes into 4 characters. For UTF-8 in 69 columns that leaves 69 - 12 = 57,
// which is 14 whole groups or 42 bytes.
TEST(EncodedWord, WordsCarryWholeCharactersWithinTheirWidth) {
    // "Subject: " takes 9 of the first line's 78 characters; later lines begin with a blank.
    EXPECT_EQ(EncodedWordCapacity("UTF-8", 69), 42u);
    // The 77 columns are first cut to 75: 75 - 12 = 63 characters hold 15 groups, 45 bytes.
    EXPECT_EQ(EncodedWordCapacity("UTF-8", 77), 45u); // an encoded-word stays within 75
    // The longer charset name costs a group: 75 - 17 = 58 characters hold 14.
    EXPECT_EQ(EncodedWordCapacity("ISO-8859-1", 75), 42u);
    // The frame alone takes all 12 columns, so no text fits and the capacity is 0.
    EXPECT_EQ(EncodedWordCapacity("UTF-8", 12), 0u);

    char word[ENCODED_WORD_MAX];
    // The literal is split before the "e" because a hex escape takes as many hex digits as follow;
    // "\x9Fe" would be read as one escape.
    const std::string text = "Gr\xC3\xBC\xC3\x9F"
                             "e";
    EXPECT_EQ(std::string(word, FormatEncodedWord("UTF-8", text, word)),
              "=?UTF-8?B?R3LDvMOfZQ==?=");

    // Four-byte characters are taken whole: 42 bytes hold ten of them, not ten and a half.
    std::string emoji;
    for (int i = 0; i < 12; ++i)
        emoji += "\xF0\x9F\x98\x80";
    HeaderTextReader reader(emoji, true);
    char take[ENCODED_WORD_TEXT_MAX];
    // The second call goes on where the first stopped: of 48 bytes, 40 go out, then the remaining
    // 8.
    EXPECT_EQ(reader.Take(std::span(take, 42)), 40u);
    EXPECT_EQ(reader.Take(std::span(take, 42)), 8u);
    EXPECT_TRUE(reader.done());
}

TEST(EncodedWord, ReaderUnfoldsBreaksAndReplacesBadBytes) {
    struct Case {
        const char* what;
        std::string text;
        bool utf8;
        std::string want;
        size_t wantReplaced;
    } const cases[] = {
        {.what = "a run of breaks is one blank, breaks at the end vanish",
         .text = "a\r\n\r\nb\n",
         .utf8 = true,
         .want = "a b",
         .wantReplaced = 0},
        {.what = "a byte that is not UTF-8 is U+FFFD",
         .text = "x\xE9y",
         .utf8 = true,
         .want = "x\xEF\xBF\xBDy",
         .wantReplaced = 1},
        {.what = "ISO-8859-1 takes every byte as it is",
         .text = "x\xE9y",
         .utf8 = false,
         .want = "x\xE9y",
         .wantReplaced = 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeaderTextReader reader(c.text, c.utf8);
        char out[ENCODED_WORD_TEXT_MAX];
        // Take fills `out` before the string constructor copies from it, as arguments are
        // evaluated first. A replaced byte grows from one to three, so "x\xE9y" yields five bytes
        // from three.
        EXPECT_EQ(std::string(out, reader.Take(out)), c.want);
        EXPECT_TRUE(reader.done());
        EXPECT_EQ(reader.replaced(), c.wantReplaced);
    }
}

TEST(HeaderFold, CutsAtTheLastPlaceWithinTheLine) {
    // With 9 columns used, the blank at offset 60 ends the line at 69, while the one at 91 would
    // end it at 100. The cut falls before the blank, which then begins the next line.
    const std::string words = std::string(60, 'a') + " " + std::string(30, 'b') + " c";
    // The separator at offset 70 stays on its line, so the cut is 71, and 4 + 71 = 75 is within
    // 78. Where separators do not count, all 91 characters stay together: 9 + 91 = 100 is over the
    // target but within 998.
    const std::string list = std::string(70, 'x') + ";" + std::string(20, 'y');
    struct Case {
        const char* what;
        std::string rest;
        size_t column;
        FoldAt rules;
        size_t want;
    } const cases[] = {
        {.what = "fits the target: all",
         .rest = "short",
         .column = 9,
         .rules = FoldAt::Blanks,
         .want = 5},
        {.what = "before the last blank within 78",
         .rest = words,
         .column = 9,
         .rules = FoldAt::Blanks,
         .want = 60},
        {.what = "after a separator",
         .rest = list,
         .column = 4,
         .rules = FoldAt::BlanksAndSeparators,
         .want = 71},
        {.what = "a separator is no place in a subject",
         .rest = list,
         .column = 9,
         .rules = FoldAt::Blanks,
         .want = list.size()},
        {.what = "first place beyond the target",
         .rest = std::string(200, 'a') + " b",
         .column = 9,
         .rules = FoldAt::Blanks,
         .want = 200},
        {.what = "no place, within 998: all",
         .rest = std::string(900, 'a'),
         .column = 9,
         .rules = FoldAt::Blanks,
         .want = 900},
        {.what = "no place, beyond 998",
         .rest = std::string(990, 'a'),
         .column = 9,
         .rules = FoldAt::Blanks,
         .want = NO_FOLD},
        {.what = "place beyond 998 does not count",
         .rest = std::string(990, 'a') + " b",
         .column = 9,
         .rules = FoldAt::Blanks,
         .want = NO_FOLD},
        {.what = "never a line of blanks only",
         .rest = std::string(100, ' ') + "a",
         .column = 9,
         .rules = FoldAt::Blanks,
         .want = 101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The column counts towards both limits: 990 characters after 9 used ones make 999, one
        // too many, though 990 alone would fit.
        EXPECT_EQ(FoldCut(c.rest, c.column, c.rules), c.want);
    }
}

// There is no finishing call, so the results must already take in a last line without a line end,
// such as the nine characters of "--B1 more".
LineScan Scan(std::string_view pattern, const std::vector<std::string>& pieces) {
    LineScan scan(pattern);
    for (const std::string& piece : pieces)
        LineScanFeed(scan, piece);
    return scan;
}

TEST(LineScan, LongestLineAndDelimiterLinesAcrossPieces) {
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        size_t wantLongest;
        size_t wantMatch;
        uint64_t wantShortEnds = 0; // bare CRs and LFs, which the mail data writer makes CR LF
    } const cases[] = {
        {.what = "line ends of every kind",
         .pieces = {"ab\r\nabcd\nabc\rx"},
         .wantLongest = 4,
         .wantMatch = 0,
         .wantShortEnds = 2},
        {.what = "a line across pieces",
         .pieces = {"abc", "defg", "h\r\nxy"},
         .wantLongest = 8,
         .wantMatch = 0},
        {.what = "CR LF split over two pieces is one line end",
         .pieces = {"ab\r", "\ncd"},
         .wantLongest = 2,
         .wantMatch = 0},
        {.what = "CR then CR is an empty line",
         .pieces = {"ab\r", "\rcd"},
         .wantLongest = 2,
         .wantMatch = 0,
         .wantShortEnds = 2},
        {.what = "delimiter at a line start",
         .pieces = {"text\r\n--B1\r\n"},
         .wantLongest = 4,
         .wantMatch = 4},
        {.what = "delimiter at the start of the text",
         .pieces = {"--B1 more"},
         .wantLongest = 9,
         .wantMatch = 4},
        {.what = "delimiter inside a line does not count",
         .pieces = {"x--B12\r\n"},
         .wantLongest = 6,
         .wantMatch = 0},
        {.what = "delimiter split over pieces",
         .pieces = {"a\n-", "-B", "12x"},
         .wantLongest = 6,
         .wantMatch = 5,
         .wantShortEnds = 1},
        {.what = "a line that differs ends the match",
         .pieces = {"--C12\n--B"},
         .wantLongest = 5,
         .wantMatch = 3,
         .wantShortEnds = 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LineScan got = Scan("--B12", c.pieces);
        EXPECT_EQ(got.longest, c.wantLongest);
        EXPECT_EQ(got.longestMatch, c.wantMatch);
        EXPECT_EQ(got.shortLineEnds, c.wantShortEnds);
    }
}

// The census counts every 8-bit byte wherever the pieces cut (words, the batches of 255 words
// inside one piece, the tail), and finds a zero byte in any place.
// The test's own reading of RFC 2231 sections (as a reader joins them): each line's value after
// its '=', the charset and language of the first dropped, each section percent-decoded alone.
std::vector<std::string> DecodeSections(const std::string& lines, std::string& charset) {
    std::vector<std::string> sections;
    for (size_t at = 0; (at = lines.find("\r\n\t", at)) != std::string::npos;) {
        at += 3;
        const size_t end = std::min(lines.find("\r\n", at), lines.size());
        std::string value = lines.substr(at, end - at);
        value = value.substr(value.find('=') + 1);
        if (sections.empty()) {
            charset = value.substr(0, value.find('\''));
            value = value.substr(value.find("''") + 2);
        }
        if (!value.empty() && value.back() == ';')
            value.pop_back();
        std::string decoded;
        for (size_t i = 0; i < value.size(); ++i) {
            if (value[i] != '%') {
                decoded += value[i];
                continue;
            }
            decoded += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
            i += 2;
        }
        sections.push_back(decoded);
    }
    return sections;
}

// A parameter value as RFC 2231 sections: one line when it fits, else numbered sections within
// 78 each, whole characters in each, every byte outside attribute-char as %XX.
TEST(ParameterSections, ValuesOfAnyLengthAndBytes) {
    std::string euros; // 600 three-byte characters: 5400 characters percent-encoded
    for (int i = 0; i < 600; ++i)
        euros += "\xE2\x82\xAC";
    struct Case {
        const char* what;
        std::string value, charset;
        std::string wantFirst; // the first line, or its start for many sections
        std::string wantValue; // what the sections decode to
        size_t wantLines;
    } const cases[] = {
        {.what = "a short UTF-8 name on one line",
         .value = "Gr\xC3\xBC\xC3\x9F"
                  "e.txt",
         .charset = "utf-8",
         .wantFirst = "\r\n\tfilename*=utf-8''Gr%C3%BC%C3%9Fe.txt",
         .wantValue = "Gr\xC3\xBC\xC3\x9F"
                      "e.txt",
         .wantLines = 1},
        {.what = "blanks, tspecials, '*', '\'' and '%' encoded; a line break is a blank",
         .value = "a b\"c;d*e'f%g\r\nh\ni",
         .charset = "us-ascii",
         .wantFirst = "\r\n\tfilename*=us-ascii''a%20b%22c%3Bd%2Ae%27f%25g%20h%20i",
         .wantValue = "a b\"c;d*e'f%g h i",
         .wantLines = 1},
        {.what = "Latin-1 bytes one by one",
         .value = "caf\xE9",
         .charset = "iso-8859-1",
         .wantFirst = "\r\n\tfilename*=iso-8859-1''caf%E9",
         .wantValue = "caf\xE9",
         .wantLines = 1},
        {.what = "1500 ASCII characters in sections",
         .value = std::string(1500, 'n'),
         .charset = "us-ascii",
         .wantFirst = "\r\n\tfilename*0*=us-ascii''nnnn",
         .wantValue = std::string(1500, 'n'),
         .wantLines = 24},
        {.what = "600 euro signs: no character split between sections",
         .value = euros,
         .charset = "utf-8",
         .wantFirst = "\r\n\tfilename*0*=utf-8''%E2%82%AC",
         .wantValue = euros,
         .wantLines = 86},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ParameterSections sections("filename", c.value, c.charset);
        std::string lines;
        size_t count = 0;
        char line[PARAMETER_LINE_SIZE];
        while (!sections.done() && count < 10000) {
            const std::string got(line, sections.Next(line));
            EXPECT_LE(got.size(), 2 + 78u) << got;
            if (c.wantLines > 1) {
                EXPECT_EQ(got.rfind("\r\n\tfilename*" + std::to_string(count) + "*=", 0), 0u)
                    << got;
                EXPECT_EQ(got.back() == ';', count + 1 < c.wantLines) << got;
            }
            lines += got;
            ++count;
        }
        EXPECT_EQ(count, c.wantLines);
        EXPECT_EQ(lines.substr(0, c.wantFirst.size()), c.wantFirst);
        std::string charset;
        std::string joined;
        for (const std::string& section : DecodeSections(lines, charset)) {
            if (c.charset == "utf-8") {
                EXPECT_TRUE(IsValidUtf8(section)) << "a character split between sections";
            }
            joined += section;
        }
        EXPECT_EQ(charset, c.charset);
        EXPECT_EQ(joined, c.wantValue);
    }
}

// The census counts every 8-bit byte wherever the pieces cut (words, the batches of 255 words
// inside one piece, the tail), and finds a zero byte in any place.
TEST(TextCensus, ZeroByteOrMostly8BitIsNotText) {
    const std::string ascii(5000, 'a');
    auto with = [&](size_t high, size_t zeroAt = std::string::npos) {
        std::string text = ascii;
        // The first 2500 bytes go to the even offsets and later ones to the odd offsets, so none
        // lands on another and `high` is the exact count, up to 5000. The 2501st goes to offset 1.
        for (size_t i = 0; i < high; ++i)
            text[i < 2500 ? 2 * i : 2 * (i - 2500) + 1] = '\xE9'; // spread over the words
        // Set last, so that it would overwrite an 8-bit byte at the same offset. The cases avoid
        // that: 10 high bytes end at offset 18, far from 4999.
        if (zeroAt != std::string::npos)
            text[zeroAt] = '\0';
        return text;
    };
    struct Case {
        const char* what;
        std::string text;
        uint64_t wantHigh;
        bool wantBinary;
    } const cases[] = {
        {"ASCII", ascii, 0, false},
        {"empty", "", 0, false},
        {"half 8-bit is still text", with(2500), 2500, false},
        {"one more than half", with(2501), 2501, true},
        {"a zero byte first", with(0, 0), 0, true},
        {"a zero byte in the tail of a piece", with(10, 4999), 10, true},
        {"a zero byte inside a word", with(0, 2043), 0, true},
    };
    for (const Case& c : cases)
        for (const size_t piece : {size_t{1}, size_t{7}, size_t{2049}, size_t{8192}}) {
            // A piece of 8192 feeds the 5000 bytes at once, while 2049 cuts them into 2049, 2049
            // and 902. The empty text is never fed, so its case checks a census as it is
            // constructed.
            SCOPED_TRACE(testing::Message() << c.what << ", pieces of " << piece);
            TextCensus census;
            for (size_t at = 0; at < c.text.size(); at += piece)
                TextCensusFeed(census, std::string_view(c.text).substr(at, piece));
            EXPECT_EQ(census.bytes, c.text.size());
            EXPECT_EQ(census.high, c.wantHigh);
            // The limit is strict: 2500 of 5000 bytes is still text and 2501 is not, while a
            // single zero byte is enough at any count.
            EXPECT_EQ(TextCensusBinary(census), c.wantBinary);
        }
}

} // namespace
