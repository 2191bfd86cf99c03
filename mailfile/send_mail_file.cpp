// The stored mail's side of its send: open and read, the fate by the outcome, the deletion.
#include "mailfile/send_mail_file.h"

#include "diag/trace.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/utilkit.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace mailfile {

namespace {

using platform::DWORD;
using platform::HANDLE;
using platform::WCHAR;

static_assert(std::size(MAIL_FILE_FATE) == MAILSTAT_SENT + 1, "one fate per status");

// Whether the open `file` is the file `sent`.
bool IsFile(HANDLE file, const platform::FILE_INFORMATION& sent) {
    platform::FILE_INFORMATION now;
    return platform::GetFileInformationByHandle(file, &now) && now.Volume == sent.Volume &&
           now.Index == sent.Index;
}

void DeleteAttachment(const char* atFileName, const platform::FILE_INFORMATION* sent) {
    // A path that the 128-character buffer cannot hold whole is not deleted by its first 127
    // characters: they may name another file.
    if (std::strlen(atFileName) > static_cast<size_t>(C2T_PATH_MAX)) {
        TraceError(u"SendMail(): Error: Could not delete attachment file '%hs'. Error code = "
                   u"'0x%08x'\n",
                   atFileName, platform::ERROR_FILENAME_EXCED_RANGE);
        return;
    }
    WCHAR path[C2T_PATH_SIZE];
    C2T(path, atFileName, C2T_PATH_MAX);
    // The name is looked at while it is held, so that nothing can take its place between the
    // check and the deletion.
    const HANDLE file =
        sent != nullptr
            ? platform::CreateFile(
                  path, platform::GENERIC_READ, platform::FILE_SHARE_NONE, platform::OPEN_EXISTING,
                  platform::FILE_ATTRIBUTE_NORMAL | platform::FILE_FLAG_NO_SYMBOLIC_LINK)
            : platform::INVALID_HANDLE_VALUE;
    if (file == platform::INVALID_HANDLE_VALUE) {
        const platform::DWORD error =
            sent != nullptr ? platform::GetLastError() : platform::ERROR_FILE_NOT_FOUND;
        TraceError(u"SendMail(): Error: Could not delete attachment file '%ls'. Error code = "
                   u"'0x%08x'\n",
                   path, error);
        return;
    }
    if (!IsFile(file, *sent)) {
        platform::CloseHandle(file);
        TraceError(u"SendMail(): Error: Attachment file '%ls' is kept: it is not the file that "
                   u"was sent.\n",
                   path);
        return;
    }
    const bool deleted = platform::DeleteOpenFile(file, path);
    const platform::DWORD error = platform::GetLastError();
    platform::CloseHandle(file);
    if (!deleted)
        TraceError(u"SendMail(): Error: Could not delete attachment file '%ls'. Error code = "
                   u"'0x%08x'\n",
                   path, error);
}

bool SeekToStart(HANDLE file) {
    return platform::SetFilePointer(file, 0, nullptr, platform::FILE_BEGIN) !=
           platform::INVALID_SET_FILE_POINTER;
}

} // namespace

// RFC 5321, 4.2.1: only a 5yz reply says that the same command will not succeed later. A 4yz
// reply asks for another attempt (greylisting, a full queue); an empty reply or other text means
// that the connection broke or the peer is no SMTP server, and a later attempt may deliver.
bool IsPermanentRefusal(int replyCode) {
    return replyCode / 100 == 5;
}

bool DeletesMailFile(bool sent, int32_t status, int replyCode, bool permanentByOffer) {
    if (sent)
        return true;
    if (status < 0 || static_cast<size_t>(status) >= std::size(MAIL_FILE_FATE))
        return false;
    switch (MAIL_FILE_FATE[status]) {
    case MailFileFate::Delete:
        return true;
    case MailFileFate::DeleteOnPermanentRefusal:
        return permanentByOffer || IsPermanentRefusal(replyCode);
    case MailFileFate::Keep:
        break;
    }
    return false;
}

bool OpenMailFileToSend(const WCHAR* fileName, MailFileToSend* toSend, MailFileFacts& facts) {
    toSend->File = platform::CreateFile(
        fileName, platform::GENERIC_READ, platform::FILE_SHARE_NONE, platform::OPEN_EXISTING,
        platform::FILE_ATTRIBUTE_NORMAL | platform::FILE_FLAG_NO_SYMBOLIC_LINK);
    TraceProgress(u"SendMail() with file '%ls'\n", fileName);
    const bool link = toSend->File == platform::INVALID_HANDLE_VALUE &&
                      platform::GetLastError() == platform::ERROR_STOPPED_ON_SYMLINK;
    if (toSend->File == platform::INVALID_HANDLE_VALUE && !link) {
        TraceError(u"SendMail() file '%ls' does not exist\n", fileName);
        facts.File = MailFileEnd::NotOpened;
        return false;
    }
    platform::FILE_INFORMATION info;
    const bool known = !link && platform::GetFileInformationByHandle(toSend->File, &info);
    if (link)
        std::snprintf(toSend->Problem, sizeof toSend->Problem, "it is a symbolic link");
    else if (known && info.NumberOfLinks > 1)
        std::snprintf(toSend->Problem, sizeof toSend->Problem, "it has %u names (hard links)",
                      static_cast<unsigned>(info.NumberOfLinks));
    if (toSend->Problem[0] != '\0') {
        CloseMailFile(toSend);
        toSend->Refused = true;
        TraceError(u"SendMail(): Error: Mail file '%ls' not sent: %hs, and a mail file is sent by "
                   u"its one name only, so that it can be deleted once sent. The file is kept.\n",
                   fileName, toSend->Problem);
        facts.File = MailFileEnd::Unsendable;
        static_assert(sizeof facts.Problem == sizeof toSend->Problem, "the whole text");
        std::memcpy(facts.Problem, toSend->Problem, sizeof facts.Problem);
        return false;
    }
    char first[QUEUED_SIGNATURE.size()];
    DWORD got = 0;
    const bool started = platform::ReadFile(toSend->File, first, sizeof first, &got);
    toSend->IsQueued = started && got == sizeof first && IsQueuedMailFile(first);
    // A mail record goes on from the bytes read for the signature, its size known from the
    // handle's information; without that information it is read again from its start.
    const auto readRecord = [&] {
        if (started && known)
            return ReadMailFile(toSend->File, info.Size,
                                std::span(reinterpret_cast<const uint8_t*>(first), got),
                                &toSend->Mail, toSend->Problem);
        return SeekToStart(toSend->File) &&
               ReadMailFile(toSend->File, &toSend->Mail, toSend->Problem);
    };
    const bool read = toSend->IsQueued
                          ? ReadQueuedMailFile(toSend->File, toSend->Queued, toSend->Problem)
                          : readRecord();
    if (!read) {
        CloseMailFile(toSend);
        toSend->Damaged = true;
        TraceError(u"SendMail(): Error: Mail file '%ls' not sent, %hs. The file is kept.\n",
                   fileName, toSend->Problem);
        facts.File = MailFileEnd::Damaged;
        static_assert(sizeof facts.Problem == sizeof toSend->Problem, "the reader's whole text");
        std::memcpy(facts.Problem, toSend->Problem, sizeof facts.Problem);
        return false;
    }
    facts.File = MailFileEnd::Kept;
    // The settings file's name, whole or not at all: a cut name would name another file.
    if (toSend->IsQueued) {
        const std::string_view settings = toSend->Queued.envelope.settings;
        if (settings.size() < sizeof facts.SettingsFile)
            settings.copy(facts.SettingsFile, settings.size());
        return true;
    }
    // The name as the mail record holds it (up to a zero byte inside it).
    const char* name = toSend->Mail.Strings[SETTINGS_FILE_NAME];
    if (name == nullptr || toSend->Mail.Lengths[SETTINGS_FILE_NAME] == 0)
        return true;
    const size_t length = strnlen(name, toSend->Mail.Lengths[SETTINGS_FILE_NAME]);
    if (length < sizeof facts.SettingsFile)
        std::memcpy(facts.SettingsFile, name, length);
    return true;
}

void CloseMailFile(MailFileToSend* toSend) {
    if (toSend->File == platform::INVALID_HANDLE_VALUE)
        return;
    platform::CloseHandle(toSend->File);
    toSend->File = platform::INVALID_HANDLE_VALUE;
}

bool IdentifyAttachment(const char* atFileName, platform::FILE_INFORMATION* info) {
    if (std::strlen(atFileName) > static_cast<size_t>(C2T_PATH_MAX))
        return false;
    WCHAR path[C2T_PATH_SIZE];
    C2T(path, atFileName, C2T_PATH_MAX);
    const HANDLE file =
        platform::CreateFile(path, platform::GENERIC_READ, platform::FILE_SHARE_NONE,
                             platform::OPEN_EXISTING, platform::FILE_ATTRIBUTE_NORMAL);
    if (file == platform::INVALID_HANDLE_VALUE)
        return false;
    const bool known = platform::GetFileInformationByHandle(file, info);
    platform::CloseHandle(file);
    return known;
}

bool DeleteMailFile(MailFileToSend* toSend, const WCHAR* fileName, const char* atFileName,
                    const platform::FILE_INFORMATION* atFileSent, MailFileFacts& facts) {
    const bool deleted = platform::DeleteOpenFile(toSend->File, fileName);
    facts.File = deleted ? MailFileEnd::Deleted : MailFileEnd::NotDeleted;
    CloseMailFile(toSend);
    if (!deleted)
        TraceError(
            u"SendMail(): Error: Could not delete file '%ls'. File could be repetitive send! "
            u"(Error code = '0x%08x')\n",
            fileName, platform::GetLastError());
    if (atFileName != nullptr)
        DeleteAttachment(atFileName, atFileSent);
    return deleted;
}

} // namespace mailfile
