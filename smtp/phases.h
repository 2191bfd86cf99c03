// The SMTP phases of one mail, in the order that SMTP_SendInfoMail runs them.
#pragma once

#include "api/mail_content.h"
#include "smtp/session.h"

inline constexpr const char* MIME_BOUNDARY = "--NextPartkljODsBhgSGhgsie+/kDs";

// Connection, greeting, EHLO (HELO when refused), AUTH LOGIN when a password is set.
bool SMTP_Logon(const char* server);
// MAIL FROM and one RCPT TO per recipient; status 3 to 8 on failure.
bool SMTP_SendEnvelope(MAIL_CONTENT* mail);
// DATA and the header block; status 9 to 12 on failure.
bool SMTP_SendHeader(MAIL_CONTENT* mail);
// The body (plain or multipart with the attachment), the terminator and the verdict; 13 to 17.
bool SMTP_SendBody(MAIL_CONTENT* mail);
// QUIT and its reply; closes the connection in every case.
bool SMTP_Logoff();

// The Date value for now, "Tue, 5 Mar 2024 09:07:03 +0100", formatted into session.Mail.DateText
// (which the next call overwrites).
const char* FormatMailDate(SmtpSessionRecord& session);
