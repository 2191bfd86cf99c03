// The body of a mail: plain, or multipart with an HTML copy of the body and one attachment part
// (RFC 2046, 5.1).
#include "diag/trace.h"
#include "encoding/base64.h"
#include "encoding/header_fold.h"
#include "encoding/parameter_sections.h"
#include "encoding/quoted_printable.h"
#include "message/html_copy.h"
#include "message/mail_layout.h"
#include "message/progress.h"
#include "message/text_charset.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/utilkit.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string_view>

SendProgressHook SendProgress{};
namespace {

constexpr platform::DWORD kChunkSize = ATTACHMENT_CHUNK_SIZE;
constexpr platform::DWORD kBlockSize = ATTACHMENT_READ_BLOCK_SIZE;
// A block is whole chunks, so its text is the texts of its chunks joined: every chunk's text is
// whole lines of 72 characters, and a block's last, short chunk begins a line as it would alone.
static_assert(kBlockSize % kChunkSize == 0);
static_assert(Base64EncodedSize(kBlockSize) == static_cast<int32_t>(ATTACHMENT_TEXT_SIZE));

// Reads up to `want` bytes of the file into the block: the count delivered; a read that delivers
// less than it was asked for ends the part. False for a failed read, with the platform's error
// code in `error`.
bool ReadBlock(platform::HANDLE file, AttachmentStore& block, platform::DWORD want,
               platform::DWORD& count, platform::DWORD& error) {
    count = 0;
    if (want == 0 || platform::ReadFile(file, block.bytes, want, &count))
        return true;
    count = 0;
    error = platform::GetLastError();
    return false;
}

struct AttachmentKind {
    // The part's header: its Content-Type line, then the Content-Transfer-Encoding line when it
    // has one, then the Content-Disposition line up to its ';', completed by the filename
    // parameter and the empty line. A text part's first line is completed by its charset
    // (PutPartHeader).
    std::string_view contentType;
    std::string_view disposition;
    bool base64;
};
// Indexed by AtFileType. Any other value is sent like type 1: the content is never dropped from a
// mail that would then be reported as sent.
constexpr std::array<AttachmentKind, 3> kAttachmentKinds = {{
    {"Content-Type: text/plain;", "Content-Disposition: attachment;", false},
    {"Content-Type: application/octet-stream;\r\n", "Content-Disposition: attachment;", true},
    {"Content-Type: image/png;\r\n", "Content-Disposition: inline;", true},
}};

constexpr std::string_view kBase64Line = "Content-Transfer-Encoding: base64\r\n";
// RFC 3030, 3: content of any octets and line lengths, for a server that takes BINARYMIME.
constexpr std::string_view kBinaryLine = "Content-Transfer-Encoding: binary\r\n";

const AttachmentKind& KindOf(int32_t type) {
    return type >= 0 && type < static_cast<int32_t>(kAttachmentKinds.size())
               ? kAttachmentKinds[type]
               : kAttachmentKinds[1];
}

// The name after the last '\'; without one, after the last '/'; without either, the whole path.
// A '/' after the last '\' stays part of the name.
std::string_view FileNameOf(std::string_view path) {
    size_t cut = path.rfind('\\');
    if (cut == std::string_view::npos)
        cut = path.rfind('/');
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool PutAll(MailSink& sink, std::initializer_list<std::string_view> pieces) {
    for (const std::string_view piece : pieces)
        if (!SinkPut(sink, piece))
            return false;
    return true;
}

constexpr std::string_view kQuotedName = "\r\n\tfilename=\"";

// Whether the file name goes as a quoted string (RFC 2045, 5.1), as it always has: printable ASCII
// (a line break counts as the blank it becomes) whose line, TAB and quotes included, fits within
// HEADER_LINE_TARGET.
bool QuotedNameFits(std::string_view name) {
    size_t width = kQuotedName.size() - 2 + 1; // TAB, filename=" and the closing quote
    for (size_t at = 0; at < name.size(); ++at) {
        const auto c = static_cast<unsigned char>(name[at]);
        if (c == '\r' && name.compare(at, 2, "\r\n") == 0)
            ++at;
        else if ((c < 0x20 && c != '\r' && c != '\n') || c >= 0x7F)
            return false;
        width += c == '"' ? 2 : 1;
    }
    return width <= HEADER_LINE_TARGET;
}

// The file name as the value of the quoted filename parameter (RFC 822 quoted string). A '"' would
// end the value early, so a backslash goes before it; a backslash itself cannot occur, since the
// name begins after the last one. A line break would end the part header line and let the rest
// stand as header lines of the part, so each goes out as one blank.
bool PutQuotedFileName(MailSink& sink, std::string_view name) {
    if (!SinkPut(sink, kQuotedName))
        return false;
    while (!name.empty()) {
        const size_t cut = name.find_first_of("\"\r\n");
        if (!SinkPut(sink, name.substr(0, cut)))
            return false;
        if (cut == std::string_view::npos)
            break;
        size_t width = 1;
        if (name[cut] == '"') {
            if (!SinkPut(sink, "\\\""))
                return false;
        } else {
            if (name.compare(cut, 2, "\r\n") == 0)
                width = 2;
            if (!SinkPut(sink, " "))
                return false;
        }
        name.remove_prefix(cut + width);
    }
    return SinkPut(sink, "\"");
}

// The filename parameter of the part's Content-Disposition (RFC 2183, 2.3), on the lines after
// it: short printable ASCII as a quoted string; any other name, of any length and any bytes, as
// RFC 2231 sections in the charset of its bytes, each line within HEADER_LINE_TARGET. Either way a
// line break stands as one blank, as in the mail's own header.
bool PutFileName(MailSink& sink, std::string_view name) {
    if (name.find_first_of("\r\n") != std::string_view::npos)
        TraceError(
            u"SMTP_SendBody(): Error: The attachment's file name holds a line break; each is "
            u"sent as a blank!\n");
    if (QuotedNameFits(name))
        return PutQuotedFileName(sink, name);
    ParameterSections sections("filename", name, FileNameCharset(TextBytesOf(name)));
    char line[PARAMETER_LINE_SIZE];
    while (!sections.done())
        if (!SinkPut(sink, std::string_view(line, sections.Next(line))))
            return false;
    return true;
}

// A text in quoted-printable goes through the encoder a piece at a time, so any length of it
// takes only this buffer on the stack.
constexpr size_t kQpPiece = kChunkSize;
constexpr size_t kQpTextSize = QuotedPrintableMaxSize(kQpPiece);

// Puts `text` quoted-printable (RFC 2045, 6.7), continuing the encoding that `state` carries.
bool PutQuotedPrintable(MailSink& sink, QuotedPrintableState& state, std::string_view text) {
    char encoded[kQpTextSize];
    while (!text.empty()) {
        const std::string_view piece = text.substr(0, kQpPiece);
        text.remove_prefix(piece.size());
        const size_t length = QuotedPrintableEncode(state, piece, encoded);
        if (!SinkPut(sink, std::string_view(encoded, length)))
            return false;
    }
    return true;
}

// Ends a quoted-printable text: the blank that it may have held back.
bool EndQuotedPrintable(MailSink& sink, QuotedPrintableState& state) {
    char tail[QP_FINISH_MAX];
    return SinkPut(sink, std::string_view(tail, QuotedPrintableFinish(state, tail)));
}

constexpr std::string_view kQpLine = "Content-Transfer-Encoding: quoted-printable\r\n";
constexpr std::string_view k8bitLine = "Content-Transfer-Encoding: 8bit\r\n";

// The Content-Transfer-Encoding line of a text part: none for 7-bit text as it is.
std::string_view EncodingLine(bool quotedPrintable, bool eightBit) {
    return quotedPrintable ? kQpLine : eightBit ? k8bitLine : std::string_view{};
}

// What the plan counted of a text in the encoding the layout gives it, without the CR LF that
// follows it (the caller puts that).
uint64_t CountedText(const TextCount& count, bool quotedPrintable) {
    return (quotedPrintable ? count.quotedPrintable : count.asIs) - 2;
}

// The HTML copy of the body, sent as it is, or quoted-printable when a line of it is too long.
bool PutHtmlText(MailSink& sink, const Message& message) {
    const std::string_view body = MailText(message.mail->Body);
    if (message.measuring) {
        SinkAddCounted(sink, CountedText(message.bodyCount, message.layout.bodyQuotedPrintable));
        return true;
    }
    const std::string_view meta = MetaCharset(HtmlCopyCharset(message));
    if (!message.layout.bodyQuotedPrintable)
        return ForEachHtmlCopyPiece(
            body, meta, [&sink](std::string_view piece) { return SinkPut(sink, piece); });
    QuotedPrintableState qp;
    return ForEachHtmlCopyPiece(body, meta,
                                [&sink, &qp](std::string_view piece) {
                                    return PutQuotedPrintable(sink, qp, piece);
                                }) &&
           EndQuotedPrintable(sink, qp);
}

// The transfer encoding line of the attachment part, when it needs one.
std::string_view PartEncodingLine(const AttachmentKind& kind, const MailLayout& layout) {
    if (layout.attachmentBinary)
        return kBinaryLine;
    if (kind.base64 || layout.attachmentBase64)
        return kBase64Line;
    return EncodingLine(layout.attachmentQuotedPrintable, layout.attachmentEightBit);
}

// The header of the attachment part up to its filename parameter. A type-0 part is a text part:
// it names its charset (RFC 2046, 4.1.2), and says that it is quoted-printable, base64 or binary
// when it is.
bool PutPartHeader(MailSink& sink, const AttachmentKind& kind, const Message& message) {
    const std::string_view encoding = PartEncodingLine(kind, message.layout);
    if (kind.base64)
        return PutAll(sink, {kind.contentType, encoding, kind.disposition});
    return PutAll(sink, {kind.contentType, " charset=", TextAttachmentCharset(message), "\r\n",
                         encoding, kind.disposition});
}

// The HTML copy of the body and the header of the attachment part, up to the empty line before
// the attachment's content.
bool PutFirstParts(MailSink& sink, const Message& message, const AttachmentKind& kind) {
    const MailLayout& layout = message.layout;
    return PutAll(sink,
                  {
                      "\r\n--",
                      MailBoundary(message),
                      "\r\nContent-Type: text/html; charset=",
                      HtmlCopyCharset(message),
                      "\r\n",
                      EncodingLine(layout.bodyQuotedPrintable, layout.bodyEightBit),
                      "\r\n",
                  }) &&
           PutHtmlText(sink, message) &&
           PutAll(sink, {"\r\n\r\n--", MailBoundary(message), "\r\n"}) &&
           PutPartHeader(sink, kind, message) &&
           PutFileName(sink, FileNameOf(MailText(message.mail->AtFileName))) &&
           PutAll(sink, {"\r\n\r\n"});
}

// Opens the attachment for reading, without sharing. A path that C2T cannot hold whole is never
// opened: its first C2T_PATH_MAX characters could name another file, which would then be mailed.
// `wide` receives the path for the trace line either way, `error` the platform's error code of a
// failed open (ERROR_FILE_NOT_FOUND for a path that is not opened).
platform::HANDLE OpenAttachment(const char* name, platform::WCHAR (&wide)[C2T_PATH_SIZE],
                                platform::DWORD& error) {
    C2T(wide, name, C2T_PATH_MAX);
    error = platform::ERROR_FILE_NOT_FOUND;
    if (MailText(name).size() > static_cast<size_t>(C2T_PATH_MAX))
        return platform::INVALID_HANDLE_VALUE;
    const platform::HANDLE file =
        platform::CreateFile(wide, platform::GENERIC_READ, platform::FILE_SHARE_NONE,
                             platform::OPEN_EXISTING, platform::FILE_ATTRIBUTE_NORMAL);
    if (file == platform::INVALID_HANDLE_VALUE)
        error = platform::GetLastError();
    return file;
}

// Whether an attachment that could not be opened is simply not there as a file: missing, or a
// folder, a device or a pipe, which are never mailed. Anything else (access denied, another
// program holding it, no handle left) is a file that exists and could not be read now.
bool AttachmentAbsent(const platform::WCHAR* wide, platform::DWORD error) {
    if (error == platform::ERROR_FILE_NOT_FOUND || error == platform::ERROR_PATH_NOT_FOUND)
        return true;
    if (error != platform::ERROR_ACCESS_DENIED)
        return false;
    const platform::DWORD attributes = platform::GetFileAttributes(wide);
    return attributes == platform::FILE_ATTRIBUTE_DIRECTORY ||
           attributes == platform::FILE_ATTRIBUTE_DEVICE;
}

// The size of the open file, 64-bit on every processor, or nothing when the platform cannot tell
// it.
std::optional<uint64_t> SizeOf(platform::HANDLE file) {
    return platform::FileSize64(file);
}

// How the streaming of the attachment ended.
enum class Streamed { Whole, Changed, SendFailed, ReadFailed };

// The base64 text of an attachment of `size` bytes as StreamAttachment puts it: the text of each
// block, and the lone CR LF after a file that ends on a chunk's border.
uint64_t Base64TextSize(uint64_t size) {
    const auto blockText = [](uint64_t bytes) {
        return static_cast<uint64_t>(Base64EncodedSize(static_cast<int32_t>(bytes))) - 1;
    };
    const uint64_t rest = size % kBlockSize;
    return size / kBlockSize * blockText(kBlockSize) + (rest != 0 ? blockText(rest) : 0) +
           (size % kChunkSize == 0 ? 2 : 0);
}

// Streams the open file, raw, quoted-printable, base64 or binary, block by block into the sink,
// which flushes a stage whenever it fills; what was sent before a failure stays sent.
//
// The text is that of a read and an encoding per chunk of ATTACHMENT_CHUNK_SIZE bytes: the blocks
// are whole chunks, and a file that ends on a chunk's border (an empty one too) is followed by the
// lone CR LF that the encoding of the empty last read gives.
//
// The attachment is the bytes that the file holds when it is opened. The device's no-sharing open
// keeps writers out meanwhile; the host's lock binds only those who take it, so a file can still
// change under the send. One that grows is sent as it was (a file that grows without end, such as
// a log, would otherwise make an endless mail); one that shrinks ends the part where it now ends.
// Either way the mail stays well formed, and the line says what was sent.
//
// Once the plan has counted the mail for its declared size, the size the plan found is the one
// sent: a file that grew since is sent as it was counted, one that shrank ends its part early,
// and either is a changed file.
Streamed StreamAttachment(MailSink& sink, Message& message, platform::HANDLE file,
                          const AttachmentKind& kind, const platform::WCHAR* path) {
    const std::optional<uint64_t> size =
        message.attachmentSize ? message.attachmentSize : SizeOf(file);
    uint64_t left = size ? *size : UINT64_MAX;
    uint64_t sent = 0;
    AttachmentStore& block = *message.attachment;
    platform::DWORD count = 0;
    platform::DWORD want = 0;
    // A type-0 file that is not text goes base64 like the binary types (PlanMail), and each of
    // them as it stands where the server takes binary content.
    const bool binary = message.layout.attachmentBinary;
    const bool base64 = !binary && (kind.base64 || message.layout.attachmentBase64);
    const bool qp = !base64 && !binary && message.layout.attachmentQuotedPrintable;
    QuotedPrintableState qpState;
    do {
        // Once the size is reached the read asks for nothing, which ends the part as the end of
        // the file does.
        want = static_cast<platform::DWORD>(left < kBlockSize ? left : kBlockSize);
        platform::DWORD error = 0;
        if (!ReadBlock(file, block, want, count, error)) {
            // A part cut short by a read error would arrive as if it were the whole file.
            TraceError(u"SMTP_SendBody(): Error: Could not read attachment file '%ls' (Error "
                       u"code = 0x%08x); the mail is not sent!\n",
                       path, error);
            return Streamed::ReadFailed;
        }
        left -= count;
        sent += count;
        if (count > 0) {
            const std::string_view bytes(reinterpret_cast<const char*>(block.bytes), count);
            bool put = false;
            if (base64) {
                Base64Encode(block.text, block.bytes, static_cast<int32_t>(count));
                put = SinkPutLines(
                    sink, std::string_view(block.text, static_cast<size_t>(Base64EncodedSize(
                                                           static_cast<int32_t>(count))) -
                                                           1));
            } else if (binary) {
                put = SinkPutBytes(sink, bytes);
            } else {
                put = qp ? PutQuotedPrintable(sink, qpState, bytes) : SinkPut(sink, bytes);
            }
            if (!put)
                return Streamed::SendFailed;
        }
        ReportSendProgress(sent, size.value_or(0));
    } while (count == want && want == kBlockSize);
    if (base64 && sent % kChunkSize == 0 && !SinkPut(sink, "\r\n"))
        return Streamed::SendFailed;
    if (qp && !EndQuotedPrintable(sink, qpState))
        return Streamed::SendFailed;

    const std::optional<uint64_t> now = SizeOf(file);
    if (!size || sent != *size || !now || *now != *size) {
        if (size)
            TraceError(u"SMTP_SendBody(): Error: Attachment file '%ls' changed while it was "
                       u"sent: %llu bytes when it was opened, %llu now; %llu bytes were sent!\n",
                       path, static_cast<unsigned long long>(*size),
                       static_cast<unsigned long long>(now.value_or(0)),
                       static_cast<unsigned long long>(sent));
        return Streamed::Changed;
    }
    return Streamed::Whole;
}

// The attachment's content as the plan counted it: the file is not opened. One the plan found no
// size for is left out, as the body leaves out a file that is not there.
void CountAttachment(MailSink& sink, const Message& message, const AttachmentKind& kind) {
    if (!message.attachmentSize)
        return;
    const MailLayout& layout = message.layout;
    if (layout.attachmentBinary)
        SinkAddCounted(sink, *message.attachmentSize);
    else if (kind.base64 || layout.attachmentBase64)
        SinkAddCounted(sink, Base64TextSize(*message.attachmentSize));
    else
        SinkAddCounted(sink,
                       CountedText(message.attachmentCount, layout.attachmentQuotedPrintable));
}

} // namespace

BodyEnd ComposeBody(Message& message, MailSink& sink) {
    MAIL_CONTENT* mail = message.mail;
    if (!mail->AtFileValid) {
        if (message.measuring) {
            SinkAddCounted(sink,
                           CountedText(message.bodyCount, message.layout.bodyQuotedPrintable));
            return SinkPut(sink, "\r\n") ? BodyEnd::Whole : BodyEnd::LastFailed;
        }
        if (!message.layout.bodyQuotedPrintable)
            return PutAll(sink, {MailText(mail->Body), "\r\n"}) ? BodyEnd::Whole
                                                                : BodyEnd::LastFailed;
        QuotedPrintableState qp;
        if (!PutQuotedPrintable(sink, qp, MailText(mail->Body)) || !EndQuotedPrintable(sink, qp) ||
            !SinkPut(sink, "\r\n"))
            return BodyEnd::LastFailed;
        return BodyEnd::Whole;
    }

    const AttachmentKind& kind = KindOf(mail->AtFileType);
    if (!PutFirstParts(sink, message, kind))
        return BodyEnd::FirstPartsFailed;
    if (message.measuring) {
        CountAttachment(sink, message, kind);
        return PutAll(sink, {"\r\n--", MailBoundary(message), "--\r\n"}) ? BodyEnd::Whole
                                                                         : BodyEnd::LastFailed;
    }

    platform::WCHAR wide[C2T_PATH_SIZE];
    platform::DWORD error = 0;
    const platform::HANDLE file = OpenAttachment(mail->AtFileName, wide, error);
    message.attachmentOpened = file != platform::INVALID_HANDLE_VALUE &&
                               platform::GetFileInformationByHandle(file, &message.attachmentFile);
    if (file == platform::INVALID_HANDLE_VALUE) {
        if (!AttachmentAbsent(wide, error)) {
            TraceError(u"SMTP_SendBody(): Error: Could not open attachment file '%ls' (Error code "
                       u"= 0x%08x); the mail is not sent!\n",
                       wide, error);
            message.attachmentCut = true;
            return BodyEnd::AttachmentUnreadable;
        }
        // Not a failure of the mail: the part stays empty and the mail is completed. The line
        // is an Error line, so that the default zone mask shows the mail that went without it.
        TraceError(u"SendMail() attachment file '%ls' does not exist\n", wide);
    } else {
        AttachmentStore& store = *message.attachment;
        store.file = file;
        const Streamed streamed = StreamAttachment(sink, message, file, kind, wide);
        platform::CloseHandle(file);
        store.file = platform::INVALID_HANDLE_VALUE;
        message.attachmentCut = streamed != Streamed::Whole;
        if (streamed == Streamed::SendFailed)
            return BodyEnd::AttachmentFailed;
        if (streamed == Streamed::ReadFailed)
            return BodyEnd::AttachmentUnreadable;
    }
    return PutAll(sink, {"\r\n--", MailBoundary(message), "--\r\n"}) ? BodyEnd::Whole
                                                                     : BodyEnd::LastFailed;
}

const MessageSource COMPOSED_MESSAGE = {PlanMail, ComposeHeader, ComposeBody, nullptr};

bool ComposeMail(Message& message, MailSink& sink) {
    SinkBegin(sink);
    const MessageSource& source = *message.source;
    return source.plan(message) && source.header(message, sink) &&
           source.body(message, sink) == BodyEnd::Whole && SinkEnd(sink, {});
}
