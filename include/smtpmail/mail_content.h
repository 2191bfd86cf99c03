// smtpmail: the library's public interface.
//
// The server is the one that the mail's settings file names (port 2525 unless PORT names
// another, in clear or over TLS): a mail sent at once goes on a session of its own, the stored
// mails of one SMTP_SendMailFiles call that share a server and login on one session. Every function
// returns true on success; the reason for a failure is the status code left in MAIL_CONTENT::Status
// and the trace output. Nothing is thrown.
//
// Calls may come from several threads at once: each holds one lock of the process for its whole
// run, so calls that overlap wait their turn. C callers use smtpmail/smtpmail.h, whose functions
// have names of their own over the same code.
#pragma once

#include <cstdint>

// The mail record. Its field order and types are part of the exported interface: the record
// crosses the library's boundary by address and, for SMTP_Log2v5Log, by value.
struct MAIL_CONTENT {
    int32_t SettingsFileNameLen;  // length words are informational; no send reads them
    const char* SettingsFileName; // path of the mail's settings file (section "SMTP")
    int32_t SenderLen;
    const char* Sender; // the sender's address
    int32_t RecipientLen;
    const char* Recipient; // one or more addresses, separated by ';' or ','
    int32_t SubjectLen;
    const char* Subject;
    int32_t BodyLen;
    const char* Body; // the text of the mail
    int32_t AtFileNameLen;
    const char* AtFileName; // path of the attachment file; read only when AtFileValid
    int32_t AtFileType; // 0 text (line ends made CR LF), 1 binary (base64), 2 PNG inline (base64)
    bool AtFileValid;   // the mail carries an attachment: a multipart message
    int32_t Status;     // a MailStatus: the outcome of the last send of this record
};

// The outcome of a send. A failed send ends with 1 to 18, a successful one with 19.
enum MailStatus : int32_t {
    MAILSTAT_NONE = 0,
    MAILSTAT_SETTINGS_ERROR = 1,
    MAILSTAT_LOGON_FAILED = 2,
    MAILSTAT_MAILFROM_SEND_FAILED = 3,
    MAILSTAT_MAILFROM_NO_REPLY = 4,
    MAILSTAT_MAILFROM_REJECTED = 5,
    MAILSTAT_RCPT_SEND_FAILED = 6,
    MAILSTAT_RCPT_NO_REPLY = 7,
    MAILSTAT_RCPT_REJECTED = 8,
    MAILSTAT_DATA_SEND_FAILED = 9,
    MAILSTAT_DATA_NO_REPLY = 10,
    MAILSTAT_DATA_REJECTED = 11,
    MAILSTAT_HEADER_SEND_FAILED = 12,
    MAILSTAT_BODY_SEND_FAILED = 13,
    MAILSTAT_ATTACHMENT_FAILED = 14,
    MAILSTAT_TERMINATOR_SEND_FAILED = 15,
    MAILSTAT_RESULT_NO_REPLY = 16,
    MAILSTAT_MESSAGE_REJECTED = 17,
    MAILSTAT_LOGOFF_FAILED = 18,
    MAILSTAT_SENT = 19,
};

// Sends one mail given as strings. AtFileName absent or empty sends a plain mail; AtFileContent
// is not used. True when the mail was sent; the status code is not visible to the caller.
[[gnu::visibility("default")]] bool SMTP_SendMail(const char* SettingsFileName, const char* Sender,
                                                  const char* Recipient, const char* Subject,
                                                  const char* Body, const char* AtFileName,
                                                  const char* AtFileContent, int AtFileType);

// Loads the settings that the record names, then sends it. The outcome stands in mail->Status.
[[gnu::visibility("default")]] bool SMTP_SendMail(MAIL_CONTENT* mail);

// Sends the record with the settings as the last load left them, loading none.
[[gnu::visibility("default")]] bool SMTP_SendInfoMail(MAIL_CONTENT* mail);

// Stores a mail as a new mail file at FileName (wide, zero-terminated). Fails when a file of that
// name exists. Subject, Body and AtFileName may be null (stored empty); AtFileContent null
// writes no trailer.
[[gnu::visibility("default")]] bool
SMTP_WriteMailFile(unsigned short* FileName, const char* SettingsFileName, const char* Sender,
                   const char* Recipient, const char* Subject, const char* Body,
                   const char* AtFileName, const char* AtFileContent, int AtFileType);

// Sends a stored mail file, then deletes it when the mail was sent or when sending it again
// cannot succeed, and keeps it otherwise. DeleteAtFile: delete the attachment file too.
[[gnu::visibility("default")]] bool SMTP_SendMail(unsigned short* FileName, bool DeleteAtFile);

// What became of one file of SMTP_SendMailFiles.
struct MAIL_FILE_RESULT {
    bool Sent;      // the server took the mail
    bool Deleted;   // the file was deleted (sent, or sending it again cannot succeed); else kept
    int32_t Status; // the MailStatus of its send; MAILSTAT_NONE when it was not sent at all since
                    // it could not be opened (gone, or held by another sender) or read (damaged)
    int32_t ReplyCode; // the reply that decided Status: 200 to 599; 0 when none decided it
    char Reply[513];   // that reply's text as received (CR LF kept, at most 512 bytes),
                       // zero-terminated; empty when none
};
// Sends the stored mail files FileNames[0 .. Count) in that order, each exactly as
// SMTP_SendMail(FileName, DeleteAtFile) would, file deleted or kept alike; consecutive files whose
// settings name the same server, port, TLS settings and login share one session (one logon, one
// mail transaction per file, QUIT after the last). Results[i] (when Results is not null) tells
// what became of file i. True when every mail was sent.
[[gnu::visibility("default")]] bool SMTP_SendMailFiles(unsigned short* const* FileNames,
                                                       int32_t Count, bool DeleteAtFile,
                                                       MAIL_FILE_RESULT* Results);
// Writes one activity-log row for the mail when the log switch is on.
[[gnu::visibility("default")]] bool SMTP_Log2v5Log(MAIL_CONTENT mail);
