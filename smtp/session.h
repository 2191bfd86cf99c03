// The SMTP session: the connection and the state of the one mail on it, in one process-wide
// record.
#pragma once

#include "smtp/connection.h"
#include "smtp/outcome.h"
#include "smtp/reply.h"

#include "settings/mail_settings.h"

#include "platform/types.h"

#include <cstddef>
#include <cstdint>

// The attachment is read in chunks of 342 groups of three bytes, which encode to exactly 19 base64
// lines of 72 characters without padding, so the texts of consecutive chunks join into one body
// of uniform lines.
inline constexpr platform::DWORD ATTACHMENT_CHUNK_SIZE = 1026;
// The attachment is read from its file in blocks of this many bytes, a whole number of chunks, and
// each block is encoded in one call: its text is that of its chunks one after the other, line for
// line. 64 chunks (64 KiB and a little) make a read of the host cost next to nothing per byte while
// the block and its text stay small beside the stage.
inline constexpr platform::DWORD ATTACHMENT_READ_BLOCK_SIZE = 64 * ATTACHMENT_CHUNK_SIZE;
// The base64 text of one block with its zero byte (Base64EncodedSize of the block): 1216 lines
// of 72 characters, each with its CR LF.
inline constexpr size_t ATTACHMENT_TEXT_SIZE =
    4 * (ATTACHMENT_READ_BLOCK_SIZE / 3) + 2 * (ATTACHMENT_READ_BLOCK_SIZE / 54) + 1;

// The mail data is staged in a buffer of this size and sent when it is full or when the mail data
// ends (the only point of the mail data where a reply is then awaited). Each send is a host call
// and, with the progress zone on, a trace line; at 256 KiB a MiB of base64 attachment (1.35 MiB of
// text) takes 6 sends instead of the 1022 of one send per chunk, and one send gives the host
// enough to fill several full-sized segments, or 16 TLS records, at a time. Larger stages save
// no more host time worth having and only make the process bigger.
inline constexpr size_t MAIL_DATA_STAGE_SIZE = size_t{256} * 1024;

// The Date value of the header: 31 characters for a four-digit year; the size also holds the
// widest values that the platform's WORD fields and a bias in minutes could give, so a date is
// never cut.
inline constexpr size_t MAIL_DATE_SIZE = 64;

// Where the mail data writer stands in its rules (mail_data.h), across every put of one
// mail.
struct MailDataState {
    size_t staged = 0;     // bytes waiting in SmtpSessionRecord::MailStage
    bool lineStart = true; // the next byte begins a line (RFC 5321, 4.5.2)
    bool afterCR = false;  // the last byte put was a CR: an LF that follows belongs to it
};

// The attachment's working storage: one block as read from the file and its base64 text. Only the
// bytes of the current block count; nothing of it is carried from one block to the next.
struct AttachmentBlock {
    unsigned char bytes[ATTACHMENT_READ_BLOCK_SIZE];
    char text[ATTACHMENT_TEXT_SIZE];
};

// The multipart boundary of a mail: MIME_BOUNDARY (31 characters), or one of the mail's own that
// adds '_' and 16 random characters (mail_layout.h), and the zero byte. RFC 2046, 5.1.1: at most
// 70 characters.
inline constexpr size_t MAIL_BOUNDARY_SIZE = 31 + 1 + 16 + 1;

// How the mail's content goes out, decided before its header block (SMTP_PlanMail).
struct MailLayout {
    bool bodyQuotedPrintable = false;       // the plain body, or the HTML copy, goes out QP
    bool attachmentQuotedPrintable = false; // the type-0 attachment goes out QP
    char boundary[MAIL_BOUNDARY_SIZE] = {}; // MIME_BOUNDARY, or the mail's own
};

// Everything that one mail changes in the session besides its connection. SMTP_BeginMail resets
// it at the start of each mail; nothing else does.
struct SmtpMailState {
    MailDataState MailData;
    char DateText[MAIL_DATE_SIZE]; // the Date value, formatted once per mail
    // The attachment while it is open for its send; INVALID_HANDLE_VALUE otherwise.
    platform::HANDLE AttachmentFile;
    MailLayout Layout;
    // What the mail's phases found out for the caller: a failed connect, a failed handshake's
    // reason, an attachment not sent whole (AttachmentCut), and the reply that decided the mail
    // (a refusal that failed a step, or the acceptance of the whole mail), kept by the exchange
    // (NoteDecidingReply) when it decides.
    MailOutcome Outcome;
};

// The SMTP session: the connection, the last reply read and the state of the mail on it. One
// process-wide instance, since one mail is sent at a time (the calls are not re-entrant).
struct SmtpSessionRecord {
    SmtpConnection Connection;
    SmtpReply Reply; // the reply that the last step read
    SmtpMailState Mail;
    // Fixed storage of the mail data, held here rather than on the stack or the heap: the bytes
    // that the writer (mail_data.h) has staged, Mail.MailData.staged of them, and the attachment's
    // block. Neither is cleared between mails; only the counts of bytes held are reset.
    char MailStage[MAIL_DATA_STAGE_SIZE];
    AttachmentBlock Attachment;
};
extern SmtpSessionRecord SmtpSession;

// Resets the state of the mail in `session` (its Mail member), so that nothing of an earlier mail,
// however it ended, reaches the next one. SMTP_Connect calls it first: every mail begins with its
// connection.
void SMTP_BeginMail(SmtpSessionRecord& session);

// The first steps of SMTP_Logon: the start of the session's first mail (SMTP_BeginMail), then
// OpenConnection to `server` at the settings' PORT (SMTP_PORT when none is set) with their
// TIMEOUT, the facts of a failed connect kept in the mail's outcome.
bool SMTP_Connect(SmtpSessionRecord& session, const MailSettingsRecord& settings,
                  const char* server);

// The TLS handshake on the session's connection (StartTlsOn) with the settings' TLS_CA_FILE and
// TLS_VERIFY, its failure kept in the outcome.
bool SMTP_StartTls(SmtpSessionRecord& session, const MailSettingsRecord& settings,
                   const char* server);

// Closes the session's connection (CloseConnection).
void SMTP_CloseConnection(SmtpSessionRecord& session);
