// The bounded reader of mail files (layout in mail_file_format.h).
//
// A mail file comes from outside the library's control: a write that failed part way leaves a
// file that ends early, and a damaged medium can hold any bytes. The reader therefore trusts no
// length word: the six strings together with their zero bytes must fit the real size of the
// file before any memory is taken, so memory never exceeds the file's size, and every string
// must end in its zero byte.
#pragma once

#include "mailfile/mail_file_format.h"
#include "platform/types.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace mailfile {

// Where the reader takes its bytes from: an open mail file, or bytes in memory (tests and the
// fuzz target, which thereby run the same checks).
struct ByteSource {
    // One read of at most `count` bytes; `done` receives the count, 0 at the end. False when the
    // read failed, with `error` set to the platform's error code.
    bool (*read)(void* context, void* buffer, platform::DWORD count, platform::DWORD* done,
                 platform::DWORD* error);
    void* context;
    uint64_t size; // the real size of the source in bytes
};

// A mail read back from a mail file. The trailer is not part of it.
struct StoredMail {
    int32_t AtFileType = 0;
    std::array<uint32_t, STRING_COUNT> Lengths{};
    // Each zero-terminated, pointing into Storage; indexed by StringIndex.
    std::array<const char*, STRING_COUNT> Strings{};
    // The string section as the file holds it: the six strings, each with its zero byte.
    std::unique_ptr<char[]> Storage;
};

// Room for the text that says why a file was not read, such as "it ends inside \"Body\" (its
// length word says 4294967295 bytes, the file holds 101)": the longest text is about 110
// characters.
inline constexpr size_t READ_PROBLEM_SIZE = 160;

// Reads the header and the string section. False when the file is damaged, cannot be read or
// its strings cannot be held in memory; `problem` then holds the reason (zero-terminated, cut at
// its size) and `mail` holds no strings.
bool ReadMailFile(const ByteSource& source, StoredMail* mail, std::span<char> problem);
// The same for an open file, bounded by its size as GetFileSize gives it.
bool ReadMailFile(platform::HANDLE file, StoredMail* mail, std::span<char> problem);
// The same for an open file of `size` bytes (as its handle's information gave it) whose first
// bytes, `start`, were read already: the reads go on from the end of `start`, as if the file was
// read from its beginning after GetFileSize.
bool ReadMailFile(platform::HANDLE file, uint64_t size, std::span<const uint8_t> start,
                  StoredMail* mail, std::span<char> problem);
// The same for bytes in memory.
bool ReadMailBytes(std::span<const uint8_t> bytes, StoredMail* mail, std::span<char> problem);

} // namespace mailfile
