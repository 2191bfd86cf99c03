// The header block of a mail (RFC 5322, 3.6; RFC 2045 for the MIME lines).
#include "diag/trace.h"
#include "encoding/encoded_word.h"
#include "encoding/header_fold.h"
#include "encoding/utf8.h"
#include "message/mail_layout.h"
#include "message/message_id.h"
#include "message/text_charset.h"

#include <algorithm>
#include <span>

namespace {

// Puts a run of a field value that holds no line break, on a line that already holds `column`
// characters. A line that fits within MAIL_LINE_MAX goes out as it is; a longer one is folded
// (RFC 5322, 2.2.3) at its blanks, and in an address field also after a separator, with a blank
// put in. The runs that cannot be folded were refused before DATA (address fields) or sent as
// encoded-words (the subject), so FoldCut finds a place wherever it is asked here.
bool PutFolded(MailSink& sink, std::string_view run, size_t column, FoldAt rules) {
    if (column + run.size() <= MAIL_LINE_MAX)
        return SinkPut(sink, run);
    while (!run.empty()) {
        size_t cut = FoldCut(run, column, rules);
        if (cut == NO_FOLD)
            cut = run.size();
        if (!SinkPut(sink, run.substr(0, cut)))
            return false;
        run.remove_prefix(cut);
        if (run.empty())
            break;
        const bool blank = run[0] == ' ' || run[0] == '\t';
        if (!SinkPut(sink, blank ? "\r\n" : "\r\n "))
            return false;
        column = blank ? 0 : 1;
    }
    return true;
}

constexpr std::string_view kBreaks = "\r\n";

// A line break inside a header value would end the field there and let the rest of the value
// stand as header lines of its own, or end the header block early. So the value is folded (RFC
// 5322, 2.2.3): each run of breaks (CR LF, bare CR, bare LF) goes out as CR LF and one blank, which
// makes the next line a continuation of the same field; breaks at the end of the value, with
// nothing to continue, are left out. The value reads the same once unfolded, and nothing of it is
// lost. (The envelope refuses a sender or a recipient with a line break before DATA, so in a mail
// that gets here only the subject can still hold one.)
bool PutHeaderValue(MailSink& sink, const char* field, std::string_view value, size_t column,
                    FoldAt rules) {
    if (value.find_first_of(kBreaks) == std::string_view::npos)
        return PutFolded(sink, value, column, rules);
    TraceError(u"SMTP_SendHeader(): Error: The %hs holds a line break; it is folded onto the "
               u"next line!\n",
               field);
    for (;;) {
        const size_t cut = value.find_first_of(kBreaks);
        if (!PutFolded(sink, value.substr(0, cut), column, rules))
            return false;
        if (cut == std::string_view::npos)
            return true;
        const size_t next = value.find_first_not_of(kBreaks, cut);
        if (next == std::string_view::npos)
            return true;
        if (!SinkPut(sink, "\r\n "))
            return false;
        column = 1;
        value.remove_prefix(next);
    }
}

// The field names that begin the lines of the values that may need folding.
constexpr std::string_view kFromName = "From: ";
constexpr std::string_view kToName = "To: ";
constexpr std::string_view kSubjectName = "Subject: ";

// True when every run of the subject between its line breaks can be folded at blanks into lines
// of at most MAIL_LINE_MAX characters.
bool SubjectFolds(std::string_view subject) {
    size_t column = kSubjectName.size();
    while (!subject.empty()) {
        const size_t end = std::min(subject.find_first_of(kBreaks), subject.size());
        std::string_view run = subject.substr(0, end);
        if (column + run.size() > MAIL_LINE_MAX) {
            while (!run.empty()) {
                const size_t cut = FoldCut(run, column, FoldAt::Blanks);
                if (cut == NO_FOLD)
                    return false;
                run.remove_prefix(cut);
                column = 0; // the run goes on with the blank it was folded before
            }
        }
        const size_t next = subject.find_first_not_of(kBreaks, end);
        subject.remove_prefix(next == std::string_view::npos ? subject.size() : next);
        column = 1;
    }
    return true;
}

// The To: field as an address list (RFC 5322, 3.4): the addresses of the caller's field, cut at
// its separators with the blanks around them dropped, joined by ", ". A mail reader takes the
// caller's "a;b" for one broken address. The line is folded only when it would pass
// MAIL_LINE_MAX, and then before each address that would take it past HEADER_LINE_TARGET (an
// address of its own longer than a line folds at its blanks; the plan refused one that cannot).
bool PutRecipients(MailSink& sink, std::string_view field) {
    std::string_view address;
    size_t joined = 0;
    for (std::string_view rest = field; NextRecipient(rest, address);)
        joined += (joined == 0 ? 0 : 2) + address.size();
    const bool fold = kToName.size() + joined > MAIL_LINE_MAX;
    size_t column = kToName.size();
    for (std::string_view rest = field; NextRecipient(rest, address);) {
        if (column > kToName.size()) {
            // The address, and the separator that may follow it, past the target: a new line.
            const bool wrap = fold && column + 2 + address.size() + 1 > HEADER_LINE_TARGET;
            if (!SinkPut(sink, wrap ? ",\r\n " : ", "))
                return false;
            column = wrap ? 1 : column + 2;
        }
        if (!PutFolded(sink, address, column, FoldAt::Blanks))
            return false;
        column += address.size();
    }
    return true;
}

// A control byte other than TAB and the line breaks (which are folded): ESC, BEL, DEL and the
// like would reach the reader's terminal or display raw.
bool HasControlBytes(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && c != '\t' && c != '\r' && c != '\n') || byte == 0x7F;
    });
}

// The subject as RFC 2047 encoded-words (B encoding) of `charset`, each on a line of its own
// within HEADER_LINE_TARGET, the first after "Subject: ", the others after a blank: a decoder
// joins them without the folds (RFC 2047, 6.2), and the header block stays ASCII.
bool PutEncodedSubject(MailSink& sink, std::string_view subject, std::string_view charset,
                       TextBytes bytes) {
    if (subject.find_first_of(kBreaks) != std::string_view::npos)
        TraceError(u"SMTP_SendHeader(): Error: The subject holds a line break; it is sent as a "
                   u"blank!\n");
    const bool utf8 = charset == "UTF-8";
    if (utf8 && bytes == TextBytes::Other)
        TraceError(u"SMTP_SendHeader(): Error: The subject is not valid UTF-8; each byte that is "
                   u"not is sent as U+FFFD!\n");
    HeaderTextReader reader(subject, utf8);
    size_t width = HEADER_LINE_TARGET - kSubjectName.size();
    char text[ENCODED_WORD_TEXT_MAX];
    char word[ENCODED_WORD_MAX];
    for (bool first = true; first || !reader.done(); first = false) {
        const size_t taken = reader.Take(std::span(text, EncodedWordCapacity(charset, width)));
        const size_t length = FormatEncodedWord(charset, std::string_view(text, taken), word);
        if ((!first && !SinkPut(sink, "\r\n ")) || !SinkPut(sink, std::string_view(word, length)))
            return false;
        width = HEADER_LINE_TARGET - 1;
    }
    return true;
}

// The subject goes out as it is (folded at its blanks when a line would be too long), unless it
// cannot: 8-bit bytes (RFC 5322, 2.2 allows none in a header), a control byte other than TAB and
// the line breaks, or a run without blanks longer than a line. Its charset is that of a plain
// body of the same bytes. CHARSET=ISO-8859-1 keeps the 8-bit subject as it has always gone, as it
// is.
bool PutSubject(MailSink& sink, std::string_view subject, CharsetSetting setting) {
    const TextBytes bytes = TextBytesOf(subject);
    const bool eightBit = bytes != TextBytes::Ascii && setting != CharsetSetting::Iso8859_1;
    if (eightBit || HasControlBytes(subject) || !SubjectFolds(subject))
        return PutEncodedSubject(sink, subject, CharsetLabel(setting, bytes, "ISO-8859-1"), bytes);
    return PutHeaderValue(sink, "subject", subject, kSubjectName.size(), FoldAt::Blanks);
}

// The header block, piece by piece through the sink: the values are mail data like the rest, so
// their leading dots follow its rules, and no value length is limited.
bool PutHeaderBlock(MailSink& sink, Message& message) {
    const MAIL_CONTENT* mail = message.mail;
    enum class Kind { Text, Sender, Recipient, Subject };
    struct Piece {
        std::string_view text;
        Kind kind = Kind::Text;
    };
    const bool multipart = mail->AtFileValid;
    const bool messageId = message.options.messageId;
    const bool quotedPrintable = !multipart && message.layout.bodyQuotedPrintable;
    const bool eightBit = !multipart && message.layout.bodyEightBit;
    const Piece pieces[] = {
        {kFromName},
        {MailText(mail->Sender), Kind::Sender},
        {"\r\n"},
        {kToName},
        {MailText(mail->Recipient), Kind::Recipient},
        {"\r\nDate: "},
        {message.date[0] != '\0' ? message.date : FormatMailDate(message.date)},
        {messageId ? "\r\nMessage-ID: " : ""},
        {messageId ? NewMessageId(message.options.clientName) : ""},
        {"\r\nMIME-Version: 1.0\r\n"},
        {multipart ? "Content-Type: multipart/mixed;\r\n\tboundary=\""
                   : "Content-Type: text/plain; charset="},
        {multipart ? MailBoundary(message) : PlainBodyCharset(message)},
        {multipart ? "\"\r\n" : "\r\n"},
        {quotedPrintable ? "Content-Transfer-Encoding: quoted-printable\r\n"
         : eightBit      ? "Content-Transfer-Encoding: 8bit\r\n"
                         : ""},
        {kSubjectName},
        {MailText(mail->Subject), Kind::Subject},
        {"\r\n\r\n"}, // the empty line ends the header block
    };
    for (const Piece& piece : pieces) {
        bool put = false;
        switch (piece.kind) {
        case Kind::Text:
            put = SinkPut(sink, piece.text);
            break;
        case Kind::Sender:
            put = PutHeaderValue(sink, "sender", piece.text, kFromName.size(),
                                 FoldAt::BlanksAndSeparators);
            break;
        case Kind::Recipient:
            put = PutRecipients(sink, piece.text);
            break;
        case Kind::Subject:
            put = PutSubject(sink, piece.text, message.options.charset);
            break;
        }
        if (!put)
            return false;
    }
    return true;
}

} // namespace

bool ComposeHeader(Message& message, MailSink& sink) {
    return PutHeaderBlock(sink, message);
}
