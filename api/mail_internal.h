// smtpmail: the library's extras for its own front end, the smtpmail command, which links the
// library's code and reaches it only through api/: this header and the public ones. Here: the one
// builder of the mail record, the sends that tell what decided them, the progress hook, the trace
// zones and two path conversions. Not part of the exported interface and not installed.
#pragma once

#include "api/mail_content.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// ---- the mail record ---------------------------------------------------------------------------

// A text of a mail as its holder has it: zero-terminated at `length` (or null), the length being
// the holder's own count, which a stored mail may give beyond a zero byte inside the text.
struct MailString {
    const char* Text = nullptr;
    size_t Length = 0;
};
inline MailString MailStringOf(const char* text) {
    return {text, text != nullptr ? std::strlen(text) : 0};
}

// The texts of one mail, for SMTP_BuildMail.
struct MailFields {
    MailString SettingsFileName{}; // null: none (the send then fails with MAILSTAT_SETTINGS_ERROR)
    MailString Sender{};           // these four: null is sent as an empty text
    MailString Recipient{};
    MailString Subject{};
    MailString Body{};
    MailString AtFileName{}; // length 0: a plain mail, no attachment
    int32_t AtFileType = 1;
};

// The record for `fields`: its pointers (the texts are not copied, so they must outlive the
// record), each length word the field's Length (informational; a length beyond 2^31 - 1 shows as
// negative), AtFileValid when AtFileName has a length, Status MAILSTAT_NONE.
MAIL_CONTENT SMTP_BuildMail(const MailFields& fields);

// ---- sends that tell what decided them -------------------------------------------------------

// RFC 5321, 4.5.3.1.5: a reply line is at most 512 octets with its CR LF. The deciding reply is
// kept up to that; the rest of a longer reply (more lines) is not kept, and ReplyCut says so.
inline constexpr size_t MAIL_REPLY_TEXT_MAX = 512;

// What a stored mail's file came to after SMTP_SendStoredMail.
enum class MailFileEnd {
    None,       // not a stored mail's send
    NotOpened,  // it does not exist, or another sender holds it
    Damaged,    // not readable as a mail: never sent, kept (it may be the only copy)
    Unsendable, // its sender or a recipient holds a line break, which is never sent: kept
    Kept,       // kept for another attempt
    Deleted,    // sent, or sending it again cannot help
};

// Room for a connect's address (an IPv6 address in full) and for the server's name as the
// settings give it (a settings value is at most 259 characters).
inline constexpr size_t MAIL_ADDRESS_TEXT_SIZE = 46;
inline constexpr size_t MAIL_SERVER_TEXT_SIZE = 260;
// Room for the reason of a failed TLS handshake (OpenSSL's text).
inline constexpr size_t MAIL_TLS_FAILURE_TEXT_SIZE = 160;

// Room for the settings file name a stored mail names: the longest value a settings key may hold
// (259 characters) and the zero byte; a longer name is not shown cut, since a cut name would name
// another file.
inline constexpr size_t MAIL_SETTINGS_NAME_SIZE = 260;

// Room for why a mail file is damaged: the reader's text is about 110 characters at most.
inline constexpr size_t MAIL_PROBLEM_TEXT_SIZE = 160;

// The outcome of one send, filled by the send functions below (all of it, on every return).
struct MailOutcome {
    bool Sent = false;              // the send's result
    int32_t Status = MAILSTAT_NONE; // the MailStatus the record was left with
    // The reply that decided Status: the server's acceptance of the whole mail for MAILSTAT_SENT,
    // the refusal for a refused step (the logon's ones included). None when the status came
    // without a reply: bad settings, a failed connect, a failed send or receive, status 18 (the
    // QUIT that got no reply), a credential too long to send.
    int ReplyCode = 0;                     // 200 to 599; 0: none, or not a well-formed code
    char Reply[MAIL_REPLY_TEXT_MAX + 1]{}; // its text as received (CR LF kept), zero-terminated;
                                           // empty when none
    bool ReplyCut = false;                 // the reply was longer than MAIL_REPLY_TEXT_MAX
    // The platform's error code of the connect that failed (status 2), as the logon's line shows
    // it; 0 when no connect failed. Room for more about the connection follows here.
    int ConnectError = 0;
    char ConnectAddress[MAIL_ADDRESS_TEXT_SIZE]{}; // where the failed connect went, as text
    uint16_t ConnectPort = 0;                      // and at which port
    bool HostNotFound = false; // the server's name (Server) gave no address to connect to
    char Server[MAIL_SERVER_TEXT_SIZE]{}; // MAILSERVER_IP_ADDRESS as the settings gave it
    // Why the TLS handshake failed (status 2), as the TLS layer said it; empty when none failed.
    char TlsFailure[MAIL_TLS_FAILURE_TEXT_SIZE]{};
    // A stored mail's file (SMTP_SendStoredMail only): what became of it, and why a damaged one
    // was not read (the reader's text, zero-terminated).
    MailFileEnd File = MailFileEnd::None;
    // The mail's attachment exists but was not sent whole: it could not be opened or read, or
    // it changed while it was sent. DeleteAtFile then keeps it: it holds what the mail lacks.
    bool AttachmentCut = false;
    char Problem[MAIL_PROBLEM_TEXT_SIZE]{};
    // The settings file that a stored mail names (SMTP_SendStoredMail only), as the mail file
    // holds it; empty when it names none, when it was not read, or when the name does not fit.
    char SettingsFile[MAIL_SETTINGS_NAME_SIZE]{};
};

// SMTP_SendMail for the record (settings loaded from mail->SettingsFileName), with its outcome in
// `outcome` when that is not null. The same lines, bytes and status as the exported overload.
bool SMTP_SendMailWithOutcome(MAIL_CONTENT* mail, MailOutcome* outcome);

// SMTP_SendMail for a stored mail file (wide, zero-terminated), with its outcome: the file is
// deleted or kept by the outcome exactly as the exported overload does, and File says which. A
// file that does not exist or cannot be read is not sent: Status MAILSTAT_NONE.
bool SMTP_SendStoredMail(const char16_t* fileName, bool deleteAtFile, MailOutcome* outcome);

// ---- progress --------------------------------------------------------------------------------

// Progress of an attachment's send: called on the sending thread after each block of the
// attachment (64 chunks, ATTACHMENT_READ_BLOCK_SIZE bytes) has been handed to the mail data
// writer, with the bytes of the file sent so far and its
// size when it was opened (0 when unknown). Never called for a mail without an attachment.
using SendProgressFn = void (*)(void* context, uint64_t sent, uint64_t total);

// Sets the function (nullptr: none, the default) and the context it is given, for every later
// send of this process.
void SMTP_SetSendProgress(SendProgressFn callback, void* context);

// ---- the command's host ----------------------------------------------------------------------

// The trace zones of the library that the calling program carries: `progress` switches the
// progress lines (zone "Default") on, `quiet` the failure lines (zone "Error") off; a false
// leaves that zone as the registry set it.
void SetCommandTraceZones(bool progress, bool quiet);

// The 16-bit form of a UTF-8 path, as the mail-file functions take it (zero-terminated).
std::u16string CommandWidePath(const char* path);

// The host path of a path as the library reads it: a leading '\' is on the device root.
std::string CommandHostPath(const char* path);
