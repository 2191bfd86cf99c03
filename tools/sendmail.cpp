// The sendmail interface of the command: the options that programs which hand a mail to the
// system's sendmail pass (cron, mail, git send-email, monitoring daemons), the message read from
// standard input to its end, and the exit statuses of sysexits(3) that those programs expect.
//
//   sendmail [-t] [-i] [-f ADDR] [-F NAME] [-N DSN] [-R RET] [-V ENVID] [-C FILE] [-v] [ADDR...]
//   sendmail -q [-C FILE] [-v]     the outbox drained
//   sendmail -bp [-C FILE]         the outbox listed (the same as mailq, smtpmail queue)
//
// Exit status: 0 sent, or kept in the outbox for a later drain (one line on standard error says
// so); 64 wrong usage, or a message without recipient or sender; 65 a message that cannot be
// taken; 67 a recipient refused for good; 69 a server that refused the mail for good; 75 a mail
// that may go later and that could not be stored either. With -q, the worst fate among the
// outbox's mails (DrainOutbox).
#include "tools/sendmail.h"

#include "api/mail_internal.h"
#include "api/submission.h"
#include <smtpmail/mail_content.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int EX_OK = 0;
constexpr int EX_USAGE = 64;
constexpr int EX_DATAERR = 65;
constexpr int EX_NOUSER = 67;
constexpr int EX_UNAVAILABLE = 69;
constexpr int EX_IOERR = 74;
constexpr int EX_TEMPFAIL = 75;

constexpr std::string_view USAGE_LINE =
    "usage: sendmail [-t] [-i] [-f ADDR] [-F NAME] [-N DSN] [-R RET] [-V ENVID] [-C FILE] [-v] "
    "[ADDR...] | -q | -bp";

enum class Mode { Send, Drain, List };

struct SendmailOptions {
    Mode mode = Mode::Send;
    bool verbose = false;
    std::string settings = "\\smtp.ini";
    SubmissionRequest request;
};

int UsageError(std::string_view program, const std::string& message) {
    std::fprintf(stderr, "%.*s: %s\n%.*s\n", static_cast<int>(program.size()), program.data(),
                 message.c_str(), static_cast<int>(USAGE_LINE.size()), USAGE_LINE.data());
    return EX_USAGE;
}

// Options that programs pass for the sendmail of other systems and that ask for nothing here:
// the body's type (-B), how errors are reported (-oem, -oee, -em), delivery in the foreground or
// background (-odi, -odb: the mail is sent at once either way), the sender among the recipients
// (-om), and the default mode (-bm).
constexpr std::string_view IGNORED[] = {"-oem", "-oee", "-em", "-odi", "-odb", "-om", "-bm"};

// The options whose value follows them, joined (-fADDR) or as the next argument (-f ADDR).
constexpr std::string_view VALUED = "frFNRVCB";

// Delivery status notifications: NEVER, or a list of SUCCESS, FAILURE and DELAY (RFC 3461, 4.1),
// any case; "" when the value is none of them.
std::string NotifyValue(std::string_view value) {
    std::string upper(value);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper == "NEVER")
        return upper;
    std::string_view rest = upper;
    while (!rest.empty()) {
        const size_t cut = rest.find(',');
        const std::string_view item = rest.substr(0, cut);
        if (item != "SUCCESS" && item != "FAILURE" && item != "DELAY")
            return "";
        rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    }
    return upper;
}

// The options, sendmail's way: one letter each, a value joined or next, "--" ends them.
std::optional<std::string> ParseSendmail(int argc, char** argv, SendmailOptions& options) {
    SubmissionRequest& request = options.request;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg.size() < 2 || arg[0] != '-')
            break;
        if (std::find(std::begin(IGNORED), std::end(IGNORED), arg) != std::end(IGNORED))
            continue;
        if (arg == "-t") {
            request.recipientsFromHeader = true;
        } else if (arg == "-i" || arg == "-oi") {
            request.dotEnds = false;
        } else if (arg == "-v") {
            options.verbose = true;
        } else if (arg == "-q") {
            options.mode = Mode::Drain;
        } else if (arg == "-bp") {
            options.mode = Mode::List;
        } else if (VALUED.find(arg[1]) != std::string_view::npos) {
            std::string value;
            if (arg.size() > 2)
                value = arg.substr(2);
            else if (i + 1 < argc)
                value = argv[++i];
            else
                return "option '" + std::string(arg) + "' needs a value";
            switch (arg[1]) {
            case 'f':
            case 'r':
                request.sender = value;
                break;
            case 'F':
                request.fullName = value;
                break;
            case 'N':
                request.notify = NotifyValue(value);
                if (request.notify.empty())
                    return "-N takes NEVER, or SUCCESS, FAILURE and DELAY joined by ',', not '" +
                           value + "'";
                break;
            case 'R': {
                std::string upper = value;
                std::transform(upper.begin(), upper.end(), upper.begin(),
                               [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
                if (upper != "FULL" && upper != "HDRS")
                    return "-R takes FULL or HDRS, not '" + value + "'";
                request.ret = upper;
                break;
            }
            case 'V':
                if (value.empty())
                    return "-V takes an envelope identifier";
                request.envid = value;
                break;
            case 'C':
                options.settings = value;
                break;
            default: // -B TYPE: the body's type, which the message itself tells
                break;
            }
        } else {
            return "unknown option '" + std::string(arg) + "'";
        }
    }
    for (; i < argc; ++i) {
        // Recipients may come as "a@b.test, c@d.test" in one argument.
        const std::string_view arg = argv[i];
        std::string_view rest = arg;
        while (!rest.empty()) {
            const size_t cut = rest.find(',');
            std::string_view address = rest.substr(0, cut);
            const size_t first = address.find_first_not_of(" \t");
            address = first == std::string_view::npos
                          ? std::string_view{}
                          : address.substr(first, address.find_last_not_of(" \t") - first + 1);
            if (!address.empty())
                request.recipients.emplace_back(address);
            rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
        }
    }
    request.settingsFile = options.settings;
    return std::nullopt;
}

// The library's lines of a send, shown as they come with -v and dropped otherwise: the one line
// of the outcome says what a caller needs.
void DropTraceLine(void*, const char*, size_t) {}

void StartTrace(bool verbose) {
    SetClearTextLoginLine(false);
    SetCommandTraceZones(verbose, false);
    if (!verbose)
        SetCommandTraceSink(DropTraceLine, nullptr);
}

// The temporary folder: where a message is held while it is sent when the outbox cannot take it.
std::string SpareFolder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
}

int SendMessage(std::string_view program, SendmailOptions& options) {
    StartTrace(options.verbose);
    options.request.spareFolder = SpareFolder();
    SubmittedMessage message;
    BeginSubmittedMessage(message, std::move(options.request));
    static char block[64 * 1024];
    while (true) {
        const ssize_t got = ::read(STDIN_FILENO, block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            std::fprintf(stderr, "%.*s: cannot read standard input: %s\n",
                         static_cast<int>(program.size()), program.data(), std::strerror(errno));
            EndSubmittedMessage(message);
            return EX_DATAERR;
        }
        if (got == 0 || !PutSubmittedMessage(message, std::string_view(block, size_t(got))))
            break;
    }
    const SubmissionEnd end = EndSubmittedMessage(message);
    const auto say = [&](const std::string& text) {
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(),
                     text.c_str());
    };
    switch (end) {
    case SubmissionEnd::Stored:
        break;
    case SubmissionEnd::Usage:
        say(message.problem);
        return EX_USAGE;
    case SubmissionEnd::BadMessage:
    case SubmissionEnd::TooLarge:
        say(message.problem);
        return EX_DATAERR;
    case SubmissionEnd::CannotStore:
        say(message.problem);
        return EX_TEMPFAIL;
    }

    const SubmissionResult result = SendSubmittedMessage(message);
    SetCommandTraceSink(nullptr, nullptr);
    const MailOutcome& outcome = result.outcome;
    if (outcome.Sent || outcome.Status == MAILSTAT_LOGOFF_FAILED) {
        if (options.verbose)
            say("sent");
        return EX_OK;
    }
    const std::string cause = outcome.File == MailFileEnd::Damaged
                                  ? std::string("the stored message is damaged: ") + outcome.Problem
                                  : MailNotSentCause(message.request.settingsFile, outcome);
    if (result.queued) {
        std::fprintf(stderr, "queued: %s (%s)\n", cause.c_str(), result.queuedFile.c_str());
        return EX_OK;
    }
    if (result.lost) {
        say("not sent, and it could not be kept for later: " + cause +
            (result.queuedFile.empty() ? "" : " (left as " + result.queuedFile + ")"));
        return EX_TEMPFAIL;
    }
    say("not sent: " + cause);
    return outcome.Status == MAILSTAT_RCPT_REJECTED ? EX_NOUSER : EX_UNAVAILABLE;
}

// The mail files of the outbox in the order they were queued (their names begin with the
// moment); the files being written (their names begin with '.') are left out.
std::vector<std::filesystem::path> OutboxFiles(const std::string& outbox, bool& readable) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    std::filesystem::directory_iterator it(CommandHostPath(outbox.c_str()), error);
    readable = !error;
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.' || !it->is_regular_file(error))
            continue;
        files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The outbox's files into `files`; false, with a line on standard error, when the folder cannot
// be read.
bool ReadOutbox(std::string_view program, const std::string& outbox,
                std::vector<std::filesystem::path>& files) {
    bool readable = false;
    files = OutboxFiles(outbox, readable);
    if (!readable)
        std::fprintf(stderr, "%.*s: cannot read the outbox %s\n", static_cast<int>(program.size()),
                     program.data(), outbox.c_str());
    return readable;
}

// The outbox as a device path of each file: the path by which the library opens it.
std::string InOutbox(const std::string& outbox, const std::filesystem::path& file) {
    const char separator = !outbox.empty() && outbox[0] == '\\' ? '\\' : '/';
    std::string path = outbox;
    if (!path.empty() && path.back() != '\\' && path.back() != '/')
        path += separator;
    return path + file.filename().string();
}

int DrainOutbox(std::string_view program, const SendmailOptions& options) {
    const std::string outbox = OutboxOf(options.settings);
    std::vector<std::filesystem::path> files;
    if (!ReadOutbox(program, outbox, files))
        return EX_TEMPFAIL;
    StartTrace(options.verbose);
    std::vector<std::string> names;
    std::vector<std::u16string> wide;
    for (const std::filesystem::path& file : files) {
        names.push_back(InOutbox(outbox, file));
        wide.push_back(CommandWidePath(names.back().c_str()));
    }
    std::vector<const char16_t*> pointers;
    for (const std::u16string& name : wide)
        pointers.push_back(name.c_str());
    std::vector<MailOutcome> outcomes(names.size());
    SendStoredMails(pointers.data(), pointers.size(), false, outcomes.data());
    SetCommandTraceSink(nullptr, nullptr);
    // A run from cron stays silent while every mail goes or waits for the network; a mail that
    // no run will send, one refused for good and a sent one still there are named. The status is
    // that of the worst of them: 74, a sent mail whose file could not be deleted (the next run
    // would deliver it again: a person must remove it); 67 or 69, a mail refused for good (its
    // file is gone: nothing is left to try again); 65, a mail file that no run can send (kept for
    // a person to look at); 75, mails that wait in the outbox for a later run.
    int status = EX_OK;
    const auto worse = [&](int next) {
        constexpr int order[] = {EX_OK,     EX_TEMPFAIL,    EX_DATAERR,
                                 EX_NOUSER, EX_UNAVAILABLE, EX_IOERR};
        const auto rank = [&](int code) {
            return std::find(std::begin(order), std::end(order), code) - std::begin(order);
        };
        if (rank(next) > rank(status))
            status = next;
    };
    for (size_t i = 0; i < names.size(); ++i) {
        const MailOutcome& outcome = outcomes[i];
        // Status 18: delivered, but the server did not answer QUIT.
        const bool delivered = outcome.Sent || outcome.Status == MAILSTAT_LOGOFF_FAILED;
        bool named = true;
        if (outcome.File == MailFileEnd::NotDeleted)
            worse(EX_IOERR);
        else if (delivered)
            continue;
        else if (outcome.File == MailFileEnd::Deleted)
            worse(outcome.Status == MAILSTAT_RCPT_REJECTED ? EX_NOUSER : EX_UNAVAILABLE);
        else if (outcome.File == MailFileEnd::Damaged || outcome.File == MailFileEnd::Unsendable)
            worse(EX_DATAERR);
        else {
            worse(EX_TEMPFAIL);
            named = options.verbose;
        }
        if (named)
            std::fprintf(stderr, "%s: %s\n", names[i].c_str(),
                         outcome.Sent && outcome.File == MailFileEnd::NotDeleted
                             ? "sent, but its file could not be deleted: remove it, or the next "
                               "run sends it again"
                             : StoredMailResult(outcome).c_str());
    }
    return status;
}

// "3m", "2h", "5d": how long a file has waited.
std::string AgeOf(const std::filesystem::path& file) {
    std::error_code error;
    const auto written = std::filesystem::last_write_time(file, error);
    if (error)
        return "?";
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::filesystem::file_time_type::clock::now() - written)
                             .count();
    if (seconds < 60)
        return std::to_string(std::max<long long>(seconds, 0)) + "s";
    if (seconds < 3600)
        return std::to_string(seconds / 60) + "m";
    if (seconds < 86400)
        return std::to_string(seconds / 3600) + "h";
    return std::to_string(seconds / 86400) + "d";
}

int ListOutbox(std::string_view program, const std::string& settings) {
    const std::string outbox = OutboxOf(settings);
    std::vector<std::filesystem::path> files;
    if (!ReadOutbox(program, outbox, files))
        return EX_TEMPFAIL;
    if (files.empty()) {
        std::printf("outbox %s is empty\n", outbox.c_str());
        return EX_OK;
    }
    std::printf("outbox %s: %zu mail%s\n", outbox.c_str(), files.size(),
                files.size() == 1 ? "" : "s");
    for (const std::filesystem::path& file : files) {
        const std::string name = InOutbox(outbox, file);
        const QueueEntry entry = ReadQueueEntry(CommandWidePath(name.c_str()).c_str());
        if (!entry.readable) {
            std::printf("%s  %s  (%s)\n", file.filename().c_str(), AgeOf(file).c_str(),
                        entry.problem.c_str());
            continue;
        }
        std::string recipients = entry.recipients;
        std::replace(recipients.begin(), recipients.end(), ';', ' ');
        std::printf("%s  %s  %llu bytes  from %s  to %s\n", file.filename().c_str(),
                    AgeOf(file).c_str(), static_cast<unsigned long long>(entry.size),
                    entry.sender.c_str(), recipients.c_str());
    }
    return EX_OK;
}

int RunAs(std::string_view program, int argc, char** argv, bool listOnly) {
    SendmailOptions options;
    if (const std::optional<std::string> error = ParseSendmail(argc, argv, options))
        return UsageError(program, *error);
    if (listOnly)
        options.mode = Mode::List;
    switch (options.mode) {
    case Mode::List:
        return ListOutbox(program, options.settings);
    case Mode::Drain:
        return DrainOutbox(program, options);
    case Mode::Send:
        break;
    }
    return SendMessage(program, options);
}

} // namespace

std::optional<int> RunByProgramName(int argc, char** argv) {
    if (argc < 1 || argv[0] == nullptr)
        return std::nullopt;
    const std::string name = std::filesystem::path(argv[0]).filename().string();
    if (name == "sendmail")
        return RunAs("sendmail", argc, argv, false);
    if (name == "mailq")
        return RunAs("mailq", argc, argv, true);
    return std::nullopt;
}

int RunSendmail(int argc, char** argv) {
    return RunAs("smtpmail sendmail", argc, argv, false);
}

int RunQueue(int argc, char** argv) {
    return RunAs("smtpmail queue", argc, argv, true);
}
