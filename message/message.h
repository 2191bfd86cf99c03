// The message layer: a mail composed from its record into a mail sink (mail_sink.h), apart from
// any transport. It knows nothing of sockets or replies: the header block, the plain or multipart
// body with its HTML copy and attachment part, and the mail's layout (boundary, encodings,
// long-line handling), decided before the header.
#pragma once

#include "encoding/quoted_printable.h"
#include "encoding/utf8.h"
#include "message/mail_sink.h"
#include <smtpmail/mail_content.h>

#include "platform/file.h"
#include "platform/types.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

inline constexpr const char* MIME_BOUNDARY = "--NextPartkljODsBhgSGhgsie+/kDs";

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

// The attachment's working storage, held by the caller (fixed, not on the stack): one block as
// read from the file and its base64 text, and the file while it is open for its send. Only the
// bytes of the current block count; nothing of it is carried from one block to the next.
struct AttachmentStore {
    platform::HANDLE file; // INVALID_HANDLE_VALUE while no attachment is open
    unsigned char bytes[ATTACHMENT_READ_BLOCK_SIZE];
    char text[ATTACHMENT_TEXT_SIZE];
};

// The Date value of the header: 31 characters for a four-digit year; the size also holds the
// widest values that the platform's WORD fields and a bias in minutes could give, so a date is
// never cut.
inline constexpr size_t MAIL_DATE_SIZE = 64;

// The Date value for now, "Tue, 5 Mar 2024 09:07:03 +0100" (RFC 5322, 3.3), formatted into `text`.
const char* FormatMailDate(char (&text)[MAIL_DATE_SIZE]);

// The multipart boundary of a mail: MIME_BOUNDARY (31 characters), or one of the mail's own that
// adds '_' and 16 random characters (mail_layout.h), and the zero byte. RFC 2046, 5.1.1: at most
// 70 characters.
inline constexpr size_t MAIL_BOUNDARY_SIZE = 31 + 1 + 16 + 1;

// How the mail's content goes out, decided before its header block (PlanMail).
struct MailLayout {
    bool bodyQuotedPrintable = false;       // the plain body, or the HTML copy, goes out QP
    bool attachmentQuotedPrintable = false; // the type-0 attachment goes out QP
    // The text goes out as it is with its 8-bit bytes, declared "8bit" (RFC 6152: the server
    // offers 8BITMIME, and MAIL FROM says BODY=8BITMIME).
    bool bodyEightBit = false;
    bool attachmentEightBit = false;
    bool attachmentBase64 = false; // the type-0 attachment is not text: it goes base64
    // The attachment that would go base64 (types 1 and 2, a type-0 file that is not text) goes as
    // it stands instead, declared "binary" (MessageOptions::binaryMime; MAIL FROM then says
    // BODY=BINARYMIME). attachmentBase64 is false then.
    bool attachmentBinary = false;
    // What the body's bytes and a type-0 attachment's are: the charset that each declares.
    TextBytes bodyBytes = TextBytes::Ascii;
    TextBytes attachmentBytes = TextBytes::Ascii;
    char boundary[MAIL_BOUNDARY_SIZE] = {}; // MIME_BOUNDARY, or the mail's own
    // Why the mail cannot go out as planned (its Error line, status 12); null when it can.
    const platform::WCHAR* failure = nullptr;
};

// The charset that the settings name for a mail's texts (CHARSET): none, and each text's own bytes
// decide (text_charset.h); or ISO-8859-1, or UTF-8.
enum class CharsetSetting : uint8_t { ByText, Iso8859_1, Utf8 };

// What the settings say of a mail's content.
struct MessageOptions {
    CharsetSetting charset = CharsetSetting::ByText; // CHARSET
    bool messageId = false;      // MESSAGE_ID=true: a Message-ID line after the Date line
    const char* clientName = ""; // CLIENT_NAME: the right side of the Message-ID
    // The server takes 8-bit text as it is (it offers 8BITMIME, RFC 6152); otherwise a text part
    // with 8-bit bytes goes quoted-printable.
    bool eightBitMime = false;
    // The mail goes in BDAT chunks to a server that takes binary content (CHUNKING and BINARYMIME,
    // RFC 3030, 3): a binary attachment goes as it stands, a third smaller than its base64.
    bool binaryMime = false;
};

// What the plan counted of one text of the mail, for the mail's size (MailDataSize): the bytes it
// puts into the mail data as it is and quoted-printable, each with the CR LF that follows it in
// the mail, counted as the sink's rules make them but without the dots that transparency doubles
// (RFC 1870, 4).
struct TextCount {
    uint64_t asIs = 0;
    uint64_t quotedPrintable = 0;
};

enum class BodyEnd : uint8_t;
struct Message;

// Where a mail's data comes from, as the three steps that the mail transaction takes of it: the
// plan before MAIL FROM (what goes out and how, the refusals before any command, the size when
// message.countSize), the header block after the reply to DATA, and the rest of the data up to
// the end of its last line. The composed source makes the data from the mail record; a message
// that comes whole from elsewhere is another source with the same three steps, on the same
// transaction, sink and size count.
struct MessageSource {
    bool (*plan)(Message& message);
    bool (*header)(Message& message, MailSink& sink);
    BodyEnd (*body)(Message& message, MailSink& sink);
    const void* context = nullptr; // what a source of its own reads its message from
};

// The mail composed from its record: PlanMail, ComposeHeader, ComposeBody.
extern const MessageSource COMPOSED_MESSAGE;

// A message that its writer prepared whole (a queued message): `length` bytes read from `file`
// from its current place on, every line ended CR LF, the last one too. It goes out as it stands:
// no header, layout or part of the record's is composed for it, and the sink dot-stuffs it.
struct PreparedMessage {
    platform::HANDLE file = platform::INVALID_HANDLE_VALUE;
    uint64_t length = 0;
    bool eightBit = false; // it holds a byte of 0x80 or above
    // What its writer asked of delivery status notifications (RFC 3461), in place of the
    // settings' DSN_NOTIFY and DSN_RET where given: NOTIFY, RET, and ENVID as xtext; empty: none.
    std::string_view notify{}, ret{}, envid{};
};

// The source of a prepared message, which must outlive the mail's send: its plan (8-bit text
// goes "8bit" where the server offers 8BITMIME, and as it stands otherwise, since it cannot be
// encoded anew; its size is its length), no header of its own, and its bytes read in blocks
// (through the attachment's storage) into the sink but the last CR LF, which the terminating
// line gives.
MessageSource PreparedMessageSource(const PreparedMessage& prepared);
// The prepared message that `message` is sent from; null for one composed from its record.
const PreparedMessage* PreparedOf(const Message& message);

// One mail as it is composed: its record, what the settings say, its layout and Date, and the
// attachment's storage.
struct Message {
    const MessageSource* source = &COMPOSED_MESSAGE;
    MAIL_CONTENT* mail = nullptr;
    MessageOptions options{};
    MailLayout layout{};
    char date[MAIL_DATE_SIZE] = {}; // the Date value, formatted once by ComposeHeader
    AttachmentStore* attachment = nullptr;
    // The attachment exists but was not sent whole: it could not be opened or read, or it changed
    // while it was sent. Such a file is not deleted with the mail (DeleteAtFile).
    bool attachmentCut = false;
    // The attachment file opened for the send, by its identity (attachmentOpened), so that only
    // that file goes with the mail (DeleteAtFile), whatever its name names by then.
    bool attachmentOpened = false;
    platform::FILE_INFORMATION attachmentFile{};
    // The mail is composed only to be measured (a counting sink): its texts are counted by what
    // the plan counted of them and the attachment by the size the plan found, without a read of
    // the file, and no progress is reported.
    bool measuring = false;
    // The plan counts the mail's size too (the server declares a SIZE limit): the counts below
    // and `size`. What was counted is what is sent: the attachment goes by `attachmentSize`.
    bool countSize = false;
    TextCount bodyCount{};       // the plain body, or the HTML copy with its head and tail
    TextCount attachmentCount{}; // a text attachment (type 0)
    // The attachment's size when the plan counted it; none when it did not, or when the file is
    // no regular file it could read.
    std::optional<uint64_t> attachmentSize{};
    uint64_t size = 0; // the mail data's size, when counted
};

// Decides the layout of the mail, before it is sent: a pass over the body (as the HTML copy sends
// it, for a multipart mail) and over a type-0 attachment file, read in blocks (through the
// attachment's storage, not in use before the body) up to the size it has when opened. The file is
// not held open: the body opens it again to send it. With message.countSize the same pass counts
// the texts, a binary attachment is counted by its size (the file is not opened for it), and
// message.size is the exact size of the mail data (MailDataSize). A text with a line too long for
// SMTP goes quoted-printable; one with 8-bit bytes goes "8bit" when options.eightBitMime,
// quoted-printable otherwise; 7-bit text as it is. False, with the Error line of the reason in
// layout.failure (the caller tells it, with status 12: the header cannot be sent), for a sender or
// recipient field that cannot be folded within 998 characters (a run without a blank or a
// separator), and for content that holds every boundary tried (which random ones make all but
// impossible).
bool PlanMail(Message& message);

// The header block, ended by its empty line, into `sink`; the Date value is formatted into
// message.date. False when the sink failed.
bool ComposeHeader(Message& message, MailSink& sink);

// How the body's composition ended.
enum class BodyEnd : uint8_t {
    Whole,                // all of it is in the sink, up to the end of its last line
    FirstPartsFailed,     // the sink failed in the HTML copy or the attachment part's header
    AttachmentFailed,     // the sink failed in the attachment's content
    AttachmentUnreadable, // the attachment exists but could not be opened or read: its line
                          // has been written, and the mail must not be ended
    LastFailed,           // the sink failed in the last pieces (the plain body, the last boundary)
};

// The body, plain or multipart with the HTML copy and the attachment part, into `sink`, up to the
// CR LF of its last line (the sink's end is the caller's). An attachment that is missing or not a
// regular file leaves its part empty, with an Error line; message.attachmentCut says whether an
// existing one was not sent whole.
BodyEnd ComposeBody(Message& message, MailSink& sink);

// The whole mail into `sink` by its source: the plan, the header, the body and the sink's end
// without a terminating line. False when the plan refused it, the sink failed or the attachment
// could not be read.
bool ComposeMail(Message& message, MailSink& sink);

// The size of the mail data of the planned `message` as the server counts it (RFC 1870, 4): every
// byte after the reply to DATA up to the terminating line, its CR LF counted, the dots of
// transparency not. From the plan's counts (PlanMail with countSize), composed into a counting
// sink with no trace line, no file read and nothing sent.
uint64_t MailDataSize(const Message& message);

// Counts a text as TextCount says, from pieces put one after the other, without putting or
// encoding any of it: its bytes, and, when asked for, the characters that the quoted-printable
// encoder would write for it.
class TextCounter {
  public:
    explicit TextCounter(bool quotedPrintable) : quotedPrintable_(quotedPrintable) {}
    TextCounter(const TextCounter&) = delete;
    TextCounter& operator=(const TextCounter&) = delete;
    void Feed(std::string_view piece);
    // The text as it is, with the CR LF after it: its bytes and one more for each line end of one
    // byte (`shortLineEnds`, as the LineScan of the same pieces found them), which the mail data
    // writer makes CR LF.
    uint64_t AsIs(uint64_t shortLineEnds) const { return bytes_ + shortLineEnds + 2; }
    // The text quoted-printable, with the CR LF after it (a counter made to count it so).
    uint64_t QuotedPrintable();

  private:
    bool quotedPrintable_;
    uint64_t bytes_ = 0;
    uint64_t encoded_ = 0;
    QuotedPrintableState state_;
};
