// What a mail asks of the server's extensions, settled before MAIL FROM: the parameters of MAIL
// FROM (SIZE=n, RFC 1870; BODY=8BITMIME, RFC 6152; BODY=BINARYMIME, RFC 3030; SMTPUTF8, RFC 6531)
// and the mails that this server cannot take, refused before anything of them is sent.
#pragma once

#include <smtpmail/mail_content.h>

#include "message/message.h"
#include "settings/mail_settings_record.h"
#include "smtp/command_parameters.h"
#include "smtp/session.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// The parameters of the envelope's commands: MAIL FROM's, and those that every RCPT TO carries.
struct EnvelopeParameters {
    CommandParameters mailFrom;
    CommandParameters rcptTo;
};

// Plans the mail (PlanMail into session.Mail.Composed, its refusal told by the header phase) and
// settles the parameters of MAIL FROM by what session.Connection.Offers holds: SIZE=n when the
// server offers SIZE, BODY=BINARYMIME when a part goes "binary" (the mail goes in BDAT chunks to
// a server that offers BINARYMIME), else BODY=8BITMIME when a part goes "8bit", SMTPUTF8 when an
// address holds non-ASCII bytes. False, with an Error line and the facts in the mail's outcome,
// when the server cannot take the mail: an address with non-ASCII bytes to a server that does not
// offer SMTPUTF8, or one that is not valid UTF-8 (status 3, MAILSTAT_MAILFROM_SEND_FAILED: nothing
// was sent, and a stored mail is kept for a server that can); a mail larger than the server's
// declared SIZE limit (status 5, MAILSTAT_MAILFROM_REJECTED, by the server's own word: permanent).
// Either refusal leaves the server waiting for a command, so the session may end with QUIT
// (SmtpMailState::QuitAllowed). A parameter that does not fit its command fails the mail as the
// command's failed send (status 3), with a line.
bool PrepareEnvelope(SmtpSessionRecord& session, const MailSettingsRecord& settings,
                     MAIL_CONTENT* mail, EnvelopeParameters& out);
