// The writer of mail data: transparency, line ends and staging in the session's mail stage.
//
// The rules run over the bytes in the order they are put, across every put of one mail,
// so a line end or a leading dot that falls on the border of two pieces is handled like one inside
// a piece.
#include "smtp/mail_data.h"

#include <cstring>

namespace {

constexpr size_t kStageCapacity = MAIL_DATA_STAGE_SIZE;
static_assert(kStageCapacity <= INT32_MAX, "a stage is sent in one send2smtp call");

bool SendStaged(SmtpSessionRecord& session, bool more) {
    const size_t length = session.Mail.MailData.staged;
    session.Mail.MailData.staged = 0;
    return send2smtp(session.Connection, session.MailStage, static_cast<int32_t>(length),
                     Wait::DataBlock, more);
}

// Copies bytes into the stage, sending every time it fills up. More data always follows a full
// stage: at the least the terminating line.
bool Stage(SmtpSessionRecord& session, const char* bytes, size_t length) {
    size_t& staged = session.Mail.MailData.staged;
    while (length > 0) {
        if (staged == kStageCapacity && !SendStaged(session, true))
            return false;
        const size_t room = kStageCapacity - staged;
        const size_t piece = length < room ? length : room;
        std::memcpy(session.MailStage + staged, bytes, piece);
        staged += piece;
        bytes += piece;
        length -= piece;
    }
    return true;
}

constexpr char kCRLF[] = "\r\n";
constexpr char kTerminator[] = "\r\n.\r\n";

// The first `c` in [from, end), or `end`.
const char* Find(char c, const char* from, const char* end) {
    const void* found = std::memchr(from, c, static_cast<size_t>(end - from));
    return found != nullptr ? static_cast<const char*>(found) : end;
}

} // namespace

bool MailDataPut(SmtpSessionRecord& session, std::string_view bytes) {
    MailDataState& state = session.Mail.MailData;
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    if (p == end)
        return true;
    if (state.afterCR) {
        state.afterCR = false;
        if (*p == '\n') // the LF of a CR LF whose CR ended the previous piece
            ++p;
    }
    // Bytes that go out unchanged, lines with their CR LF included, are staged as one run from
    // `run` up to the next byte that the rules change; a text of well-formed lines (a base64
    // attachment) is thus staged in one copy per piece, not two per line.
    const char* run = p;
    // The next CR and the next LF are each searched for again only once the scan has passed them,
    // so a text with LF line ends and no CR (or the reverse) is not searched to its end at every
    // line.
    const char* nextCR = Find('\r', p, end);
    const char* nextLF = Find('\n', p, end);
    while (p < end) {
        if (state.lineStart) {
            state.lineStart = false;
            if (*p == '.') {
                // Doubled: the run so far, then one dot; the dot itself goes out with the line.
                if (!Stage(session, run, static_cast<size_t>(p - run)) || !Stage(session, ".", 1))
                    return false;
                run = p;
            }
        }
        if (nextCR < p)
            nextCR = Find('\r', p, end);
        if (nextLF < p)
            nextLF = Find('\n', p, end);
        const char* eol = nextCR < nextLF ? nextCR : nextLF;
        if (eol == end)
            break;
        state.lineStart = true;
        if (*eol == '\r' && eol + 1 < end && eol[1] == '\n') {
            p = eol + 2; // a CR LF stays as it is, part of the run
            continue;
        }
        // A bare LF, a bare CR or a CR that ends the piece: all end the line with CR LF
        // (RFC 5321, 2.3.8); an LF at the start of the next piece belongs to that CR.
        if (!Stage(session, run, static_cast<size_t>(eol - run)) || !Stage(session, kCRLF, 2))
            return false;
        p = eol + 1;
        if (*eol == '\r' && p == end)
            state.afterCR = true;
        run = p;
    }
    return Stage(session, run, static_cast<size_t>(end - run));
}

bool MailDataPutLines(SmtpSessionRecord& session, std::string_view lines) {
    if (lines.empty())
        return true;
    MailDataState& state = session.Mail.MailData;
    // A CR that ended the piece before has been made a line end already; the text begins with a
    // line's first character, not with an LF that could belong to that CR.
    state.afterCR = false;
    if (!Stage(session, lines.data(), lines.size()))
        return false;
    state.lineStart = lines.back() == '\n';
    return true;
}

bool MailDataEnd(SmtpSessionRecord& session) {
    // The terminating line is not mail data: no transparency. Whatever the data ended with, the
    // line before it has been ended by a CR LF of the text that the phases put last.
    if (!Stage(session, kTerminator, sizeof kTerminator - 1))
        return false;
    return SendStaged(session, false);
}
