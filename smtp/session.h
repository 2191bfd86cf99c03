// The SMTP connection: the process-wide session, the send and receive primitives and the reply
// classes.
#pragma once

#include "platform/tls.h"
#include "platform/types.h"
#include "platform/winsock.h"

#include <cstddef>
#include <cstdint>

inline constexpr uint16_t SMTP_PORT = 2525;

inline constexpr int SMTP_OK = 2;
inline constexpr int SMTP_WAITING_FOR_DATA = 3;

// Every command and mail text is formatted in CommandBuffer; every reply lands in ReplyBuffer.
// 10000 bytes each, zero byte included. A reply keeps at most REPLY_TEXT_MAX bytes; the rest of a
// longer reply is read and dropped.
inline constexpr int SMTP_BUFFER_SIZE = 10000;
inline constexpr int REPLY_TEXT_MAX = SMTP_BUFFER_SIZE - 1;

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

// The send bound last set on the session's socket. Every send of mail data comes with a fresh
// deadline that nearly always gives the same bound as the send before, and setting it again
// costs a host call per send, so a send whose bound is already in force sets none. Kept for the one
// socket it was set on.
struct SendBoundInForce {
    platform::SOCKET socket = platform::INVALID_SOCKET;
    platform::DWORD milliseconds = 0;
};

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

// Room for the text of the address a connect was tried at: an IPv6 address in full (RFC 4291,
// 2.2: 39 characters and a zero; the IPv4 dotted form is shorter).
inline constexpr size_t CONNECT_ADDRESS_SIZE = 46;

// Room for the reason of a failed TLS handshake: OpenSSL's reason texts, with the detail of a
// failed certificate check, stay well below it.
inline constexpr size_t TLS_FAILURE_TEXT_SIZE = 160;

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

// Everything that one mail changes in the session besides the two buffers. SMTP_BeginMail resets
// it at the start of each mail; nothing else does.
struct SmtpMailState {
    SendBoundInForce SendBound;
    MailDataState MailData;
    char DateText[MAIL_DATE_SIZE]; // the Date value, formatted once per mail
    // ReplyBuffer holds the reply that decided the mail: a refusal that failed a step, or the
    // server's acceptance of the whole mail. Set by the exchange (smtp/exchange.h) only; false
    // while no reply has decided, and after a step that failed without one.
    bool ReplyDecided;
    // The attachment exists but was not sent whole: it could not be opened or read, or it
    // changed while it was sent. Such a file is not deleted with the mail (DeleteAtFile).
    bool AttachmentCut;
    // The attachment while it is open for its send; INVALID_HANDLE_VALUE otherwise.
    platform::HANDLE AttachmentFile;
    // The platform's error code of a connect that failed (0: none failed), as its line shows it,
    // and the address and port it was tried at.
    int ConnectError;
    char ConnectAddress[CONNECT_ADDRESS_SIZE];
    uint16_t ConnectPort;
    bool HostNotFound; // the server's name gave no address
    // Why the TLS handshake failed, as the TLS layer said it ("certificate verify failed: ..."):
    // empty when none failed. Cut at the size; the logon's line has it whole.
    char TlsFailure[TLS_FAILURE_TEXT_SIZE];
    MailLayout Layout;
};

// The SMTP session: the connection, its two buffers and the state of the mail on it. One
// process-wide instance, since one mail is sent at a time (the calls are not re-entrant).
struct SmtpSessionRecord {
    platform::SOCKET Socket = platform::INVALID_SOCKET;
    // The TLS connection over Socket once a handshake has succeeded; every send and receive then
    // goes through it. None for a clear connection.
    platform::TLS_CONNECTION Tls = nullptr;
    char CommandBuffer[SMTP_BUFFER_SIZE];
    char ReplyBuffer[SMTP_BUFFER_SIZE];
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

// Which bound a network wait gets when the settings give no TIMEOUT (RFC 5321, 4.5.3.2).
enum class Wait {
    Command,    // connect, the greeting and every command's reply: 5 minutes
    DataReply,  // the reply to DATA: 2 minutes
    DataBlock,  // each send of mail data: 3 minutes
    FinalReply, // the reply after the terminating line: 10 minutes
};
// The bound in milliseconds: MailSettings.TIMEOUT seconds when set, otherwise the default above.
uint32_t WaitMilliseconds(Wait wait);

bool WSA_Startup();

// The first steps of SMTP_Logon: the start of a mail (SMTP_BeginMail), socket library, socket,
// address, connect to `server` at the settings' PORT (SMTP_PORT when none is set). `server` is a
// dotted IPv4 address, an IPv6 address (bare or in brackets) or a host name, whose addresses are
// tried in turn until one connects (RFC 5321, 5.1); the name's resolution and every connect share
// one Wait::Command bound. Writes its own failure lines; on failure a created socket stays open.
bool SMTP_Connect(const char* server);

// The TLS handshake on the open connection (RFC 3207 after STARTTLS, RFC 8314 right after the
// connect), with the settings' TLS_CA_FILE and TLS_VERIFY, bounded by Wait::Command. On success
// every later send and receive is encrypted. On failure one line with the reason; the connection
// stays open for the caller to close.
bool SMTP_StartTls(const char* server);

// Every send and receive below is bounded as a whole by WaitMilliseconds(wait) (the connect by
// Wait::Command); a call that runs out of time fails like any failed call, with the platform's
// WSAETIMEDOUT in its line.

// Sends `length` bytes of `data`, all of them, offering the rest again after a partial send.
// `more`: further mail data follows at once (sent with MSG_MORE_DATA).
bool send2smtp(const char* data, int32_t length, Wait wait = Wait::Command, bool more = false);
// The same for the password line: the progress line shows none of the data.
bool send2smtpSecret(const char* data, int32_t length);

// Receives one whole reply into `buffer` (SMTP_BUFFER_SIZE bytes), zero-terminated: up to and
// including a line that is not a continuation line ("ddd-"). True also for the empty reply of a
// connection that the server closed before sending anything; a close after some bytes ends the
// reply with what came. A complete line of any other shape ends the reply too.
bool readfromsmtp(char* buffer, Wait wait = Wait::Command);

// 2, 3, 4 or 5 from the first byte of `reply`; -1 for anything else, the empty reply included.
int responseclass(const char* reply);

// The reply's code, 200 to 599, when `reply` begins with three digits, the first 2 to 5, and then
// a blank, a hyphen, a line end or nothing (RFC 5321, 4.2); 0 for any other text.
int ReplyCodeOf(const char* reply);

// Ends SmtpSession.Tls when there is one, then closes SmtpSession.Socket when one is open.
void SMTP_CloseConnection();
