// The charset that each text of a mail declares: the label of a text part (RFC 2046, 4.1.2), of
// the HTML copy's <meta>, of a subject's encoded-words (RFC 2047) and of a file name (RFC 2231).
#pragma once

#include "encoding/utf8.h"
#include "message/message.h"

#include <string_view>

// The label of a text whose bytes are `bytes`. CHARSET=UTF-8 labels every text UTF-8, as it always
// has. Otherwise an ASCII text keeps the label that it has always carried (`ascii`: the plain
// body's "ISO-8859-1", the HTML copy's and a text attachment's "us-ascii"), and 8-bit text is
// ISO-8859-1 under CHARSET=ISO-8859-1. Without the key the bytes decide: UTF-8 when they are
// well-formed UTF-8 (what nearly every program writes today), ISO-8859-1 when they are not, so
// that a reader shows each byte as the character it stands for in that charset.
std::string_view CharsetLabel(CharsetSetting setting, TextBytes bytes, std::string_view ascii);

// The label of the plain body, of the HTML copy (its part header), and of a type-0 attachment.
std::string_view PlainBodyCharset(const Message& message);
std::string_view HtmlCopyCharset(const Message& message);
std::string_view TextAttachmentCharset(const Message& message);

// The charset as the HTML copy's <meta> names it: the label of its part in lower case, so that the
// two never disagree. An ASCII copy ("us-ascii") keeps the "utf-8" that it has always said, which
// reads its bytes the same.
std::string_view MetaCharset(std::string_view label);

// The charset of a file name's RFC 2231 value: "us-ascii", "utf-8" or "iso-8859-1" by its bytes
// alone (a name is what the file system holds, whatever the texts of the mail are).
std::string_view FileNameCharset(TextBytes bytes);
