// The charset labels of a mail's texts.
#include "message/text_charset.h"

namespace {

constexpr std::string_view UTF8 = "UTF-8";
constexpr std::string_view LATIN1 = "ISO-8859-1";

} // namespace

std::string_view CharsetLabel(CharsetSetting setting, TextBytes bytes, std::string_view ascii) {
    if (setting == CharsetSetting::Utf8)
        return UTF8;
    // Tested before the ISO-8859-1 setting, so an ASCII attachment under that setting still gets
    // "us-ascii".
    if (bytes == TextBytes::Ascii)
        return ascii;
    if (setting == CharsetSetting::Iso8859_1)
        return LATIN1;
    return bytes == TextBytes::Utf8 ? UTF8 : LATIN1;
}

std::string_view PlainBodyCharset(const Message& message) {
    return CharsetLabel(message.options.charset, message.layout.bodyBytes, LATIN1);
}

std::string_view HtmlCopyCharset(const Message& message) {
    // Judged by the same bodyBytes as the plain body, so the two labels differ only when those
    // bytes are ASCII and the setting is not Utf8.
    return CharsetLabel(message.options.charset, message.layout.bodyBytes, "us-ascii");
}

std::string_view TextAttachmentCharset(const Message& message) {
    return CharsetLabel(message.options.charset, message.layout.attachmentBytes, "us-ascii");
}

std::string_view MetaCharset(std::string_view label) {
    // The match is case-sensitive and relies on the upper-case spelling from CharsetLabel; a
    // lower-case "iso-8859-1" would yield "utf-8".
    return label == LATIN1 ? "iso-8859-1" : "utf-8";
}

std::string_view FileNameCharset(TextBytes bytes) {
    switch (bytes) {
    case TextBytes::Ascii:
        return "us-ascii";
    case TextBytes::Utf8:
        return "utf-8";
    case TextBytes::Other:
        // Falls to the final return, which also covers a value outside the enumerators.
        break;
    }
    return "iso-8859-1";
}
