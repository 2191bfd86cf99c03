// Fuzzes the text encoders of a mail against decoders and scans written here, apart from them.
//
// The input's first byte gives the size of the pieces (1 to 256) in which the rest, the text, is
// fed, since attachments reach the encoders a chunk at a time. Checked:
// - quoted-printable: no piece's text exceeds QuotedPrintableMaxSize (guard bytes after it stay);
//   every line holds at most 76 characters, none begins with '-' or ends with a blank, '=' only
//   begins an escape of two hex digits or a soft break; decoding gives the text with every line
//   end as CR LF; and the text is byte for byte that of the byte-at-a-time encoder
//   (tests/support/quoted_printable_reference.h) given the whole text at once; the count of each
//   piece (QuotedPrintableCount, and of the end) is what the encoder wrote, its state the same;
// - the line scan: the longest line and the longest delimiter match of the text, line by line,
//   and the bare line ends that the mail data writer makes CR LF;
// - the header text reader: its pieces are whole UTF-8 characters within the capacity asked, and
//   joined they are the text with break runs as one blank and bad bytes as U+FFFD;
// - the judgement of a text's bytes fed in pieces: that of the whole text (ASCII, UTF-8, other);
// - RFC 2231 sections: every line within 78 after its CR LF, each section's bytes decoded alone
//   whole UTF-8 when the text is, and joined the text with each line break as one blank.
#include "encoding/encoded_word.h"
#include "encoding/line_scan.h"
#include "encoding/parameter_sections.h"
#include "encoding/quoted_printable.h"
#include "encoding/utf8.h"
#include "tests/support/quoted_printable_reference.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "text_encoders_fuzz: %s\n", what);
    std::abort();
}

constexpr char kGuard = '\x7f';
constexpr size_t kGuardSize = 16;

// The text with every line end (CR LF, bare CR, bare LF) as CR LF, and its lines.
std::string Normalize(std::string_view text, std::vector<std::string>* lines) {
    std::string out, line;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            out += "\r\n";
            lines->push_back(line);
            line.clear();
            continue;
        }
        out += text[i];
        line += text[i];
    }
    lines->push_back(line);
    return out;
}

int Hex(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string DecodeQp(const std::string& text) {
    size_t lineStart = 0;
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            if (i + 1 >= text.size() || text[i + 1] != '\n')
                Fail("a CR without its LF");
            if (i - lineStart > QP_LINE_MAX)
                Fail("a line longer than 76");
            if (i > lineStart && (text[i - 1] == ' ' || text[i - 1] == '\t'))
                Fail("a blank before a line end");
            out += "\r\n";
            lineStart = ++i + 1;
            continue;
        }
        if (c == '\n')
            Fail("a bare LF");
        if (i == lineStart && c == '-')
            Fail("a line begins with '-'");
        if (c != '=') {
            if ((static_cast<unsigned char>(c) < 33 || static_cast<unsigned char>(c) > 126) &&
                c != ' ' && c != '\t')
                Fail("a byte that should be escaped");
            out += c;
            continue;
        }
        if (text.compare(i + 1, 2, "\r\n") == 0) {
            if (i + 1 - lineStart > QP_LINE_MAX)
                Fail("a soft-broken line longer than 76");
            i += 2;
            lineStart = i + 1;
            continue;
        }
        if (i + 2 >= text.size() || Hex(text[i + 1]) < 0 || Hex(text[i + 2]) < 0)
            Fail("'=' that begins neither an escape nor a soft break");
        out += static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2]));
        i += 2;
    }
    if (text.size() - lineStart > QP_LINE_MAX)
        Fail("the last line longer than 76");
    return out;
}

// The text of the byte-at-a-time encoder, given the whole text at once.
std::string ReferenceQp(std::string_view text) {
    QuotedPrintableState state;
    std::string encoded(QuotedPrintableMaxSize(text.size()) + QP_FINISH_MAX, '\0');
    size_t n = reference_qp::Encode(state, text, encoded);
    n += reference_qp::Finish(state, std::span(encoded).subspan(n));
    encoded.resize(n);
    return encoded;
}

void CheckQuotedPrintable(std::string_view text, size_t piece, const std::string& normalized) {
    QuotedPrintableState state, counting;
    std::string encoded;
    for (size_t at = 0; at < text.size(); at += piece) {
        const std::string_view part = text.substr(at, piece);
        std::vector<char> buffer(QuotedPrintableMaxSize(part.size()) + kGuardSize, kGuard);
        const size_t n = QuotedPrintableEncode(
            state, part, std::span(buffer.data(), QuotedPrintableMaxSize(part.size())));
        for (size_t g = buffer.size() - kGuardSize; g < buffer.size(); ++g)
            if (buffer[g] != kGuard)
                Fail("a piece wrote past QuotedPrintableMaxSize");
        encoded.append(buffer.data(), n);
        if (QuotedPrintableCount(counting, part) != n || counting.column != state.column ||
            counting.pendingBlank != state.pendingBlank || counting.afterCR != state.afterCR)
            Fail("the quoted-printable count differs from the encoder");
    }
    char tail[QP_FINISH_MAX];
    const size_t finish = QuotedPrintableFinish(state, tail);
    if (QuotedPrintableFinishCount(counting) != finish)
        Fail("the quoted-printable count of the end differs from the encoder");
    encoded.append(tail, finish);
    if (DecodeQp(encoded) != normalized)
        Fail("quoted-printable does not decode to the text");
    if (encoded != ReferenceQp(text))
        Fail("quoted-printable differs from the byte-at-a-time encoder");
}

void CheckLineScan(std::string_view text, size_t piece, const std::vector<std::string>& lines,
                   const std::string& normalized) {
    constexpr std::string_view pattern = "--B=x";
    LineScan scan(pattern);
    for (size_t at = 0; at < text.size(); at += piece)
        LineScanFeed(scan, text.substr(at, piece));
    size_t longest = 0, match = 0;
    for (const std::string& line : lines) {
        longest = std::max(longest, line.size());
        size_t m = 0;
        while (m < pattern.size() && m < line.size() && line[m] == pattern[m])
            ++m;
        match = std::max(match, m);
    }
    if (scan.longest != longest)
        Fail("the scan's longest line differs");
    if (scan.longestMatch != match)
        Fail("the scan's delimiter match differs");
    if (text.size() + scan.shortLineEnds != normalized.size())
        Fail("the scan's bare line ends differ from the writer's");
}

void CheckReader(std::string_view text, size_t piece) {
    std::string want;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '\r' || text[i] == '\n') {
            size_t j = i;
            while (j < text.size() && (text[j] == '\r' || text[j] == '\n'))
                ++j;
            if (j < text.size())
                want += ' ';
            i = j;
            continue;
        }
        const size_t n = Utf8SequenceLength(text, i);
        want += n == 0 ? std::string("\xEF\xBF\xBD") : std::string(text.substr(i, n));
        i += n == 0 ? 1 : n;
    }
    const size_t capacity =
        std::clamp<size_t>(piece % (ENCODED_WORD_TEXT_MAX + 1), 4, ENCODED_WORD_TEXT_MAX);
    HeaderTextReader reader(text, true);
    std::string got;
    for (int guard = 0; !reader.done(); ++guard) {
        if (guard > static_cast<int>(text.size()) + 1)
            Fail("the reader does not advance");
        char out[ENCODED_WORD_TEXT_MAX];
        const size_t n = reader.Take(std::span(out, capacity));
        if (!IsValidUtf8(std::string_view(out, n)))
            Fail("a piece of the reader is not whole UTF-8");
        got.append(out, n);
    }
    if (got != want)
        Fail("the reader's text differs");
}

void CheckTextBytes(std::string_view text, size_t piece) {
    TextCensus census;
    for (size_t at = 0; at < text.size(); at += piece)
        TextCensusFeed(census, text.substr(at, piece));
    const bool high = std::any_of(text.begin(), text.end(),
                                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    const TextBytes want = !high               ? TextBytes::Ascii
                           : IsValidUtf8(text) ? TextBytes::Utf8
                                               : TextBytes::Other;
    if (Utf8ScanResult(census.utf8) != want || TextBytesOf(text) != want)
        Fail("the judgement of the text's bytes differs");
}

int HexDigit(char c) {
    return c <= '9' ? c - '0' : c - 'A' + 10;
}

void CheckSections(std::string_view text) {
    std::string want;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        want += text[i] == '\r' || text[i] == '\n' ? ' ' : text[i];
    }
    const bool utf8 = IsValidUtf8(text);
    ParameterSections sections("filename", text, "utf-8");
    std::string got;
    char line[PARAMETER_LINE_SIZE];
    for (size_t count = 0; !sections.done(); ++count) {
        if (count > text.size() + 1)
            Fail("the sections do not advance");
        const std::string_view l(line, sections.Next(line));
        if (l.size() > 2 + HEADER_LINE_TARGET || l.substr(0, 3) != "\r\n\t")
            Fail("a line of sections is too long or not a continuation line");
        std::string_view value = l.substr(l.find('=') + 1);
        if (count == 0)
            value.remove_prefix(value.find("''") + 2);
        if (!sections.done()) {
            if (value.empty() || value.back() != ';')
                Fail("a section with another after it does not end with ';'");
            value.remove_suffix(1);
        }
        std::string decoded;
        for (size_t i = 0; i < value.size(); ++i) {
            const char c = value[i];
            if (c != '%') {
                if (c <= ' ' || c >= 0x7F ||
                    std::string_view("*'()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos)
                    Fail("a section holds a byte that must be %-encoded");
                decoded += c;
                continue;
            }
            if (i + 2 >= value.size())
                Fail("a cut %-escape");
            decoded += static_cast<char>(HexDigit(value[i + 1]) * 16 + HexDigit(value[i + 2]));
            i += 2;
        }
        if (utf8 && !IsValidUtf8(decoded))
            Fail("a section splits a UTF-8 character");
        got += decoded;
    }
    if (got != want)
        Fail("the sections do not decode to the text");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const size_t piece = size_t{data[0]} + 1;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string> lines;
    const std::string normalized = Normalize(text, &lines);
    CheckQuotedPrintable(text, piece, normalized);
    CheckLineScan(text, piece, lines, normalized);
    CheckReader(text, piece);
    CheckTextBytes(text, piece);
    CheckSections(text);
    return 0;
}
