// smtpmail: the library's extras for its own front end, the smtpmail command, which links the
// library's code and reaches it only through api/: this header and the public ones. Here: the one
// builder of the mail record, the sends that tell what decided them, the progress hook, the trace
// zones and two path conversions. Not part of the exported interface and not installed.
#pragma once

#include "diag/mail_outcome.h"
#include <smtpmail/mail_content.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// ---- the mail record ---------------------------------------------------------------------------

// A text of a mail as its holder has it: zero-terminated at `length` (or null), the length being
// the holder's own count, which a stored mail may give beyond a zero byte inside the text.
struct MailString {
    const char* Text = nullptr;
    size_t Length = 0;
};
inline MailString MailStringOf(const char* text) {
    return {text, text != nullptr ? std::strlen(text) : 0};
}

// The texts of one mail, for MakeMailRecord.
struct MailFields {
    MailString SettingsFileName{}; // null: none (the send then fails with MAILSTAT_SETTINGS_ERROR)
    MailString Sender{};           // these four: null is sent as an empty text
    MailString Recipient{};
    MailString Subject{};
    MailString Body{};
    MailString AtFileName{}; // length 0: a plain mail, no attachment
    int32_t AtFileType = 1;
};

// The record for `fields`: its pointers (the texts are not copied, so they must outlive the
// record), each length word the field's Length (informational; a length beyond 2^31 - 1 shows as
// negative), AtFileValid when AtFileName has a length, Status MAILSTAT_NONE.
MAIL_CONTENT MakeMailRecord(const MailFields& fields);

// ---- sends that tell what decided them -------------------------------------------------------

// SMTP_SendMail for the record (settings loaded from mail->SettingsFileName), with its outcome in
// `outcome` when that is not null. The same lines, bytes and status as the exported overload.
bool SendMailWithOutcome(MAIL_CONTENT* mail, MailOutcome* outcome);

// SMTP_SendMail for a stored mail file (wide, zero-terminated), with its outcome: the file is
// deleted or kept by the outcome exactly as the exported overload does, and File says which. A
// file that does not exist or cannot be read is not sent: Status MAILSTAT_NONE.
bool SendStoredMail(const char16_t* fileName, bool deleteAtFile, MailOutcome* outcome);

// Called after each file of SendStoredMails with its place in the list and its outcome.
using StoredMailDoneFn = void (*)(void* context, size_t index, const MailOutcome& outcome);

// SMTP_SendMailFiles with the outcome of each file: `count` stored mails in the order given, each
// file opened without sharing while it is sent and deleted or kept exactly as SendStoredMail
// would, consecutive mails of one server and login on one session. The outcomes go into
// `outcomes[0..count)` when that is not null, and each to `done` (with `context`) as soon as it
// is known. True when every mail was sent.
bool SendStoredMails(const char16_t* const* fileNames, size_t count, bool deleteAtFile,
                     MailOutcome* outcomes, StoredMailDoneFn done = nullptr,
                     void* context = nullptr);

// ---- progress --------------------------------------------------------------------------------

// Progress of an attachment's send: called on the sending thread after each block of the
// attachment (64 chunks, ATTACHMENT_READ_BLOCK_SIZE bytes) has been handed to the mail sink,
// with the bytes of the file sent so far and its size when it was opened (0 when unknown). Never
// called for a mail without an attachment.
using SendProgressFn = void (*)(void* context, uint64_t sent, uint64_t total);

// Sets the function (nullptr: none, the default) and the context it is given, for every later
// send of this process.
void SetSendProgress(SendProgressFn callback, void* context);

// ---- the command's host ----------------------------------------------------------------------

// Whether a login in clear text to a server off this host writes the logon's Error line with
// every mail (true, the default); false leaves it to the caller, which sees the outcome's
// ClearTextLogin.
void SetClearTextLoginLine(bool on);

// The trace zones of the library that the calling program carries: `progress` switches the
// progress lines (zone "Default") on, `quiet` the failure lines (zone "Error") off; a false
// leaves that zone as the registry set it.
void SetCommandTraceZones(bool progress, bool quiet);

// Hands every trace line (UTF-8, one whole line, not zero-terminated) to `sink` instead of
// standard error, until it is called again with nullptr.
using CommandTraceSink = void (*)(void* context, const char* line, size_t length);
void SetCommandTraceSink(CommandTraceSink sink, void* context);

// The unknown keys of the settings file `file` (section SMTP), each in words ("unknown key TSL
// (line 4); did you mean TLS?") as the settings' load traces them, in file order; none when it
// cannot be read.
struct CommandUnknownKey {
    std::string text;
    std::string key;     // as written ("TSL"); empty for the line that counts the keys not named
    unsigned line = 0;   // its line
    std::string nearest; // the known key nearest to it ("TLS"); empty when none is near
};
std::vector<CommandUnknownKey> CommandUnknownSettingsKeys(const char* file);

// The 16-bit form of a UTF-8 path, as the mail-file functions take it (zero-terminated).
std::u16string CommandWidePath(const char* path);

// The host path of a path as the library reads it: a leading '\' is on the device root.
std::string CommandHostPath(const char* path);

// The command's own reads of a file (a body file, a settings or CA file looked at for its line)
// go through the library's open of a regular file: a folder, a device node or a named pipe is
// refused at once, and the open never waits for a pipe's writer.
enum class CommandFileFault {
    None,
    Missing,  // no such file, or a folder on the way is missing
    Denied,   // no permission, or not a regular file
    TooLarge, // more than the bytes asked for (or it grew while it was read)
    Failed,   // any other failure of the open or the read
};
// Whether the file at `path` (as the library reads it) opens for reading.
CommandFileFault CommandOpenFile(const char* path);
// Reads the whole file at `path` into `content` when it holds at most `max` bytes; `content`
// empty otherwise. One block of the file's size is allocated.
CommandFileFault CommandReadFile(const char* path, size_t max, std::string& content);
