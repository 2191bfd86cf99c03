/*
 * Turns the test's named fields into a mail record, deriving the attachment flag from the pointer
 * alone, so an empty but non-null path counts as an attachment.
 */
#include "support/mail_fixture.h"

namespace testing_support {

MAIL_CONTENT TestMail(const MailFields& fields) {
    MAIL_CONTENT mail{};
    mail.SettingsFileName = fields.settings;
    mail.Sender = fields.sender;
    mail.Recipient = fields.recipient;
    mail.Subject = fields.subject;
    mail.Body = fields.body;
    mail.AtFileName = fields.attachment;
    mail.AtFileType = fields.type;
    mail.AtFileValid = fields.attachment != nullptr;
    mail.Status = fields.status;
    return mail;
}

} // namespace testing_support
