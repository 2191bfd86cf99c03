// The queued message's writer and reader.
#include "mailfile/queued_mail_file.h"

#include "diag/trace.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/wide.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>

namespace mailfile {

namespace {

using platform::DWORD;
using platform::HANDLE;
using platform::WCHAR;

constexpr size_t SIZE_DIGITS = 20;
constexpr std::string_view SIZE_KEY = "size: ";
constexpr std::string_view BODY_KEY = "body: ";

bool WriteAll(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD done = 0;
        const auto count = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
        if (!platform::WriteFile(file, bytes.data(), count, &done) || done == 0)
            return false;
        bytes.remove_prefix(done);
    }
    return true;
}

// Places an open file at `offset` from its start; the envelope and its message begin within the
// first 2 GiB (the envelope is at most QUEUED_ENVELOPE_LIMIT).
bool SeekTo(HANDLE file, uint64_t offset) {
    return offset <= INT32_MAX &&
           platform::SetFilePointer(file, static_cast<platform::LONG>(offset), nullptr,
                                    platform::FILE_BEGIN) != platform::INVALID_SET_FILE_POINTER;
}

bool HasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// The envelope as it is written: staged, so that its lines go out in few writes.
struct EnvelopeStage {
    HANDLE file = platform::INVALID_HANDLE_VALUE;
    char bytes[4096];
    size_t used = 0;
    uint64_t at = 0; // where the next byte stands in the file
    bool ok = true;

    void Put(std::string_view text) {
        at += text.size();
        while (ok && !text.empty()) {
            if (used == sizeof bytes)
                Flush();
            const size_t take = std::min(text.size(), sizeof bytes - used);
            std::memcpy(bytes + used, text.data(), take);
            used += take;
            text.remove_prefix(take);
        }
    }
    void Line(std::string_view key, std::string_view value) {
        Put(key);
        Put(value);
        Put("\n");
    }
    bool Flush() {
        ok = ok && WriteAll(file, std::string_view(bytes, used));
        used = 0;
        return ok;
    }
};

bool Abandoned(QueuedMailWriter& writer, const WCHAR* what) {
    TraceError(what, writer.name, platform::GetLastError());
    AbandonQueuedMailFile(writer);
    return false;
}

} // namespace

bool IsQueuedMailFile(std::span<const char> first) {
    return std::string_view(first.data(), first.size()).starts_with(QUEUED_SIGNATURE);
}

bool CreateQueuedMailFile(const WCHAR* name, const QueuedEnvelope& envelope,
                          QueuedMailWriter& writer) {
    writer = QueuedMailWriter{.name = name};
    for (const std::string_view text :
         {envelope.settings, envelope.sender, envelope.recipients, envelope.notify, envelope.ret,
          envelope.envid, envelope.subject})
        if (HasLineBreak(text)) {
            TraceError(u"WriteMailFile(): Error: A value of the envelope holds a line break!\n");
            return false;
        }
    writer.file = platform::CreateFile(name, platform::GENERIC_READ | platform::GENERIC_WRITE,
                                       platform::FILE_SHARE_NONE, platform::CREATE_NEW,
                                       platform::FILE_ATTRIBUTE_NORMAL);
    if (writer.file == platform::INVALID_HANDLE_VALUE) {
        TraceError(u"WriteMailFile(): Error: Could not create file '%ls'! (Error code = "
                   u"'0x%08x')\n",
                   name, platform::GetLastError());
        return false;
    }
    EnvelopeStage stage;
    stage.file = writer.file;
    stage.Put(QUEUED_SIGNATURE);
    stage.Line("settings: ", envelope.settings);
    stage.Line("from: ", envelope.sender);
    for (std::string_view rest = envelope.recipients; !rest.empty();) {
        const size_t cut = rest.find(';');
        stage.Line("to: ", rest.substr(0, cut));
        rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    }
    const std::pair<std::string_view, std::string_view> optional[] = {
        {"notify: ", envelope.notify},
        {"ret: ", envelope.ret},
        {"envid: ", envelope.envid},
        {"subject: ", envelope.subject},
    };
    for (const auto& [key, value] : optional)
        if (!value.empty())
            stage.Line(key, value);
    writer.bodyAt = stage.at + BODY_KEY.size();
    stage.Line(BODY_KEY, "7bit");
    writer.sizeAt = stage.at + SIZE_KEY.size();
    stage.Line(SIZE_KEY, std::string_view("00000000000000000000", SIZE_DIGITS));
    stage.Put("\n");
    const bool ok = stage.Flush();
    if (!ok)
        return Abandoned(writer, u"WriteMailFile(): Error: Could not write the envelope to file "
                                 u"'%ls'! (Error code = '0x%08x')\n");
    return true;
}

bool WriteQueuedMessage(QueuedMailWriter& writer, std::string_view bytes) {
    if (bytes.size() > QUEUED_MESSAGE_LIMIT - writer.written)
        return false;
    if (!WriteAll(writer.file, bytes))
        return false;
    writer.written += bytes.size();
    return true;
}

bool FinishQueuedMailFile(QueuedMailWriter& writer, bool eightBit, bool flush) {
    char digits[SIZE_DIGITS + 1];
    std::memset(digits, '0', SIZE_DIGITS);
    char number[SIZE_DIGITS];
    const auto [end, error] = std::to_chars(number, number + SIZE_DIGITS, writer.written);
    (void)error; // 20 digits hold every 64-bit count
    const auto length = static_cast<size_t>(end - number);
    std::memcpy(digits + SIZE_DIGITS - length, number, length);
    const bool ok = SeekTo(writer.file, writer.sizeAt) &&
                    WriteAll(writer.file, std::string_view(digits, SIZE_DIGITS)) &&
                    SeekTo(writer.file, writer.bodyAt) &&
                    WriteAll(writer.file, eightBit ? "8bit" : "7bit");
    if (!ok)
        return Abandoned(writer, u"WriteMailFile(): Error: Could not write the envelope to file "
                                 u"'%ls'! (Error code = '0x%08x')\n");
    // A queued message reported stored must survive a loss of power: the caller then tells its
    // own caller that the mail will go.
    if (flush && !platform::FlushFileBuffers(writer.file))
        return Abandoned(writer, u"WriteMailFile(): Error: Could not flush file '%ls' to storage! "
                                 u"(Error code = '0x%08x')\n");
    platform::CloseHandle(writer.file);
    writer.file = platform::INVALID_HANDLE_VALUE;
    return true;
}

bool FlushQueuedMailFile(const WCHAR* name) {
    const HANDLE file = platform::CreateFile(name, platform::GENERIC_READ | platform::GENERIC_WRITE,
                                             platform::FILE_SHARE_NONE, platform::OPEN_EXISTING,
                                             platform::FILE_ATTRIBUTE_NORMAL);
    const bool flushed = file != platform::INVALID_HANDLE_VALUE && platform::FlushFileBuffers(file);
    if (!flushed)
        TraceError(u"WriteMailFile(): Error: Could not flush file '%ls' to storage! (Error code = "
                   u"'0x%08x')\n",
                   name, platform::GetLastError());
    if (file != platform::INVALID_HANDLE_VALUE)
        platform::CloseHandle(file);
    return flushed;
}

void AbandonQueuedMailFile(QueuedMailWriter& writer) {
    if (writer.file == platform::INVALID_HANDLE_VALUE)
        return;
    if (!platform::DeleteOpenFile(writer.file, writer.name))
        TraceError(u"WriteMailFile(): Error: Could not remove the incomplete file '%ls'! (Error "
                   u"code = '0x%08x')\n",
                   writer.name, platform::GetLastError());
    platform::CloseHandle(writer.file);
    writer.file = platform::INVALID_HANDLE_VALUE;
}

namespace {

bool Damaged(QueuedMail& mail, std::span<char> problem, const char* what) {
    mail.Storage.reset();
    mail.envelope = QueuedEnvelope{};
    platform::FormatNarrow(problem, "%s", what);
    return false;
}

bool IsSizeDigits(std::string_view value, uint64_t& size) {
    if (value.size() != SIZE_DIGITS)
        return false;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), size);
    return error == std::errc{} && end == value.data() + value.size();
}

} // namespace

bool ReadQueuedMailFile(HANDLE file, QueuedMail& mail, std::span<char> problem) {
    mail = QueuedMail{};
    const DWORD fileSize = platform::GetFileSize(file);
    if (fileSize == platform::INVALID_FILE_SIZE && platform::GetLastError() != 0)
        return Damaged(mail, problem, "its size cannot be read");
    const size_t want = std::min<size_t>(fileSize, QUEUED_ENVELOPE_LIMIT);
    // The envelope is copied into storage of its own, with room for the recipients joined.
    std::unique_ptr<char[]> storage(new (std::nothrow) char[2 * want + 2]);
    if (!storage)
        return Damaged(mail, problem, "its envelope cannot be held in memory");
    char* const raw = storage.get();
    size_t got = 0;
    if (!SeekTo(file, 0))
        return Damaged(mail, problem, "it cannot be read");
    while (got < want) {
        DWORD done = 0;
        if (!platform::ReadFile(file, raw + got, static_cast<DWORD>(want - got), &done))
            return Damaged(mail, problem, "it cannot be read");
        if (done == 0)
            break;
        got += done;
    }
    const std::string_view bytes(raw, got);
    if (!bytes.starts_with(QUEUED_SIGNATURE))
        return Damaged(mail, problem, "it is no queued message (its first line)");
    const size_t end = bytes.find("\n\n", QUEUED_SIGNATURE.size() - 1);
    if (end == std::string_view::npos)
        return Damaged(mail, problem, "its envelope has no end");
    // The writer puts neither a CR nor a zero byte into the envelope: one there would cut a
    // value short (an address that names another mailbox) or end a command early.
    if (bytes.substr(0, end).find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos)
        return Damaged(mail, problem, "its envelope holds a CR or a zero byte");
    // Each value is made zero-terminated where its line's LF stood; the recipients are joined
    // behind the envelope's bytes.
    char* joined = raw + got + 1;
    size_t joinedLength = 0;
    QueuedEnvelope& envelope = mail.envelope;
    bool haveBody = false, haveSize = false;
    size_t at = QUEUED_SIGNATURE.size();
    while (at <= end) {
        const size_t lf = bytes.find('\n', at);
        const std::string_view line = bytes.substr(at, lf - at);
        raw[lf] = '\0';
        at = lf + 1;
        const size_t colon = line.find(": ");
        if (colon == std::string_view::npos)
            return Damaged(mail, problem, "a line of its envelope is no envelope line");
        const std::string_view key = line.substr(0, colon);
        const std::string_view value = line.substr(colon + 2);
        if (key == "settings") {
            envelope.settings = value;
        } else if (key == "from") {
            envelope.sender = value;
        } else if (key == "to") {
            if (value.empty() || value.find(';') != std::string_view::npos)
                return Damaged(mail, problem, "a recipient of its envelope is no address");
            if (joinedLength > 0)
                joined[joinedLength++] = ';';
            std::memcpy(joined + joinedLength, value.data(), value.size());
            joinedLength += value.size();
        } else if (key == "notify") {
            envelope.notify = value;
        } else if (key == "ret") {
            envelope.ret = value;
        } else if (key == "envid") {
            envelope.envid = value;
        } else if (key == "subject") {
            envelope.subject = value;
        } else if (key == "body" && (value == "7bit" || value == "8bit")) {
            envelope.eightBit = value == "8bit";
            haveBody = true;
        } else if (key == "size" && IsSizeDigits(value, envelope.size)) {
            haveSize = true;
        } else {
            return Damaged(mail, problem, "a line of its envelope is no envelope line");
        }
    }
    joined[joinedLength] = '\0';
    envelope.recipients = std::string_view(joined, joinedLength);
    if (envelope.sender.empty() || envelope.recipients.empty())
        return Damaged(mail, problem, "its envelope names no sender or no recipient");
    if (!haveBody || !haveSize)
        return Damaged(mail, problem, "its envelope has no body kind or no size");
    const uint64_t messageAt = end + 2;
    if (messageAt + envelope.size != fileSize)
        return Damaged(mail, problem,
                       "its size is not the size of its message (a write cut "
                       "short)");
    if (!SeekTo(file, messageAt))
        return Damaged(mail, problem, "it cannot be read");
    mail.Storage = std::move(storage);
    return true;
}

} // namespace mailfile
