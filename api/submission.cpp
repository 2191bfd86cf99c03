// A message handed in whole: stored as a queued mail file while it streams in, sent at once as
// the outbox's drain sends it, kept in the outbox when it may go later.
#include "api/submission.h"

#include "api/mail_internal.h"

#include "encoding/xtext.h"
#include "mailfile/queued_mail_file.h"
#include "mailfile/send_mail_file.h"
#include "message/address_list.h"
#include "message/submission.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/time.h"
#include "platform/toolhelp.h"
#include "platform/utilkit.h"
#include "platform/wide.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// The header block of a message read from a program: far more than any program writes (a few
// hundred bytes, a few KiB with a long recipient list), and the memory it may take.
constexpr size_t HEADER_LIMIT = size_t{256} * 1024;
// The input's bound: its line ends may double when made CR LF, and the stored message must stay
// within the queued file's own bound.
constexpr uint64_t INPUT_LIMIT = uint64_t{32} * 1024 * 1024;
static_assert(2 * INPUT_LIMIT + HEADER_LIMIT < mailfile::QUEUED_MESSAGE_LIMIT);
constexpr size_t STAGE_SIZE = size_t{64} * 1024;
// The longest envelope identifier taken, as xtext (RFC 3461, 4.4).
constexpr size_t ENVID_LIMIT = 100;

// A setting of the [SMTP] section, or `fallback` when it is not there.
std::string Setting(const std::string& file, const char* key, const char* fallback) {
    char value[SETTING_VALUE_SIZE];
    if (GetSetting(value, file.c_str(), "SMTP", key))
        return value;
    return fallback;
}

// Why an address cannot go out as one path of the envelope (RFC 5321, 4.1.2), or null; a ';' or
// ',' would split it in the record's recipient list.
const char* AddressProblem(std::string_view address) {
    if (address.empty())
        return "is empty";
    for (const char c : address) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == ' ' || c == '\t')
            return "holds a blank";
        if (c == '<' || c == '>')
            return "holds an angle bracket";
        if (c == ';' || c == ',')
            return "holds ';' or ','";
        if (byte < 0x20 || byte == 0x7f)
            return "holds a control character";
    }
    return nullptr;
}

// Two addresses are one recipient when their local parts are the same and their domains differ
// at most in ASCII case (RFC 5321, 2.4).
bool SameAddress(std::string_view a, std::string_view b) {
    const size_t atA = a.rfind('@');
    const size_t atB = b.rfind('@');
    if (a.substr(0, atA) != b.substr(0, atB))
        return false;
    const std::string_view da = atA == std::string_view::npos ? "" : a.substr(atA);
    const std::string_view db = atB == std::string_view::npos ? "" : b.substr(atB);
    return da.size() == db.size() &&
           std::equal(da.begin(), da.end(), db.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The name of a new file of the outbox: the moment (UTC), the process and a count, so that two
// programs handing in mails at once never meet.
std::string NewQueueName() {
    static unsigned count = 0;
    platform::SYSTEMTIME now{};
    platform::GetSystemTime(&now);
    char name[64];
    std::snprintf(name, sizeof name, "%04u%02u%02u%02u%02u%02u-%lu-%u", now.wYear, now.wMonth,
                  now.wDay, now.wHour, now.wMinute, now.wSecond,
                  static_cast<unsigned long>(platform::GetCurrentProcessId()), ++count);
    return name;
}

// A path in `folder`, joined as the folder is written (device paths with '\').
std::string InFolder(const std::string& folder, const std::string& name) {
    const char separator = !folder.empty() && folder[0] == '\\' ? '\\' : '/';
    if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/'))
        return folder + name;
    return folder + separator + name;
}

// A file error of the platform in words.
std::string ErrorWords(platform::DWORD error) {
    switch (error) {
    case platform::ERROR_ACCESS_DENIED:
        return "permission denied";
    case platform::ERROR_PATH_NOT_FOUND:
    case platform::ERROR_FILE_NOT_FOUND:
        return "the folder does not exist";
    case platform::ERROR_DISK_FULL:
        return "the medium is full";
    case platform::ERROR_FILENAME_EXCED_RANGE:
        return "the path is too long";
    default: {
        char text[32];
        std::snprintf(text, sizeof text, "error 0x%08lx", static_cast<unsigned long>(error));
        return text;
    }
    }
}

} // namespace

struct SubmittedMessageState {
    SubmittedMessage* owner = nullptr;
    MessageSubmission filter;
    char header[HEADER_LIMIT];
    char stage[STAGE_SIZE];
    MailSink sink;
    mailfile::QueuedMailWriter writer;
    std::u16string wideName;
    std::string fallbackSender, clientName;
    std::string recipients; // joined by ';'
    std::vector<std::string> seen;
    std::string sender;
    bool failed = false;
    SubmissionEnd end = SubmissionEnd::Stored;

    bool Fail(SubmissionEnd why, std::string text) {
        if (!failed) {
            failed = true;
            end = why;
            owner->problem = std::move(text);
        }
        return false;
    }

    bool AddRecipient(std::string_view address) {
        if (const char* problem = AddressProblem(address))
            return Fail(SubmissionEnd::BadMessage, "the recipient '" + std::string(address) + "' " +
                                                       problem +
                                                       ", which no SMTP command may carry");
        for (const std::string& known : seen)
            if (SameAddress(known, address))
                return true;
        seen.emplace_back(address);
        if (!recipients.empty())
            recipients += ';';
        recipients += address;
        return true;
    }

    static bool Recipient(void* context, std::string_view address) {
        return static_cast<SubmittedMessageState*>(context)->AddRecipient(address);
    }

    static bool Flush(void* context, std::string_view bytes, bool) {
        auto& state = *static_cast<SubmittedMessageState*>(context);
        if (mailfile::WriteQueuedMessage(state.writer, bytes))
            return true;
        return state.Fail(SubmissionEnd::CannotStore, "cannot write the message to " +
                                                          state.owner->spoolFile + ": " +
                                                          ErrorWords(platform::GetLastError()));
    }

    // Creates the file in `folder`; false when it cannot be created there.
    bool CreateIn(const std::string& folder, bool outbox,
                  const mailfile::QueuedEnvelope& envelope) {
        std::string name(1, '.');
        name += NewQueueName();
        name += ".new";
        owner->spoolFile = InFolder(folder, name);
        owner->inOutbox = outbox;
        wideName = CommandWidePath(owner->spoolFile.c_str());
        return mailfile::CreateQueuedMailFile(
            reinterpret_cast<const platform::WCHAR*>(wideName.c_str()), envelope, writer);
    }

    // The end of the header: the envelope is known, and the file is made.
    bool HeaderDone() {
        const SubmissionRequest& request = owner->request;
        if (recipients.empty())
            return Fail(SubmissionEnd::Usage,
                        request.recipientsFromHeader
                            ? "the message names no recipient: add a To, Cc or Bcc field, or give "
                              "the recipients as arguments"
                            : "no recipient: give the recipients as arguments, or -t to take them "
                              "from the To, Cc and Bcc fields");
        // The settings are read for what the message lacks only: SENDER for a message that names
        // no sender, CLIENT_NAME for one without a Message-ID.
        if (request.sender.empty() && (filter.from[0] == '\0' || !filter.hasFrom)) {
            fallbackSender = Setting(request.settingsFile, "SENDER", "");
            if (!filter.hasFrom)
                filter.options.fromAddress = fallbackSender;
        }
        if (!filter.hasMessageId) {
            clientName = Setting(request.settingsFile, "CLIENT_NAME", "localhost");
            filter.options.clientName = clientName;
        }
        sender = !request.sender.empty()  ? request.sender
                 : filter.from[0] != '\0' ? std::string(filter.from)
                                          : fallbackSender;
        if (sender.empty())
            return Fail(SubmissionEnd::Usage,
                        "no sender: add a From field to the message, give -f ADDRESS, or set "
                        "SENDER in the settings file " +
                            request.settingsFile);
        if (const char* problem = AddressProblem(sender))
            return Fail(SubmissionEnd::BadMessage, "the sender '" + sender + "' " + problem +
                                                       ", which no SMTP command may carry");
        // The envelope identifier as it goes on MAIL FROM: xtext, printable ASCII only.
        char envid[ENVID_LIMIT + 1];
        if (XtextEncode(request.envid, envid) == 0 && !request.envid.empty())
            return Fail(SubmissionEnd::Usage, "the envelope identifier (-V) is more than 100 "
                                              "characters as xtext (RFC 3461)");
        const mailfile::QueuedEnvelope envelope{
            .settings = request.settingsFile,
            .sender = sender,
            .recipients = recipients,
            .notify = request.notify,
            .ret = request.ret,
            .envid = envid,
            .subject = filter.subject,
        };
        if (CreateIn(owner->outbox, true, envelope))
            return true;
        const std::string outboxFile = owner->spoolFile;
        const platform::DWORD outboxError = platform::GetLastError();
        if (!request.spareFolder.empty() && CreateIn(request.spareFolder, false, envelope))
            return true;
        return Fail(SubmissionEnd::CannotStore,
                    "cannot store the message: " + outboxFile + ": " + ErrorWords(outboxError));
    }

    static bool OnHeaderDone(void* context) {
        return static_cast<SubmittedMessageState*>(context)->HeaderDone();
    }
};

SubmittedMessage::SubmittedMessage() = default;

SubmittedMessage::~SubmittedMessage() {
    if (state)
        mailfile::AbandonQueuedMailFile(state->writer);
}

uint64_t SubmissionLimit() {
    return INPUT_LIMIT;
}

std::string SubmissionLimitText() {
    return std::to_string(INPUT_LIMIT >> 20) + " MiB";
}

std::string OutboxOf(const std::string& settingsFile) {
    return Setting(settingsFile, "OUTBOX", "\\outbox");
}

void BeginSubmittedMessage(SubmittedMessage& message, SubmissionRequest request) {
    message.request = std::move(request);
    // Default-initialized: the header's and the stage's storage are written before they are read.
    message.state.reset(new SubmittedMessageState);
    SubmittedMessageState& state = *message.state;
    state.owner = &message;
    const std::string& settings = message.request.settingsFile;
    message.outbox = OutboxOf(settings);
    for (const std::string& address : message.request.recipients)
        if (!state.AddRecipient(address))
            break;
    state.sink = MailSink{.stage = state.stage,
                          .flush = SubmittedMessageState::Flush,
                          .context = &state,
                          .dotStuffing = false};
    SinkBegin(state.sink);
    state.filter = MessageSubmission{
        .options = {.recipientsFromHeader = message.request.recipientsFromHeader,
                    .dotEnds = message.request.dotEnds,
                    .fromAddress = message.request.sender,
                    .fullName = message.request.fullName,
                    .clientName = {}},
        .headerStore = state.header,
        .sink = &state.sink,
        .recipient = SubmittedMessageState::Recipient,
        .headerDone = SubmittedMessageState::OnHeaderDone,
        .context = &state,
    };
    BeginSubmission(state.filter);
}

bool PutSubmittedMessage(SubmittedMessage& message, std::string_view bytes) {
    SubmittedMessageState& state = *message.state;
    if (state.failed)
        return false;
    message.inputBytes += bytes.size();
    if (message.inputBytes > INPUT_LIMIT)
        return state.Fail(SubmissionEnd::TooLarge, "the message is larger than " +
                                                       SubmissionLimitText() +
                                                       ", the most that is taken");
    if (SubmissionPut(state.filter, bytes))
        return true;
    return state.Fail(SubmissionEnd::BadMessage, state.filter.problem);
}

SubmissionEnd EndSubmittedMessage(SubmittedMessage& message) {
    SubmittedMessageState& state = *message.state;
    if (!state.failed && message.inputBytes == 0)
        state.Fail(SubmissionEnd::BadMessage,
                   "the message is empty: nothing came on standard input");
    if (!state.failed && !EndSubmission(state.filter))
        state.Fail(SubmissionEnd::BadMessage, state.filter.problem);
    if (!state.failed && !SinkEnd(state.sink, {}))
        state.Fail(SubmissionEnd::CannotStore, "cannot write the message");
    // A message sent at once is deleted: it is flushed to the medium only when it is kept (in the
    // spare folder, never).
    if (!state.failed && !mailfile::FinishQueuedMailFile(state.writer, state.filter.eightBit,
                                                         /*flush=*/false))
        state.Fail(SubmissionEnd::CannotStore, "cannot store the message in " + message.spoolFile +
                                                   ": " + ErrorWords(platform::GetLastError()));
    if (state.failed)
        mailfile::AbandonQueuedMailFile(state.writer);
    return state.end;
}

SubmissionResult SendSubmittedMessage(SubmittedMessage& message) {
    SubmissionResult result;
    SubmittedMessageState& state = *message.state;
    const char16_t* name = state.wideName.c_str();
    SendStoredMails(&name, 1, false, &result.outcome);
    if (result.outcome.File == MailFileEnd::Deleted)
        return result;
    // It may go later (or it is a file that a person must look at): into the queue, where the
    // next drain takes it, or gone from the spare folder that keeps nothing.
    if (!message.inOutbox) {
        platform::DeleteFile(reinterpret_cast<const platform::WCHAR*>(name));
        result.lost = true;
        return result;
    }
    result.queuedFile = InFolder(message.outbox, NewQueueName() + ".mail");
    const std::u16string queued = CommandWidePath(result.queuedFile.c_str());
    // On the medium before its name says that it is queued, and the name with it.
    if (mailfile::FlushQueuedMailFile(reinterpret_cast<const platform::WCHAR*>(name)) &&
        platform::MoveFile(reinterpret_cast<const platform::WCHAR*>(name),
                           reinterpret_cast<const platform::WCHAR*>(queued.c_str()))) {
        result.queued = true;
        return result;
    }
    // The file stays under its spool name, which no drain takes: the mail is on the medium, but
    // the caller cannot be told that it will go.
    result.lost = true;
    result.queuedFile = message.spoolFile;
    return result;
}

QueueEntry ReadQueueEntry(const char16_t* fileName) {
    QueueEntry entry;
    const auto* wide = reinterpret_cast<const platform::WCHAR*>(fileName);
    const platform::HANDLE handle =
        platform::CreateFile(wide, platform::GENERIC_READ, platform::FILE_SHARE_NONE,
                             platform::OPEN_EXISTING, platform::FILE_ATTRIBUTE_NORMAL);
    if (handle == platform::INVALID_HANDLE_VALUE) {
        entry.problem = platform::GetLastError() == platform::ERROR_SHARING_VIOLATION
                            ? "being sent now"
                            : "cannot be opened";
        return entry;
    }
    char first[mailfile::QUEUED_SIGNATURE.size()];
    platform::DWORD got = 0;
    char problem[mailfile::QUEUED_PROBLEM_SIZE] = {};
    if (platform::ReadFile(handle, first, sizeof first, &got) && got == sizeof first &&
        mailfile::IsQueuedMailFile(first)) {
        entry.queuedMessage = true;
        mailfile::QueuedMail queued;
        if (mailfile::ReadQueuedMailFile(handle, queued, problem)) {
            entry.readable = true;
            entry.sender = queued.envelope.sender;
            entry.recipients = queued.envelope.recipients;
            entry.subject = queued.envelope.subject;
            entry.size = queued.envelope.size;
        }
    } else {
        mailfile::StoredMail stored;
        if (platform::SetFilePointer(handle, 0, nullptr, platform::FILE_BEGIN) !=
                platform::INVALID_SET_FILE_POINTER &&
            mailfile::ReadMailFile(handle, &stored, problem)) {
            entry.readable = true;
            entry.sender = stored.Strings[mailfile::SENDER];
            entry.recipients = stored.Strings[mailfile::RECIPIENT];
            entry.subject = stored.Strings[mailfile::SUBJECT];
            entry.size = stored.Lengths[mailfile::BODY];
        }
    }
    if (!entry.readable)
        entry.problem = problem[0] != '\0' ? problem : "cannot be read";
    platform::CloseHandle(handle);
    return entry;
}
