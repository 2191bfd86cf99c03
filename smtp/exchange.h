// One SMTP step as a row, and the one exchange that runs it: send the command, read the reply,
// judge its class. Each phase is a short list of rows; a failure leaves the row's status in the
// mail record and writes the row's line, so what a step sends and how it fails stand side by side.
#pragma once

#include "api/mail_content.h"
#include "platform/types.h"
#include "smtp/session.h"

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
    std::string_view end = {};  // the part after the argument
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
    // both leave SmtpSession.Mail.ReplyDecided set. Any other step's reply decides only when it
    // fails the step.
    bool acceptanceDecides = false;
};

// Whether the reply is judged by the exchange or left to the caller (the EHLO reply, whose refusal
// leads to HELO; the QUIT reply, whose refusal fails nothing).
enum class Judge : bool { Now, Later };

// Sends the step's command with `argument` (Send::Line and Send::Secret), waits pauseMs, reads
// the reply into SmtpSession.ReplyBuffer within the step's wait and, with Judge::Now, judges it.
// The command line is formatted in SmtpSession.CommandBuffer and never cut: an argument with a
// line break (it would end the command early and smuggle the rest in as a command of its own,
// RFC 5321, 2.3.8) or a line that does not fit the buffer is not sent at all and fails as a failed
// send. False on any failure, with the row's status set in `mail` (when not null) and its line.
bool Exchange(const SmtpStep& step, MAIL_CONTENT* mail, std::string_view argument = {},
              Judge judge = Judge::Now);

// Whether SmtpSession.ReplyBuffer holds a reply of the step's class.
bool Accepted(const SmtpStep& step);
// Accepted, or fails with the row's `rejected` status and line. Either way notes in
// SmtpSession.Mail.ReplyDecided whether the reply decided the mail.
bool JudgeReply(const SmtpStep& step, MAIL_CONTENT* mail);

// What went wrong in a step.
enum class Fault : uint8_t { Send, Receive, Reply };
// Sets the row's status for `fault` in `mail` (when not null and the row has one), writes its
// line, and returns false. A Fault::Reply marks the reply in ReplyBuffer as the deciding one. For
// the steps whose sending is the mail data writer's.
bool StepFails(const SmtpStep& step, Fault fault, MAIL_CONTENT* mail);

// Clears a buffer that held a credential, in a way the compiler may not drop as a dead store.
void WipeCredential(char* bytes, size_t count);
