// The HTML copy of the body that a mail with an attachment carries (RFC 2046, 5.1: a text/html
// part of its own): the body inside the preformatted block of a small document, with '&', '<' and
// '>' written as entities, so that a reader shows the body's text and never takes a "</pre>" or a
// "<b>" in it for markup.
#pragma once

#include <string_view>

inline constexpr std::string_view HTML_HEAD_TO_CHARSET =
    "<html><head><meta http-equiv=\"content-type\" content=\"text/html; charset=";
inline constexpr std::string_view HTML_HEAD_AFTER_CHARSET =
    "\"></head><body bgcolor=\"#FFFFFF\" text=\"#000000\"><pre wrap=\"\">";
inline constexpr std::string_view HTML_TAIL = "</pre></body></html>";

// The entity of a character that HTML would read as markup; empty for any other.
constexpr std::string_view HtmlEntity(char c) {
    switch (c) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    default:
        return {};
    }
}

// Calls `put` with each piece of the HTML copy of `body`, in order, its <meta> naming
// `metaCharset`; false as soon as `put` is. The pass over the layout and the composer walk the
// same pieces, so what is measured is what is sent.
template <class Put>
bool ForEachHtmlCopyPiece(std::string_view body, std::string_view metaCharset, Put&& put) {
    if (!put(HTML_HEAD_TO_CHARSET) || !put(metaCharset) || !put(HTML_HEAD_AFTER_CHARSET))
        return false;
    while (!body.empty()) {
        const size_t cut = body.find_first_of("&<>");
        if (cut != 0 && !put(body.substr(0, cut)))
            return false;
        if (cut == std::string_view::npos)
            break;
        if (!put(HtmlEntity(body[cut])))
            return false;
        body.remove_prefix(cut + 1);
    }
    return put(HTML_TAIL);
}
