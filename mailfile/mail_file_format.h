// The mail file: the byte layout that SMTP_WriteMailFile writes and the mail-file overload of
// SMTP_SendMail reads back.
//
// Every number is a 32-bit little-endian word. The file has no signature, version or checksum:
//
//   offset 0   AtFileType (signed), then six unsigned byte lengths, terminator not counted:
//   offset 4   SettingsFileNameLen, SenderLen, RecipientLen, SubjectLen, BodyLen, AtFileNameLen
//   offset 28  the six strings in that order, each followed by one zero byte (an empty string is
//              the zero byte alone)
//   then       the trailer: the bytes of AtFileContent, up to the end of the file, with no length
//              word and no terminator. Nothing in the library reads it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace mailfile {

inline constexpr size_t WORD_SIZE = 4;
inline constexpr size_t STRING_COUNT = 6;
// AtFileType and the six lengths.
inline constexpr size_t HEADER_WORDS = 1 + STRING_COUNT;
inline constexpr size_t HEADER_SIZE = HEADER_WORDS * WORD_SIZE; // 28: where the strings begin

// The strings in the order of their length words and of the file.
enum StringIndex : size_t {
    SETTINGS_FILE_NAME = 0,
    SENDER,
    RECIPIENT,
    SUBJECT,
    BODY,
    AT_FILE_NAME,
};

// The names by which the trace lines of the writer and the reader call the strings.
inline constexpr std::array<const char*, STRING_COUNT> STRING_NAMES = {
    "SettingsFileName", "Sender", "Recipient", "Subject", "Body", "AtFileName",
};

// A header word in file byte order (little-endian), and back.
inline constexpr std::array<uint8_t, WORD_SIZE> EncodeWord(uint32_t word) {
    return {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
            static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
}
inline constexpr uint32_t DecodeWord(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

} // namespace mailfile
