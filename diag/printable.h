// Bytes from the wire made safe to show in a trace line.
#pragma once

#include <span>
#include <string_view>

// Copies `bytes` into `shown`, zero-terminated, as many as fit whole: every control byte goes in
// as \xHH, so that bytes from the wire (or a caller's text) can neither move the cursor nor
// retitle or recolour the terminal that shows the trace. Control bytes are those of C0 (below
// 0x20) and DEL, but TAB, LF and the CR of a CR LF, which stay so that lines read as they were
// sent; and those of C1 (0x80 to 0x9F), both as raw bytes and as the UTF-8 of U+0080 to U+009F
// (each of its two bytes shown), which a terminal takes as the same controls (0x9B and U+009B
// begin an escape sequence as ESC [ does). Any other UTF-8 character stays as it is.
void ShowPrintable(std::string_view bytes, std::span<char> shown);
