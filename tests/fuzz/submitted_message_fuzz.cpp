// Fuzzes a message handed in whole by another program: the submission's header reading and body
// streaming, and the address-list parser under it.
//
// Byte 0 picks the options (bit 0: recipients from the header, bit 1: a lone dot ends the message)
// and the size of the pieces the input is fed in (bits 2 to 7); the rest is the message. Checked:
// every address given is non-empty, fits ADDRESS_SIZE and holds no line break; the stored message
// has every line ended CR LF and within 998 octets, no Bcc field in its header, and is the same
// whether fed in pieces or whole (but for the Date and Message-ID that it adds); the parser gives
// the same addresses twice.
#include "message/address_list.h"
#include "message/submission.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Run {
    std::string stored;
    std::vector<std::string> addresses;
    bool ok = false;
};

bool Keep(void* context, std::string_view bytes, bool) {
    static_cast<Run*>(context)->stored.append(bytes);
    return true;
}

bool TakeAddress(void* context, std::string_view address) {
    if (address.empty() || address.size() >= ADDRESS_SIZE ||
        address.find_first_of("\r\n") != std::string_view::npos)
        std::abort();
    static_cast<Run*>(context)->addresses.emplace_back(address);
    return true;
}

Run Submit(std::string_view input, const SubmissionOptions& options, size_t piece) {
    Run run;
    char stage[64];
    MailSink sink{.stage = stage, .flush = Keep, .context = &run, .dotStuffing = false};
    SinkBegin(sink);
    static char header[2048];
    MessageSubmission s{.options = options,
                        .headerStore = header,
                        .sink = &sink,
                        .recipient = TakeAddress,
                        .context = &run};
    BeginSubmission(s);
    bool ok = true;
    for (size_t at = 0; ok && at < input.size(); at += piece)
        ok = SubmissionPut(s, input.substr(at, piece));
    run.ok = ok && EndSubmission(s) && SinkEnd(sink, "");
    return run;
}

// The stored message without the fields that the submission adds with the moment in them.
std::string WithoutAddedFields(const std::string& stored) {
    std::string out;
    size_t at = 0;
    const size_t headerEnd = stored.find("\r\n\r\n");
    while (at < stored.size()) {
        size_t end = stored.find("\r\n", at);
        end = end == std::string::npos ? stored.size() : end + 2;
        const std::string_view line(stored.data() + at, end - at);
        const bool inHeader = headerEnd != std::string::npos && at <= headerEnd;
        if (!(inHeader && (line.starts_with("Date: ") || line.starts_with("Message-ID: "))))
            out.append(line);
        at = end;
    }
    return out;
}

void CheckStored(const std::string& stored) {
    size_t lineAt = 0;
    for (size_t i = 0; i < stored.size(); ++i) {
        if (stored[i] == '\r' || i + 1 == stored.size()) {
            if (i + (stored[i] == '\r' ? 0 : 1) - lineAt > MAIL_LINE_MAX)
                std::abort();
            lineAt = i + 2;
        }
        if (stored[i] == '\n' && (i == 0 || stored[i - 1] != '\r'))
            std::abort();
        if (stored[i] == '\r' && (i + 1 >= stored.size() || stored[i + 1] != '\n'))
            std::abort();
    }
    const size_t headerEnd = stored.find("\r\n\r\n");
    const std::string_view header(stored.data(), headerEnd == std::string::npos ? 0 : headerEnd);
    for (size_t at = 0; at < header.size();) {
        const std::string_view line = header.substr(at, 4);
        if (line.size() == 4 && (line[0] == 'b' || line[0] == 'B') &&
            (line[1] == 'c' || line[1] == 'C') && (line[2] == 'c' || line[2] == 'C') &&
            (line[3] == ':' || line[3] == ' '))
            std::abort();
        const size_t next = header.find("\r\n", at);
        at = next == std::string_view::npos ? header.size() : next + 2;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const SubmissionOptions options{.recipientsFromHeader = (data[0] & 1) != 0,
                                    .dotEnds = (data[0] & 2) != 0,
                                    .fromAddress = "dev@ctrl.test",
                                    .fullName = "Dev",
                                    .clientName = "ctrl.test"};
    const size_t piece = (data[0] >> 2) + 1;

    const Run pieces = Submit(input, options, piece);
    const Run whole = Submit(input, options, input.size() + 1);
    if (pieces.ok != whole.ok || pieces.addresses != whole.addresses)
        std::abort();
    if (pieces.ok) {
        CheckStored(pieces.stored);
        if (WithoutAddedFields(pieces.stored) != WithoutAddedFields(whole.stored))
            std::abort();
    }

    Run first, second;
    char problem[ADDRESS_PROBLEM_SIZE];
    const bool parsed = ParseAddressList(input, TakeAddress, &first, problem);
    if (parsed != ParseAddressList(input, TakeAddress, &second, problem) ||
        first.addresses != second.addresses)
        std::abort();
    return 0;
}
