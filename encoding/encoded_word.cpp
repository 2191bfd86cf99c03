// RFC 2047 encoded-words, B encoding (RFC 2047, 4.1), through the library's one base64 encoder.
#include "encoding/encoded_word.h"

#include "encoding/base64.h"
#include "encoding/utf8.h"

#include <cstring>

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD"; // U+FFFD in UTF-8
constexpr std::string_view BREAKS = "\r\n";

// "=?" charset "?B?" and "?=": the characters around the base64 text.
constexpr size_t Overhead(std::string_view charset) {
    // For "UTF-8" this is 2 + 5 + 3 + 2 = 12.
    return 2 + charset.size() + 3 + 2;
}

} // namespace

// at_ stands on the first character not yet copied, so repeated calls walk the text in pieces that
// never split a character. A result of 0 with done() still false means `out` is too small for the
// next one.
size_t HeaderTextReader::Take(std::span<char> out) {
    size_t used = 0;
    while (at_ < text_.size()) {
        std::string_view character;
        size_t advance = 1;
        bool replacement = false;
        if (BREAKS.find(text_[at_]) != std::string_view::npos) {
            const size_t next = text_.find_first_not_of(BREAKS, at_);
            if (next == std::string_view::npos) { // breaks at the end: nothing to continue
                // Moving to the end makes done() true although these breaks copy nothing.
                at_ = text_.size();
                break;
            }
            character = " ";
            advance = next - at_;
        } else if (!utf8_) {
            character = text_.substr(at_, 1);
        } else if (const size_t length = Utf8SequenceLength(text_, at_); length != 0) {
            character = text_.substr(at_, length);
            advance = length;
        } else {
            character = REPLACEMENT;
            replacement = true;
        }
        // `used` never exceeds out.size(), so the subtraction cannot wrap. Leaving before at_ and
        // replaced_ change lets the next call read this character again and count a replacement
        // once.
        if (character.size() > out.size() - used)
            break;
        std::memcpy(out.data() + used, character.data(), character.size());
        used += character.size();
        at_ += advance;
        replaced_ += replacement ? 1 : 0;
    }
    return used;
}

size_t EncodedWordCapacity(std::string_view charset, size_t width) {
    if (width > ENCODED_WORD_MAX)
        width = ENCODED_WORD_MAX;
    if (width <= Overhead(charset))
        return 0;
    // Dividing first drops an incomplete group of four: width 75 with "UTF-8" leaves 63
    // characters, so 15 groups or 45 bytes.
    const size_t bytes = (width - Overhead(charset)) / 4 * 3;
    return bytes < ENCODED_WORD_TEXT_MAX ? bytes : ENCODED_WORD_TEXT_MAX;
}

size_t FormatEncodedWord(std::string_view charset, std::string_view text, std::span<char> out) {
    if (text.size() > ENCODED_WORD_TEXT_MAX)
        return 0;
    // 54 bytes give 72 characters: one line of the encoder, with its CR LF after it.
    char base64[Base64EncodedSize(ENCODED_WORD_TEXT_MAX)];
    // The base64 text must stay on one line: a break inside it would survive the trimming below,
    // which takes off only the last two characters.
    static_assert(ENCODED_WORD_TEXT_MAX / 3 * 4 <= BASE64_LINE_LENGTH);
    Base64Encode(base64, reinterpret_cast<const unsigned char*>(text.data()),
                 static_cast<int32_t>(text.size()));
    const std::string_view encoded(base64, std::strlen(base64) - 2); // without the CR LF
    const size_t length = Overhead(charset) + encoded.size();
    // `put` checks no bounds, so the whole length is tested before the first byte is written.
    if (length > out.size())
        return 0;
    char* o = out.data();
    auto put = [&o](std::string_view s) {
        std::memcpy(o, s.data(), s.size());
        o += s.size();
    };
    put("=?");
    put(charset);
    put("?B?");
    put(encoded);
    put("?=");
    return length;
}
