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

} // namespace

void TextCounter::Feed(std::string_view piece) {
    bytes_ += piece.size();
    if (quotedPrintable_)
        encoded_ += QuotedPrintableCount(state_, piece);
}

uint64_t TextCounter::QuotedPrintable() {
    return encoded_ + QuotedPrintableFinishCount(state_) + 2;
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
