// The layout of one mail: the first pass over its texts, and the choice of its boundary.
#include "message/mail_layout.h"

#include "diag/trace.h"
#include "encoding/header_fold.h"
#include "encoding/line_scan.h"
#include "message/html_copy.h"
#include "message/text_charset.h"
#include "platform/file.h"
#include "platform/random.h"
#include "platform/time.h"
#include "platform/utilkit.h"

#include <cstring>

namespace {

// The attachment is scanned in blocks of the body's reads, so the first pass costs the host
// as many reads as the send does.
constexpr platform::DWORD SCAN_BLOCK_SIZE = ATTACHMENT_READ_BLOCK_SIZE;

// Boundaries tried before a mail is given up: each is random, so a second is needed only when the
// content holds the first, and a third practically never.
constexpr int BOUNDARY_ATTEMPTS = 4;

// The pattern scanned for: "--", MIME_BOUNDARY, '_' and the random characters.
constexpr size_t PATTERN_SIZE = 2 + MAIL_BOUNDARY_SIZE - 1;

// RFC 2046, 5.1.1: bcharsnospace; letters and digits only, so the boundary needs no quoting of
// its own and a quoted-printable text never holds it by its "=XX" escapes.
constexpr char BOUNDARY_CHARS[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// A new random boundary into `out`. Without random bytes, the clock and a counter still give one
// that differs from mail to mail.
void RandomBoundary(char (&out)[MAIL_BOUNDARY_SIZE]) {
    static uint64_t fallback = 0;
    unsigned char bits[BOUNDARY_RANDOM_LENGTH];
    if (!platform::CeGenRandom(sizeof bits, bits)) {
        uint64_t mix = platform::GetTickCount64() * 0x9E3779B97F4A7C15ULL + ++fallback;
        for (unsigned char& b : bits) {
            mix ^= mix >> 29;
            mix *= 0xBF58476D1CE4E5B9ULL;
            b = static_cast<unsigned char>(mix >> 56);
        }
    }
    std::memcpy(out, MIME_BOUNDARY, MIME_BOUNDARY_LENGTH);
    out[MIME_BOUNDARY_LENGTH] = '_';
    for (size_t i = 0; i < BOUNDARY_RANDOM_LENGTH; ++i)
        out[MIME_BOUNDARY_LENGTH + 1 + i] = BOUNDARY_CHARS[bits[i] % (sizeof BOUNDARY_CHARS - 1)];
    out[MAIL_BOUNDARY_SIZE - 1] = '\0';
}

// What the pass found in one text.
struct TextFindings {
    bool notText = false; // a zero byte, or mostly 8-bit bytes (TextCensusBinary)
    bool longLine = false;
    bool eightBit = false;        // a byte above 0x7F
    bool forgesDelimiter = false; // a line begins with "--" MIME_BOUNDARY
    bool holdsCandidate = false;  // a line begins with "--" and the candidate boundary
    TextBytes bytes = TextBytes::Ascii;
};

TextFindings Judge(const LineScan& scan, bool eightBit) {
    return {false, scan.longest > MAIL_LINE_MAX, eightBit,
            scan.longestMatch >= 2 + MIME_BOUNDARY_LENGTH,
            scan.longestMatch == scan.pattern.size()};
}

// A content that is not text goes base64, which holds no line of its own to judge; sent as it
// stands (binary), its lines can still begin with the boundary, which the layout then weighs.
TextFindings Judge(const LineScan& scan, const TextCensus& census) {
    const TextBytes bytes = Utf8ScanResult(census.utf8);
    TextFindings found = Judge(scan, census.high > 0);
    found.bytes = bytes;
    if (TextCensusBinary(census))
        found = {.notText = true,
                 .forgesDelimiter = found.forgesDelimiter,
                 .holdsCandidate = found.holdsCandidate,
                 .bytes = bytes};
    return found;
}

// Quoted-printable for a line too long, and for 8-bit bytes that the server cannot take as they
// are; "8bit" for those it can.
void ChooseEncoding(const TextFindings& found, bool eightBitOffered, bool& quotedPrintable,
                    bool& eightBit) {
    quotedPrintable = found.longLine || (found.eightBit && !eightBitOffered);
    eightBit = found.eightBit && !quotedPrintable;
}

// Whether a text with `found` goes quoted-printable.
bool GoesQuotedPrintable(const TextFindings& found, bool eightBitOffered) {
    bool quotedPrintable = false;
    bool eightBit = false;
    ChooseEncoding(found, eightBitOffered, quotedPrintable, eightBit);
    return quotedPrintable && !found.notText;
}

// The body as the mail sends it, alone or as the HTML copy (its <meta> and its entities), piece
// by piece into `feed`, which returns true.
template <typename Feed> void FeedBody(const Message& message, Feed feed) {
    const std::string_view body = MailText(message.mail->Body);
    if (!message.mail->AtFileValid)
        feed(body);
    else
        ForEachHtmlCopyPiece(body, MetaCharset(HtmlCopyCharset(message)), feed);
}

// The body's pass. With `count` not null it is counted as well: as it is in the pass, and, when
// the pass finds that it goes quoted-printable, so from memory (counted, not encoded).
TextFindings ScanBody(const Message& message, std::string_view pattern, bool eightBitOffered,
                      TextCount* count) {
    LineScan scan(pattern);
    TextCounter asIs(false);
    FeedBody(message, [&](std::string_view piece) {
        LineScanFeed(scan, piece);
        if (count != nullptr)
            asIs.Feed(piece);
        return true;
    });
    const TextFindings found = Judge(scan, message.layout.bodyBytes != TextBytes::Ascii);
    if (count != nullptr) {
        count->asIs = asIs.AsIs(scan.shortLineEnds);
        if (GoesQuotedPrintable(found, eightBitOffered)) {
            TextCounter encoded(true);
            FeedBody(message, [&](std::string_view piece) {
                encoded.Feed(piece);
                return true;
            });
            count->quotedPrintable = encoded.QuotedPrintable();
        }
    }
    return found;
}

// Reads the open file from where it stands, up to `left` bytes (UINT64_MAX: to its end), in
// blocks, each into `take`.
template <typename Take>
void ReadBlocks(platform::HANDLE file, unsigned char (&block)[SCAN_BLOCK_SIZE], uint64_t left,
                Take take) {
    while (left > 0) {
        const auto want =
            static_cast<platform::DWORD>(left < SCAN_BLOCK_SIZE ? left : SCAN_BLOCK_SIZE);
        platform::DWORD got = 0;
        if (!platform::ReadFile(file, block, want, &got) || got == 0)
            break;
        take(std::string_view(reinterpret_cast<const char*>(block), got));
        left -= got;
    }
}

// The attachment opened for a pass, as the body opens it to send it; INVALID_HANDLE_VALUE for a
// path that C2T cannot hold whole and for a file that cannot be opened.
platform::HANDLE OpenForPass(const MAIL_CONTENT* mail) {
    const char* name = mail->AtFileName;
    if (MailText(name).size() > static_cast<size_t>(C2T_PATH_MAX))
        return platform::INVALID_HANDLE_VALUE;
    platform::WCHAR wide[C2T_PATH_SIZE];
    C2T(wide, name, C2T_PATH_MAX);
    return platform::CreateFile(wide, platform::GENERIC_READ, platform::FILE_SHARE_NONE,
                                platform::OPEN_EXISTING, platform::FILE_ATTRIBUTE_NORMAL);
}

// The type-0 attachment, read up to the size it has when opened (a file that grows without end
// cannot hold the pass forever). A file that cannot be opened or read is found to hold nothing:
// the body then deals with it as it always has. With `count` not null it is counted in the same
// read, and `size` is the size it was read up to: as it is, and quoted-printable too (counted, not
// encoded) when its first block already shows that it goes so, as a text of long lines does. One
// that shows it only later is read once more, from the same open, to be counted so.
TextFindings ScanAttachment(unsigned char (&block)[SCAN_BLOCK_SIZE], const MAIL_CONTENT* mail,
                            std::string_view pattern, bool eightBitOffered, TextCount* count,
                            std::optional<uint64_t>& size) {
    LineScan scan(pattern);
    TextCensus census;
    const platform::HANDLE file = OpenForPass(mail);
    if (file == platform::INVALID_HANDLE_VALUE)
        return {};
    const std::optional<uint64_t> opened = platform::FileSize64(file);
    const uint64_t whole = opened.value_or(UINT64_MAX);
    TextCounter asIs(false);
    TextCounter encoded(true);
    bool firstBlock = true;
    bool encodedInPass = false;
    ReadBlocks(file, block, whole, [&](std::string_view piece) {
        LineScanFeed(scan, piece);
        TextCensusFeed(census, piece);
        if (count == nullptr)
            return;
        asIs.Feed(piece);
        if (firstBlock)
            encodedInPass = GoesQuotedPrintable(Judge(scan, census), eightBitOffered);
        firstBlock = false;
        if (encodedInPass)
            encoded.Feed(piece);
    });
    const TextFindings found = Judge(scan, census);
    if (count != nullptr) {
        count->asIs = asIs.AsIs(scan.shortLineEnds);
        if (opened)
            size = opened;
        if (GoesQuotedPrintable(found, eightBitOffered)) {
            if (encodedInPass) {
                count->quotedPrintable = encoded.QuotedPrintable();
            } else if (platform::SetFilePointer(file, 0, nullptr, platform::FILE_BEGIN) == 0) {
                ReadBlocks(file, block, whole,
                           [&](std::string_view piece) { encoded.Feed(piece); });
                count->quotedPrintable = encoded.QuotedPrintable();
            }
        }
    }
    platform::CloseHandle(file);
    return found;
}

// A binary attachment (type 1 or 2) that goes as it stands: read once, up to the size it has
// when opened, only for its lines that begin with the boundary, since nothing encodes them away.
// With `size` not null it is the size it was read up to. A file that cannot be opened is found to
// hold nothing, as in the text's pass.
TextFindings ScanBinary(unsigned char (&block)[SCAN_BLOCK_SIZE], const MAIL_CONTENT* mail,
                        std::string_view pattern, std::optional<uint64_t>* size) {
    const platform::HANDLE file = OpenForPass(mail);
    if (file == platform::INVALID_HANDLE_VALUE)
        return {.notText = true};
    const std::optional<uint64_t> opened = platform::FileSize64(file);
    LineScan scan(pattern);
    ReadBlocks(file, block, opened.value_or(UINT64_MAX),
               [&](std::string_view piece) { LineScanFeed(scan, piece); });
    platform::CloseHandle(file);
    if (size != nullptr && opened)
        *size = opened;
    TextFindings found = Judge(scan, false);
    found.notText = true;
    found.longLine = false;
    return found;
}

// The size of a binary attachment for the mail's size, without opening it; none when it is no
// regular file, which the body then leaves out.
std::optional<uint64_t> BinarySize(const MAIL_CONTENT* mail) {
    const char* name = mail->AtFileName;
    if (MailText(name).size() > static_cast<size_t>(C2T_PATH_MAX))
        return std::nullopt;
    platform::WCHAR wide[C2T_PATH_SIZE];
    C2T(wide, name, C2T_PATH_MAX);
    uint64_t size = 0;
    if (!platform::GetFileSizeByName(wide, &size))
        return std::nullopt;
    return size;
}

// A sender or recipient field can be folded only at its blanks and after its separators; one
// with a longer run than a line holds cannot go out.
bool AddressFieldFits(std::string_view value, size_t column) {
    // A line break inside the value is refused by the envelope before DATA; the runs between
    // folds are what counts.
    while (!value.empty()) {
        const size_t cut = FoldCut(value, column, FoldAt::BlanksAndSeparators);
        if (cut == NO_FOLD)
            return false;
        value.remove_prefix(cut);
        column = value.empty() || value[0] == ' ' || value[0] == '\t' ? 0 : 1;
    }
    return true;
}

bool Fail(MailLayout& layout, const platform::WCHAR* line) {
    layout.failure = line;
    return false;
}

bool IsTextAttachment(const MAIL_CONTENT* mail) {
    return mail->AtFileValid && mail->AtFileType == 0;
}

// The encodings and the boundary: a boundary candidate and a pass over the texts, again with
// another candidate when the content holds a line that begins with the boundary. The first pass
// counts the texts when the mail's size is wanted.
bool ChooseLayout(Message& message) {
    MAIL_CONTENT* mail = message.mail;
    MailLayout& layout = message.layout;
    for (int attempt = 0; attempt < BOUNDARY_ATTEMPTS; ++attempt) {
        char candidate[MAIL_BOUNDARY_SIZE];
        RandomBoundary(candidate);
        char pattern[PATTERN_SIZE];
        pattern[0] = pattern[1] = '-';
        std::memcpy(pattern + 2, candidate, MAIL_BOUNDARY_SIZE - 1);
        const std::string_view p(pattern, PATTERN_SIZE);

        const bool count = message.countSize && attempt == 0;
        const bool offered = message.options.eightBitMime;
        const bool binaryOffered = message.options.binaryMime;
        const TextFindings body =
            ScanBody(message, p, offered, count ? &message.bodyCount : nullptr);
        TextFindings file{};
        if (IsTextAttachment(mail))
            file =
                ScanAttachment(message.attachment->bytes, mail, p, offered,
                               count ? &message.attachmentCount : nullptr, message.attachmentSize);
        else if (mail->AtFileValid && binaryOffered)
            file = ScanBinary(message.attachment->bytes, mail, p,
                              count ? &message.attachmentSize : nullptr);
        else if (count && mail->AtFileValid)
            message.attachmentSize = BinarySize(mail);
        ChooseEncoding(body, offered, layout.bodyQuotedPrintable, layout.bodyEightBit);
        ChooseEncoding(file, offered, layout.attachmentQuotedPrintable, layout.attachmentEightBit);
        // What would go base64 goes as it stands where the server takes binary content.
        const bool notText = file.notText || (mail->AtFileValid && !IsTextAttachment(mail));
        layout.attachmentBinary = mail->AtFileValid && notText && binaryOffered;
        layout.attachmentBase64 = file.notText && !layout.attachmentBinary;
        layout.attachmentBytes = file.bytes;
        if (attempt == 0 && IsTextAttachment(mail) && file.notText)
            TraceProgress(layout.attachmentBinary
                              ? u"SMTP_SendHeader(): the text attachment holds a zero byte or "
                                u"mostly 8-bit bytes; it goes as binary content\n"
                              : u"SMTP_SendHeader(): the text attachment holds a zero byte or "
                                u"mostly 8-bit bytes; it goes base64\n");
        // A plain mail has no parts to forge; base64 (types 1 and 2, a type-0 file that is not
        // text) holds no '-'. Binary content is the file's own lines.
        const bool fileWeighed = !notText || layout.attachmentBinary;
        const bool fileForges = fileWeighed && file.forgesDelimiter;
        const bool fileHolds = fileWeighed && file.holdsCandidate;
        if (!mail->AtFileValid || (!body.forgesDelimiter && !fileForges))
            return true;
        if (!body.holdsCandidate && !fileHolds) {
            std::memcpy(layout.boundary, candidate, MAIL_BOUNDARY_SIZE);
            TraceProgress(u"SMTP_SendHeader(): the content holds a line that begins with the "
                          u"boundary; the mail uses the boundary '%hs'\n",
                          layout.boundary);
            return true;
        }
    }
    return Fail(layout, u"SMTP_SendHeader(): Error: The content holds every boundary tried; the "
                        u"mail is not sent!\n");
}

} // namespace

bool PlanMail(Message& message) {
    MAIL_CONTENT* mail = message.mail;
    MailLayout& layout = message.layout;
    layout = MailLayout{};
    std::memcpy(layout.boundary, MIME_BOUNDARY, MIME_BOUNDARY_LENGTH + 1);
    layout.bodyBytes = TextBytesOf(MailText(mail->Body));
    message.bodyCount = message.attachmentCount = TextCount{};
    message.attachmentSize.reset();
    message.size = 0;

    if (!AddressFieldFits(MailText(mail->Sender), std::string_view("From: ").size()))
        return Fail(layout, u"SMTP_SendHeader(): Error: The sender holds more than 998 characters "
                            u"without a blank; it cannot be folded!\n");
    // The To: line is made of the addresses joined anew; each must fit on a line of its own.
    std::string_view address;
    for (std::string_view rest = MailText(mail->Recipient); NextRecipient(rest, address);)
        if (!AddressFieldFits(address, std::string_view("To: ").size()))
            return Fail(layout,
                        u"SMTP_SendHeader(): Error: The recipient field holds more than 998 "
                        u"characters without a blank or a separator; it cannot be folded!\n");

    // A mail dated 1970 would be sorted and expired as one: where time_t is 32-bit, the host's
    // clock cannot be read from 2038-01-19 03:14:08 UTC on.
    platform::SYSTEMTIME now{};
    platform::GetLocalTime(&now);
    if (now.wYear == 0)
        return Fail(layout, u"SMTP_SendHeader(): Error: The clock cannot be read (past "
                            u"2038-01-19 03:14:07 UTC with a 32-bit time_t), so the mail cannot "
                            u"be dated!\n");

    FormatMailDate(message.date);
    if (!ChooseLayout(message))
        return false;
    if (message.countSize)
        message.size = MailDataSize(message);
    return true;
}
