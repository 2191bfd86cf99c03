/* smtpmail: the library's interface for C (C99 and later) and for every language that calls C
 * (Python's ctypes, Rust, Go). Each function here is the C++ export of the same purpose under a
 * name of its own, with the same behaviour, locks, lines and status codes underneath:
 *
 *   smtpmail_send              SMTP_SendMail(strings)
 *   smtpmail_send_record       SMTP_SendMail(MAIL_CONTENT*)
 *   smtpmail_send_info_record  SMTP_SendInfoMail(MAIL_CONTENT*)
 *   smtpmail_write_mail_file   SMTP_WriteMailFile
 *   smtpmail_send_mail_file    SMTP_SendMail(FileName, DeleteAtFile)
 *   smtpmail_send_mail_files   SMTP_SendMailFiles
 *   smtpmail_log               SMTP_Log2v5Log
 *
 * The three mail-file functions have a twin each that takes the file names as UTF-8 text
 * (char*, as C writes a literal: "\\outbox\\1.mail") instead of 16-bit code units:
 * smtpmail_write_mail_file_utf8, smtpmail_send_mail_file_utf8, smtpmail_send_mail_files_utf8.
 *
 * Every function returns true on success; the reason of a failure is the status code left in
 * the record (the record functions) and the library's trace output. Nothing is thrown, and calls
 * from several threads may overlap: the library runs one mail call of the process at a time. */
#ifndef SMTPMAIL_SMTPMAIL_H
#define SMTPMAIL_SMTPMAIL_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The mail record: the field order, types and layout of the C++ MAIL_CONTENT. */
typedef struct smtpmail_mail {
    int32_t SettingsFileNameLen;  /* length words are informational; no send reads them */
    const char* SettingsFileName; /* path of the mail's settings file (section "SMTP") */
    int32_t SenderLen;
    const char* Sender; /* the sender's address */
    int32_t RecipientLen;
    const char* Recipient; /* one or more addresses, separated by ';' or ',' */
    int32_t SubjectLen;
    const char* Subject;
    int32_t BodyLen;
    const char* Body; /* the text of the mail */
    int32_t AtFileNameLen;
    const char* AtFileName; /* path of the attachment file; read only when AtFileValid */
    int32_t AtFileType;     /* 0 text (line ends made CR LF), 1 binary (base64), 2 PNG inline */
    bool AtFileValid;       /* the mail carries an attachment: a multipart message */
    int32_t Status;         /* a smtpmail_status: the outcome of the last send of this record */
} smtpmail_mail;

/* The outcome of a send, the values of MailStatus: a failed send ends with 1 to 18, a
 * successful one with 19. */
enum smtpmail_status {
    SMTPMAIL_STATUS_NONE = 0,
    SMTPMAIL_STATUS_SETTINGS_ERROR = 1,
    SMTPMAIL_STATUS_LOGON_FAILED = 2,
    SMTPMAIL_STATUS_MAILFROM_SEND_FAILED = 3,
    SMTPMAIL_STATUS_MAILFROM_NO_REPLY = 4,
    SMTPMAIL_STATUS_MAILFROM_REJECTED = 5,
    SMTPMAIL_STATUS_RCPT_SEND_FAILED = 6,
    SMTPMAIL_STATUS_RCPT_NO_REPLY = 7,
    SMTPMAIL_STATUS_RCPT_REJECTED = 8,
    SMTPMAIL_STATUS_DATA_SEND_FAILED = 9,
    SMTPMAIL_STATUS_DATA_NO_REPLY = 10,
    SMTPMAIL_STATUS_DATA_REJECTED = 11,
    SMTPMAIL_STATUS_HEADER_SEND_FAILED = 12,
    SMTPMAIL_STATUS_BODY_SEND_FAILED = 13,
    SMTPMAIL_STATUS_ATTACHMENT_FAILED = 14,
    SMTPMAIL_STATUS_TERMINATOR_SEND_FAILED = 15,
    SMTPMAIL_STATUS_RESULT_NO_REPLY = 16,
    SMTPMAIL_STATUS_MESSAGE_REJECTED = 17,
    SMTPMAIL_STATUS_LOGOFF_FAILED = 18,
    SMTPMAIL_STATUS_SENT = 19
};

/* What became of one mail file of smtpmail_send_mail_files: the fields and layout of the C++
 * MAIL_FILE_RESULT. */
typedef struct smtpmail_mail_file_result {
    bool Sent;         /* the server took the mail */
    bool Deleted;      /* the file was deleted (sent, or sending it again cannot succeed) */
    int32_t Status;    /* its smtpmail_status; SMTPMAIL_STATUS_NONE when it was not sent at all */
    int32_t ReplyCode; /* the reply that decided Status, 0 when none did */
    char Reply[513];   /* that reply as received (at most 512 bytes), zero-terminated */
} smtpmail_mail_file_result;

/* Sends one mail given as strings (UTF-8, zero-terminated). at_file_name null or empty sends a
 * plain mail; at_file_content is not used. True when the mail was sent; the status code is not
 * visible to the caller (use smtpmail_send_record for it). */
bool smtpmail_send(const char* settings_file_name, const char* sender, const char* recipient,
                   const char* subject, const char* body, const char* at_file_name,
                   const char* at_file_content, int at_file_type);

/* Loads the settings that the record names, then sends it. The outcome stands in mail->Status. */
bool smtpmail_send_record(smtpmail_mail* mail);

/* Sends the record with the settings as the last load left them, loading none. */
bool smtpmail_send_info_record(smtpmail_mail* mail);

/* Stores a mail as a new mail file at file_name (16-bit code units, zero-terminated). Fails when
 * a file of that name exists. subject, body and at_file_name may be null (stored empty);
 * at_file_content null writes no trailer. */
bool smtpmail_write_mail_file(const uint16_t* file_name, const char* settings_file_name,
                              const char* sender, const char* recipient, const char* subject,
                              const char* body, const char* at_file_name,
                              const char* at_file_content, int at_file_type);

/* Sends a stored mail file (16-bit code units, zero-terminated), then deletes it when the mail
 * was sent or when sending it again cannot succeed, and keeps it otherwise. delete_at_file:
 * delete the attachment file too, once it was sent whole. */
bool smtpmail_send_mail_file(const uint16_t* file_name, bool delete_at_file);

/* Sends the stored mail files file_names[0] to file_names[count - 1] in this order, each deleted
 * or kept exactly as smtpmail_send_mail_file would; consecutive files of one server share one
 * session. results, when not null, receives count records. True when every file was sent. */
bool smtpmail_send_mail_files(const uint16_t* const* file_names, int32_t count, bool delete_at_file,
                              smtpmail_mail_file_result* results);

/* The same three with the file names as UTF-8 text (zero-terminated), converted to 16-bit code
 * units as the command converts its arguments; bytes that are not UTF-8 name the same host bytes.
 * False, with nothing written or sent, for a name that does not convert (null, or longer than a
 * path may be) or when memory runs out. */
bool smtpmail_write_mail_file_utf8(const char* file_name, const char* settings_file_name,
                                   const char* sender, const char* recipient, const char* subject,
                                   const char* body, const char* at_file_name,
                                   const char* at_file_content, int at_file_type);
bool smtpmail_send_mail_file_utf8(const char* file_name, bool delete_at_file);
bool smtpmail_send_mail_files_utf8(const char* const* file_names, int32_t count,
                                   bool delete_at_file, smtpmail_mail_file_result* results);

/* Writes one activity-log row for the mail when the log switch is on. */
bool smtpmail_log(const smtpmail_mail* mail);

/* The status code's name as the manual lists it ("MAILSTAT_RCPT_REJECTED" for 8) and what it
 * means in words, as static zero-terminated texts; null for a code outside 0 to 19. */
const char* smtpmail_status_name(int32_t status);
const char* smtpmail_status_meaning(int32_t status);

#ifdef __cplusplus
}
#endif

#endif
