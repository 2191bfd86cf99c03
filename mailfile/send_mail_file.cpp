// The mail-file overload of SMTP_SendMail: reads a stored mail, sends it through the record
// overload, and then deletes or keeps the file by the outcome.
#include "mailfile/send_mail_file.h"

#include "diag/trace.h"
#include "mailfile/read_mail_file.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/utilkit.h"
#include "smtp/session.h"

#include <cstring>
#include <iterator>

namespace mailfile {

namespace {

using platform::HANDLE;
using platform::WCHAR;

static_assert(std::size(MAIL_FILE_FATE) == MAILSTAT_SENT + 1, "one fate per status");

// RFC 5321, 4.2.1: only a 5yz reply says that the same command will not succeed later. A 4yz
// reply asks for another attempt (greylisting, a full queue); an empty reply or other text means
// that the connection broke, and a later attempt may deliver.
constexpr int PERMANENT_REFUSAL = 5;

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

bool DeletesMailFile(bool sent, int32_t status, int replyClass) {
    if (sent)
        return true;
    if (status < 0 || static_cast<size_t>(status) >= std::size(MAIL_FILE_FATE))
        return false;
    switch (MAIL_FILE_FATE[status]) {
    case MailFileFate::Delete:
        return true;
    case MailFileFate::DeleteOnPermanentRefusal:
        return replyClass == PERMANENT_REFUSAL;
    case MailFileFate::Keep:
        break;
    }
    return false;
}

bool SendMailFile(const WCHAR* fileName, bool deleteAtFile, int32_t* status) {
    if (status != nullptr)
        *status = MAILSTAT_NONE;
    // Held without sharing for the whole send, so that no second sender or writer opens it.
    const HANDLE file =
        platform::CreateFile(fileName, platform::GENERIC_READ, platform::FILE_SHARE_NONE,
                             platform::OPEN_EXISTING, platform::FILE_ATTRIBUTE_NORMAL);
    TraceProgress(u"SendMail() with file '%ls'\n", fileName);
    if (file == platform::INVALID_HANDLE_VALUE) {
        TraceError(u"SendMail() file '%ls' does not exist\n", fileName);
        return false;
    }

    StoredMail stored;
    char problem[READ_PROBLEM_SIZE];
    if (!ReadMailFile(file, &stored, problem)) {
        // A damaged file is neither sent nor deleted: it may be the only copy of the mail.
        platform::CloseHandle(file);
        TraceError(u"SendMail(): Error: Mail file '%ls' not sent, %hs. The file is kept.\n",
                   fileName, problem);
        return false;
    }
    const auto& text = stored.Strings;

    MAIL_CONTENT mail{};
    if (stored.Lengths[SETTINGS_FILE_NAME] != 0) {
        mail.SettingsFileName = text[SETTINGS_FILE_NAME];
        TraceProgress(u"SendMail() settings file %hs\n", mail.SettingsFileName);
    } else {
        TraceError(u"SendMail() no settings file\n");
    }
    mail.Sender = text[SENDER];
    TraceProgress(u"SendMail() sender %hs\n", mail.Sender);
    mail.Recipient = text[RECIPIENT];
    TraceProgress(u"SendMail() recipient %hs\n", mail.Recipient);
    mail.Subject = text[SUBJECT];
    TraceProgress(u"SendMail() subject %hs\n", mail.Subject);
    mail.Body = text[BODY];
    TraceProgress(u"SendMail() body %hs\n", mail.Body);
    mail.AtFileValid = stored.Lengths[AT_FILE_NAME] != 0;
    mail.AtFileName = text[AT_FILE_NAME];
    TraceProgress(u"SendMail() attachment %hs\n", mail.AtFileName);
    mail.AtFileType = stored.AtFileType;
    // Informational only; a length beyond 2^31 - 1 shows as negative and is read by nobody.
    mail.SettingsFileNameLen = static_cast<int32_t>(stored.Lengths[SETTINGS_FILE_NAME]);
    mail.SenderLen = static_cast<int32_t>(stored.Lengths[SENDER]);
    mail.RecipientLen = static_cast<int32_t>(stored.Lengths[RECIPIENT]);
    mail.SubjectLen = static_cast<int32_t>(stored.Lengths[SUBJECT]);
    mail.BodyLen = static_cast<int32_t>(stored.Lengths[BODY]);
    mail.AtFileNameLen = static_cast<int32_t>(stored.Lengths[AT_FILE_NAME]);

    mail.Status = MAILSTAT_NONE;
    TraceProgress(u"SendMail() inifile %hs, sender %hs, recipient %hs, subject %hs, body %hs, "
                  u"attachment valid %d name %hs\n",
                  mail.SettingsFileName != nullptr ? mail.SettingsFileName : "(none)", mail.Sender,
                  mail.Recipient, mail.Subject, mail.Body, mail.AtFileValid ? 1 : 0,
                  mail.AtFileName);

    const bool sent = SMTP_SendMail(&mail);
    if (status != nullptr)
        *status = mail.Status;
    // The pipeline has closed the connection, but the reply buffer still holds the reply that
    // decided a refusal (statuses 5, 8, 11, 17); for any other status it is not looked at.
    const int replyClass = responseclass(SmtpSession.ReplyBuffer);
    // Closed before any deletion: the platform does not delete a file that is open.
    platform::CloseHandle(file);

    if (!DeletesMailFile(sent, mail.Status, replyClass))
        return sent;
    if (!platform::DeleteFile(fileName))
        TraceError(
            u"SendMail(): Error: Could not delete file '%ls'. File could be repetitive send! "
            u"(Error code = '0x%08x')\n",
            fileName, platform::GetLastError());
    // The attachment goes with the mail whether or not the mail file itself could be deleted.
    if (deleteAtFile && mail.AtFileValid)
        DeleteAttachment(mail.AtFileName);
    return sent;
}

} // namespace mailfile

bool SMTP_SendMail(unsigned short* FileName, bool DeleteAtFile) {
    // The caller's 16-bit path is the platform's wide string.
    return mailfile::SendMailFile(reinterpret_cast<const platform::WCHAR*>(FileName), DeleteAtFile,
                                  nullptr);
}
