// The mail sink's rules: line ends, transparency, and staging with the flush hook.
//
// The rules run over the bytes in the order they are put, across every put of one mail,
// so a line end or a leading dot that falls on the border of two pieces is handled like one inside
// a piece.
#include "message/mail_sink.h"

#include <cstring>

namespace {

bool FlushStaged(MailSink& sink, bool more) {
    const size_t length = sink.staged;
    sink.staged = 0;
    return sink.flush(sink.context, std::string_view(sink.stage.data(), length), more);
}

// Copies bytes into the stage, flushing every time it fills up. More of the mail always follows
// a full stage: at the least its end.
bool Stage(MailSink& sink, const char* bytes, size_t length) {
    size_t& staged = sink.staged;
    const size_t capacity = sink.stage.size();
    while (length > 0) {
        if (staged == capacity && !FlushStaged(sink, true))
            return false;
        const size_t room = capacity - staged;
        const size_t piece = length < room ? length : room;
        std::memcpy(sink.stage.data() + staged, bytes, piece);
        staged += piece;
        bytes += piece;
        length -= piece;
    }
    return true;
}

constexpr char kCRLF[] = "\r\n";

// The first `c` in [from, end), or `end`.
const char* Find(char c, const char* from, const char* end) {
    const void* found = std::memchr(from, c, static_cast<size_t>(end - from));
    return found != nullptr ? static_cast<const char*>(found) : end;
}

bool CountFlush(void* context, std::string_view bytes, bool /*more*/) {
    static_cast<CountingSink*>(context)->count += bytes.size();
    return true;
}

} // namespace

CountingSink::CountingSink() : sink{.stage = stage, .flush = CountFlush, .context = this} {}

void SinkBegin(MailSink& sink) {
    sink.staged = 0;
    sink.lineStart = true;
    sink.afterCR = false;
    sink.addedCount = 0;
}

bool SinkPut(MailSink& sink, std::string_view bytes) {
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    if (p == end)
        return true;
    if (sink.afterCR) {
        sink.afterCR = false;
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
        if (sink.lineStart) {
            sink.lineStart = false;
            if (*p == '.' && sink.dotStuffing) {
                // Doubled: the run so far, then one dot; the dot itself goes out with the line.
                if (!Stage(sink, run, static_cast<size_t>(p - run)) || !Stage(sink, ".", 1))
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
        sink.lineStart = true;
        if (*eol == '\r' && eol + 1 < end && eol[1] == '\n') {
            p = eol + 2; // a CR LF stays as it is, part of the run
            continue;
        }
        // A bare LF, a bare CR or a CR that ends the piece: all end the line with CR LF
        // (RFC 5321, 2.3.8); an LF at the start of the next piece belongs to that CR.
        if (!Stage(sink, run, static_cast<size_t>(eol - run)) || !Stage(sink, kCRLF, 2))
            return false;
        p = eol + 1;
        if (*eol == '\r' && p == end)
            sink.afterCR = true;
        run = p;
    }
    return Stage(sink, run, static_cast<size_t>(end - run));
}

bool SinkPutLines(MailSink& sink, std::string_view lines) {
    if (lines.empty())
        return true;
    // A CR that ended the piece before has been made a line end already; the text begins with a
    // line's first character, not with an LF that could belong to that CR.
    sink.afterCR = false;
    if (!Stage(sink, lines.data(), lines.size()))
        return false;
    sink.lineStart = lines.back() == '\n';
    return true;
}

bool SinkPutBytes(MailSink& sink, std::string_view bytes) {
    if (bytes.empty())
        return true;
    sink.afterCR = false;
    if (!Stage(sink, bytes.data(), bytes.size()))
        return false;
    sink.lineStart = bytes.back() == '\n';
    return true;
}

bool SinkEnd(MailSink& sink, std::string_view terminator) {
    return SinkEndStaged(sink, terminator) && FlushStaged(sink, false);
}

bool SinkEndStaged(MailSink& sink, std::string_view terminator) {
    // The terminating line is not mail data: no transparency. Whatever the data ended with, the
    // line before it has been ended by a CR LF of the text that the composer put last.
    return Stage(sink, terminator.data(), terminator.size());
}
