// A drain's session: the stored mails of one call sent one after the other, consecutive mails of
// one server and login on one session (logon once, a mail transaction each, RSET after a refused
// one, QUIT at the end).
#pragma once

#include "message/message.h"
#include "settings/mail_settings.h"
#include "smtp/outcome.h"
#include <smtpmail/mail_content.h>

struct MailDrain {
    bool open = false;           // a session is logged on, with the settings in `logon`
    MailSettingsRecord logon{};  // what the session's logon read of the settings
    bool logonFailed = false;    // a logon with the settings in `failed` has failed in this drain
    MailSettingsRecord failed{}; // and what it read of them
    MailOutcome failure{};       // its outcome, which every later mail for that logon takes
};

// Loads the settings that `mail` names and sends it on the drain's session: the session stays
// when the settings give the same logon, ends with QUIT when they give another, and is made
// when none is open. After a refusal RSET leaves the session ready for the next mail; a failure
// that leaves it in no known state (a send, a receive, a 421, mail data begun) closes it, and the
// next mail makes a new one. Once a logon has failed, every later mail for the same logon fails
// with its outcome without a connection. `outcome` as SendMailWithOutcome gives it, except
// that the mail is sent (status 19) once the server has taken it: QUIT comes after the last mail.
// With `prepared` the mail data is that message, the record giving the envelope.
bool SendMailInDrain(MailDrain& drain, MAIL_CONTENT* mail, MailOutcome& outcome,
                     const PreparedMessage* prepared = nullptr);

// SendMailWithOutcome for a mail whose data is the prepared message (null: the record's).
bool SendPreparedWithOutcome(MAIL_CONTENT* mail, const PreparedMessage* prepared,
                             MailOutcome* outcome);

// QUIT on the session that is still open, and the credentials the drain kept cleared.
void EndDrain(MailDrain& drain);
