// The sending of a stored mail file, with the status that the exported overload keeps to itself.
#pragma once

#include "api/mail_content.h"
#include "platform/types.h"

namespace mailfile {

// What becomes of a mail file after its send.
enum class MailFileFate {
    Keep,   // another attempt may deliver it
    Delete, // sent, or sending it again cannot succeed
    // Delete only when the server's reply that decided the status was a permanent refusal
    // (class 5); keep it after a temporary one (class 4) or a closed connection.
    DeleteOnPermanentRefusal,
};

// The fate by status, 0 to 19.
inline constexpr MailFileFate MAIL_FILE_FATE[] = {
    MailFileFate::Keep,                     // 0 MAILSTAT_NONE (never final)
    MailFileFate::Delete,                   // 1 MAILSTAT_SETTINGS_ERROR
    MailFileFate::Keep,                     // 2 MAILSTAT_LOGON_FAILED
    MailFileFate::Keep,                     // 3 MAILSTAT_MAILFROM_SEND_FAILED
    MailFileFate::Keep,                     // 4 MAILSTAT_MAILFROM_NO_REPLY
    MailFileFate::DeleteOnPermanentRefusal, // 5 MAILSTAT_MAILFROM_REJECTED
    MailFileFate::Keep,                     // 6 MAILSTAT_RCPT_SEND_FAILED
    MailFileFate::Keep,                     // 7 MAILSTAT_RCPT_NO_REPLY
    MailFileFate::DeleteOnPermanentRefusal, // 8 MAILSTAT_RCPT_REJECTED
    MailFileFate::Keep,                     // 9 MAILSTAT_DATA_SEND_FAILED
    MailFileFate::Keep,                     // 10 MAILSTAT_DATA_NO_REPLY
    MailFileFate::DeleteOnPermanentRefusal, // 11 MAILSTAT_DATA_REJECTED
    MailFileFate::Keep,                     // 12 MAILSTAT_HEADER_SEND_FAILED
    MailFileFate::Keep,                     // 13 MAILSTAT_BODY_SEND_FAILED
    MailFileFate::Keep,                     // 14 MAILSTAT_ATTACHMENT_FAILED
    MailFileFate::Keep,                     // 15 MAILSTAT_TERMINATOR_SEND_FAILED
    MailFileFate::Keep,                     // 16 MAILSTAT_RESULT_NO_REPLY
    MailFileFate::DeleteOnPermanentRefusal, // 17 MAILSTAT_MESSAGE_REJECTED
    // The server has accepted the mail before the logoff failed: sending it again would deliver
    // it a second time.
    MailFileFate::Delete, // 18 MAILSTAT_LOGOFF_FAILED
    MailFileFate::Delete, // 19 MAILSTAT_SENT
};

// Whether a mail file goes after a send with result `sent` that ended with `status`; `replyClass`
// is the class of the reply that decided the status (responseclass of the reply buffer), looked
// at only for a refusal. A status outside the table keeps the file.
bool DeletesMailFile(bool sent, int32_t status, int replyClass);

// SMTP_SendMail for a mail file; `status`, when not null, receives the status that the send left
// in its record (MAILSTAT_NONE when nothing was sent).
bool SendMailFile(const platform::WCHAR* fileName, bool deleteAtFile, int32_t* status);

} // namespace mailfile
