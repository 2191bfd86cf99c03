// Fuzzes the mail file reader with arbitrary bytes: as a whole file, and behind a size that
// claims more bytes than come (a file that shrank after its size was taken). Whatever the bytes,
// the reader must not read or write outside its buffers, must take no more memory than the size
// it was told, and must hand back only strings that end where their length words say.
#include "mailfile/read_mail_file.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

namespace {

struct Rest {
    std::span<const uint8_t> bytes;
};

bool ReadRest(void* context, void* buffer, platform::DWORD count, platform::DWORD* done,
              platform::DWORD*) {
    auto& rest = *static_cast<Rest*>(context);
    const size_t n = count < rest.bytes.size() ? count : rest.bytes.size();
    std::memcpy(buffer, rest.bytes.data(), n);
    rest.bytes = rest.bytes.subspan(n);
    *done = static_cast<platform::DWORD>(n);
    return true;
}

void Check(bool read, const mailfile::StoredMail& mail, const char* problem) {
    if (!read) {
        // A refusal says why, and holds no strings.
        if (problem[0] == '\0' || mail.Storage != nullptr)
            std::abort();
        return;
    }
    for (size_t i = 0; i < mailfile::STRING_COUNT; ++i)
        if (mail.Strings[i] == nullptr || mail.Strings[i][mail.Lengths[i]] != '\0')
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    char problem[mailfile::READ_PROBLEM_SIZE] = {};
    {
        mailfile::StoredMail mail;
        Check(mailfile::ReadMailBytes(bytes, &mail, problem), mail, problem);
    }
    {
        // The claimed size is bounded, so the memory limit of the run holds the reader to it.
        constexpr uint64_t kMore = 64;
        Rest rest{bytes};
        mailfile::StoredMail mail;
        problem[0] = '\0';
        const bool read = mailfile::ReadMailFile({ReadRest, &rest, size + kMore}, &mail, problem);
        Check(read, mail, problem);
    }
    return 0;
}
