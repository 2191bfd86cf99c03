// The stored mail's side of its send: the file opened and read for the send, the fate of a file
// by the outcome, and its deletion. The send itself runs in between, in the api layer
// (api/send_mail_file.cpp), which alone knows the send pipeline.
#pragma once

#include "diag/mail_outcome.h"
#include "mailfile/read_mail_file.h"
#include "platform/file.h"
#include "platform/types.h"
#include <smtpmail/mail_content.h>

namespace mailfile {

// What becomes of a mail file after its send.
enum class MailFileFate {
    Keep,   // another attempt may deliver it
    Delete, // sent, or sending it again cannot succeed
    // Delete only when the server's reply that decided the status was a well-formed permanent
    // refusal (three digits, the first 5); keep it after a temporary one (class 4), a closed
    // connection or text that is no reply.
    DeleteOnPermanentRefusal,
};

// The fate by status, 0 to 19.
inline constexpr MailFileFate MAIL_FILE_FATE[] = {
    MailFileFate::Keep, // 0 MAILSTAT_NONE (never final)
    // The settings file can be mended (or was being rewritten, or the process was out of
    // handles); a deleted mail cannot be.
    MailFileFate::Keep,                     // 1 MAILSTAT_SETTINGS_ERROR
    MailFileFate::Keep,                     // 2 MAILSTAT_LOGON_FAILED
    MailFileFate::Keep,                     // 3 MAILSTAT_MAILFROM_SEND_FAILED
    MailFileFate::Keep,                     // 4 MAILSTAT_MAILFROM_NO_REPLY
    MailFileFate::DeleteOnPermanentRefusal, // 5 MAILSTAT_MAILFROM_REJECTED
    MailFileFate::Keep,                     // 6 MAILSTAT_RCPT_SEND_FAILED
    MailFileFate::Keep,                     // 7 MAILSTAT_RCPT_NO_REPLY
    MailFileFate::DeleteOnPermanentRefusal, // 8 MAILSTAT_RCPT_REJECTED
    MailFileFate::Keep,                     // 9 MAILSTAT_DATA_SEND_FAILED
    MailFileFate::Keep,                     // 10 MAILSTAT_DATA_NO_REPLY
    MailFileFate::DeleteOnPermanentRefusal, // 11 MAILSTAT_DATA_REJECTED
    MailFileFate::Keep,                     // 12 MAILSTAT_HEADER_SEND_FAILED
    MailFileFate::Keep,                     // 13 MAILSTAT_BODY_SEND_FAILED
    MailFileFate::Keep,                     // 14 MAILSTAT_ATTACHMENT_FAILED
    MailFileFate::Keep,                     // 15 MAILSTAT_TERMINATOR_SEND_FAILED
    MailFileFate::Keep,                     // 16 MAILSTAT_RESULT_NO_REPLY
    MailFileFate::DeleteOnPermanentRefusal, // 17 MAILSTAT_MESSAGE_REJECTED
    // The server has accepted the mail before the logoff failed: sending it again would deliver
    // it a second time.
    MailFileFate::Delete, // 18 MAILSTAT_LOGOFF_FAILED
    MailFileFate::Delete, // 19 MAILSTAT_SENT
};

// Whether a reply of code `replyCode` (0: none, or a reply without a well-formed code) is a
// permanent refusal: its class is 5 (RFC 5321, 4.2.1).
bool IsPermanentRefusal(int replyCode);

// Whether a mail file goes after a send with result `sent` that ended with `status`;
// `replyCode` is the code of the reply that decided the status (0 when none), looked at only for
// a refusal. `permanentByOffer`: the refusal came before any command, by what the server
// declared that it takes (a mail over its SIZE limit), and is as permanent as a reply of class 5.
// A status outside the table keeps the file.
bool DeletesMailFile(bool sent, int32_t status, int replyCode, bool permanentByOffer = false);

// A mail file open for its send, and the mail read from it.
struct MailFileToSend {
    platform::HANDLE File = platform::INVALID_HANDLE_VALUE;
    StoredMail Mail;
    bool Damaged = false; // it was opened but is not readable as a mail
    // It is a symbolic link or has more than one name: it could not be deleted once sent.
    bool Refused = false;
    char Problem[READ_PROBLEM_SIZE]{}; // why, for a damaged or refused file
};

// Opens the mail file without sharing, so that no second sender or writer opens it while it is
// sent, and reads its mail. False, with its line, when the file does not exist, is damaged or is
// refused; a damaged or refused file is closed again and kept, since it may be the only copy of
// the mail. A mail file is sent only by its one name: one that is a symbolic link, or that has
// another name too (a hard link), is refused, since deleting the name it was sent by would leave
// the mail to be sent again by the other. `facts` (the mail file's part of the outcome):
// NotOpened, Damaged or Unsendable with the reason, or, for a mail read, Kept and the settings
// file it names (whole, or not at all).
bool OpenMailFileToSend(const platform::WCHAR* fileName, MailFileToSend* toSend,
                        MailFileFacts& facts);

// Closes the file after its send; it is kept.
void CloseMailFile(MailFileToSend* toSend);

// The identity of the file that `atFileName` names now (opened without sharing for the look, and
// closed again), for a mail whose send may never come to open its attachment; false when it
// cannot be opened or its path does not fit.
bool IdentifyAttachment(const char* atFileName, platform::FILE_INFORMATION* info);

// Deletes the mail file that has been sent or cannot be sent while it is still held, so that no
// other sender can open it between the send and the deletion and send it again, then closes it;
// the file goes by the handle's identity, also when it was renamed meanwhile. With it goes the
// attachment file `atFileName` unless that is null, but only the file the send opened,
// `atFileSent` (or the one IdentifyAttachment found before the send; null: none): the name is
// opened without sharing and without following a symbolic link, and its file deleted while held
// when it is that same file. Each failed or refused deletion writes its line; the attachment goes
// whether or not the mail file itself could be deleted. True, with facts.File Deleted (else
// NotDeleted), when the mail file was deleted.
bool DeleteMailFile(MailFileToSend* toSend, const platform::WCHAR* fileName, const char* atFileName,
                    const platform::FILE_INFORMATION* atFileSent, MailFileFacts& facts);

} // namespace mailfile
