// A prepared message: planned by what it holds, streamed from its file into the sink.
#include "diag/trace.h"
#include "message/mail_layout.h"
#include "message/message.h"
#include "platform/file.h"

#include <algorithm>

void PlanPreparedMessage(Message& message) {
    message.layout.bodyEightBit = message.prepared->eightBit && message.options.eightBitMime;
}

BodyEnd ComposePreparedMessage(Message& message, MailSink& sink) {
    const PreparedMessage& prepared = *message.prepared;
    // The writer ends the last line with CR LF; the terminating line's own CR LF stands for it.
    const uint64_t sent = prepared.length >= 2 ? prepared.length - 2 : prepared.length;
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
