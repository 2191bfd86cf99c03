// The address-list parser: a scanner of the field's tokens (RFC 5322, 3.2: atoms, quoted strings,
// domain literals and specials, with comments and folding white space dropped) under a parser of
// mailboxes and groups.
#include "message/address_list.h"

#include <cstdio>
#include <cstring>

namespace {

enum class Token { End, Atom, Quoted, Literal, Special, Fault };

// atext (RFC 5322, 3.2.3), and any byte from 0x80 on: the UTF-8 of an internationalized address
// (RFC 6532, 3.2).
bool IsAtomByte(unsigned char c) {
    if (c >= 0x80)
        return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr && c != '\0';
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

struct Scanner {
    std::string_view text{};
    size_t at = 0;
    std::span<char> problem{};
    // The token that the last Next() read.
    Token kind = Token::End;
    std::string_view token{}; // its text (a quoted string or literal with its delimiters)
    size_t tokenAt = 0;

    Token Fail(const char* what, size_t where) {
        std::snprintf(problem.data(), problem.size(), "%s at byte %zu", what, where + 1);
        kind = Token::Fault;
        return kind;
    }

    // Skips folding white space and comments; false (with the problem) for an unclosed comment.
    bool SkipBlanksAndComments() {
        while (at < text.size()) {
            if (IsBlank(text[at])) {
                ++at;
                continue;
            }
            if (text[at] != '(')
                return true;
            const size_t opened = at;
            int depth = 0;
            do {
                if (text[at] == '\\' && at + 1 < text.size())
                    ++at;
                else if (text[at] == '(')
                    ++depth;
                else if (text[at] == ')')
                    --depth;
                ++at;
            } while (depth > 0 && at < text.size());
            if (depth > 0) {
                Fail("an unclosed comment", opened);
                return false;
            }
        }
        return true;
    }

    // A quoted string or a domain literal up to its `close`, quoted pairs taken as they stand.
    Token Delimited(char close, Token type, const char* unclosed) {
        const size_t start = at++;
        while (at < text.size() && text[at] != close) {
            if (text[at] == '\\')
                ++at;
            ++at;
        }
        if (at >= text.size())
            return Fail(unclosed, start);
        ++at;
        token = text.substr(start, at - start);
        return kind = type;
    }

    Token Next() {
        if (!SkipBlanksAndComments())
            return kind;
        tokenAt = at;
        if (at >= text.size())
            return kind = Token::End;
        const char c = text[at];
        if (c == '"')
            return Delimited('"', Token::Quoted, "an unclosed quoted string");
        if (c == '[')
            return Delimited(']', Token::Literal, "an unclosed domain literal");
        if (std::strchr("<>@,;:.", c) != nullptr) {
            token = text.substr(at++, 1);
            return kind = Token::Special;
        }
        if (!IsAtomByte(static_cast<unsigned char>(c)))
            return Fail("a character that no address may hold", at);
        const size_t start = at;
        while (at < text.size() && IsAtomByte(static_cast<unsigned char>(text[at])))
            ++at;
        token = text.substr(start, at - start);
        return kind = Token::Atom;
    }

    bool Is(char special) const { return kind == Token::Special && token[0] == special; }
    bool IsWord() const { return kind == Token::Atom || kind == Token::Quoted; }
};

// One address as it is put together, in fixed storage.
struct Address {
    char text[ADDRESS_SIZE];
    size_t length = 0;
    bool overflow = false;

    void Append(std::string_view piece) {
        for (const char c : piece) {
            // A quoted string folded across lines is one string: its line breaks go.
            if (c == '\r' || c == '\n')
                continue;
            if (length + 1 >= ADDRESS_SIZE) {
                overflow = true;
                return;
            }
            text[length++] = c;
        }
    }
};

struct Parser {
    Scanner scan;
    AddressFound found;
    void* context;

    bool Fail(const char* what) {
        if (scan.kind != Token::Fault)
            scan.Fail(what, scan.tokenAt);
        return false;
    }

    bool Emit(Address& address) {
        if (address.overflow)
            return Fail("an address longer than 511 bytes");
        address.text[address.length] = '\0';
        if (!found(context, std::string_view(address.text, address.length)))
            return Fail("an address that was not taken");
        return true;
    }

    // The domain after '@': a dot-atom (its atoms and dots as obs-domain allows, blanks between
    // them dropped) or a domain literal.
    bool Domain(Address& address) {
        scan.Next();
        if (scan.kind == Token::Literal) {
            address.Append(scan.token);
            scan.Next();
            return true;
        }
        if (scan.kind != Token::Atom)
            return Fail("no domain after '@'");
        address.Append(scan.token);
        while (scan.Next() == Token::Special && scan.Is('.')) {
            if (scan.Next() != Token::Atom)
                return Fail("an empty label in the domain");
            address.Append(".");
            address.Append(scan.token);
        }
        return scan.kind != Token::Fault;
    }

    // A local part from the current word on: word *("." word). Leaves the token after it.
    bool LocalPart(Address& address) {
        if (!scan.IsWord())
            return Fail("no address");
        address.Append(scan.token);
        while (scan.Next() == Token::Special && scan.Is('.')) {
            if (scan.Next(); !scan.IsWord())
                return Fail("an empty part in the local part");
            address.Append(".");
            address.Append(scan.token);
        }
        return scan.kind != Token::Fault;
    }

    // "<" [route ":"] bare address ">", from the '<' on; leaves the token after '>'.
    bool AngleAddress() {
        scan.Next();
        if (scan.Is('@')) { // an obsolete source route (RFC 5322, 4.4): dropped
            while (scan.kind != Token::End && scan.kind != Token::Fault && !scan.Is(':') &&
                   !scan.Is('>'))
                scan.Next();
            if (!scan.Is(':'))
                return Fail("a source route without ':'");
            scan.Next();
        }
        if (scan.Is('>'))
            return Fail("an empty address '<>'");
        Address address;
        if (!LocalPart(address))
            return false;
        if (scan.Is('@')) {
            address.Append("@");
            if (!Domain(address))
                return false;
        }
        if (!scan.Is('>'))
            return Fail("an unclosed '<'");
        scan.Next();
        return Emit(address);
    }

    // A mailbox, or with `groups` a group too, from the current token on; leaves the token after
    // it.
    bool Element(bool groups) {
        if (scan.Is('<'))
            return AngleAddress();
        if (!scan.IsWord())
            return Fail("no address");
        // Words and dots: a display name before '<' or ':', or the local part of a bare address.
        // Which one shows only at their end, so the local part is put together as they come and
        // marked when two words stand side by side (a phrase, never a local part).
        Address address;
        bool phrase = false;
        bool afterWord = false;
        while (scan.IsWord() || scan.Is('.')) {
            const bool word = !scan.Is('.');
            phrase = phrase || (word && afterWord) || (!word && !afterWord);
            afterWord = word;
            address.Append(scan.token);
            scan.Next();
        }
        if (scan.kind == Token::Fault)
            return false;
        if (scan.Is('<'))
            return AngleAddress();
        if (scan.Is(':')) {
            if (!groups)
                return Fail("a group inside a group");
            return Group();
        }
        if (phrase || !afterWord)
            return Fail("a name without an address");
        if (scan.Is('@')) {
            address.Append("@");
            if (!Domain(address))
                return false;
        }
        return Emit(address);
    }

    // The mailboxes of a group after its ':', up to and with its ';'.
    bool Group() {
        scan.Next();
        while (true) {
            while (scan.Is(','))
                scan.Next();
            if (scan.Is(';')) {
                scan.Next();
                return true;
            }
            if (scan.kind == Token::End)
                return Fail("a group without its ';'");
            if (!Element(false))
                return false;
            if (!scan.Is(',') && !scan.Is(';'))
                return Fail("no ',' between two addresses");
        }
    }

    bool List() {
        scan.Next();
        while (true) {
            while (scan.Is(','))
                scan.Next();
            if (scan.kind == Token::End)
                return true;
            if (scan.kind == Token::Fault || !Element(true))
                return false;
            if (scan.kind != Token::End && !scan.Is(','))
                return Fail("no ',' between two addresses");
        }
    }
};

} // namespace

bool ParseAddressList(std::string_view value, AddressFound found, void* context,
                      std::span<char> problem) {
    if (!problem.empty())
        problem[0] = '\0';
    Parser parser{.scan = {.text = value, .problem = problem}, .found = found, .context = context};
    return parser.List();
}

bool FirstAddress(std::string_view value, std::span<char> out, std::span<char> problem) {
    struct First {
        std::span<char> out;
        bool taken = false;
        static bool Take(void* context, std::string_view address) {
            auto& first = *static_cast<First*>(context);
            if (!first.taken && address.size() < first.out.size()) {
                first.out[address.copy(first.out.data(), first.out.size() - 1)] = '\0';
                first.taken = true;
            }
            return true;
        }
    } first{out};
    if (!ParseAddressList(value, First::Take, &first, problem))
        return false;
    if (!first.taken) {
        std::snprintf(problem.data(), problem.size(), "no address");
        return false;
    }
    return true;
}
