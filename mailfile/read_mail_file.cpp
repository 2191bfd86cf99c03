// The bounded reader of mail files.
#include "mailfile/read_mail_file.h"

#include "platform/error.h"
#include "platform/file.h"
#include "platform/wide.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace mailfile {

namespace {

using platform::DWORD;

// Reads `count` bytes or up to the end of the source, whichever comes first. False when a read
// fails. Each round either makes progress or ends, so the loop is bounded by `count`.
bool ReadUpTo(const ByteSource& source, uint8_t* buffer, DWORD count, DWORD* got, DWORD* error) {
    *got = 0;
    while (*got < count) {
        DWORD done = 0;
        if (!source.read(source.context, buffer + *got, count - *got, &done, error))
            return false;
        if (done == 0)
            return true;
        *got += done;
    }
    return true;
}

// The string that the byte at `offset` of the file belongs to (its zero byte included).
size_t StringAt(const std::array<uint64_t, STRING_COUNT + 1>& starts, uint64_t offset) {
    size_t index = 0;
    while (index + 1 < STRING_COUNT && offset >= starts[index + 1])
        ++index;
    return index;
}

bool Refuse(StoredMail* mail, std::span<char> problem, const char* format, auto... values) {
    mail->Storage.reset();
    mail->Strings = {};
    platform::FormatNarrow(problem, format, values...);
    return false;
}

struct FileContext {
    platform::HANDLE file;
};

bool ReadFromFile(void* context, void* buffer, DWORD count, DWORD* done, DWORD* error) {
    if (platform::ReadFile(static_cast<FileContext*>(context)->file, buffer, count, done))
        return true;
    *error = platform::GetLastError();
    return false;
}

// The bytes of a file read already, then the rest of it.
struct StartedFileContext {
    std::span<const uint8_t> start;
    platform::HANDLE file;
};

bool ReadFromStartedFile(void* context, void* buffer, DWORD count, DWORD* done, DWORD* error) {
    auto& started = *static_cast<StartedFileContext*>(context);
    if (started.start.empty()) {
        if (platform::ReadFile(started.file, buffer, count, done))
            return true;
        *error = platform::GetLastError();
        return false;
    }
    const size_t n = count < started.start.size() ? count : started.start.size();
    std::memcpy(buffer, started.start.data(), n);
    started.start = started.start.subspan(n);
    *done = static_cast<DWORD>(n);
    return true;
}

struct MemoryContext {
    std::span<const uint8_t> rest;
};

bool ReadFromMemory(void* context, void* buffer, DWORD count, DWORD* done, DWORD*) {
    auto& memory = *static_cast<MemoryContext*>(context);
    const size_t n = count < memory.rest.size() ? count : memory.rest.size();
    std::memcpy(buffer, memory.rest.data(), n);
    memory.rest = memory.rest.subspan(n);
    *done = static_cast<DWORD>(n);
    return true;
}

} // namespace

bool ReadMailFile(const ByteSource& source, StoredMail* mail, std::span<char> problem) {
    DWORD error = 0;
    DWORD got = 0;
    uint8_t header[HEADER_SIZE];
    if (!ReadUpTo(source, header, HEADER_SIZE, &got, &error))
        return Refuse(mail, problem, "the read failed (Error code = 0x%08x)", error);
    if (got < HEADER_SIZE)
        return Refuse(mail, problem, "it ends after %u of the %u header bytes", got,
                      static_cast<unsigned>(HEADER_SIZE));

    mail->AtFileType = static_cast<int32_t>(DecodeWord(header));
    // Where each string begins, and where the string section ends, computed in 64 bits: six
    // lengths of up to 2^32 - 1 cannot overflow it. Nothing is taken before the whole section is
    // known to lie inside the file.
    std::array<uint64_t, STRING_COUNT + 1> starts{};
    starts[0] = HEADER_SIZE;
    for (size_t i = 0; i < STRING_COUNT; ++i) {
        mail->Lengths[i] = DecodeWord(header + WORD_SIZE * (1 + i));
        starts[i + 1] = starts[i] + mail->Lengths[i] + 1;
        if (starts[i + 1] > source.size)
            return Refuse(mail, problem,
                          "it ends inside \"%hs\" (its length word says %u bytes, the file holds "
                          "%llu)",
                          STRING_NAMES[i], mail->Lengths[i],
                          static_cast<unsigned long long>(source.size));
    }

    // At most the source's size less its header; a file's size fits the 32-bit read count, and
    // bytes in memory beyond that are refused rather than read in part.
    const uint64_t sectionSize = starts[STRING_COUNT] - HEADER_SIZE;
    if (sectionSize > UINT32_MAX)
        return Refuse(mail, problem, "its strings are too large (%llu bytes)",
                      static_cast<unsigned long long>(sectionSize));
    mail->Storage.reset(new (std::nothrow) char[sectionSize]);
    if (!mail->Storage)
        return Refuse(mail, problem, "no memory for its %llu bytes of strings",
                      static_cast<unsigned long long>(sectionSize));
    auto* section = reinterpret_cast<uint8_t*>(mail->Storage.get());
    if (!ReadUpTo(source, section, static_cast<DWORD>(sectionSize), &got, &error))
        return Refuse(mail, problem, "the read failed (Error code = 0x%08x)", error);
    // The file was shorter than its size said (it shrank while it was read).
    if (got < sectionSize)
        return Refuse(mail, problem, "it ends inside \"%hs\"",
                      STRING_NAMES[StringAt(starts, HEADER_SIZE + got)]);

    for (size_t i = 0; i < STRING_COUNT; ++i) {
        const uint64_t zero = starts[i + 1] - 1 - HEADER_SIZE;
        if (section[zero] != 0)
            return Refuse(mail, problem, "\"%hs\" is not followed by its zero byte",
                          STRING_NAMES[i]);
        mail->Strings[i] = mail->Storage.get() + (starts[i] - HEADER_SIZE);
    }
    return true;
}

bool ReadMailFile(platform::HANDLE file, StoredMail* mail, std::span<char> problem) {
    const DWORD size = platform::GetFileSize(file);
    // INVALID_FILE_SIZE is also the size of a 4 GiB - 1 file; only the last error tells.
    if (size == platform::INVALID_FILE_SIZE && platform::GetLastError() != platform::ERROR_SUCCESS)
        return Refuse(mail, problem, "its size is unknown (Error code = 0x%08x)",
                      platform::GetLastError());
    FileContext context{file};
    return ReadMailFile(ByteSource{ReadFromFile, &context, size}, mail, problem);
}

bool ReadMailFile(platform::HANDLE file, uint64_t size, std::span<const uint8_t> start,
                  StoredMail* mail, std::span<char> problem) {
    // What GetFileSize says of a file of 4 GiB or more.
    if (size > 0xFFFFFFFFull)
        return Refuse(mail, problem, "its size is unknown (Error code = 0x%08x)",
                      platform::ERROR_FILE_TOO_LARGE);
    StartedFileContext context{start, file};
    return ReadMailFile(ByteSource{ReadFromStartedFile, &context, size}, mail, problem);
}

bool ReadMailBytes(std::span<const uint8_t> bytes, StoredMail* mail, std::span<char> problem) {
    MemoryContext context{bytes};
    return ReadMailFile(ByteSource{ReadFromMemory, &context, bytes.size()}, mail, problem);
}

} // namespace mailfile
