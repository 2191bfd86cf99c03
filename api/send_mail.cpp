// The send pipeline: the string and record overloads of SMTP_SendMail and SMTP_SendInfoMail.
#include "api/mail_content.h"

#include "diag/trace.h"
#include "settings/mail_settings.h"
#include "smtp/phases.h"
#include "smtp/session.h"

#include <cstring>

namespace {

// The record requires its strings present; an absent argument of the string overload is sent as
// an empty text rather than read through a null pointer.
const char* TextOrEmpty(const char* text) {
    return text != nullptr ? text : "";
}

int32_t LengthOf(const char* text) {
    return text != nullptr ? static_cast<int32_t>(std::strlen(text)) : 0;
}

// The phases after the logon, in order. Each sets the mail's status when it fails.
using MailPhase = bool (*)(MAIL_CONTENT*);
constexpr MailPhase MAIL_PHASES[] = {SMTP_SendEnvelope, SMTP_SendHeader, SMTP_SendBody};

} // namespace

bool SMTP_SendMail(const char* SettingsFileName, const char* Sender, const char* Recipient,
                   const char* Subject, const char* Body, const char* AtFileName,
                   const char* /*AtFileContent: not part of a mail sent at once*/, int AtFileType) {
    MAIL_CONTENT mail{};
    mail.SettingsFileNameLen = LengthOf(SettingsFileName);
    mail.SettingsFileName = SettingsFileName;
    mail.SenderLen = LengthOf(Sender);
    mail.Sender = TextOrEmpty(Sender);
    mail.RecipientLen = LengthOf(Recipient);
    mail.Recipient = TextOrEmpty(Recipient);
    mail.SubjectLen = LengthOf(Subject);
    mail.Subject = TextOrEmpty(Subject);
    mail.BodyLen = LengthOf(Body);
    mail.Body = TextOrEmpty(Body);
    mail.AtFileNameLen = LengthOf(AtFileName);
    mail.AtFileName = AtFileName;
    mail.AtFileType = AtFileType;
    mail.AtFileValid = AtFileName != nullptr && AtFileName[0] != '\0';
    mail.Status = MAILSTAT_NONE;
    return SMTP_SendMail(&mail);
}

bool SMTP_SendMail(MAIL_CONTENT* mail) {
    if (mail == nullptr)
        return false;
    if (!ReadIniSettings(mail->SettingsFileName)) {
        mail->Status = MAILSTAT_SETTINGS_ERROR;
        TraceError(u"SendMail(): Error: There are errors in the file %hs\n",
                   mail->SettingsFileName);
        return false;
    }
    return SMTP_SendInfoMail(mail);
}

bool SMTP_SendInfoMail(MAIL_CONTENT* mail) {
    if (mail == nullptr)
        return false;
    mail->Status = MAILSTAT_NONE;

    if (!SMTP_Logon(MailSettings.MAILSERVER_IP_ADDRESS)) {
        TraceError(u"SendInfoMail(): Error: Could not login to SMTP server!\n");
        SMTP_CloseConnection();
        mail->Status = MAILSTAT_LOGON_FAILED;
        return false;
    }
    // After a failed phase the connection ends without QUIT: a mail whose data had begun is then
    // never terminated, so the server discards it (RFC 5321, 4.1.1.4).
    for (const MailPhase phase : MAIL_PHASES) {
        if (!phase(mail)) {
            SMTP_CloseConnection();
            return false;
        }
    }
    if (!SMTP_Logoff()) {
        mail->Status = MAILSTAT_LOGOFF_FAILED; // the logoff has closed the connection
        return false;
    }
    // The log entry sees the record as it stands here (Status still 0); its result changes
    // nothing of the outcome.
    SMTP_Log2v5Log(*mail);
    mail->Status = MAILSTAT_SENT;
    return true;
}
