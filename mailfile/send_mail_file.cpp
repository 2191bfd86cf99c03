// The stored mail's side of its send: open and read, the fate by the outcome, the deletion.
#include "mailfile/send_mail_file.h"

#include "diag/trace.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/utilkit.h"

#include <cstring>
#include <iterator>

namespace mailfile {

namespace {

using platform::HANDLE;
using platform::WCHAR;

static_assert(std::size(MAIL_FILE_FATE) == MAILSTAT_SENT + 1, "one fate per status");

void DeleteAttachment(const char* atFileName) {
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
    if (platform::DeleteFile(path))
        return;
    TraceError(u"SendMail(): Error: Could not delete attachment file '%ls'. Error code = "
               u"'0x%08x'\n",
               path, platform::GetLastError());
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
    toSend->File = platform::CreateFile(fileName, platform::GENERIC_READ, platform::FILE_SHARE_NONE,
                                        platform::OPEN_EXISTING, platform::FILE_ATTRIBUTE_NORMAL);
    TraceProgress(u"SendMail() with file '%ls'\n", fileName);
    if (toSend->File == platform::INVALID_HANDLE_VALUE) {
        TraceError(u"SendMail() file '%ls' does not exist\n", fileName);
        facts.File = MailFileEnd::NotOpened;
        return false;
    }
    if (!ReadMailFile(toSend->File, &toSend->Mail, toSend->Problem)) {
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
    // The settings file's name as the mail record holds it (up to a zero byte inside it), whole
    // or not at all: a cut name would name another file.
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

bool DeleteMailFile(MailFileToSend* toSend, const WCHAR* fileName, const char* atFileName,
                    MailFileFacts& facts) {
    const bool deleted = platform::DeleteOpenFile(toSend->File, fileName);
    if (deleted)
        facts.File = MailFileEnd::Deleted;
    CloseMailFile(toSend);
    if (!deleted)
        TraceError(
            u"SendMail(): Error: Could not delete file '%ls'. File could be repetitive send! "
            u"(Error code = '0x%08x')\n",
            fileName, platform::GetLastError());
    if (atFileName != nullptr)
        DeleteAttachment(atFileName);
    return deleted;
}

} // namespace mailfile
