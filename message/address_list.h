// Address lists of header fields (RFC 5322, 3.4): the addresses of a To, Cc, Bcc or From field
// as the envelope takes them, without display names, comments or group names.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// Room for one address with its zero byte: a path is at most 256 octets (RFC 5321, 4.5.3.1.3), and
// a local part written as a quoted string may carry its quotes and backslashes on top.
inline constexpr size_t ADDRESS_SIZE = 512;

// Room for the text that says why a field was not read, such as "an unclosed '<' at byte 17".
inline constexpr size_t ADDRESS_PROBLEM_SIZE = 96;

// Called with each address in the order of the field: the local part as written (a dot-atom, or
// a quoted string with its quotes), '@' and the domain (a dot-atom or a domain literal), without
// the blanks, comments and line breaks around and inside it. An address without '@' (a local
// user, "root") is given as its local part alone. False stops the parse, which then fails.
using AddressFound = bool (*)(void* context, std::string_view address);

// Parses `value`, the body of an address field with its continuation lines (their CR LF count as
// blanks): mailboxes ("Name <a@b.test>", "a@b.test (Name)", a quoted display name or local part),
// groups ("team: a@b.test, c@d.test;", also empty), a source route inside angle brackets (dropped)
// and empty elements between commas (RFC 5322, 4.4). Every address goes to `found`. False, with
// the reason in `problem` (zero-terminated, cut at its size), when the value is not an address
// list or an address does not fit ADDRESS_SIZE; addresses before the fault have been given.
bool ParseAddressList(std::string_view value, AddressFound found, void* context,
                      std::span<char> problem);

// The first address of `value` into `out` (ADDRESS_SIZE bytes, zero-terminated): the sender of a
// From field. False, with the reason in `problem`, when the value is not an address list or holds
// no address.
bool FirstAddress(std::string_view value, std::span<char> out, std::span<char> problem);
