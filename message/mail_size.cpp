// The size of a planned mail, from what its plan counted.
#include "diag/trace.h"
#include "message/mail_layout.h"

namespace {

// The measuring pass writes no trace line: the send writes each of them once, when it puts the
// same text. Every mail call holds the process lock, so no other call's lines are lost meanwhile.
class TraceOff {
  public:
    TraceOff() : saved_(ZoneMask()) { ZoneMask() = 0; }
    ~TraceOff() { ZoneMask() = saved_; }
    TraceOff(const TraceOff&) = delete;
    TraceOff& operator=(const TraceOff&) = delete;

  private:
    platform::DWORD saved_;
};

// Pieces of the quoted-printable text are encoded into this much room at a time.
constexpr size_t QP_PIECE = 1026;

} // namespace

TextCounter::TextCounter(bool quotedPrintable) : quotedPrintable_(quotedPrintable) {
    // RFC 1870, 4: the dots that transparency doubles are not part of the size.
    counter_.sink.dotStuffing = false;
    SinkBegin(counter_.sink);
}

void TextCounter::Feed(std::string_view piece) {
    if (!quotedPrintable_) {
        SinkPut(counter_.sink, piece);
        return;
    }
    char encoded[QuotedPrintableMaxSize(QP_PIECE)];
    while (!piece.empty()) {
        const std::string_view part = piece.substr(0, QP_PIECE);
        piece.remove_prefix(part.size());
        SinkPut(counter_.sink,
                std::string_view(encoded, QuotedPrintableEncode(state_, part, encoded)));
    }
}

uint64_t TextCounter::End() {
    if (quotedPrintable_) {
        char tail[QP_FINISH_MAX];
        SinkPut(counter_.sink, std::string_view(tail, QuotedPrintableFinish(state_, tail)));
    }
    SinkPut(counter_.sink, "\r\n");
    SinkEnd(counter_.sink, {});
    return counter_.count;
}

uint64_t MailDataSize(const Message& message) {
    const TraceOff quiet;
    Message measured = message;
    measured.measuring = true;
    measured.attachmentCut = false;
    CountingSink counter;
    counter.sink.dotStuffing = false;
    SinkBegin(counter.sink);
    const MessageSource& source = *measured.source;
    if (source.header(measured, counter.sink))
        source.body(measured, counter.sink);
    SinkEnd(counter.sink, {});
    // The CR LF that begins the terminating line ends the mail's last line, and counts.
    return counter.count + counter.sink.addedCount + 2;
}
