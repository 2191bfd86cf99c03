// The command's sendmail interface: `smtpmail sendmail`, and the command run under the names
// sendmail and mailq; `smtpmail queue`, the outbox listed.
#pragma once

#include "api/mail_internal.h"

#include <optional>
#include <string>

// The command run as `sendmail ...` or `mailq ...` (the name it was started by, argv[0]): its
// exit status; nothing when it was started by another name.
std::optional<int> RunByProgramName(int argc, char** argv);

// `smtpmail sendmail ARGS...` and `smtpmail queue ARGS...`: argv[0] is the command's word.
int RunSendmail(int argc, char** argv);
int RunQueue(int argc, char** argv);

// From the command's own outcome words (smtpmail.cpp): why a mail was not sent, with its status,
// and the result line of a stored mail's send.
std::string MailNotSentCause(const std::string& settings, const MailOutcome& outcome);
std::string StoredMailResult(const MailOutcome& outcome);
