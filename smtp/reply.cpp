// Reply codes, enhanced status codes and the capabilities of an EHLO reply.
#include "smtp/reply.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The digits at the front of `text`, at most `most` of them and at least one; 0 when none.
size_t DigitRun(std::string_view text, size_t most) {
    size_t n = 0;
    while (n < text.size() && n < most && IsDigit(text[n]))
        ++n;
    return n;
}

// RFC 3463, 2: "class.subject.detail" at the front of `text`, ended by a blank, a line end or
// the text's end; its length, or 0.
size_t EnhancedStatusLength(std::string_view text, char replyClass) {
    if (text.size() < 5 || text[0] != replyClass || text[1] != '.')
        return 0;
    const size_t subject = DigitRun(text.substr(2), 3);
    if (subject == 0 || text.size() <= 2 + subject || text[2 + subject] != '.')
        return 0;
    const size_t detail = DigitRun(text.substr(3 + subject), 3);
    const size_t length = 3 + subject + detail;
    if (detail == 0)
        return 0;
    if (length < text.size() && text[length] != ' ' && text[length] != '\r' && text[length] != '\n')
        return 0;
    return length;
}

bool SameWord(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

// The next blank-separated word of `rest`, which loses it.
std::string_view NextWord(std::string_view& rest) {
    const size_t start = std::min(rest.find_first_not_of(' '), rest.size());
    rest.remove_prefix(start);
    const size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    return word;
}

uint8_t AuthBits(std::string_view mechanisms) {
    uint8_t bits = 0;
    for (std::string_view m = NextWord(mechanisms); !m.empty(); m = NextWord(mechanisms)) {
        if (SameWord(m, "PLAIN"))
            bits |= AUTH_OFFER_PLAIN;
        else if (SameWord(m, "LOGIN"))
            bits |= AUTH_OFFER_LOGIN;
        else if (SameWord(m, "XOAUTH2"))
            bits |= AUTH_OFFER_XOAUTH2;
        else if (SameWord(m, "OAUTHBEARER"))
            bits |= AUTH_OFFER_OAUTHBEARER;
    }
    return bits;
}

// One extension line's text after its code and separator.
void TakeExtension(std::string_view line, ServerCapabilities& offers) {
    // RFC 4954 notes servers that still send the draft's "AUTH=LOGIN PLAIN" form.
    if (line.size() > 5 && SameWord(line.substr(0, 5), "AUTH=")) {
        offers.auth |= AuthBits(line.substr(5));
        return;
    }
    const std::string_view keyword = NextWord(line);
    if (SameWord(keyword, "SIZE")) {
        offers.size = true;
        const std::string_view limit = NextWord(line);
        uint64_t value = 0;
        const auto [end, error] = std::from_chars(limit.data(), limit.data() + limit.size(), value);
        if (error == std::errc{} && end == limit.data() + limit.size())
            offers.sizeLimit = value;
    } else if (SameWord(keyword, "PIPELINING")) {
        offers.pipelining = true;
    } else if (SameWord(keyword, "8BITMIME")) {
        offers.eightBitMime = true;
    } else if (SameWord(keyword, "SMTPUTF8")) {
        offers.smtpUtf8 = true;
    } else if (SameWord(keyword, "DSN")) {
        offers.dsn = true;
    } else if (SameWord(keyword, "STARTTLS")) {
        offers.startTls = true;
    } else if (SameWord(keyword, "CHUNKING")) {
        offers.chunking = true;
    } else if (SameWord(keyword, "BINARYMIME")) {
        offers.binaryMime = true;
    } else if (SameWord(keyword, "AUTH")) {
        offers.auth |= AuthBits(line);
    }
}

} // namespace

int ReplyCodeOf(const char* reply) {
    // RFC 5321, 4.2.1: the first digit of the code is the class; 1 is not used by SMTP.
    if (reply[0] < '2' || reply[0] > '5' || !IsDigit(reply[1]) || !IsDigit(reply[2]))
        return 0;
    const char after = reply[3];
    if (after != ' ' && after != '-' && after != '\r' && after != '\n' && after != '\0')
        return 0;
    return (reply[0] - '0') * 100 + (reply[1] - '0') * 10 + (reply[2] - '0');
}

void SetReplyCodes(SmtpReply& reply) {
    reply.code = ReplyCodeOf(reply.text);
    reply.enhanced[0] = '\0';
    if (reply.code == 0 || reply.length < 4)
        return;
    const std::string_view after = reply.Text().substr(4);
    const size_t length = EnhancedStatusLength(after, reply.text[0]);
    after.copy(reply.enhanced, length);
    reply.enhanced[length] = '\0';
}

ServerCapabilities ParseCapabilities(std::string_view ehloReply) {
    ServerCapabilities offers;
    offers.extended = true;
    bool first = true;
    while (!ehloReply.empty()) {
        const size_t end = std::min(ehloReply.find('\n'), ehloReply.size());
        std::string_view line = ehloReply.substr(0, end);
        ehloReply.remove_prefix(std::min(end + 1, ehloReply.size()));
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // The first line greets with the server's name; the others each name an extension.
        if (!first && line.size() > 4)
            TakeExtension(line.substr(4), offers);
        first = false;
    }
    return offers;
}
