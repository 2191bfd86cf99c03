// Fuzzes the reader of queued messages with arbitrary bytes as a whole file. Whatever the bytes,
// it must not read or write outside its buffers; a file it takes must have an envelope with a
// sender and recipients, no line break in any of its texts, no empty recipient, and its file
// placed at a message of exactly the size the envelope gives; a file it refuses says why.
#include "mailfile/queued_mail_file.h"
#include "platform/file.h"
#include "platform/wide.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// The file the input is written to, one per process, on a folder in memory where there is one.
const std::string& Scratch() {
    static const std::string path = [] {
        const char* folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        return std::string(folder) + "/queued_mail_file_fuzz." + std::to_string(getpid());
    }();
    return path;
}

bool HasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* out = std::fopen(Scratch().c_str(), "wb");
    if (out == nullptr)
        return 0;
    std::fwrite(data, 1, size, out);
    std::fclose(out);
    const std::u16string name = platform::FromUtf8(Scratch().c_str());
    const platform::HANDLE file = platform::CreateFile(
        reinterpret_cast<const platform::WCHAR*>(name.c_str()), platform::GENERIC_READ,
        platform::FILE_SHARE_NONE, platform::OPEN_EXISTING, platform::FILE_ATTRIBUTE_NORMAL);
    if (file == platform::INVALID_HANDLE_VALUE)
        std::abort();
    mailfile::QueuedMail mail;
    char problem[mailfile::QUEUED_PROBLEM_SIZE] = {};
    if (!mailfile::ReadQueuedMailFile(file, mail, problem)) {
        if (problem[0] == '\0' || mail.Storage != nullptr)
            std::abort();
    } else {
        const mailfile::QueuedEnvelope& e = mail.envelope;
        if (e.sender.empty() || e.recipients.empty())
            std::abort();
        for (const std::string_view text :
             {e.settings, e.sender, e.recipients, e.notify, e.ret, e.envid, e.subject})
            if (HasLineBreak(text))
                std::abort();
        if (e.recipients.front() == ';' || e.recipients.back() == ';' ||
            e.recipients.find(";;") != std::string_view::npos)
            std::abort();
        uint64_t rest = 0;
        char block[4096];
        platform::DWORD got = 0;
        while (platform::ReadFile(file, block, sizeof block, &got) && got > 0)
            rest += got;
        if (rest != e.size)
            std::abort();
    }
    platform::CloseHandle(file);
    return 0;
}
