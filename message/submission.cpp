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

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Where a header line too long is broken, `room` octets into `bytes` (which holds more): a little
// before when that falls inside a UTF-8 character, so that the text reads whole on both sides.
size_t BreakAt(std::string_view bytes, size_t room) {
    const auto inside = [&](size_t at) {
        return (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80;
    };
    size_t cut = room;
    while (cut > 0 && room - cut < 3 && inside(cut))
        --cut;
    return inside(cut) ? room : cut;
}

// The octets of the UTF-8 character that `lead` begins; 1 for any other byte.
size_t Utf8Length(char lead) {
    const auto b = static_cast<unsigned char>(lead);
    return b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 1;
}

// Where the line under way, at `column` before bytes[at, end), must break: before the first
// UTF-8 character that would end past the limit, else at the limit itself; npos when it fits.
// Each byte is judged by its own column, never by what follows, so the break falls at the same
// place however the input was cut into pieces.
size_t BodyBreak(std::string_view bytes, size_t at, size_t end, size_t column) {
    // Only a character that begins within its last three columns can cross the limit.
    size_t i = column + 3 >= MAIL_LINE_MAX ? at : at + (MAIL_LINE_MAX - 3 - column);
    for (; i < end && column + (i - at) < MAIL_LINE_MAX; ++i)
        if (column + (i - at) + Utf8Length(bytes[i]) > MAIL_LINE_MAX)
            return i;
    return column + (end - at) > MAIL_LINE_MAX ? at + (MAIL_LINE_MAX - column)
                                               : std::string_view::npos;
}

// Puts bytes of the message into the sink, and breaks a line that would outgrow the limit by
// CR LF SP, as mail transfer agents do when they must: the blank keeps what follows on its line's
// field, a line of a MIME part's header among them, and a base64 line decodes the same. A UTF-8
// character is kept whole on one side. A CR or an LF ends a line, as the sink makes it.
bool PutLimited(MessageSubmission& s, std::string_view bytes) {
    MailSink& sink = *s.sink;
    size_t column = s.column;
    size_t from = 0; // the bytes before it are in the sink
    size_t at = 0;   // the start of the line under way
    size_t nextCR = bytes.find('\r'), nextLF = bytes.find('\n');
    while (at < bytes.size()) {
        if (nextCR < at)
            nextCR = bytes.find('\r', at);
        if (nextLF < at)
            nextLF = bytes.find('\n', at);
        const size_t end = std::min({nextCR, nextLF, bytes.size()});
        const size_t cut = BodyBreak(bytes, at, end, column);
        if (cut == std::string_view::npos) {
            column = end < bytes.size() ? 0 : column + (end - at);
            at = end + 1;
            continue;
        }
        if (!SinkPut(sink, bytes.substr(from, cut - from)) || !SinkPut(sink, "\r\n "))
            return false;
        column = 1;
        from = at = cut;
    }
    s.column = column;
    return SinkPut(sink, bytes.substr(from));
}

// Puts one line of a header field (without its line end) and its CR LF. A line longer than the
// limit is folded: a CR LF before the last blank within the limit that has text of the value
// before it and text after it, so that the field unfolds to the caller's text; where there is no
// such blank, the line is broken by CR LF SP. `valueAt`: where the value begins (past the colon
// on a field's first line), the name never being folded.
bool PutHeaderLine(MessageSubmission& s, std::string_view line, size_t valueAt) {
    MailSink& sink = *s.sink;
    size_t column = 0;
    while (column + line.size() > MAIL_LINE_MAX) {
        const size_t room = MAIL_LINE_MAX - column;
        const size_t firstText = line.find_first_not_of(" \t", valueAt);
        size_t fold = std::min(room, line.find_last_not_of(" \t"));
        while (firstText != std::string_view::npos && fold > firstText && !IsBlank(line[fold]))
            --fold;
        const bool atBlank = firstText != std::string_view::npos && fold > firstText;
        if (!atBlank)
            fold = BreakAt(line, room);
        if (!SinkPut(sink, line.substr(0, fold)) || !SinkPut(sink, atBlank ? "\r\n" : "\r\n "))
            return false;
        column = atBlank ? 0 : 1;
        line.remove_prefix(fold);
        valueAt = 0;
    }
    s.column = 0;
    return SinkPut(sink, line) && SinkPut(sink, "\r\n");
}

// Puts a field of the held header (its lines each ended by LF), each line within the limit.
bool PutField(MessageSubmission& s, std::string_view field) {
    if (field.size() <= MAIL_LINE_MAX + 1) // no line of it can be too long
        return SinkPut(*s.sink, field);
    size_t valueAt = field.find(':') + 1;
    while (!field.empty()) {
        const size_t lf = std::min(field.find('\n'), field.size());
        if (!PutHeaderLine(s, field.substr(0, lf), valueAt))
            return false;
        valueAt = 0;
        field.remove_prefix(std::min(lf + 1, field.size()));
    }
    return true;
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
        // The line is kept within the limit however long a name the caller gave: a unit (a
        // character, a quoted pair, the address with its brackets) that would outgrow it goes
        // on a line of its own after CR LF SP, which stands where a blank may. `whole`: the
        // octets that must follow on the line unbroken, these among them.
        const auto unit = [&](std::string_view text, size_t whole = 0) {
            if (s.column + std::max(whole, text.size()) > MAIL_LINE_MAX) {
                if (!SinkPut(sink, "\r\n "))
                    return false;
                s.column = 1;
            }
            s.column += text.size();
            return SinkPut(sink, text);
        };
        const std::string_view name = TrimBlanks(s.options.fullName);
        s.column = 0;
        bool ok = unit("From: ");
        if (!name.empty()) {
            const bool plain = IsPlainPhrase(name);
            ok = ok && unit(plain ? "" : "\"");
            for (size_t i = 0; ok && i < name.size();) {
                size_t next = i + 1; // a UTF-8 character whole
                while (next < name.size() &&
                       (static_cast<unsigned char>(name[next]) & 0xC0) == 0x80)
                    ++next;
                const char c = name[i];
                if (c == '\r' || c == '\n') { // a name is one line
                    i = next;
                    continue;
                }
                char pair[2] = {'\\', c};
                ok = !plain && (c == '"' || c == '\\') ? unit(std::string_view(pair, 2))
                                                       : unit(name.substr(i, next - i));
                i = next;
            }
            ok = ok && unit(plain ? "" : "\"");
        }
        // The address and its brackets: one unit.
        const std::string_view address = s.options.fromAddress;
        ok = ok && unit(name.empty() ? "" : " <", address.size() + (name.empty() ? 0 : 3)) &&
             SinkPut(sink, address) && SinkPut(sink, name.empty() ? "" : ">") &&
             SinkPut(sink, "\r\n");
        s.column = 0;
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
        return SameName(name, "bcc") || SameName(name, "resent-bcc") || PutField(s, f);
    });
    if (!put || !PutAddedFields(s) || !SinkPut(*s.sink, "\r\n"))
        return Fail(s, "the message could not be stored");
    return true;
}

// Body bytes: into the sink as they come, but a line of a lone '.' (with dotEnds) ends the
// message.
bool PutBody(MessageSubmission& s, std::string_view bytes) {
    s.eightBit = s.eightBit || HasEightBit(bytes);
    if (!s.options.dotEnds) {
        s.lineStart = !bytes.empty() ? bytes.back() == '\n' : s.lineStart;
        return PutLimited(s, bytes) || Fail(s, "the message could not be stored");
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
            if (!PutLimited(s, cr ? ".\r" : "."))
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
        if (!PutLimited(s, bytes.substr(i, end - i)))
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
    s.column = 0;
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
