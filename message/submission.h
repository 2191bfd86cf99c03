// A message handed in whole by the program that wrote it (a mail on a command's standard input),
// read as it streams in: its header block is held (bounded) until it ends, then looked at (the
// recipients of To, Cc and Bcc, the From address, whether Date and Message-ID are there) and put
// into a mail sink without its Bcc fields and with the fields it lacks; the body follows as it
// comes. Nothing but the header block is held, so a message of any size takes fixed memory.
#pragma once

#include "encoding/header_fold.h"
#include "message/address_list.h"
#include "message/mail_sink.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Room for the Subject shown by a listing of the queue and written to the activity log: the
// field's value unfolded, cut beyond this with its zero byte.
inline constexpr size_t SUBMITTED_SUBJECT_SIZE = 256;

// Room for the problem of a message that cannot be taken.
inline constexpr size_t SUBMISSION_PROBLEM_SIZE = 160;

struct SubmissionOptions {
    bool recipientsFromHeader = false; // the addresses of To, Cc and Bcc are recipients too
    bool dotEnds = true;               // a line of a lone '.' ends the message
    std::string_view fromAddress{};    // the From field's address when the message has none
    std::string_view fullName{};       // and its display name (may be empty)
    std::string_view clientName{};     // the right side of an added Message-ID
};

// What a holder does at the end of the header block, before any of it goes into the sink (the
// envelope is known then): false stops the message.
using HeaderDone = bool (*)(void* context);

// The state of one message. The holder gives the header's storage (its size is the header's
// bound), the sink and the hooks, then puts the bytes and ends it.
struct MessageSubmission {
    SubmissionOptions options;
    std::span<char> headerStore;      // the header block as read, each line ended by LF alone
    MailSink* sink = nullptr;         // where the message goes: every line ended CR LF
    AddressFound recipient = nullptr; // each address of To, Cc and Bcc with recipientsFromHeader
    HeaderDone headerDone = nullptr;
    void* context = nullptr;

    // What the header told, once headerDone is called.
    bool hasFrom = false, hasDate = false, hasMessageId = false;
    char from[ADDRESS_SIZE]{}; // the first address of the From field; empty when none
    char subject[SUBMITTED_SUBJECT_SIZE]{};
    // A byte of 0x80 or above anywhere in the message: it needs BODY=8BITMIME.
    bool eightBit = false;
    // Why the message was not taken (zero-terminated), when a call returned false.
    char problem[SUBMISSION_PROBLEM_SIZE]{};
    // The message ended before its input did (a lone '.' with dotEnds): later bytes are dropped.
    bool ended = false;

    // Where the reading stands.
    size_t headerUsed = 0;
    size_t headerLineAt = 0; // where the header line under way begins
    bool headerCR = false;   // the last byte put was a CR of the header
    bool inHeader = true;
    bool lineStart = true;
    bool heldDot = false; // a '.' at the start of a body line, not yet known to be alone
    bool heldCR = false;  // and a CR after it
    size_t column = 0;    // the octets of the stored line under way
};

// Starts the message: nothing read, in its header.
void BeginSubmission(MessageSubmission& submission);

// Takes the next bytes of the input. No line is stored longer than MAIL_LINE_MAX, which a server
// refuses for good: a header line that long is folded at the last blank within the limit (CR LF
// put before it, so that the value unfolds to the input's text), or, with no blank there, broken
// by CR LF SP; a body line that long is broken by CR LF SP, before a UTF-8 character that
// would cross the limit. False, with the problem, when the
// header outgrows its storage, an address field with recipientsFromHeader (or the From field
// that gives the sender) is no address list, a hook refuses or the sink fails.
bool SubmissionPut(MessageSubmission& submission, std::string_view bytes);

// Ends the input: a header not yet ended ends here, the last line gets its line end. False as
// SubmissionPut. The sink's own end is the holder's.
bool EndSubmission(MessageSubmission& submission);
