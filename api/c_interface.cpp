// The C entry points (include/smtpmail/smtpmail.h): each calls the C++ export of the same purpose,
// so that the lock of the mail calls, the lines and the status codes are those of the C++ caller.
#include <smtpmail/smtpmail.h>

#include <smtpmail/mail_content.h>
#include <smtpmail/mail_status_text.h>

#include "platform/file.h"
#include "platform/wide.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// The C record is the C++ record under another name: the same fields at the same offsets, so that
// a copy between the two is field for field and the texts are never copied.
#define SMTPMAIL_SAME_FIELD(field)                                                                 \
    static_assert(offsetof(smtpmail_mail, field) == offsetof(MAIL_CONTENT, field) &&               \
                  std::is_same_v<decltype(smtpmail_mail::field), decltype(MAIL_CONTENT::field)>)
SMTPMAIL_SAME_FIELD(SettingsFileNameLen);
SMTPMAIL_SAME_FIELD(SettingsFileName);
SMTPMAIL_SAME_FIELD(SenderLen);
SMTPMAIL_SAME_FIELD(Sender);
SMTPMAIL_SAME_FIELD(RecipientLen);
SMTPMAIL_SAME_FIELD(Recipient);
SMTPMAIL_SAME_FIELD(SubjectLen);
SMTPMAIL_SAME_FIELD(Subject);
SMTPMAIL_SAME_FIELD(BodyLen);
SMTPMAIL_SAME_FIELD(Body);
SMTPMAIL_SAME_FIELD(AtFileNameLen);
SMTPMAIL_SAME_FIELD(AtFileName);
SMTPMAIL_SAME_FIELD(AtFileType);
SMTPMAIL_SAME_FIELD(AtFileValid);
static_assert(offsetof(smtpmail_mail, Status) == offsetof(MAIL_CONTENT, Status));
#undef SMTPMAIL_SAME_FIELD
static_assert(sizeof(smtpmail_mail) == sizeof(MAIL_CONTENT));
static_assert(static_cast<int>(SMTPMAIL_STATUS_SENT) == MAILSTAT_SENT &&
              static_cast<int>(SMTPMAIL_STATUS_LOGOFF_FAILED) == MAILSTAT_LOGOFF_FAILED);
#define SMTPMAIL_SAME_RESULT_FIELD(field)                                                          \
    static_assert(offsetof(smtpmail_mail_file_result, field) ==                                    \
                      offsetof(MAIL_FILE_RESULT, field) &&                                         \
                  sizeof(smtpmail_mail_file_result::field) == sizeof(MAIL_FILE_RESULT::field))
SMTPMAIL_SAME_RESULT_FIELD(Sent);
SMTPMAIL_SAME_RESULT_FIELD(Deleted);
SMTPMAIL_SAME_RESULT_FIELD(Status);
SMTPMAIL_SAME_RESULT_FIELD(ReplyCode);
SMTPMAIL_SAME_RESULT_FIELD(Reply);
#undef SMTPMAIL_SAME_RESULT_FIELD
static_assert(sizeof(smtpmail_mail_file_result) == sizeof(MAIL_FILE_RESULT));
// The 16-bit path of the C header is the unsigned short of the C++ one.
static_assert(std::is_same_v<uint16_t, unsigned short>);

MAIL_CONTENT RecordOf(const smtpmail_mail& mail) {
    return {
        .SettingsFileNameLen = mail.SettingsFileNameLen,
        .SettingsFileName = mail.SettingsFileName,
        .SenderLen = mail.SenderLen,
        .Sender = mail.Sender,
        .RecipientLen = mail.RecipientLen,
        .Recipient = mail.Recipient,
        .SubjectLen = mail.SubjectLen,
        .Subject = mail.Subject,
        .BodyLen = mail.BodyLen,
        .Body = mail.Body,
        .AtFileNameLen = mail.AtFileNameLen,
        .AtFileName = mail.AtFileName,
        .AtFileType = mail.AtFileType,
        .AtFileValid = mail.AtFileValid,
        .Status = mail.Status,
    };
}

// A record send on a copy, its status given back: the sends change nothing else of the record.
template <typename Send> bool SendRecord(smtpmail_mail* mail, Send send) {
    if (mail == nullptr)
        return false;
    MAIL_CONTENT record = RecordOf(*mail);
    const bool sent = send(&record);
    mail->Status = record.Status;
    return sent;
}

// The C++ exports take the path as a pointer to non-const; none of them writes through it.
unsigned short* WidePath(const uint16_t* path) {
    return const_cast<unsigned short*>(path);
}

// A UTF-8 file name as the 16-bit code units of the mail-file exports, zero-terminated; false
// when it is null or does not fit a host path.
bool WideOfUtf8(const char* path, std::u16string& wide) {
    if (path == nullptr)
        return false;
    platform::WCHAR units[platform::HOST_PATH_SIZE];
    if (!platform::FromUtf8(path, units))
        return false;
    wide.assign(units);
    return true;
}

unsigned short* WidePath(std::u16string& path) {
    return reinterpret_cast<unsigned short*>(path.data());
}

// The C results from the C++ ones, field for field.
void CopyResults(const MAIL_FILE_RESULT* from, int32_t count, smtpmail_mail_file_result* to) {
    for (int32_t i = 0; i < count; ++i) {
        to[i].Sent = from[i].Sent;
        to[i].Deleted = from[i].Deleted;
        to[i].Status = from[i].Status;
        to[i].ReplyCode = from[i].ReplyCode;
        std::memcpy(to[i].Reply, from[i].Reply, sizeof to[i].Reply);
    }
}

} // namespace

extern "C" {

[[gnu::visibility("default")]] bool smtpmail_send(const char* settings_file_name,
                                                  const char* sender, const char* recipient,
                                                  const char* subject, const char* body,
                                                  const char* at_file_name,
                                                  const char* at_file_content, int at_file_type) {
    return SMTP_SendMail(settings_file_name, sender, recipient, subject, body, at_file_name,
                         at_file_content, at_file_type);
}

[[gnu::visibility("default")]] bool smtpmail_send_record(smtpmail_mail* mail) {
    return SendRecord(mail, [](MAIL_CONTENT* record) { return SMTP_SendMail(record); });
}

[[gnu::visibility("default")]] bool smtpmail_send_info_record(smtpmail_mail* mail) {
    return SendRecord(mail, SMTP_SendInfoMail);
}

[[gnu::visibility("default")]] bool
smtpmail_write_mail_file(const uint16_t* file_name, const char* settings_file_name,
                         const char* sender, const char* recipient, const char* subject,
                         const char* body, const char* at_file_name, const char* at_file_content,
                         int at_file_type) {
    return SMTP_WriteMailFile(WidePath(file_name), settings_file_name, sender, recipient, subject,
                              body, at_file_name, at_file_content, at_file_type);
}

[[gnu::visibility("default")]] bool smtpmail_send_mail_file(const uint16_t* file_name,
                                                            bool delete_at_file) {
    return SMTP_SendMail(WidePath(file_name), delete_at_file);
}

[[gnu::visibility("default")]] bool smtpmail_send_mail_files(const uint16_t* const* file_names,
                                                             int32_t count, bool delete_at_file,
                                                             smtpmail_mail_file_result* results) {
    // The C++ export takes the names as pointers to non-const; it writes through none of them.
    unsigned short* const* names = const_cast<unsigned short* const*>(file_names);
    if (results == nullptr || count <= 0)
        return SMTP_SendMailFiles(names, count, delete_at_file, nullptr);
    // Its own result records, copied out: the two record types are not one type to the compiler.
    // Without room for them the files are not sent at all, rather than sent unreported.
    const std::unique_ptr<MAIL_FILE_RESULT[]> own(new (std::nothrow) MAIL_FILE_RESULT[count]);
    if (!own)
        return false;
    const bool sent = SMTP_SendMailFiles(names, count, delete_at_file, own.get());
    CopyResults(own.get(), count, results);
    return sent;
}

[[gnu::visibility("default")]] bool
smtpmail_write_mail_file_utf8(const char* file_name, const char* settings_file_name,
                              const char* sender, const char* recipient, const char* subject,
                              const char* body, const char* at_file_name,
                              const char* at_file_content, int at_file_type) {
    try {
        std::u16string wide;
        return WideOfUtf8(file_name, wide) &&
               SMTP_WriteMailFile(WidePath(wide), settings_file_name, sender, recipient, subject,
                                  body, at_file_name, at_file_content, at_file_type);
    } catch (...) { // no room for the name: nothing is written
        return false;
    }
}

[[gnu::visibility("default")]] bool smtpmail_send_mail_file_utf8(const char* file_name,
                                                                 bool delete_at_file) {
    try {
        std::u16string wide;
        return WideOfUtf8(file_name, wide) && SMTP_SendMail(WidePath(wide), delete_at_file);
    } catch (...) {
        return false;
    }
}

[[gnu::visibility("default")]] bool
smtpmail_send_mail_files_utf8(const char* const* file_names, int32_t count, bool delete_at_file,
                              smtpmail_mail_file_result* results) {
    if (file_names == nullptr || count <= 0)
        return smtpmail_send_mail_files(nullptr, count, delete_at_file, results);
    try {
        // Every name converted before any file is sent: one that does not convert sends none.
        std::vector<std::u16string> wide(static_cast<size_t>(count));
        std::vector<const uint16_t*> names(static_cast<size_t>(count));
        for (size_t i = 0; i < wide.size(); ++i) {
            if (!WideOfUtf8(file_names[i], wide[i]))
                return false;
            names[i] = reinterpret_cast<const uint16_t*>(wide[i].c_str());
        }
        return smtpmail_send_mail_files(names.data(), count, delete_at_file, results);
    } catch (...) {
        return false;
    }
}

[[gnu::visibility("default")]] bool smtpmail_log(const smtpmail_mail* mail) {
    return mail != nullptr && SMTP_Log2v5Log(RecordOf(*mail));
}

[[gnu::visibility("default")]] const char* smtpmail_status_name(int32_t status) {
    const MailStatusText* text = FindMailStatusText(status);
    return text != nullptr ? text->name.data() : nullptr;
}

[[gnu::visibility("default")]] const char* smtpmail_status_meaning(int32_t status) {
    const MailStatusText* text = FindMailStatusText(status);
    return text != nullptr ? text->meaning.data() : nullptr;
}

} // extern "C"
