// RFC 2231 parameter value continuations with charset and percent-encoding.
#include "encoding/parameter_sections.h"

#include "encoding/utf8.h"

#include <charconv>
#include <cstring>

namespace {

// RFC 2231, 7: attribute-char := <any (US-ASCII) CHAR except SPACE, CTLs, "*", "'", "%", or
// tspecials>; tspecials of RFC 2045, 5.1.
bool IsAttributeChar(unsigned char c) {
    constexpr std::string_view kExcluded = "*'%()<>@,;:\\\"/[]?=";
    return c > 0x20 && c < 0x7F && kExcluded.find(static_cast<char>(c)) == std::string_view::npos;
}

// A character of the value: a line break (one blank), a UTF-8 sequence or a byte.
struct Unit {
    size_t length;    // bytes of the value it takes
    char text[4 * 3]; // as written: each byte as it is or as %XX
    size_t textLength;
};

Unit UnitAt(std::string_view value, size_t at) {
    Unit unit{};
    std::string_view bytes;
    if (value[at] == '\r' || value[at] == '\n') {
        unit.length = value.compare(at, 2, "\r\n") == 0 ? 2 : 1;
        bytes = " ";
    } else {
        const size_t sequence = Utf8SequenceLength(value, at);
        unit.length = sequence != 0 ? sequence : 1;
        bytes = value.substr(at, unit.length);
    }
    constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (IsAttributeChar(b)) {
            unit.text[unit.textLength++] = c;
            continue;
        }
        unit.text[unit.textLength++] = '%';
        unit.text[unit.textLength++] = kHex[b >> 4];
        unit.text[unit.textLength++] = kHex[b & 0xF];
    }
    return unit;
}

} // namespace

ParameterSections::ParameterSections(std::string_view name, std::string_view value,
                                     std::string_view charset)
    : name_(name), value_(value), charset_(charset) {
    // TAB, name, "*=", charset, "''" and the text.
    size_t width = 1 + name.size() + 2 + charset.size() + 2;
    for (size_t at = 0; at < value.size() && width <= HEADER_LINE_TARGET;) {
        const Unit unit = UnitAt(value, at);
        width += unit.textLength;
        at += unit.length;
    }
    single_ = width <= HEADER_LINE_TARGET;
}

size_t ParameterSections::Next(char (&out)[PARAMETER_LINE_SIZE]) {
    size_t length = 0;
    const auto put = [&](std::string_view s) {
        std::memcpy(out + length, s.data(), s.size());
        length += s.size();
    };
    put("\r\n\t");
    put(name_);
    if (single_) {
        put("*=");
    } else {
        char digits[20];
        const auto [end, error] = std::to_chars(digits, digits + sizeof digits, section_);
        (void)error; // a size_t always fits in 20 digits
        put("*");
        put(std::string_view(digits, static_cast<size_t>(end - digits)));
        put("*=");
    }
    if (!started_) {
        put(charset_);
        put("''");
    }
    started_ = true;
    ++section_;
    // Room is kept for the ';' that ends a section with another after it; the line's CR LF is not
    // counted.
    const size_t limit = 2 + HEADER_LINE_TARGET - 1;
    for (bool first = true; at_ < value_.size(); first = false) {
        const Unit unit = UnitAt(value_, at_);
        if (!first && length + unit.textLength > limit)
            break;
        put(std::string_view(unit.text, unit.textLength));
        at_ += unit.length;
    }
    if (at_ < value_.size())
        put(";");
    return length;
}
