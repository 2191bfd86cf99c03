// A drain's session: the mails of one call sent one after the other, consecutive mails of one
// logon on one session (logon once, a mail transaction each, RSET after a refused one, QUIT at
// the end). A mail sent alone is a drain of one mail.
#pragma once

#include "diag/mail_outcome.h"
#include "message/message.h"
#include "smtp/logon_record.h"
#include <smtpmail/mail_content.h>

struct MailDrain {
    // The drain holds one mail: its session ends with it, with QUIT right after its verdict or
    // as after a failure, and a QUIT that gets no reply leaves it status 18.
    bool alone = false;
    bool open = false;        // a session is logged on, by `logon`
    SmtpLogon logon{};        // the logon of the open session
    LogonFacts logonFacts{};  // what that logon found out, which every mail on it reports
    bool logonFailed = false; // the logon `failed` has failed in this drain
    SmtpLogon failed{};
    MailOutcome failure{}; // its outcome, which every later mail of that logon takes
    // The caller's outcome of the mail that awaits its verdict on the open session (its data
    // ended; SmtpSession.Awaited), completed when the verdict comes; null when none awaits.
    MailOutcome* awaited = nullptr;
};

// Loads the settings that `mail` names and sends it on the drain's session: the session stays
// when the settings give the same logon, ends with QUIT when they give another, and is made
// when none is open. After a refusal RSET leaves the session ready for the next mail; a failure
// that leaves it in no known state (a send, a receive, a 421, mail data begun) closes it, and the
// next mail makes a new one. Once a logon has failed, every later mail for the same logon fails
// with its outcome without a connection. `outcome` as SendMailWithOutcome gives it, except
// that the mail is sent (status 19) once the server has taken it: QUIT comes after the last mail.
//
// Where the server offers PIPELINING, a mail whose data has ended waits for its verdict: its end
// goes out in one send with the next mail's MAIL FROM and RCPT TO, or with QUIT, and its verdict
// is read before their replies (RFC 2920, 3.1). The call then returns false with the status 0 and
// DrainAwaits(drain, outcome) true; `outcome` (and the record) must stay where they are, and are
// completed by the next call or EndDrain, which always decide the mail that awaits before they
// return. A verdict that costs the session (none came, or 421) decides its own mail only: the
// next mail goes on a new session.
//
// The mail data comes from `source`: composed from the record, or a message that comes whole.
bool SendMailInDrain(MailDrain& drain, MAIL_CONTENT* mail, MailOutcome& outcome,
                     const MessageSource& source = COMPOSED_MESSAGE);
// Whether the mail whose outcome is `outcome` still awaits its verdict.
inline bool DrainAwaits(const MailDrain& drain, const MailOutcome& outcome) {
    return drain.awaited == &outcome;
}

// SendMailWithOutcome for a mail whose data comes from `source`.
bool SendMessageWithOutcome(MAIL_CONTENT* mail, const MessageSource& source, MailOutcome* outcome);

// The mail that awaits its verdict decided now, its end sent alone; the session stays open.
void DecideAwaited(MailDrain& drain);

// QUIT on the session that is still open (right behind the data of a mail that awaits its
// verdict, which is then decided), and the credentials the drain kept cleared.
void EndDrain(MailDrain& drain);
