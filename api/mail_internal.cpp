// The library's extras for the smtpmail command (api/mail_internal.h): the record builder, the
// progress hook, the trace zones and the two path conversions, so that the command needs neither
// the diagnostics nor the platform layer.
#include "api/mail_internal.h"

#include "diag/trace.h"
#include "message/progress.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/host_file.h"
#include "platform/tracelib.h"
#include "platform/wide.h"
#include "settings/mail_settings.h"
#include "smtp/phases.h"

namespace {

// The record requires its strings present; an absent text is sent as an empty one rather than
// read through a null pointer.
const char* TextOrEmpty(const MailString& text) {
    return text.Text != nullptr ? text.Text : "";
}

int32_t LengthWord(const MailString& text) {
    return static_cast<int32_t>(text.Length);
}

CommandFileFault FaultOf(platform::DWORD error) {
    switch (error) {
    case platform::ERROR_SUCCESS:
        return CommandFileFault::None;
    case platform::ERROR_FILE_NOT_FOUND:
    case platform::ERROR_PATH_NOT_FOUND:
        return CommandFileFault::Missing;
    case platform::ERROR_ACCESS_DENIED:
        return CommandFileFault::Denied;
    case platform::ERROR_FILE_TOO_LARGE:
        return CommandFileFault::TooLarge;
    default:
        return CommandFileFault::Failed;
    }
}

} // namespace

MAIL_CONTENT MakeMailRecord(const MailFields& fields) {
    MAIL_CONTENT mail{};
    mail.SettingsFileNameLen = LengthWord(fields.SettingsFileName);
    mail.SettingsFileName = fields.SettingsFileName.Text;
    mail.SenderLen = LengthWord(fields.Sender);
    mail.Sender = TextOrEmpty(fields.Sender);
    mail.RecipientLen = LengthWord(fields.Recipient);
    mail.Recipient = TextOrEmpty(fields.Recipient);
    mail.SubjectLen = LengthWord(fields.Subject);
    mail.Subject = TextOrEmpty(fields.Subject);
    mail.BodyLen = LengthWord(fields.Body);
    mail.Body = TextOrEmpty(fields.Body);
    mail.AtFileNameLen = LengthWord(fields.AtFileName);
    mail.AtFileName = fields.AtFileName.Text;
    mail.AtFileType = fields.AtFileType;
    mail.AtFileValid = fields.AtFileName.Length != 0;
    mail.Status = MAILSTAT_NONE;
    return mail;
}

void SetClearTextLoginLine(bool on) {
    ClearTextLoginLine = on;
}

void SetSendProgress(SendProgressFn callback, void* context) {
    SendProgress = {callback, context};
}

void SetCommandTraceZones(bool progress, bool quiet) {
    if (progress)
        ZoneMask() |= ZONE_DEFAULT;
    if (quiet)
        ZoneMask() &= ~ZONE_ERROR;
}

void SetCommandTraceSink(CommandTraceSink sink, void* context) {
    platform::SetTraceSink(sink, context);
}

std::u16string CommandWidePath(const char* path) {
    return platform::FromUtf8(path);
}

std::string CommandHostPath(const char* path) {
    const std::u16string wide = platform::FromUtf8(path);
    return platform::HostPath(wide.c_str());
}

std::vector<CommandUnknownKey> CommandUnknownSettingsKeys(const char* file) {
    std::vector<CommandUnknownKey> keys;
    ForEachUnknownSettingsKey(
        file,
        [](void* context, const char* text, const SettingsKeyFinding* finding) {
            CommandUnknownKey key;
            key.text = text;
            if (finding != nullptr) {
                key.key = finding->key;
                key.line = finding->line;
                key.nearest = finding->nearest != nullptr ? finding->nearest : "";
            }
            static_cast<std::vector<CommandUnknownKey>*>(context)->push_back(std::move(key));
        },
        &keys);
    return keys;
}

CommandFileFault CommandOpenFile(const char* path) {
    platform::DWORD error = platform::ERROR_SUCCESS;
    platform::OpensAsRegularHostFile(CommandHostPath(path).c_str(), error);
    return FaultOf(error);
}

CommandFileFault CommandReadFile(const char* path, size_t max, std::string& content) {
    platform::DWORD error = platform::ERROR_SUCCESS;
    platform::ReadRegularHostFile(CommandHostPath(path).c_str(), max, content, error);
    return FaultOf(error);
}
