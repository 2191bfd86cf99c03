// The submitted message: its header block held and looked at, its body streamed.
#include "message/submission.h"

#include "message/message.h"
#include "message/message_id.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// Field names compare without regard to case (RFC 5322, 1.2.2).
bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

// A field name: printable ASCII but ':' (RFC 5322, 3.6.8).
bool IsFieldName(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(),
                                        [](char c) { return c > 32 && c < 127 && c != ':'; });
}

bool Fail(MessageSubmission& s, const char* text) {
    std::snprintf(s.problem, sizeof s.problem, "%s", text);
    return false;
}

bool HasEightBit(std::string_view bytes) {
    return std::any_of(bytes.begin(), bytes.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The value of a field, its continuation lines joined, the blanks around it dropped, into `out`.
void Unfolded(std::string_view value, std::span<char> out) {
    size_t used = 0;
    bool blank = false;
    for (const char c : value) {
        const bool isBlank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (isBlank) {
            blank = used > 0;
            continue;
        }
        if (blank && used + 1 < out.size())
            out[used++] = ' ';
        blank = false;
        if (used + 1 < out.size())
            out[used++] = c;
    }
    out[used] = '\0';
}

// Whether `name` can stand in a phrase as it is: atoms and blanks only.
bool IsPlainPhrase(std::string_view name) {
    return std::all_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x80 || std::isalnum(byte) || c == ' ' ||
               std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
    });
}

// The fields that the message lacks, after its own.
bool PutAddedFields(MessageSubmission& s) {
    MailSink& sink = *s.sink;
    if (!s.hasDate) {
        char date[MAIL_DATE_SIZE];
        if (!SinkPut(sink, "Date: ") || !SinkPut(sink, FormatMailDate(date)) ||
            !SinkPut(sink, "\r\n"))
            return false;
    }
    if (!s.hasFrom && !s.options.fromAddress.empty()) {
        const std::string_view name = TrimBlanks(s.options.fullName);
        bool ok = SinkPut(sink, "From: ");
        if (!name.empty()) {
            const bool plain = IsPlainPhrase(name);
            ok = ok && SinkPut(sink, plain ? "" : "\"");
            for (const char c : name) {
                if (c == '\r' || c == '\n')
                    continue; // a name is one line
                if (!plain && (c == '"' || c == '\\'))
                    ok = ok && SinkPut(sink, "\\");
                ok = ok && SinkPut(sink, std::string_view(&c, 1));
            }
            ok = ok && SinkPut(sink, plain ? " <" : "\" <");
        }
        ok = ok && SinkPut(sink, s.options.fromAddress) && SinkPut(sink, name.empty() ? "" : ">") &&
             SinkPut(sink, "\r\n");
        if (!ok)
            return false;
    }
    if (!s.hasMessageId)
        return SinkPut(sink, "Message-ID: ") && SinkPut(sink, NewMessageId(s.options.clientName)) &&
               SinkPut(sink, "\r\n");
    return true;
}

// Looks at one field of the held header; false when it is an address field that must be read
// and is not an address list.
bool LookAt(MessageSubmission& s, std::string_view name, std::string_view value) {
    char problem[ADDRESS_PROBLEM_SIZE];
    const bool recipients = SameName(name, "to") || SameName(name, "cc") || SameName(name, "bcc");
    if (recipients && s.options.recipientsFromHeader &&
        !ParseAddressList(value, s.recipient, s.context, problem)) {
        std::snprintf(s.problem, sizeof s.problem, "the %.*s field is no address list: %s",
                      static_cast<int>(name.size()), name.data(), problem);
        return false;
    }
    if (SameName(name, "from") && !s.hasFrom) {
        s.hasFrom = true;
        // The sender is looked for only when none is given; a From field that is no address
        // list is passed on as it stands.
        if (!FirstAddress(value, s.from, problem))
            s.from[0] = '\0';
    }
    s.hasDate = s.hasDate || SameName(name, "date");
    s.hasMessageId = s.hasMessageId || SameName(name, "message-id");
    if (SameName(name, "subject") && s.subject[0] == '\0')
        Unfolded(value, s.subject);
    return true;
}

// Every field of the held header: looked at, then put into the sink without the Bcc fields,
// then the fields added and the empty line.
bool EndHeader(MessageSubmission& s) {
    s.inHeader = false;
    const std::string_view block(s.headerStore.data(), s.headerUsed);
    s.eightBit = s.eightBit || HasEightBit(block);
    // Each field from its name to the LF before the next line that does not begin with a blank.
    const auto forEachField = [&](auto visit) {
        size_t at = 0;
        while (at < block.size()) {
            size_t end = block.find('\n', at);
            while (end != std::string_view::npos && end + 1 < block.size() &&
                   (block[end + 1] == ' ' || block[end + 1] == '\t'))
                end = block.find('\n', end + 1);
            end = end == std::string_view::npos ? block.size() : end + 1;
            const std::string_view field = block.substr(at, end - at);
            const size_t colon = field.find(':');
            if (!visit(field.substr(0, colon), field.substr(colon + 1), field))
                return false;
            at = end;
        }
        return true;
    };
    if (!forEachField([&](std::string_view name, std::string_view value, std::string_view) {
            return LookAt(s, TrimBlanks(name), value);
        }))
        return false;
    if (s.headerDone != nullptr && !s.headerDone(s.context))
        return false;
    const bool put = forEachField([&](std::string_view name, std::string_view, std::string_view f) {
        name = TrimBlanks(name);
        return SameName(name, "bcc") || SameName(name, "resent-bcc") || SinkPut(*s.sink, f);
    });
    if (!put || !PutAddedFields(s) || !SinkPut(*s.sink, "\r\n"))
        return Fail(s, "the message could not be stored");
    return true;
}

// Body bytes: into the sink as they come, but a line of a lone '.' (with dotEnds) ends the
// message.
bool PutBody(MessageSubmission& s, std::string_view bytes) {
    s.eightBit = s.eightBit || HasEightBit(bytes);
    MailSink& sink = *s.sink;
    if (!s.options.dotEnds) {
        s.lineStart = !bytes.empty() ? bytes.back() == '\n' : s.lineStart;
        return SinkPut(sink, bytes) || Fail(s, "the message could not be stored");
    }
    size_t i = 0;
    while (i < bytes.size() && !s.ended) {
        if (s.heldDot) {
            const char c = bytes[i];
            if (c == '\n') {
                s.ended = true;
                return true;
            }
            if (c == '\r' && !s.heldCR) {
                s.heldCR = true;
                ++i;
                continue;
            }
            s.heldDot = false;
            const bool cr = s.heldCR;
            s.heldCR = false;
            if (!SinkPut(sink, cr ? ".\r" : "."))
                return Fail(s, "the message could not be stored");
            s.lineStart = false;
            continue;
        }
        if (s.lineStart && bytes[i] == '.') {
            s.heldDot = true;
            ++i;
            continue;
        }
        const size_t lf = bytes.find('\n', i);
        const size_t end = lf == std::string_view::npos ? bytes.size() : lf + 1;
        if (!SinkPut(sink, bytes.substr(i, end - i)))
            return Fail(s, "the message could not be stored");
        s.lineStart = lf != std::string_view::npos;
        i = end;
    }
    return true;
}

// Ends the header on a line that is no field (the body begins without its empty line): the
// header is ended, the empty line put, then the line as the body's first.
bool HeaderEndsAtLine(MessageSubmission& s, size_t lineBegin, bool emptyLine) {
    // The line leaves the header; its bytes stay where they are, beyond what the header holds,
    // which EndHeader reads and never writes.
    const std::string_view rest(s.headerStore.data() + lineBegin, s.headerUsed - lineBegin);
    s.headerUsed = lineBegin;
    if (emptyLine)
        return EndHeader(s);
    if (s.options.dotEnds && (rest == ".\n" || rest == ".")) {
        s.ended = true;
        return EndHeader(s);
    }
    if (!EndHeader(s))
        return false;
    s.lineStart = true;
    return PutBody(s, rest);
}

// Classifies the header line that ends at the store's end (its LF taken in, or the input's end).
bool HeaderLine(MessageSubmission& s, size_t lineBegin) {
    std::string_view line(s.headerStore.data() + lineBegin, s.headerUsed - lineBegin);
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    if (line.empty())
        return HeaderEndsAtLine(s, lineBegin, true);
    const bool continuation = line[0] == ' ' || line[0] == '\t';
    if (continuation && lineBegin > 0)
        return true;
    const size_t colon = line.find(':');
    if (!continuation && colon != std::string_view::npos &&
        IsFieldName(TrimBlanks(line.substr(0, colon))))
        return true;
    return HeaderEndsAtLine(s, lineBegin, false);
}

} // namespace

void BeginSubmission(MessageSubmission& s) {
    s.hasFrom = s.hasDate = s.hasMessageId = false;
    s.from[0] = s.subject[0] = s.problem[0] = '\0';
    s.eightBit = s.ended = false;
    s.headerUsed = 0;
    s.headerLineAt = 0;
    s.headerCR = false;
    s.inHeader = true;
    s.lineStart = true;
    s.heldDot = s.heldCR = false;
}

namespace {

// Ends the header line under way: its LF into the store (for a CR LF, and for a bare CR, which
// the sink makes a line end too, so that no text after it can pass for a field of its own), then
// the line judged.
bool EndHeaderLine(MessageSubmission& s) {
    s.headerStore[s.headerUsed++] = '\n';
    const size_t lineBegin = s.headerLineAt;
    s.headerLineAt = s.headerUsed;
    return HeaderLine(s, lineBegin);
}

bool HeaderTooLarge(MessageSubmission& s) {
    std::snprintf(s.problem, sizeof s.problem,
                  "the header (the lines before the first empty line) is larger than %zu KiB",
                  s.headerStore.size() / 1024);
    return false;
}

} // namespace

bool SubmissionPut(MessageSubmission& s, std::string_view bytes) {
    while (!bytes.empty() && !s.ended) {
        if (!s.inHeader)
            return PutBody(s, bytes);
        if (s.headerCR) { // a CR that ended the last piece: with an LF after it, or alone
            s.headerCR = false;
            if (bytes.front() == '\n')
                bytes.remove_prefix(1);
            if (!EndHeaderLine(s))
                return false;
            continue;
        }
        // Up to the next line end into the store, the end itself not yet.
        const size_t cut = bytes.find_first_of("\r\n");
        const std::string_view piece = bytes.substr(0, cut);
        // Room for the piece and the LF that ends it.
        if (piece.size() >= s.headerStore.size() - s.headerUsed)
            return HeaderTooLarge(s);
        std::memcpy(s.headerStore.data() + s.headerUsed, piece.data(), piece.size());
        s.headerUsed += piece.size();
        bytes.remove_prefix(piece.size());
        if (cut == std::string_view::npos)
            break;
        const char end = bytes.front();
        bytes.remove_prefix(1);
        if (end == '\r') {
            s.headerCR = true;
            continue;
        }
        if (!EndHeaderLine(s))
            return false;
    }
    return true;
}

bool EndSubmission(MessageSubmission& s) {
    if (s.inHeader && !s.ended) {
        // A last line without its line end (or with a CR alone) ends here.
        if (s.headerCR || s.headerLineAt < s.headerUsed) {
            s.headerCR = false;
            if (!EndHeaderLine(s))
                return false;
        }
        if (s.inHeader && !s.ended && !EndHeader(s))
            return false;
    }
    if (s.ended)
        return true;
    if (s.heldDot) // a lone '.' at the very end is the end
        return true;
    if (!s.lineStart && !SinkPut(*s.sink, "\r\n"))
        return Fail(s, "the message could not be stored");
    return true;
}
