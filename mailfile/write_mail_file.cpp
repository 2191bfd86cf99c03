// SMTP_WriteMailFile: stores a mail as a new mail file (layout in mail_file_format.h).
#include <smtpmail/mail_content.h>

#include "diag/mail_call.h"
#include "diag/trace.h"
#include "mailfile/mail_file_format.h"
#include "platform/error.h"
#include "platform/file.h"

#include <array>
#include <cstring>

namespace {

using platform::DWORD;
using platform::HANDLE;
using platform::WCHAR;
using namespace mailfile;

// The writes of a mail file in order, each with the line that reports its failure.
enum WriteStep : size_t {
    WRITE_AT_FILE_TYPE,
    WRITE_LENGTHS,                                // six steps, one per length word
    WRITE_STRINGS = WRITE_LENGTHS + STRING_COUNT, // twelve steps: each string, then its zero byte
    WRITE_AT_FILE_CONTENT = WRITE_STRINGS + 2 * STRING_COUNT,
    WRITE_STEP_COUNT,
};

constexpr const WCHAR* ZERO_BYTE_FAILURE =
    u"WriteMailFile(): Error: Could not write \"ZeroByte\" to file!\n";

constexpr std::array<const WCHAR*, WRITE_STEP_COUNT> WRITE_FAILURES = {
    u"WriteMailFile(): Error: Could not write sizeof \"AtFileType\" to file!\n",
    u"WriteMailFile(): Error: Could not write strlen \"SettingsFileName\" to file!\n",
    u"WriteMailFile(): Error: Could not write strlen \"Sender\" to file!\n",
    u"WriteMailFile(): Error: Could not write strlen \"Recipient\" to file!\n",
    u"WriteMailFile(): Error: Could not write strlen \"Subject\" to file!\n",
    u"WriteMailFile(): Error: Could not write strlen \"Body\" to file!\n",
    u"WriteMailFile(): Error: Could not write strlen \"AtFileName\" to file!\n",
    u"WriteMailFile(): Error: Could not write \"SettingsFileName\" to file!\n",
    ZERO_BYTE_FAILURE,
    u"WriteMailFile(): Error: Could not write \"Sender\" to file!\n",
    ZERO_BYTE_FAILURE,
    u"WriteMailFile(): Error: Could not write \"Recipient\" to file!\n",
    ZERO_BYTE_FAILURE,
    u"WriteMailFile(): Error: Could not write \"Subject\" to file!\n",
    ZERO_BYTE_FAILURE,
    u"WriteMailFile(): Error: Could not write \"Text\" to file!\n",
    ZERO_BYTE_FAILURE,
    u"WriteMailFile(): Error: Could not write \"AtFileName\" to file!\n",
    ZERO_BYTE_FAILURE,
    u"WriteMailFile(): Error: Could not write \"AtFileContent\" to file!\n",
};

// The arguments that must be present, with the line that reports a missing one.
struct RequiredArgument {
    StringIndex index;
    const WCHAR* missing;
};
constexpr RequiredArgument REQUIRED_ARGUMENTS[] = {
    {SETTINGS_FILE_NAME, u"WriteMailFile(): Error: SettingsFileName not specified!\n"},
    {SENDER, u"WriteMailFile(): Error: Sender not specified!\n"},
    {RECIPIENT, u"WriteMailFile(): Error: Recipient not specified!\n"},
};

struct Piece {
    const void* data = nullptr;
    size_t size = 0;
};

// Writes all of `piece`. A write that the platform reports as done but short (a file-size limit,
// a full medium) is followed by one for the rest; a write that fails or makes no progress ends it.
bool WriteAll(HANDLE file, Piece piece) {
    const auto* bytes = static_cast<const unsigned char*>(piece.data);
    size_t left = piece.size;
    while (left > 0) {
        DWORD done = 0;
        if (!platform::WriteFile(file, bytes, static_cast<DWORD>(left), &done) || done == 0)
            return false;
        bytes += done;
        left -= done;
    }
    return true;
}

// Removes the file that this call created and could not finish, while the handle still holds it
// without sharing, so that no sender ever opens the part written (a mail cut in its trailer would
// read as whole). Then closes it; the result is the call's: false.
bool Abandon(HANDLE file, const WCHAR* fileName) {
    if (!platform::DeleteOpenFile(file, fileName))
        TraceError(u"WriteMailFile(): Error: Could not remove the incomplete file '%ls'! (Error "
                   u"code = '0x%08x')\n",
                   fileName, platform::GetLastError());
    platform::CloseHandle(file);
    return false;
}

bool WriteMailFile(unsigned short* FileName, const char* SettingsFileName, const char* Sender,
                   const char* Recipient, const char* Subject, const char* Body,
                   const char* AtFileName, const char* AtFileContent, int AtFileType) {
    // The caller's 16-bit path is the platform's wide string.
    const auto* fileName = reinterpret_cast<const WCHAR*>(FileName);
    if (fileName == nullptr) {
        TraceError(u"WriteMailFile(): Error: FileName not specified!\n");
        return false;
    }
    std::array<const char*, STRING_COUNT> strings = {SettingsFileName, Sender, Recipient,
                                                     Subject,          Body,   AtFileName};
    // A mail file without a sender or recipients, or a settings file name read through a null
    // pointer, would only fail later at the send; nothing is created for it.
    for (const RequiredArgument& required : REQUIRED_ARGUMENTS) {
        if (strings[required.index] != nullptr)
            continue;
        TraceError(required.missing);
        return false;
    }
    for (const char*& text : strings)
        if (text == nullptr)
            text = "";

    // A length word holds 32 bits; a longer string is refused, never stored with a cut length.
    std::array<std::array<uint8_t, WORD_SIZE>, HEADER_WORDS> words{};
    words[0] = EncodeWord(static_cast<uint32_t>(AtFileType));
    std::array<size_t, STRING_COUNT> lengths{};
    for (size_t i = 0; i < STRING_COUNT; ++i) {
        lengths[i] = std::strlen(strings[i]);
        if (lengths[i] > UINT32_MAX) {
            TraceError(u"WriteMailFile(): Error: \"%hs\" is too long for a mail file!\n",
                       STRING_NAMES[i]);
            return false;
        }
        words[1 + i] = EncodeWord(static_cast<uint32_t>(lengths[i]));
    }
    const size_t contentLength = AtFileContent != nullptr ? std::strlen(AtFileContent) : 0;
    if (contentLength > UINT32_MAX) {
        TraceError(u"WriteMailFile(): Error: \"AtFileContent\" is too long for a mail file!\n");
        return false;
    }

    TraceProgress(u"WriteMailFile(): Create file '%ls'\n", fileName);
    // CREATE_NEW: an existing file is never opened, truncated or overwritten. No sharing, so that
    // no sender reads the mail while it is still being written.
    const HANDLE file = platform::CreateFile(
        fileName, platform::GENERIC_READ | platform::GENERIC_WRITE, platform::FILE_SHARE_NONE,
        platform::CREATE_NEW, platform::FILE_ATTRIBUTE_NORMAL);
    if (file == platform::INVALID_HANDLE_VALUE) {
        TraceError(u"WriteMailFile(): Error: Could not create file '%ls'!\n", fileName);
        return false;
    }

    static constexpr char ZERO = '\0';
    std::array<Piece, WRITE_STEP_COUNT> pieces{};
    pieces[WRITE_AT_FILE_TYPE] = {words[0].data(), WORD_SIZE};
    for (size_t i = 0; i < STRING_COUNT; ++i) {
        pieces[WRITE_LENGTHS + i] = {words[1 + i].data(), WORD_SIZE};
        pieces[WRITE_STRINGS + 2 * i] = {strings[i], lengths[i]};
        pieces[WRITE_STRINGS + 2 * i + 1] = {&ZERO, 1};
    }
    // An empty AtFileContent writes nothing, exactly like an absent one.
    pieces[WRITE_AT_FILE_CONTENT] = {AtFileContent, contentLength};

    for (size_t step = 0; step < WRITE_STEP_COUNT; ++step) {
        if (WriteAll(file, pieces[step]))
            continue;
        TraceError(WRITE_FAILURES[step]);
        return Abandon(file, fileName);
    }
    // A mail file reported written must survive a loss of power: the caller may drop its own copy
    // of the mail once this returns.
    if (!platform::FlushFileBuffers(file)) {
        TraceError(u"WriteMailFile(): Error: Could not flush file '%ls' to storage! (Error code = "
                   u"'0x%08x')\n",
                   fileName, platform::GetLastError());
        return Abandon(file, fileName);
    }
    platform::CloseHandle(file);
    return true;
}

} // namespace

bool SMTP_WriteMailFile(unsigned short* FileName, const char* SettingsFileName, const char* Sender,
                        const char* Recipient, const char* Subject, const char* Body,
                        const char* AtFileName, const char* AtFileContent, int AtFileType) {
    // Under the mail-call lock: the writer shares the platform's handles with the sends.
    return GuardMailCall(u"WriteMailFile()", [&] {
        return WriteMailFile(FileName, SettingsFileName, Sender, Recipient, Subject, Body,
                             AtFileName, AtFileContent, AtFileType);
    });
}
