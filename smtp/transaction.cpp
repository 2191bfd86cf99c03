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
// The same with the verdict left for what follows.
constexpr MailPhase MAIL_PHASES_AHEAD[] = {
    {SendEnvelope, MAILSTAT_MAILFROM_SEND_FAILED},
    {SendHeader, MAILSTAT_DATA_SEND_FAILED},
    {SendBodyAhead, MAILSTAT_BODY_SEND_FAILED},
};

bool RunPhases(SmtpSessionRecord& session, const MailSettingsRecord& settings, MAIL_CONTENT* mail,
               MailStatus& thrown, VerdictRead read) {
    for (const MailPhase& phase : read == VerdictRead::Now ? MAIL_PHASES : MAIL_PHASES_AHEAD) {
        thrown = phase.thrown;
        if (!phase.run(session, settings, mail))
            return false;
    }
    return true;
}

} // namespace

bool SendMailTransaction(SmtpSessionRecord& session, const MailSettingsRecord& settings,
                         MAIL_CONTENT* mail, SessionFacts& facts, MailStatus& thrown,
                         const MessageSource& source, VerdictRead read) {
    const BoundFacts bound(session, facts);
    BeginMail(session);
    session.Mail.Composed.source = &source;
    const bool done = RunPhases(session, settings, mail, thrown, read);
    // A mail refused before its envelope went out (by the server's offers) leaves the mail before
    // it still waiting: it goes out now, alone.
    if (session.Awaited.verdict == Verdict::Awaited && session.Awaited.mail != mail)
        SettleAwaited(session, false);
    return done;
}
