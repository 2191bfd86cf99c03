// The phases of an SMTP session: the logon, the mail transactions on it, each with its envelope,
// header and body, RSET between them, and the logoff.
#pragma once

#include "settings/mail_settings_record.h"
#include "smtp/exchange.h"
#include "smtp/logon_record.h"
#include "smtp/session.h"
#include <smtpmail/mail_content.h>

#include <atomic>

// Connection (the first mail's start), TLS and greeting, EHLO (HELO when refused), STARTTLS,
// AUTH when a password or a token file is set, by `logon` and nothing else. No status of its
// own: the caller's is 2.
bool Logon(SmtpSessionRecord& session, const SmtpLogon& logon);
// Whether the logon writes its Error line for a login in clear text across a network (true by
// default); the outcome's ClearTextLogin is set either way. A program that tells its user itself,
// once, turns it off.
extern std::atomic<bool> ClearTextLoginLine;

// One mail transaction on a logged-on session: the start of the mail (BeginMail), then the
// envelope, the header and the body with the server's verdict, the mail data taken from
// `source` (the mail composed from its record, or a message that comes whole). The
// first phase that fails sets the mail's status (3 to 17) and ends the transaction; `thrown` is
// kept at the status that an exception from below would leave at each point (the first of the
// phase's own).
//
// With VerdictRead::Later the transaction ends with the end of the data staged: the mail waits in
// session.Awaited for what follows it (SettleAwaited, or the next transaction, whose MAIL FROM and
// RCPT TO go out in one send behind it and whose replies come after its verdict). A transaction
// that begins with a mail awaiting its verdict leaves that mail decided (session.Decided) when it
// returns, whatever became of its own; when that verdict cost the session (lost, or 421), this
// mail was not judged: it returns false with the status MAILSTAT_NONE, to be sent on a new one.
enum class VerdictRead : bool { Now, Later };
bool SendMailTransaction(SmtpSessionRecord& session, const MailSettingsRecord& settings,
                         MAIL_CONTENT* mail, MailStatus& thrown,
                         const MessageSource& source = COMPOSED_MESSAGE,
                         VerdictRead read = VerdictRead::Now);
// The mail in session.Awaited, if any: its end sent (with QUIT behind it when `quit`), its
// verdict read and judged into its record and outcome (session.Decided). With `quit`, QUIT's
// reply is read after an accepted verdict and the connection closed whatever came; true when
// QUIT was answered. Without, true when the verdict was read.
bool SettleAwaited(SmtpSessionRecord& session, bool quit);
// The mail in session.Awaited decided as lost without a word to the server (the session is
// closed by the caller): status `status`, no reply.
void AbandonAwaited(SmtpSessionRecord& session, MailStatus status);
// An address that cannot go out in MAIL FROM or RCPT TO at all: with the blanks around it
// dropped, it holds '<', '>', a blank or a control byte (below 0x20, or 0x7F), which would end
// its command or its path early and put the rest behind it (a line break a command of its own,
// a '>' ESMTP parameters such as NOTIFY or ORCPT). The first such field of the mail, or None.
enum class EnvelopeFault { None, Sender, Recipient };
EnvelopeFault FindEnvelopeFault(const MAIL_CONTENT& mail);
// Before any connection: true when the envelope can go out; otherwise the status and the line of
// its failed send (3 for the sender, 6 for a recipient), and false.
bool CheckEnvelope(MAIL_CONTENT* mail);
// MAIL FROM and one RCPT TO per recipient (the addresses without the blanks around them); status
// 3 to 8 on failure. A mail in session.Awaited goes out in front of the first group, and its
// verdict is read before that group's replies.
bool SendEnvelope(SmtpSessionRecord& session, const MailSettingsRecord& settings,
                  MAIL_CONTENT* mail);
// The envelope's commands with the parameters settled (PrepareEnvelope): MAIL FROM with
// parameters.mailFrom, each RCPT TO with parameters.rcptTo; in groups when the server offers
// PIPELINING. Counts the recipients accepted (SmtpMailState::Recipients).
struct EnvelopeParameters;
bool SendEnvelopeCommands(SmtpSessionRecord& session, MAIL_CONTENT* mail,
                          const EnvelopeParameters& parameters);
// DATA and the header block; status 9 to 12 on failure.
bool SendHeader(SmtpSessionRecord& session, const MailSettingsRecord& settings, MAIL_CONTENT* mail);
// The body (plain or multipart with the attachment), the terminator and the verdict; 13 to 17.
bool SendBody(SmtpSessionRecord& session, const MailSettingsRecord& settings, MAIL_CONTENT* mail);
// The body and the terminator staged: the mail then awaits its verdict in session.Awaited.
bool SendBodyAhead(SmtpSessionRecord& session, const MailSettingsRecord& settings,
                   MAIL_CONTENT* mail);
// For SendEnvelope: the awaited mail's staged end sent, marked as followed by more; false, with
// the mail decided as lost (status 15), when the send failed. Then its verdict read, once the
// commands behind it are sent.
bool SendAwaitedEnd(SmtpSessionRecord& session, bool more);
// Whether a mail's verdict may wait behind what follows it: the server pipelines, and answers the
// end of the data once per mail (not once per recipient).
bool PipelinesVerdicts(const SmtpConnection& connection);
// Whether a mail goes in BDAT chunks: the server offers CHUNKING and its verdicts pipeline, so
// the chunks' replies need not be waited for (RFC 3030, 4.2).
bool ChunksMail(const SmtpConnection& connection);
// `due`: whether replies are due behind the verdict (the commands sent with it).
void ReadAwaitedVerdict(SmtpSessionRecord& session, Due due);
// The verdict read behind other commands (session.Decided) no longer trusted, when a reply to
// those commands turned out of step: which line was the verdict is not known, so its mail is
// decided as if the session had broken before it (status 16, no reply), and kept.
void DistrustDecided(SmtpSessionRecord& session);

// RSET (RFC 5321, 4.1.1.5): the server forgets the transaction under way, so that the next mail
// begins on a clean state; false, with a line, when it fails or is refused.
bool ResetTransaction(SmtpSessionRecord& session);

// Ends the session after a failed logon or transaction: with QUIT and its reply (read within a
// short bound, judged by nothing) when the step failed by a refusal after which the server waits
// for a command (SmtpMailState::QuitAllowed), never after a failed send or receive or once the
// mail data has begun; then closes the connection.
void EndAfterFailure(SmtpSessionRecord& session);
// QUIT and its reply; closes the connection in every case.
bool Logoff(SmtpSessionRecord& session);
// Logoff's two halves, for a QUIT that goes out behind other bytes: the command (false when its
// send failed, with its line) and the reading of its reply (false when none came); neither
// closes the connection.
bool SendQuit(SmtpSessionRecord& session);
bool ReadQuitReply(SmtpSessionRecord& session);
