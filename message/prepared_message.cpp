// A prepared message as a source of mail data: planned by what it holds, streamed from its file.
#include "diag/trace.h"
#include "message/mail_layout.h"
#include "message/message.h"
#include "platform/file.h"

#include <algorithm>

namespace {

const PreparedMessage& Prepared(const Message& message) {
    return *static_cast<const PreparedMessage*>(message.source->context);
}

// The writer ends the last line with CR LF; the terminating line's own CR LF stands for it.
uint64_t SentLength(const PreparedMessage& prepared) {
    return prepared.length >= 2 ? prepared.length - 2 : prepared.length;
}

bool PlanPrepared(Message& message) {
    const PreparedMessage& prepared = Prepared(message);
    message.layout = MailLayout{};
    message.layout.bodyEightBit = prepared.eightBit && message.options.eightBitMime;
    // RFC 1870, 4: its bytes up to the terminating line, the CR LF before it counted.
    message.size = SentLength(prepared) + 2;
    return true;
}

bool NoHeader(Message& /*message*/, MailSink& /*sink*/) {
    return true; // its header is part of it
}

BodyEnd StreamPrepared(Message& message, MailSink& sink) {
    const PreparedMessage& prepared = Prepared(message);
    const uint64_t sent = SentLength(prepared);
    if (message.measuring) {
        SinkAddCounted(sink, sent);
        return BodyEnd::Whole;
    }
    unsigned char* const block = message.attachment->bytes;
    uint64_t left = prepared.length;
    uint64_t put = 0;
    while (left > 0) {
        const auto want =
            static_cast<platform::DWORD>(std::min<uint64_t>(left, ATTACHMENT_READ_BLOCK_SIZE));
        platform::DWORD got = 0;
        if (!platform::ReadFile(prepared.file, block, want, &got) || got == 0) {
            TraceError(u"SMTP_SendBody(): Error: The stored message ends before its size; the "
                       u"mail is not sent!\n");
            return BodyEnd::AttachmentUnreadable;
        }
        left -= got;
        const uint64_t take = std::min<uint64_t>(got, sent - std::min(sent, put));
        put += got;
        if (take > 0 && !SinkPut(sink, std::string_view(reinterpret_cast<const char*>(block),
                                                        static_cast<size_t>(take))))
            return BodyEnd::LastFailed;
    }
    return BodyEnd::Whole;
}

} // namespace

MessageSource PreparedMessageSource(const PreparedMessage& prepared) {
    return {PlanPrepared, NoHeader, StreamPrepared, &prepared};
}

const PreparedMessage* PreparedOf(const Message& message) {
    if (message.source == nullptr || message.source->plan != PlanPrepared)
        return nullptr;
    return &Prepared(message);
}
