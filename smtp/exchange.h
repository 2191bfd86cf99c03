// One SMTP step as a row, and the calls that run it: send the command, read the reply, judge it;
// apart, so that commands can go out ahead of their replies, and in one exchange. Each phase is a
// short list of rows; a failure leaves the row's status in the mail record and writes the row's
// line, so what a step sends and how it fails stand side by side.
#pragma once

#include "platform/types.h"
#include "smtp/session.h"
#include <smtpmail/mail_content.h>

#include <string_view>

// How a step's command goes to the server.
enum class Send : uint8_t {
    Nothing,     // the greeting, and nothing else: the server speaks first (RFC 5321, 3.1)
    Line,        // `text`, the argument, then `end`: one command line
    Secret,      // a credential line: its progress line shows none of it, and it is wiped once sent
    MailDataEnd, // the terminating line behind the mail data still staged (RFC 5321, 4.1.1.4)
};

struct SmtpStep {
    Send send = Send::Line;
    std::string_view text = {}; // the command, or its part before the argument
    // The part after the argument. Parameters of the command (RFC 5321, 4.1.2: "MAIL FROM:<a>
    // SIZE=n") go after it, before the CR LF that ends it.
    std::string_view end = {};
    Wait wait = Wait::Command;
    platform::DWORD pauseMs = 0; // the least time between the send and the read of the reply
    int wanted = SMTP_OK;        // the reply class the step needs
    // The statuses that a failure leaves in the mail record. MAILSTAT_NONE sets none: the steps of
    // the logon and the logoff leave the status to the send pipeline.
    MailStatus sendFailed = MAILSTAT_NONE;
    MailStatus noReply = MAILSTAT_NONE;
    MailStatus rejected = MAILSTAT_NONE;
    // Their lines (null: none). An argument with a CR or an LF is refused as a failed send, with
    // `badArgumentLine` before `sendFailedLine` when the step has one.
    const platform::WCHAR* badArgumentLine = nullptr;
    const platform::WCHAR* sendFailedLine = nullptr;
    const platform::WCHAR* noReplyLine = nullptr;
    const platform::WCHAR* rejectedLine = nullptr;
    // The reply's acceptance decides the mail, as its refusal does (the verdict after the data):
    // both keep the reply in the mail's outcome. Any other step's reply decides only when it
    // fails the step.
    bool acceptanceDecides = false;
    // A refusal of this step with a whole, well-formed reply leaves the server waiting for the
    // next command, so the session may still end with QUIT (SmtpMailState::QuitAllowed, read by
    // EndAfterFailure).
    bool quitAfterRefusal = false;
    // A step of a mail transaction (MAIL FROM, RCPT TO, DATA, the verdict, RSET), whose reply must
    // be in step with the commands sent (InStep): one that is not fails as a broken session does.
    bool inTransaction = false;
};

// Sends the step's command with `argument` and `parameters` (Send::Line and Send::Secret; each
// parameter with its leading blank, as " SIZE=1000"). The line is formatted in the connection's
// CommandBuffer and never cut: an argument or parameters with a line break (it would end the
// command early and smuggle the rest in as a command of its own, RFC 5321, 2.3.8) or a line that
// does not fit the buffer is not sent at all. False on any failure, with `badArgumentLine` for a
// line break; the caller fails the step (StepFails, Fault::Send).
bool SendCommand(SmtpConnection& connection, const SmtpStep& step, std::string_view argument = {},
                 std::string_view parameters = {});

// The length of the step's command line with `argument` and `parameters`, its CR LF included.
size_t CommandLength(const SmtpStep& step, std::string_view argument = {},
                     std::string_view parameters = {});
// Formats that line at `out`, which has room for `room` bytes, and a zero byte after it; `length`
// is the line's length. False, with `badArgumentLine` for a line break, when the line may not be
// sent or does not fit. SendCommand's formatting, for commands that go out together.
bool FormatCommand(const SmtpStep& step, std::string_view argument, std::string_view parameters,
                   char* out, size_t room, size_t& length);

// Reads the reply to the step's command within the step's wait into `reply`.
bool ReadReply(SmtpConnection& connection, const SmtpStep& step, SmtpReply& reply);

// Whether `reply` is of the step's class.
bool Accepted(const SmtpStep& step, const SmtpReply& reply);

// Whether another reply is due after the one read: a reply inside a pipelined group, or the last
// one the client awaits.
enum class Due : bool { Last, More };
// Whether `reply` to a transaction step leaves the session in step with the commands sent: it is
// of a class the step can take (its own, 4 or 5; a 250 to DATA or a 354 after the data is not),
// and, when it is the last reply due, no byte came behind it. A server that sends what was never
// asked for has put every later reply one off: none of them may decide a mail. Any other step's
// reply is in step.
bool InStep(const SmtpConnection& connection, const SmtpStep& step, const SmtpReply& reply,
            Due due = Due::Last);
// For a reply that is not in step: a line that says so, then the step fails as its receive would
// (Fault::Receive: the mail's fate as when the session breaks there, and no QUIT after it).
bool OutOfStep(SmtpSessionRecord& session, const SmtpStep& step, MAIL_CONTENT* mail);

// InStep, then Accepted(step, reply), or fails with the row's `rejected` status and line. A
// reply that decides the mail is kept in its outcome (NoteDecidingReply).
bool JudgeReply(SmtpSessionRecord& session, const SmtpStep& step, const SmtpReply& reply,
                MAIL_CONTENT* mail, Due due = Due::Last);

// A step's command and its reply, unjudged: SendCommand (for Send::MailDataEnd the end of the
// DATA sink), pauseMs, ReadReply into `reply`, which the caller then reads and judges (the EHLO
// reply, whose refusal leads to HELO; STARTTLS, which wants 220; a token's 334 challenge). False,
// with the row's status set in `mail` (when not null) and its line, when the send or the receive
// failed.
bool SendAndRead(SmtpSessionRecord& session, const SmtpStep& step, MAIL_CONTENT* mail,
                 SmtpReply& reply, std::string_view argument = {},
                 std::string_view parameters = {});

// A step on the session: SendAndRead, then JudgeReply. False on any failure, with the row's
// status set in `mail` (when not null) and its line.
bool Exchange(SmtpSessionRecord& session, const SmtpStep& step, MAIL_CONTENT* mail,
              std::string_view argument = {}, std::string_view parameters = {});

// Keeps `reply`, the one that answered `step`, as the reply that decided the mail, in the facts
// of the mail under way (none outside a mail: RSET and QUIT belong to no mail).
void NoteDecidingReply(SmtpSessionRecord& session, const SmtpStep& step, const SmtpReply& reply);

// The command a step sends, as a person names it: its text up to the argument ("EHLO",
// "AUTH LOGIN", "MAIL FROM"); "greeting" for the greeting, "USER" and "PASSWORD" for the lines of
// AUTH LOGIN, "end of data" for the terminator.
std::string_view StepCommand(const SmtpStep& step);

// What went wrong in a step before its reply could be judged.
enum class Fault : uint8_t { Send, Receive };
// Sets the row's status for `fault` in `mail` (when not null and the row has one), writes its
// line, and returns false. For the steps whose sending is the mail data writer's.
bool StepFails(SmtpSessionRecord& session, const SmtpStep& step, Fault fault, MAIL_CONTENT* mail);
// The step refused by `reply`, its own reply: the row's `rejected` status and line, the reply
// kept as the deciding one, and QUIT allowed after it where the row allows it. False.
bool StepRefused(SmtpSessionRecord& session, const SmtpStep& step, const SmtpReply& reply,
                 MAIL_CONTENT* mail);

// The client refuses to go on with a step it has not sent (a credential that does not fit, no
// mechanism to log in with, a mail the server cannot take): the server waits for a command, so
// the session may end with QUIT (SmtpMailState::QuitAllowed). False.
bool RefusedByClient(SmtpSessionRecord& session);

// Clears a buffer that held a credential, in a way the compiler may not drop as a dead store.
void WipeCredential(char* bytes, size_t count);
