// One mail transaction on a logged-on session: envelope, header, body and verdict.
#include "smtp/phases.h"

namespace {

// The phases of a transaction, in order. Each sets the mail's status when it fails; `thrown` is
// the status of a phase that an exception from below ends (out of memory in the host's code):
// the first of the phase's own, as if its first send had failed.
struct MailPhase {
    bool (*run)(SmtpSessionRecord&, const MailSettingsRecord&, MAIL_CONTENT*);
    MailStatus thrown;
};

constexpr MailPhase MAIL_PHASES[] = {
    {SendEnvelope, MAILSTAT_MAILFROM_SEND_FAILED},
    {SendHeader, MAILSTAT_DATA_SEND_FAILED},
    {SendBody, MAILSTAT_BODY_SEND_FAILED},
};

} // namespace

bool SendMailTransaction(SmtpSessionRecord& session, const MailSettingsRecord& settings,
                         MAIL_CONTENT* mail, MailStatus& thrown, const MessageSource& source) {
    BeginMail(session);
    session.Mail.Composed.source = &source;
    for (const MailPhase& phase : MAIL_PHASES) {
        thrown = phase.thrown;
        if (!phase.run(session, settings, mail))
            return false;
    }
    return true;
}
