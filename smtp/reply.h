// A server's reply as a value: what a read returns and what a step's judge takes (RFC 5321, 4.2),
// and what the server offers, parsed once from its EHLO reply (RFC 5321, 4.1.1.1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr int SMTP_OK = 2;
inline constexpr int SMTP_WAITING_FOR_DATA = 3;

// Every command is formatted in a buffer of this size, zero byte included, and a reply keeps at
// most REPLY_TEXT_MAX bytes of its text; the rest of a longer reply is read and dropped.
inline constexpr int SMTP_BUFFER_SIZE = 10000;
inline constexpr int REPLY_TEXT_MAX = SMTP_BUFFER_SIZE - 1;

// RFC 3463, 2: class "." subject "." detail, the last two of at most three digits each: 9
// characters and the zero byte.
inline constexpr size_t ENHANCED_STATUS_SIZE = 10;

struct SmtpReply {
    // 200 to 599 when the text begins with a well-formed code (ReplyCodeOf); 0 otherwise, the
    // empty reply of a closed connection included.
    int code = 0;
    // The enhanced status code of the first line (RFC 2034, 4: "250 2.1.0 Ok" gives "2.1.0") when
    // it has one of the reply's own class; empty otherwise.
    char enhanced[ENHANCED_STATUS_SIZE] = {};
    // The reply as received, every line with its line end, zero-terminated; at most
    // REPLY_TEXT_MAX bytes of it. Only what the reader filled is defined (it always ends it with
    // the zero byte, a failed read too): a step's reply is made afresh for each step, and
    // clearing all of it every time would cost more than the read.
    char text[SMTP_BUFFER_SIZE];
    size_t length = 0;
    // The reply ended with its last line; false when the server closed the connection before
    // it (a reply cut short, or the empty reply).
    bool complete = false;
    // More of the reply came than `text` keeps.
    bool cut = false;

    // Sets the small fields alone. With only the default member initializers a compiler may make
    // each reply by copying a whole image of the record (10 KB a step); the text is the reader's
    // to fill.
    SmtpReply() noexcept {}

    std::string_view Text() const { return {text, length}; }
};

// The reply's class, the first digit of its code (RFC 5321, 4.2.1): 2 to 5; 0 for a reply
// without a well-formed code (the empty reply of a closed connection included), which no step
// takes. The code is parsed once, when the reply is read (SetReplyCodes).
inline int ReplyClass(const SmtpReply& reply) {
    return reply.code / 100;
}

// The reply's code, 200 to 599, when `reply` begins with three digits, the first 2 to 5, and then
// a blank, a hyphen, a line end or nothing (RFC 5321, 4.2); 0 for any other text.
int ReplyCodeOf(const char* reply);

// Fills `code` and `enhanced` of a reply whose text (zero-terminated) and length are set.
void SetReplyCodes(SmtpReply& reply);

// The authentication mechanisms of the AUTH keyword (RFC 4954, 3) that the client knows.
enum AuthOffer : uint8_t {
    AUTH_OFFER_PLAIN = 1,
    AUTH_OFFER_LOGIN = 2,
    AUTH_OFFER_XOAUTH2 = 4,     // an OAuth 2.0 bearer token, the older form before RFC 7628
    AUTH_OFFER_OAUTHBEARER = 8, // RFC 7628
};

// What the server said it offers in its accepted EHLO reply: each extension's keyword, and the
// parameters of those that have any. All false, 0 and empty for a server greeted with HELO.
struct ServerCapabilities {
    bool extended = false; // EHLO was accepted: the lines after the first name extensions
    bool size = false;     // SIZE (RFC 1870), with the server's limit in sizeLimit (0: none given)
    uint64_t sizeLimit = 0;
    bool pipelining = false;   // PIPELINING (RFC 2920)
    bool eightBitMime = false; // 8BITMIME (RFC 6152)
    bool smtpUtf8 = false;     // SMTPUTF8 (RFC 6531)
    bool dsn = false;          // DSN (RFC 3461)
    bool startTls = false;     // STARTTLS (RFC 3207)
    bool chunking = false;     // CHUNKING (RFC 3030): the mail in BDAT chunks
    bool binaryMime = false;   // BINARYMIME (RFC 3030)
    uint8_t auth = 0;          // AuthOffer bits of AUTH (and of the older "AUTH=" form)
};

// The capabilities in the text of an accepted EHLO reply: its lines after the first, each "250-"
// or "250 " and a keyword, then its parameters separated by blanks (RFC 5321, 4.1.1.1). Keywords
// and mechanisms are matched without regard to case; unknown ones are passed over.
ServerCapabilities ParseCapabilities(std::string_view ehloReply);
