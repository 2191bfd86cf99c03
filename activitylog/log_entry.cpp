// The activity log: one row of v5Log per mail sent (see log_entry.h).
#include "activitylog/log_entry.h"

#include "diag/mail_call.h"
#include "diag/trace.h"
#include "platform/time.h"
#include "platform/wide.h"
#include "settings/mail_settings.h"
#include <smtpmail/mail_content.h>

#include <cstring>
#include <memory>
#include <new>
#include <string_view>

namespace {

constexpr std::string_view STATEMENT_HEAD = "INSERT INTO v5Log (TIME, CLIENT, TEXT) VALUES ('";
constexpr std::string_view VALUE_SEPARATOR = "', '";
constexpr std::string_view STATEMENT_TAIL = "');";
static_assert(STATEMENT_HEAD.size() + 2 * VALUE_SEPARATOR.size() + STATEMENT_TAIL.size() == 59);

constexpr const char* CLIENT_NAME = "SMTP"; // the section name of the settings files
constexpr const char* NO_CLIENT_NAME = "----";

// Appends to a statement within STATEMENT_MAX characters; every append checks the bound.
class StatementBuilder {
  public:
    explicit StatementBuilder(std::span<char> out) : out_(out) {}

    size_t Room() const { return STATEMENT_MAX - length_; }

    bool Append(std::string_view s) {
        if (s.size() > Room())
            return false;
        std::memcpy(out_.data() + length_, s.data(), s.size());
        length_ += s.size();
        out_[length_] = 0;
        return true;
    }

    // The value as the inside of an SQL string literal: each ' doubled (SQL-92 5.3). With
    // `cut`, stops at the first character that would not fit in `room`, so that a quote is
    // written with its double or not at all; without it, fails when the whole value does not fit.
    bool AppendQuoted(std::string_view value, size_t room, bool cut) {
        for (char c : value) {
            const size_t cost = c == '\'' ? 2 : 1;
            if (cost > room)
                return cut;
            room -= cost;
            if (!Append(c == '\'' ? std::string_view("''") : std::string_view(&c, 1)))
                return false;
        }
        return true;
    }

  private:
    std::span<char> out_;
    size_t length_ = 0;
};

} // namespace

bool FormatLogTime(std::span<char> out) {
    if (out.size() < LOG_TIME_MIN_BUFFER)
        return false;
    platform::SYSTEMTIME now{};
    platform::GetSystemTime(&now); // UTC: rows of devices in several time zones sort together
    platform::FormatNarrow(out, "%04d.%02d.%02d.%02d.%02d.%02d", now.wYear, now.wMonth, now.wDay,
                           now.wHour, now.wMinute, now.wSecond);
    return true;
}

bool FormatLogStatement(std::span<char> out, const char* time, const char* client,
                        const char* text) {
    if (out.size() < STATEMENT_MAX + 1 || time == nullptr || client == nullptr || text == nullptr)
        return false;
    StatementBuilder s(out);
    if (!s.Append(STATEMENT_HEAD))
        return false;
    if (!s.AppendQuoted(time, s.Room(), false) || !s.Append(VALUE_SEPARATOR))
        return false;
    if (!s.AppendQuoted(client, s.Room(), false) || !s.Append(VALUE_SEPARATOR))
        return false;
    // What is left after the closing "');" is the text's share.
    if (s.Room() < STATEMENT_TAIL.size())
        return false;
    s.AppendQuoted(text, s.Room() - STATEMENT_TAIL.size(), true);
    return s.Append(STATEMENT_TAIL);
}

void WriteLogRow(SqlDriverClient& client, const char* text) {
    char time[LOG_TIME_BUFFER];
    FormatLogTime(time);
    const char* name = client.ClientName != nullptr ? client.ClientName : NO_CLIENT_NAME;

    char statement[STATEMENT_MAX + 1];
    if (!FormatLogStatement(statement, time, name, text)) {
        TraceError(u"WriteLogRow(): Error: The row does not fit a statement of %u characters!\n",
                   static_cast<unsigned>(STATEMENT_MAX));
        return;
    }
    if (client.SendRequest(0, 0, statement))
        client.WaitForLastResponse();
}

namespace {

bool WriteLogEntry(const MAIL_CONTENT& mail) {
    if (!MailSettings.LOG)
        return true;

    // Owned here, so that the client (its device handle and its lock) goes on every return,
    // also when an exception from the driver's host code passes through.
    const std::unique_ptr<SqlDriverClient> client(new (std::nothrow) SqlDriverClient);
    if (client == nullptr)
        return false;
    if (!client->IsConnected()) // the constructor traced "CreateFile(SQL0:)"
        return false;
    client->ClientName = CLIENT_NAME;

    // Composed here rather than in the session's command buffer: the export may be called by
    // any program, session or not. An absent text of the record is taken as empty, as the send
    // takes it.
    const auto shown = [](const char* field) { return field != nullptr ? field : ""; };
    char text[LOG_TEXT_MAX + 1];
    platform::FormatNarrow(text, "Mail sent from %s to %s: %s", shown(mail.Sender),
                           shown(mail.Recipient), shown(mail.Subject));
    WriteLogRow(*client, text);
    return true;
}

} // namespace

bool SMTP_Log2v5Log(MAIL_CONTENT mail) {
    // An exception from below (out of memory in the driver's host code) gives up the row, never
    // the process: a send that logs a delivered mail must come back with its outcome.
    return GuardMailCall(u"SMTP_Log2v5Log()", [&] { return WriteLogEntry(mail); });
}
