// The parameters of a command (RFC 5321, 4.1.2: the esmtp-params after MAIL FROM's or RCPT TO's
// path, "SIZE=1000 BODY=8BITMIME"), built one at a time into fixed room. A parameter that does
// not fit, or that holds a byte no parameter may carry, is refused whole and the caller fails the
// mail with its status and a line: a parameter is never cut, and never dropped in silence.
#pragma once

#include <cstddef>
#include <string_view>

// Room for a command's parameters, their leading blanks included, and the zero byte: MAIL FROM's
// SIZE, BODY and SMTPUTF8 take 45 bytes; the DSN parameters (RFC 3461: ENVID of 100 characters,
// RET, NOTIFY, ORCPT of an address in xtext) fit as well.
inline constexpr size_t COMMAND_PARAMETERS_SIZE = 512;

struct CommandParameters {
    char text[COMMAND_PARAMETERS_SIZE] = {};
    size_t length = 0;
    std::string_view View() const { return {text, length}; }
};

// Appends " KEYWORD" (an empty `value`) or " KEYWORD=VALUE". False, with `out` as it was, when it
// would not fit with the zero byte, when the keyword is empty or holds anything but letters,
// digits and '-' (RFC 5321, 4.1.2: esmtp-keyword), or when the value holds a blank, '=' or a byte
// outside the visible ASCII characters (esmtp-value).
bool AddParameter(CommandParameters& out, std::string_view keyword, std::string_view value = {});
