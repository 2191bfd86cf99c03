// The DATA sink.
#include "smtp/data_sink.h"

namespace {

// The sink's flush: a send of mail data on the connection, marked when more follows.
bool SendMailData(void* connection, std::string_view bytes, bool more) {
    return send2smtp(*static_cast<SmtpConnection*>(connection), bytes.data(),
                     static_cast<int32_t>(bytes.size()), Wait::DataBlock, more);
}

} // namespace

void BeginDataSink(DataSink& data, SmtpConnection& connection, std::span<char> stage) {
    static_cast<MailSink&>(data) = MailSink{
        .stage = stage, .flush = SendMailData, .context = &connection, .dotStuffing = true};
    SinkBegin(data);
}

bool EndDataSink(DataSink& data) {
    return SinkEnd(data, DATA_TERMINATOR);
}
