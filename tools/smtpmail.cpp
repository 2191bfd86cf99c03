// smtpmail: the command-line front of the library. Each command is one call of an exported
// function; the program adds argument checks, the outcome in words and an exit status.
//
//   smtpmail [-v|-q] COMMAND ...   (-v, -q: also among the command's options)
//   smtpmail send      --settings FILE --from ADDR --to LIST --subject TEXT
//                      (--body TEXT | --body-file FILE|-) [--attach PATH [--type text|binary|png]]
//   smtpmail write     MAILFILE  (the options of send) [--content TEXT]
//   smtpmail send-file [--delete-attachment] (MAILFILE|FOLDER)...
//   smtpmail --version
//
// Exit status (sysexits where one fits): 0 sent (or written); 1 to 18 the status code of a mail
// that was not sent; 64 wrong usage; 65 a body above its bound; 66 a file that cannot be read;
// 73 a mail file that cannot be created; 74 send-file: a mail file that was to go is still there;
// 75 send-file: some mail was not sent.
#include "api/mail_internal.h"
#include "tools/sendmail.h"
#include <smtpmail/mail_content.h>
#include <smtpmail/mail_status_text.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

constexpr int EXIT_USAGE = 64;
constexpr int EXIT_DATA_ERROR = 65;
constexpr int EXIT_NO_INPUT = 66;
constexpr int EXIT_CANT_CREATE = 73;
constexpr int EXIT_NOT_DELETED = 74; // a mail file that was to go is still there
constexpr int EXIT_NOT_ALL_SENT = 75;

constexpr std::string_view PROGRAM_HELP =
    R"(smtpmail - send e-mail through an SMTP server (port 2525 unless the settings name another)

usage: smtpmail [-v|-q] COMMAND [OPTIONS]

commands:
  send       send one mail now
  write      store one mail in a new mail file, to be sent later
  send-file  send stored mail files, one after the other
  sendmail   the system's sendmail: a message on standard input, sent at once or
             queued in the outbox (also the command run as sendmail or mailq;
             man smtpmail-sendmail)
  queue      list the outbox (the same as mailq)

options of every command (before or after it):
  -v, --trace    write all of the library's lines (progress, zone "Default", and
                 failures, zone "Error") to standard error as they come; without it
                 a mail's failure lines are shown only when it is not sent
  -q, --quiet    do not write failure lines, warnings or the progress line of a
                 large attachment
  -h, --help     show the help of the command
  -V, --version  show the version

An option's value follows it (--to LIST) or joins it with '=' (--to=LIST); a short
option's value follows it (-t LIST) or joins it (-tLIST).
'smtpmail COMMAND --help' shows a command's options.
)";

constexpr std::string_view MAIL_OPTIONS_HELP =
    R"(  -c, --settings FILE  the mail's settings file (section [SMTP]: CLIENT_NAME,
                       MAILSERVER_IP_ADDRESS, and optional keys such as USER,
                       PASSWORD, PORT, TLS and TIMEOUT; the manual lists them all)
  -f, --from ADDR      the sender's address
  -t, --to LIST        recipient addresses, separated by ';' or ','
  -s, --subject TEXT   the subject
  --body TEXT          the text of the mail, or
  --body-file FILE     the text of the mail, read from FILE ('-': standard input);
                       at most 16 MiB
  -a, --attach PATH    one attachment file
  --type TYPE          how the attachment is sent: text (as it is, line ends made
                       CR LF), binary (base64, the default) or png (an inline image,
                       base64)
)";

constexpr std::string_view SEND_HELP = R"(usage: smtpmail send [OPTIONS]

Sends one mail now and prints "sent" or why it was not sent.
Exit status: 0 sent, 1 to 18 the status code of the failure, 64 wrong usage, 65 a body
above 16 MiB, 66 a file that cannot be read.

)";

constexpr std::string_view WRITE_HELP = R"(usage: smtpmail write MAILFILE [OPTIONS]

Stores one mail in the new file MAILFILE (which must not exist), to be sent later with
'smtpmail send-file'. Takes the options of 'send' and:
  --content TEXT      text stored behind the mail (kept in the file, never sent)
Exit status: 0 written, 64 wrong usage, 65 a body above 16 MiB, 66 a file that cannot be
read, 73 MAILFILE cannot be created or written.

)";

constexpr std::string_view SEND_FILE_HELP =
    R"(usage: smtpmail send-file [--delete-attachment] (MAILFILE|FOLDER)...

Sends each stored mail file in turn and prints one line per file on standard output, with
the reason; each file's diagnostics go to standard error before its line, and the line of
a mail not sent goes there too. A FOLDER stands for its *.mail files (not those of its
subfolders), oldest first; an empty one sends nothing and exits 0. A file is
deleted once its mail was sent, or when sending it again cannot help (a permanent refusal
by the server); otherwise it is kept for another attempt. A damaged or
unsendable file is kept but never sent: its line says what to do.
  --delete-attachment  also delete a mail's attachment file when its mail file is deleted
Exit status: 0 every mail sent, 64 wrong usage, 66 a mail file that cannot be read,
74 a mail file that was to go could not be deleted, 75 some mail was not sent.
)";

struct Options {
    bool help = false;
    bool version = false;
    bool trace = false;
    bool quiet = false;
    bool deleteAttachment = false;
    std::optional<std::string> settings, from, to, subject, body, bodyFile, attach, type, content;
    std::vector<std::string> operands;
};

struct UsageError {
    std::string message;
};

int Usage(std::string_view command, const std::string& message) {
    std::fprintf(stderr, "smtpmail%s%.*s: %s\n", command.empty() ? "" : " ",
                 static_cast<int>(command.size()), command.data(), message.c_str());
    std::fprintf(stderr, "try 'smtpmail%s%.*s --help'\n", command.empty() ? "" : " ",
                 static_cast<int>(command.size()), command.data());
    return EXIT_USAGE;
}

// Every option, long and (for the common ones) short. Short names follow the mail tools people
// know where they do not clash: -s subject, -f from, -t to, -a attachment, -c the settings file.
struct FlagOption {
    std::string_view name;
    char shortName; // 0: none
    bool Options::*field;
};
struct ValueOption {
    std::string_view name;
    char shortName;
    std::optional<std::string> Options::*field;
};
constexpr FlagOption FLAG_OPTIONS[] = {
    {"--help", 'h', &Options::help},
    {"--version", 'V', &Options::version},
    {"--trace", 'v', &Options::trace},
    {"--quiet", 'q', &Options::quiet},
    {"--delete-attachment", 0, &Options::deleteAttachment},
};
constexpr ValueOption VALUE_OPTIONS[] = {
    {"--settings", 'c', &Options::settings},
    {"--from", 'f', &Options::from},
    {"--to", 't', &Options::to},
    {"--subject", 's', &Options::subject},
    {"--body", 0, &Options::body},
    {"--body-file", 0, &Options::bodyFile},
    {"--attach", 'a', &Options::attach},
    {"--type", 0, &Options::type},
    {"--content", 0, &Options::content},
};

template <typename Option>
const Option* FindOption(std::span<const Option> table, std::string_view name, char shortName) {
    for (const Option& option : table)
        if (shortName != 0 ? option.shortName == shortName : option.name == name)
            return &option;
    return nullptr;
}

// Takes the value of a value option: joined to it (`--to=LIST`, `-tLIST`) or the next argument.
std::optional<UsageError> TakeValue(const ValueOption& option, std::string_view shown,
                                    std::optional<std::string_view> joined, int argc, char** argv,
                                    int& i, Options& options) {
    if (!joined && i + 1 >= argc)
        return UsageError{"option '" + std::string(shown) + "' needs a value"};
    if (options.*(option.field))
        return UsageError{"option '" + std::string(shown) + "' given twice"};
    options.*(option.field) = joined ? std::string(*joined) : std::string(argv[++i]);
    return std::nullopt;
}

// One option argument: `--name`, `--name=value`, `-x` or `-xvalue`.
std::optional<UsageError> ParseOption(std::string_view arg, int argc, char** argv, int& i,
                                      Options& options) {
    const bool isLong = arg.starts_with("--");
    std::string_view name = isLong ? arg : arg.substr(0, 2);
    std::optional<std::string_view> joined;
    if (isLong && arg.find('=') != std::string_view::npos) {
        name = arg.substr(0, arg.find('='));
        joined = arg.substr(arg.find('=') + 1);
    } else if (!isLong && arg.size() > 2) {
        joined = arg.substr(2);
    }
    const char shortName = isLong ? 0 : arg[1];
    if (const FlagOption* flag = FindOption<FlagOption>(FLAG_OPTIONS, name, shortName)) {
        if (joined)
            return UsageError{"option '" + std::string(name) + "' takes no value"};
        options.*(flag->field) = true;
        return std::nullopt;
    }
    if (const ValueOption* value = FindOption<ValueOption>(VALUE_OPTIONS, name, shortName))
        return TakeValue(*value, name, joined, argc, argv, i, options);
    return UsageError{"unknown option '" + std::string(name) + "'"};
}

// Parses the arguments after the command. `-` alone is an operand (standard input), `--` ends
// the options.
std::optional<UsageError> Parse(int argc, char** argv, int first, Options& options) {
    for (int i = first; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            for (++i; i < argc; ++i)
                options.operands.emplace_back(argv[i]);
            break;
        }
        if (arg.size() > 1 && arg[0] == '-') {
            if (std::optional<UsageError> error = ParseOption(arg, argc, argv, i, options))
                return error;
            continue;
        }
        options.operands.emplace_back(arg);
    }
    return std::nullopt;
}

// The host path of a path as the library reads it (a leading '\' is on the device root).
std::string HostPathOf(const std::string& path) {
    return CommandHostPath(path.c_str());
}

// The mail's fields, checked and with the body read; shared by send and write.
struct Mail {
    std::string settings, from, to, subject, body, attach;
    int type = 1;
};

struct MailError {
    int exitStatus;
    std::string message;
};

// Blanks around an address, as people type them after a separator ("a@x.test; b@x.test").
std::string_view TrimBlanks(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Why an address cannot be sent as one, or nothing. It goes out between angle brackets
// (RFC 5321, 4.1.2: a Path holds no blank and no bracket of its own), so a blank, a bracket or a
// control byte would make a command the server refuses or misreads.
std::optional<std::string> AddressProblem(std::string_view address) {
    for (const char c : address) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == ' ' || c == '\t')
            return "holds a blank";
        if (c == '<' || c == '>')
            return "holds an angle bracket (give the bare address: a@b.test)";
        if (byte < 0x20 || byte == 0x7f)
            return "holds a control character";
    }
    return std::nullopt;
}

// Checks the sender and the recipients before anything connects. `to` receives the recipient
// list with the blanks around each address taken away, its separators as given.
std::optional<MailError> CheckAddresses(std::string_view from, std::string_view list,
                                        std::string& to) {
    if (std::optional<std::string> problem = AddressProblem(from))
        return MailError{EXIT_USAGE, "the sender '" + std::string(from) + "' " + *problem};
    to.clear();
    size_t count = 0;
    while (true) {
        const size_t cut = list.find_first_of(";,");
        const std::string_view address = TrimBlanks(list.substr(0, cut));
        if (std::optional<std::string> problem = AddressProblem(address))
            return MailError{EXIT_USAGE,
                             "the recipient '" + std::string(address) + "' " + *problem};
        count += address.empty() ? 0 : 1;
        to += address;
        if (cut == std::string_view::npos)
            break;
        to += list[cut];
        list.remove_prefix(cut + 1);
    }
    if (count == 0)
        return MailError{EXIT_USAGE, "--to names no recipient"};
    return std::nullopt;
}

// The bound of a mail's body: far above any text a person or a report writes, and low enough
// that a body file that never ends (/dev/zero, a runaway pipe) is refused with a clear line
// instead of exhausting memory.
constexpr size_t BODY_LIMIT = 16 * 1024 * 1024;
constexpr std::string_view BODY_LIMIT_TEXT = "16 MiB";

struct ReadResult {
    enum { Read, Failed, TooLarge } outcome;
    std::string text;
};

// Reads all of `in`, at most `limit` bytes; one byte more makes it TooLarge. Through stdio, not
// the C++ streams: a program that names std::cin sets up all eight standard streams and their
// locale at every start, whether it reads its standard input or not.
ReadResult ReadBounded(std::FILE* in, size_t limit) {
    ReadResult result{ReadResult::Read, {}};
    char block[64 * 1024];
    for (;;) {
        const size_t got = std::fread(block, 1, sizeof block, in);
        result.text.append(block, got);
        if (result.text.size() > limit)
            return {ReadResult::TooLarge, {}};
        if (got < sizeof block)
            break;
    }
    if (std::ferror(in) != 0)
        return {ReadResult::Failed, {}};
    return result;
}

// The body file, or standard input for "-". The file is read by the library's open of a regular
// file, which never waits; a named pipe, a socket or a device is refused with its own line.
std::optional<MailError> ReadBodyFile(const std::string& path, std::string& body) {
    ReadResult got;
    if (path == "-") {
        got = ReadBounded(stdin, BODY_LIMIT);
    } else {
        const std::string host = HostPathOf(path);
        std::error_code ignored;
        const std::filesystem::file_type type = std::filesystem::status(host, ignored).type();
        if (type == std::filesystem::file_type::fifo || type == std::filesystem::file_type::socket)
            return MailError{EXIT_NO_INPUT, "the body file '" + path +
                                                "' is a named pipe or a socket; give '-' to read "
                                                "the body from standard input"};
        if (type == std::filesystem::file_type::directory)
            return MailError{EXIT_NO_INPUT, "the body file '" + path + "' is a folder"};
        if (type == std::filesystem::file_type::character ||
            type == std::filesystem::file_type::block)
            return MailError{EXIT_NO_INPUT, "the body file '" + path +
                                                "' is a device; give '-' to read the body from "
                                                "standard input"};
        got.outcome = ReadResult::Read;
        switch (CommandReadFile(path.c_str(), BODY_LIMIT, got.text)) {
        case CommandFileFault::None:
            break;
        case CommandFileFault::TooLarge:
            got.outcome = ReadResult::TooLarge;
            break;
        default:
            return MailError{EXIT_NO_INPUT, "cannot read the body file '" + path + "'"};
        }
    }
    const std::string shown = path == "-" ? "standard input" : "the body file '" + path + "'";
    if (got.outcome == ReadResult::Failed)
        return MailError{EXIT_NO_INPUT, "cannot read " + shown};
    if (got.outcome == ReadResult::TooLarge)
        return MailError{EXIT_DATA_ERROR,
                         "the body (" + shown + ") is larger than " + std::string(BODY_LIMIT_TEXT)};
    if (got.text.find('\0') != std::string::npos)
        return MailError{EXIT_USAGE, "the body (" + shown + ") holds a zero byte"};
    body = std::move(got.text);
    return std::nullopt;
}

// A regular file that can be opened for reading (a folder or a device is not: the open refuses
// whatever is not a regular file).
bool Readable(const std::string& path) {
    return CommandOpenFile(path.c_str()) == CommandFileFault::None;
}

std::optional<MailError> BuildMail(const Options& options, Mail& mail) {
    static constexpr struct {
        std::string_view name;
        int type;
    } TYPES[] = {{"text", 0}, {"binary", 1}, {"png", 2}};

    for (const auto& [value, name] :
         {std::pair{&options.settings, "--settings"}, std::pair{&options.from, "--from"},
          std::pair{&options.to, "--to"}, std::pair{&options.subject, "--subject"}})
        if (!*value)
            return MailError{EXIT_USAGE, std::string("missing ") + name};
    if (options.body.has_value() == options.bodyFile.has_value())
        return MailError{EXIT_USAGE, "give exactly one of --body and --body-file"};
    if (options.type && !options.attach)
        return MailError{EXIT_USAGE, "--type goes with --attach"};

    mail.settings = *options.settings;
    mail.from = *options.from;
    mail.subject = *options.subject;
    if (std::optional<MailError> error = CheckAddresses(*options.from, *options.to, mail.to))
        return error;
    if (options.body) {
        mail.body = *options.body;
    } else if (std::optional<MailError> error = ReadBodyFile(*options.bodyFile, mail.body)) {
        return error;
    }
    if (options.attach) {
        if (options.attach->empty())
            return MailError{EXIT_USAGE, "--attach needs a path"};
        if (!Readable(*options.attach))
            return MailError{EXIT_NO_INPUT, "cannot read the attachment '" + *options.attach + "'"};
        mail.attach = *options.attach;
        if (options.type) {
            const auto* found =
                std::find_if(std::begin(TYPES), std::end(TYPES),
                             [&](const auto& t) { return t.name == *options.type; });
            if (found == std::end(TYPES))
                return MailError{EXIT_USAGE,
                                 "--type is text, binary or png, not '" + *options.type + "'"};
            mail.type = found->type;
        }
    }
    return std::nullopt;
}

// True when the ini text sets PASSWORD to something (key names in any case, blanks around).
bool HoldsPassword(std::string_view text) {
    constexpr std::string_view KEY = "PASSWORD";
    const auto sameLetter = [](char a, char b) {
        return std::toupper(static_cast<unsigned char>(a)) == b;
    };
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        const std::string_view key = TrimBlanks(line.substr(0, equals));
        if (std::ranges::equal(key, KEY, sameLetter) &&
            !TrimBlanks(line.substr(equals + 1)).empty())
            return true;
    }
    return false;
}

// Whether the settings file `settings` holds a PASSWORD line. It is read as the library reads it
// (a regular file of at most 1 MiB: a larger one is never used) into one block that is wiped
// before it is freed: no stream buffer or growing string leaves a copy of the password behind.
bool FileHoldsPassword(const std::string& settings) {
    constexpr size_t SETTINGS_MAX = 1024 * 1024;
    std::string bytes;
    if (CommandReadFile(settings.c_str(), SETTINGS_MAX, bytes) != CommandFileFault::None)
        return false;
    const bool holds = HoldsPassword(bytes);
    ::explicit_bzero(bytes.data(), bytes.size());
    return holds;
}

// A settings file that holds the password in clear must be readable by its owner alone: warn
// when its group or other users can read it. Only the first MiB is looked at, which holds any
// settings file the library would read.
void WarnIfPasswordReadable(const std::string& settings) {
    const std::string host = HostPathOf(settings);
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(host, error);
    using std::filesystem::perms;
    if (error || !std::filesystem::is_regular_file(status) ||
        (status.permissions() & (perms::group_read | perms::others_read)) == perms::none)
        return;
    if (!FileHoldsPassword(settings))
        return;
    std::fprintf(stderr,
                 "smtpmail: warning: the settings file '%s' holds a PASSWORD and can be read by "
                 "other users; make it private: chmod 600 '%s'\n",
                 settings.c_str(), host.c_str());
}

// A login that went in clear text across a network is told once a run, as a warning; the
// library's line of every mail is left out.
void WarnIfClearTextLogin(const Options& options, const MailOutcome& outcome) {
    static bool warned = false;
    if (!outcome.ClearTextLogin || options.quiet || warned)
        return;
    warned = true;
    std::fprintf(stderr,
                 "smtpmail: warning: the login went to the server in clear text (TLS=none); "
                 "set TLS=starttls (port 587) or TLS=implicit (port 465) in the settings "
                 "file to protect the password\n");
}

// A key of the settings file that the library does not read is most likely a typo (TSL=starttls
// would send in clear text): said on every run, the mail sent or not, since the library goes on
// without the key.
void WarnOfUnknownKeys(const std::string& settings) {
    for (const CommandUnknownKey& unknown : CommandUnknownSettingsKeys(settings.c_str()))
        std::fprintf(stderr, "smtpmail: warning: %s: %s\n", settings.c_str(), unknown.text.c_str());
}

// What the command tells of a settings file before its mail goes: a password others may read
// and the keys that the library does not know.
void WarnOfSettingsFile(const std::string& settings) {
    WarnIfPasswordReadable(settings);
    WarnOfUnknownKeys(settings);
}

// A session whose server's certificate was not checked (TLS_VERIFY=false) is told once a run, as
// a warning, the mail sent or not; the library's line of every mail is shown only with the lines
// of a mail not sent.
void WarnIfTlsUnverified(const Options& options, const MailOutcome& outcome) {
    static bool warned = false;
    if (!outcome.TlsUnverified || options.quiet || warned)
        return;
    warned = true;
    std::fprintf(stderr, "smtpmail: warning: TLS_VERIFY=false: the server's certificate was not "
                         "checked, so anyone on the way could pose as the server and read the "
                         "mail and the login\n");
}

// A token file that other users can read gives them the login as a readable password does: warned
// of once a run for each file.
void WarnIfTokenReadable(const Options& options, const MailOutcome& outcome) {
    static std::set<std::string> warned;
    if (outcome.SharedTokenFile[0] == '\0' || options.quiet ||
        !warned.insert(outcome.SharedTokenFile).second)
        return;
    std::fprintf(stderr,
                 "smtpmail: warning: the token file '%s' can be read by other users; make it "
                 "private: chmod 600 '%s'\n",
                 outcome.SharedTokenFile, HostPathOf(outcome.SharedTokenFile).c_str());
}

void ApplyTraceOptions(const Options& options) {
    SetClearTextLoginLine(false);
    if (options.settings && !options.quiet)
        WarnOfSettingsFile(*options.settings);
    SetCommandTraceZones(options.trace, options.quiet);
}

// The progress line of an attachment's send: one line on standard error, rewritten in place,
// with the bytes sent, the rate and the time left. Only on a terminal (a log file would fill with
// rewritten lines) and only for an attachment above 1 MiB (a smaller one goes out in a moment).
constexpr uint64_t PROGRESS_MIN_SIZE = 1024 * 1024;
// Often enough to look alive, seldom enough that the terminal costs nothing beside the send.
constexpr std::chrono::milliseconds PROGRESS_INTERVAL{200};

struct ProgressLine {
    using Clock = std::chrono::steady_clock;
    Clock::time_point start, lastShown, lastReport;
    uint64_t sent = 0, total = 0;
    int shownLength = 0; // of the line on the terminal, so a shorter one can blank the rest
    bool started = false;
};

void ShowProgress(ProgressLine& p) {
    constexpr double MIB = 1024.0 * 1024.0;
    // Timed to the last report, so that the wait for the server's verdict after the last chunk
    // does not lower the rate of the final line.
    const double seconds = std::chrono::duration<double>(p.lastReport - p.start).count();
    const double rate = seconds > 0 ? static_cast<double>(p.sent) / seconds : 0;
    char left[32] = "?";
    if (rate > 0) {
        const auto secondsLeft = static_cast<unsigned long>(
            static_cast<double>(p.total - std::min(p.sent, p.total)) / rate);
        if (secondsLeft < 60)
            std::snprintf(left, sizeof left, "%lu s", secondsLeft);
        else
            std::snprintf(left, sizeof left, "%lu:%02lu", secondsLeft / 60, secondsLeft % 60);
    }
    char text[128];
    const int length = std::snprintf(
        text, sizeof text, "smtpmail: attachment %.1f of %.1f MiB sent, %.1f MiB/s, %s left",
        static_cast<double>(p.sent) / MIB, static_cast<double>(p.total) / MIB, rate / MIB, left);
    std::fprintf(stderr, "\r%s%*s", text, std::max(0, p.shownLength - length), "");
    p.shownLength = length;
}

void OnSendProgress(void* context, uint64_t sent, uint64_t total) {
    ProgressLine& p = *static_cast<ProgressLine*>(context);
    if (total <= PROGRESS_MIN_SIZE)
        return;
    const ProgressLine::Clock::time_point now = ProgressLine::Clock::now();
    if (!p.started) {
        p.started = true;
        p.start = p.lastShown = p.lastReport = now; // the first line once a rate can be told
    }
    p.sent = sent;
    p.total = total;
    p.lastReport = now;
    if (now - p.lastShown < PROGRESS_INTERVAL)
        return;
    p.lastShown = now;
    ShowProgress(p);
}

// Shows the last state and ends the line, when a line was begun; ready for the next mail.
void EndProgress(ProgressLine& p) {
    if (p.started) {
        ShowProgress(p);
        std::fputc('\n', stderr);
    }
    p = ProgressLine{};
}

// The progress line is on for this run: standard error is a terminal and --quiet is not given.
void StartProgress(const Options& options, ProgressLine& progress) {
    if (!options.quiet && ::isatty(STDERR_FILENO) == 1)
        SetSendProgress(OnSendProgress, &progress);
}

MailString TextOf(const std::string& s) {
    return {s.c_str(), s.size()};
}

// How much of a server's reply an outcome line shows: enough for the code, the enhanced code
// (RFC 3463) and the reason a server gives, short of a wall of text from a chatty one.
constexpr size_t REPLY_SHOWN_MAX = 200;

// A server's reply as one printable line: the lines of a multi-line reply joined by " / ", every
// other control byte and every byte above 0x7e as \xHH (a terminal would act on them), at most
// REPLY_SHOWN_MAX characters, a cut marked by "...".
std::string PrintableReply(std::string_view reply, bool cut) {
    while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r'))
        reply.remove_suffix(1);
    constexpr std::string_view MORE = "...";
    std::string shown;
    for (size_t i = 0; i < reply.size(); ++i) {
        std::string piece;
        const auto byte = static_cast<unsigned char>(reply[i]);
        if (reply.substr(i).starts_with("\r\n")) {
            piece = " / ";
            ++i;
        } else if (byte < 0x20 || byte > 0x7e) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            piece = escaped;
        } else {
            piece = reply[i];
        }
        const bool last = i + 1 >= reply.size() && !cut;
        if (shown.size() + piece.size() > REPLY_SHOWN_MAX - (last ? 0 : MORE.size()))
            return shown + std::string(MORE);
        shown += piece;
    }
    return cut ? shown + std::string(MORE) : shown;
}

std::string_view MeaningOf(int32_t status) {
    const MailStatusText* text = FindMailStatusText(status);
    return text != nullptr ? text->meaning : std::string_view("the send failed");
}

// The status as the end of an outcome line, with the enhanced status code (RFC 3463) of the
// reply that decided it: "status 8 (MAILSTAT_RCPT_REJECTED, 5.1.1)".
std::string StatusPart(const MailOutcome& outcome) {
    const MailStatusText* text = FindMailStatusText(outcome.Status);
    std::string part = "status " + std::to_string(outcome.Status);
    std::string inside = text != nullptr ? std::string(text->name) : "";
    if (outcome.Enhanced[0] != '\0')
        inside += (inside.empty() ? "" : ", ") + std::string(outcome.Enhanced);
    if (!inside.empty())
        part += " (" + inside + ")";
    return part;
}

// Why a file cannot be read, in words, from the host's error number of a look at it.
std::string FileProblem(int error) {
    switch (error) {
    case ENOENT:
        return "no such file";
    case EACCES:
        return "permission denied";
    case EISDIR:
        return "it is a folder";
    case ENOTDIR:
        return "a part of the path is not a folder";
    default:
        break;
    }
    std::string text = std::generic_category().message(error);
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// Why the file at `path` (as the library reads it) cannot be opened for reading, or nothing.
std::optional<std::string> UnreadableFile(const std::string& path) {
    const std::string host = HostPathOf(path);
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(host, error);
    if (error)
        return FileProblem(error.value());
    if (std::filesystem::is_directory(status))
        return FileProblem(EISDIR);
    if (!std::filesystem::is_regular_file(status))
        return "it is not a regular file (a named pipe, a device or a socket)";
    if (CommandOpenFile(path.c_str()) != CommandFileFault::None)
        return FileProblem(EACCES);
    return std::nullopt;
}

// A settings file that failed to load, in words: it cannot be read, it lacks a key, or a key
// holds a value it does not take.
std::string SettingsCause(const std::string& settings, const MailOutcome& outcome) {
    if (settings.empty())
        return "the mail names no settings file (or one whose name is too long)";
    if (const std::optional<std::string> problem = UnreadableFile(settings))
        return "cannot read the settings file " + settings + ": " + *problem;
    if (outcome.SettingsKey[0] == '\0')
        return "the settings file " + settings + " cannot be used (the lines above say why)";
    const std::string key = outcome.SettingsKey;
    if (outcome.SettingsLines[1] != 0)
        return key + " is given twice in " + settings + " (lines " +
               std::to_string(outcome.SettingsLines[0]) + " and " +
               std::to_string(outcome.SettingsLines[1]) + "): keep one of them";
    if (outcome.SettingsTooLong)
        return "the value of " + key + " in " + settings + " is longer than " +
               std::to_string(MAIL_SERVER_TEXT_SIZE - 1) + " characters, which it cannot hold";
    if (outcome.SettingsKeyMissing) {
        // A key missing beside an unknown one that is nearest to it is most likely its typo.
        for (const CommandUnknownKey& unknown : CommandUnknownSettingsKeys(settings.c_str()))
            if (unknown.nearest == key)
                return "the settings file " + settings + " lacks " + key + " (line " +
                       std::to_string(unknown.line) + " has " + unknown.key + ")";
        return "the settings file " + settings + " lacks " + key + " (or it is larger than 1 MiB)";
    }
    return key + "=" + outcome.SettingsValue + " in " + settings + " is not a value " + key +
           " takes (" + (outcome.SettingsAccepted != nullptr ? outcome.SettingsAccepted : "?") +
           ")";
}

// The platform's error codes of a connect (WSAE...) in words.
struct ConnectErrorText {
    int code;
    std::string_view words;
};
constexpr ConnectErrorText CONNECT_ERRORS[] = {
    {10061, "the connection was refused (nothing listens there)"},
    {10060, "timed out"},
    {10051, "the network cannot be reached"},
    {10065, "no route to the host"},
    {10050, "the network is down"},
    {10047, "this host cannot reach addresses of that family"},
    {10049, "the address is not available on this host"},
    {10013, "permission denied"},
    {10054, "the connection was reset"},
    {10053, "the connection was aborted"},
};

// A failed connect in words, with where it went.
std::string ConnectFailure(const MailOutcome& outcome) {
    if (outcome.HostNotFound)
        return "no such host: " + std::string(outcome.Server);
    std::string how =
        "an error the command has no words for (code " + std::to_string(outcome.ConnectError) + ")";
    for (const ConnectErrorText& known : CONNECT_ERRORS)
        if (known.code == outcome.ConnectError)
            how = known.words;
    return "cannot connect to " + std::string(outcome.ConnectAddress) + " port " +
           std::to_string(outcome.ConnectPort) + ": " + how;
}

// A refusal in the logon, by the command whose reply decided it.
std::string LogonRefusal(std::string_view command, const std::string& reply) {
    if (command == "greeting")
        return "the server turned the session away at its greeting: " + reply;
    if (command == "EHLO")
        return "the server refused EHLO, so STARTTLS cannot be used: " + reply;
    if (command == "PASSWORD" || command == "AUTH PLAIN")
        return "the server refused the login (USER, PASSWORD): " + reply;
    if (command == "USER")
        return "the server refused the user name: " + reply;
    if (command.empty())
        return "the server refused the session: " + reply;
    return "the server refused " + std::string(command) + ": " + reply;
}

// What refused a step after the logon, by the status of the step.
constexpr struct {
    int32_t status;
    std::string_view what;
} REFUSED_STEPS[] = {
    {MAILSTAT_MAILFROM_REJECTED, "the sender"},
    {MAILSTAT_RCPT_REJECTED, "a recipient"},
    {MAILSTAT_DATA_REJECTED, "DATA"},
    {MAILSTAT_MESSAGE_REJECTED, "the mail"},
};

// What a person can do about a failed TLS handshake, where its reason tells: a server that
// answered in plain text (the TLS layer sees no TLS record: a STARTTLS port reached with
// TLS=implicit), or a certificate that does not verify against the certificates trusted.
std::string TlsHint(const MailOutcome& outcome) {
    const std::string_view reason = outcome.TlsFailure;
    if (reason.find("wrong version number") != std::string_view::npos ||
        reason.find("packet length too long") != std::string_view::npos)
        return " (the server answered in plain text: a port of STARTTLS, such as 587 or 25, "
               "needs TLS=starttls)";
    if (!reason.starts_with("certificate verify failed") ||
        reason.find("mismatch") != std::string_view::npos)
        return "";
    if (outcome.CaFile[0] != '\0')
        return " (the certificates trusted are those of TLS_CA_FILE " +
               std::string(outcome.CaFile) +
               ", which must hold the certificate of the authority that signed the server's)";
    std::string store = "the system's trust store";
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && file[0] != '\0')
        store += " (SSL_CERT_FILE " + std::string(file) + ")";
    else if (const char* folder = std::getenv("SSL_CERT_DIR");
             folder != nullptr && folder[0] != '\0')
        store += " (SSL_CERT_DIR " + std::string(folder) + ")";
    return " (the certificates trusted are " + store +
           "; for a server whose certificate another authority signed, give that authority's "
           "PEM file as TLS_CA_FILE)";
}

// The failed session in words: the connect, the TLS handshake (a CA file that cannot be read
// first), the server's refusal, or the silence of the connection.
std::string LogonCause(const MailOutcome& outcome) {
    if (outcome.ConnectError != 0 || outcome.HostNotFound)
        return ConnectFailure(outcome);
    if (outcome.TlsFailure[0] != '\0') {
        if (outcome.CaFile[0] != '\0')
            if (const std::optional<std::string> problem = UnreadableFile(outcome.CaFile))
                return "cannot read the CA file " + std::string(outcome.CaFile) + ": " + *problem;
        return "the TLS handshake failed: " + PrintableReply(outcome.TlsFailure, false) +
               TlsHint(outcome);
    }
    if (outcome.LogonProblem[0] != '\0')
        return "cannot log on: " + std::string(outcome.LogonProblem);
    if (outcome.TokenRefusal[0] != '\0')
        return "the server refused the token (" + PrintableReply(outcome.TokenRefusal, false) +
               "): " + PrintableReply(outcome.Reply, outcome.ReplyCut);
    if (outcome.ReplyCode != 0)
        return LogonRefusal(outcome.Command, PrintableReply(outcome.Reply, outcome.ReplyCut));
    return "no session with the server: the connection ended or timed out in the logon (a port of "
           "implicit TLS needs TLS=implicit)";
}

// What failed, in words, for a mail that was not sent: the cause first, the server's own words
// where a reply decided it. `settings` names the mail's settings file.
std::string CauseOf(const std::string& settings, const MailOutcome& outcome) {
    if (outcome.Status == MAILSTAT_SETTINGS_ERROR)
        return SettingsCause(settings, outcome);
    if (outcome.Status == MAILSTAT_LOGON_FAILED)
        return LogonCause(outcome);
    // Refused before MAIL FROM by what the server declared.
    if (outcome.SizeLimit != 0)
        return "the mail is " + std::to_string(outcome.MailSize) + " bytes, more than the " +
               std::to_string(outcome.SizeLimit) + " bytes that the server takes (SIZE)";
    if (outcome.NeedsSmtpUtf8)
        return "an address holds non-ASCII characters, which this server cannot take (it does "
               "not offer SMTPUTF8, or the address is not valid UTF-8)";
    for (const auto& step : REFUSED_STEPS) {
        if (step.status != outcome.Status)
            continue;
        if (outcome.ReplyCode == 0)
            return "no reply came to " + std::string(step.what) +
                   " (the connection ended or timed out)";
        return "the server refused " + std::string(step.what) + ": " +
               PrintableReply(outcome.Reply, outcome.ReplyCut);
    }
    return std::string(MeaningOf(outcome.Status));
}

// The outcome line of a mail that was not sent: what failed, then the status.
std::string NotSentLine(const std::string& settings, const MailOutcome& outcome) {
    if (outcome.Status == MAILSTAT_LOGOFF_FAILED)
        return "sent; the server did not answer QUIT (status 18)";
    return "not sent: " + CauseOf(settings, outcome) + "; " + StatusPart(outcome);
}

// The library's trace lines of one mail, kept while it is sent: shown on standard error when
// the mail is not sent (they tell how it failed), dropped when it is. With --trace every line
// goes out at once instead, as the library writes it.
struct KeptTrace {
    std::string lines;
};

void KeepTraceLine(void* context, const char* line, size_t length) {
    static_cast<KeptTrace*>(context)->lines.append(line, length);
}

void StartKeepingTrace(const Options& options, KeptTrace& kept) {
    kept.lines.clear();
    if (!options.trace)
        SetCommandTraceSink(KeepTraceLine, &kept);
}

// Ends the keeping of a mail's lines; writes them when the mail was not sent.
void EndKeepingTrace(KeptTrace& kept, bool sent) {
    SetCommandTraceSink(nullptr, nullptr);
    if (!sent && !kept.lines.empty())
        std::fwrite(kept.lines.data(), 1, kept.lines.size(), stderr);
    kept.lines.clear();
}

int RunSend(const Options& options) {
    if (!options.operands.empty())
        return Usage("send", "unexpected argument '" + options.operands.front() + "'");
    if (options.content)
        return Usage("send", "--content goes with write");
    Mail mail;
    if (const std::optional<MailError> error = BuildMail(options, mail)) {
        if (error->exitStatus == EXIT_USAGE)
            return Usage("send", error->message);
        std::fprintf(stderr, "smtpmail send: %s\n", error->message.c_str());
        return error->exitStatus;
    }
    ApplyTraceOptions(options);

    // The record overload, so that the status code can be shown.
    MAIL_CONTENT record = MakeMailRecord({
        .SettingsFileName = TextOf(mail.settings),
        .Sender = TextOf(mail.from),
        .Recipient = TextOf(mail.to),
        .Subject = TextOf(mail.subject),
        .Body = TextOf(mail.body),
        .AtFileName = TextOf(mail.attach),
        .AtFileType = mail.type,
    });
    ProgressLine progress;
    StartProgress(options, progress);
    KeptTrace kept;
    StartKeepingTrace(options, kept);
    MailOutcome outcome;
    const bool sent = SendMailWithOutcome(&record, &outcome);
    EndKeepingTrace(kept, sent);
    EndProgress(progress);
    WarnIfClearTextLogin(options, outcome);
    WarnIfTlsUnverified(options, outcome);
    WarnIfTokenReadable(options, outcome);
    if (sent) {
        std::printf("sent\n");
        return 0;
    }
    // Status 18: delivered; the exit status still says 18, the line does not say "not sent" and
    // stays on standard output. A mail not sent is a failure: its line goes where the library's
    // lines went, so that a cron job or a journal that keeps standard error keeps the cause.
    if (outcome.Status == MAILSTAT_LOGOFF_FAILED)
        std::printf("%s\n", NotSentLine(mail.settings, outcome).c_str());
    else
        std::fprintf(stderr, "%s\n", NotSentLine(mail.settings, outcome).c_str());
    return record.Status >= 1 && record.Status <= 18 ? record.Status : 1;
}

// Why a new mail file cannot be created at `path`, as far as a look at its folder tells.
std::string WhyNotCreated(const std::string& path) {
    const std::filesystem::path host = HostPathOf(path);
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(host, error)))
        return "a file of that name exists (the writer never replaces one)";
    const std::filesystem::path folder =
        host.has_parent_path() ? host.parent_path() : std::filesystem::path(".");
    const std::filesystem::file_status status = std::filesystem::status(folder, error);
    if (error)
        return "the folder " + folder.string() + ": " + FileProblem(error.value());
    if (!std::filesystem::is_directory(status))
        return folder.string() + " is not a folder";
    if (::access(folder.c_str(), W_OK) != 0)
        return "the folder " + folder.string() + ": " + FileProblem(errno);
    return "the writer failed (the lines above say why)";
}

int RunWrite(const Options& options) {
    if (options.operands.size() != 1)
        return Usage("write", "give exactly one MAILFILE");
    Mail mail;
    if (const std::optional<MailError> error = BuildMail(options, mail)) {
        if (error->exitStatus == EXIT_USAGE)
            return Usage("write", error->message);
        std::fprintf(stderr, "smtpmail write: %s\n", error->message.c_str());
        return error->exitStatus;
    }
    ApplyTraceOptions(options);

    const std::string& file = options.operands.front();
    std::u16string wide = CommandWidePath(file.c_str());
    KeptTrace kept;
    StartKeepingTrace(options, kept);
    const bool written = SMTP_WriteMailFile(
        reinterpret_cast<unsigned short*>(wide.data()), mail.settings.c_str(), mail.from.c_str(),
        mail.to.c_str(), mail.subject.c_str(), mail.body.c_str(), mail.attach.c_str(),
        options.content ? options.content->c_str() : nullptr, mail.type);
    EndKeepingTrace(kept, written);
    if (!written) {
        std::printf("not written: cannot create the mail file %s: %s\n", file.c_str(),
                    WhyNotCreated(file).c_str());
        return EXIT_CANT_CREATE;
    }
    std::printf("written: %s\n", file.c_str());
    return 0;
}

// One result line of send-file on standard output; the line of a file whose mail was not sent
// goes to standard error too, so that a log of failures alone holds it. Diagnostics go to
// standard error unbuffered; the flush after each line keeps a file's result below its own
// diagnostics where both streams go to one file.
void PrintResult(const std::string& file, std::string_view result, bool failed) {
    std::printf("%s: %.*s\n", file.c_str(), static_cast<int>(result.size()), result.data());
    std::fflush(stdout);
    if (failed)
        std::fprintf(stderr, "%s: %.*s\n", file.c_str(), static_cast<int>(result.size()),
                     result.data());
}

// A mail file that was to go but is still there (the library's line above says why).
constexpr std::string_view NOT_DELETED =
    "but the mail file could not be deleted (the line above says why): remove it, or a later "
    "run sends it again";

// The result of a stored mail that was not sent: the reason, what became of the file, and what a
// person can do about a file that no later run will send.
std::string ResultOf(const MailOutcome& outcome) {
    switch (outcome.File) {
    case MailFileEnd::NotOpened:
        return "not sent (the mail file cannot be opened); kept for another attempt";
    case MailFileEnd::Damaged:
        return "damaged (" + std::string(outcome.Problem) +
               "); kept, but it will never be sent: move it out of the queue";
    case MailFileEnd::Unsendable:
        if (outcome.Problem[0] != '\0')
            return "unsendable (" + std::string(outcome.Problem) +
                   ": a mail file is sent by its one name only, so that it can be deleted once "
                   "sent); kept, but it will never be sent: put the file itself in the queue";
        return "unsendable (its sender or a recipient holds a line break, an angle bracket, a "
               "blank or a control character); kept, but it will never be sent: write the mail "
               "again and remove this file";
    default:
        break;
    }
    if (outcome.File == MailFileEnd::NotDeleted)
        return (outcome.Status == MAILSTAT_LOGOFF_FAILED
                    ? std::string("sent; the server did not answer QUIT")
                    : NotSentLine(outcome.SettingsFile, outcome)) +
               "; " + std::string(NOT_DELETED);
    if (outcome.Status == MAILSTAT_LOGOFF_FAILED)
        return "sent; the server did not answer QUIT; deleted, so that it is not delivered twice";
    const std::string reason = NotSentLine(outcome.SettingsFile, outcome);
    if (outcome.File == MailFileEnd::Deleted)
        return reason + "; deleted, since sending it again cannot help";
    return reason + "; kept for another attempt";
}

// The mail files of a queue folder: its "*.mail" entries that are not folders (its subfolders
// are not looked into, nor names that begin with a dot), oldest first by modification time,
// then by name, each named as the folder is given with the entry's name joined to it. False when
// the folder cannot be read.
bool QueueFiles(const std::string& folder, std::vector<std::string>& files) {
    struct Entry {
        std::filesystem::file_time_type time;
        std::string name;
    };
    std::vector<Entry> entries;
    std::error_code error;
    std::filesystem::directory_iterator it(HostPathOf(folder), error);
    if (error)
        return false;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with('.') || !name.ends_with(".mail"))
            continue;
        std::error_code ignored;
        if (it->is_directory(ignored))
            continue;
        entries.push_back({it->last_write_time(ignored), name});
    }
    if (error)
        return false;
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.time != b.time ? a.time < b.time : a.name < b.name;
    });
    // A device path ("\outbox") goes on with its own separator.
    const char separator = folder.find('\\') != std::string::npos ? '\\' : '/';
    const bool ends = folder.ends_with('/') || folder.ends_with('\\');
    for (const Entry& entry : entries)
        files.push_back(folder + (ends ? "" : std::string(1, separator)) + entry.name);
    return true;
}

bool IsFolder(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::is_directory(HostPathOf(path), ignored);
}

int RunSendFile(const Options& options) {
    if (options.operands.empty())
        return Usage("send-file", "give at least one MAILFILE or folder");
    for (const auto* value :
         {&options.settings, &options.from, &options.to, &options.subject, &options.body,
          &options.bodyFile, &options.attach, &options.type, &options.content})
        if (*value)
            return Usage("send-file", "the mail's options go with send and write");
    ApplyTraceOptions(options);

    // A folder stands for its mail files; one that cannot be read gets its line where it stands.
    // An operand that opens as a mail file is one: no folder to look for.
    std::vector<std::string> files;
    std::vector<bool> readable; // known readable already, for each of `files`
    for (const std::string& operand : options.operands) {
        if (Readable(operand)) {
            files.push_back(operand);
            readable.push_back(true);
            continue;
        }
        if (!IsFolder(operand) || !QueueFiles(operand, files))
            files.push_back(operand);
        readable.resize(files.size(), false);
    }

    // The readable files go to one drain, in order; an unreadable one gets its line where it
    // stands among theirs.
    struct Drain {
        const Options& options;
        const std::vector<std::string>& files;
        std::vector<size_t> operand; // the place in `files` of each file of the drain
        ProgressLine progress;
        KeptTrace kept;
        std::set<std::string> warned; // settings files already looked at for the warnings
        size_t printed = 0;           // the files whose lines are out
        int exitStatus = 0;

        void PrintUnreadableUpTo(size_t end) {
            for (; printed < end; ++printed) {
                PrintResult(files[printed], "cannot be read", true);
                if (exitStatus != EXIT_NOT_DELETED)
                    exitStatus = EXIT_NO_INPUT;
            }
        }
        static void Done(void* context, size_t index, const MailOutcome& outcome) {
            auto& drain = *static_cast<Drain*>(context);
            const size_t at = drain.operand[index];
            drain.PrintUnreadableUpTo(at);
            drain.printed = at + 1;
            // The lines written while the mail was under way (the logon's among them, for the first
            // mail of a session) show only when it was not sent.
            const bool deleteFailed = outcome.File == MailFileEnd::NotDeleted;
            EndKeepingTrace(drain.kept, outcome.Sent && !deleteFailed);
            EndProgress(drain.progress);
            WarnIfClearTextLogin(drain.options, outcome);
            WarnIfTlsUnverified(drain.options, outcome);
            WarnIfTokenReadable(drain.options, outcome);
            const std::string& file = drain.files[at];
            // The settings file comes from inside the mail file, so it is known only now; each
            // is looked at once per run, and its warning stands before the file's result line.
            if (outcome.SettingsFile[0] != '\0' && !drain.options.quiet &&
                drain.warned.insert(outcome.SettingsFile).second)
                WarnOfSettingsFile(outcome.SettingsFile);
            if (deleteFailed) {
                // A person must remove the file: on standard error too.
                PrintResult(file,
                            outcome.Sent ? "sent, " + std::string(NOT_DELETED) : ResultOf(outcome),
                            true);
                drain.exitStatus = EXIT_NOT_DELETED;
            } else if (outcome.Sent) {
                PrintResult(file, "sent", false);
            } else {
                // Status 18: delivered, and said on standard output only.
                PrintResult(file, ResultOf(outcome), outcome.Status != MAILSTAT_LOGOFF_FAILED);
                if (drain.exitStatus == 0)
                    drain.exitStatus = EXIT_NOT_ALL_SENT;
            }
            StartKeepingTrace(drain.options, drain.kept);
        }
    } drain{options, files, {}, {}, {}, {}, 0, 0};
    std::vector<std::u16string> wide;
    for (size_t i = 0; i < files.size(); ++i)
        if (readable[i] || Readable(files[i])) {
            drain.operand.push_back(i);
            wide.push_back(CommandWidePath(files[i].c_str()));
        }
    std::vector<const char16_t*> names;
    names.reserve(wide.size());
    for (const std::u16string& name : wide)
        names.push_back(name.c_str());
    StartProgress(options, drain.progress);
    StartKeepingTrace(options, drain.kept);
    SendStoredMails(names.data(), names.size(), options.deleteAttachment, nullptr, Drain::Done,
                    &drain);
    EndKeepingTrace(drain.kept, true); // the session's end: its QUIT decides no mail
    drain.PrintUnreadableUpTo(files.size());
    return drain.exitStatus;
}

using Runner = int (*)(const Options&);

struct Command {
    std::string_view name;
    Runner run;
    std::string_view help;
    bool mailOptions; // takes the options of a mail
};

constexpr Command COMMANDS[] = {
    {"send", RunSend, SEND_HELP, true},
    {"write", RunWrite, WRITE_HELP, true},
    {"send-file", RunSendFile, SEND_FILE_HELP, false},
};

const Command* FindCommand(std::string_view name) {
    for (const Command& command : COMMANDS)
        if (command.name == name)
            return &command;
    return nullptr;
}

void PrintHelp(const Command& command) {
    std::printf("%.*s", static_cast<int>(command.help.size()), command.help.data());
    if (command.mailOptions)
        std::printf("%.*s", static_cast<int>(MAIL_OPTIONS_HELP.size()), MAIL_OPTIONS_HELP.data());
}

// The project's version, given by the build (the CMake project version).
int PrintVersion() {
    std::printf("smtpmail %s\n", SMTPMAIL_VERSION);
    return 0;
}

// The options of every command may stand before it too: `smtpmail --trace send ...`. Returns the
// index of the command, or of the first argument that is none of them.
int TakeGlobalOptions(int argc, char** argv, Options& options) {
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--trace" || arg == "-v")
            options.trace = true;
        else if (arg == "--quiet" || arg == "-q")
            options.quiet = true;
        else
            break;
    }
    return i;
}

} // namespace

std::string MailNotSentCause(const std::string& settings, const MailOutcome& outcome) {
    return CauseOf(settings, outcome) + "; " + StatusPart(outcome);
}

std::string StoredMailResult(const MailOutcome& outcome) {
    return ResultOf(outcome);
}

int main(int argc, char** argv) {
    if (const std::optional<int> status = RunByProgramName(argc, argv))
        return *status;
    Options options;
    const int at = TakeGlobalOptions(argc, argv, options);
    if (at >= argc)
        return Usage("", "missing command");
    const std::string_view name = argv[at];
    if (name == "--version" || name == "-V")
        return PrintVersion();
    if (name == "--help" || name == "-h" || name == "help") {
        if (at + 1 >= argc) {
            std::printf("%.*s", static_cast<int>(PROGRAM_HELP.size()), PROGRAM_HELP.data());
            return 0;
        }
        const Command* topic = FindCommand(argv[at + 1]);
        if (topic == nullptr)
            return Usage("", "unknown command '" + std::string(argv[at + 1]) + "'");
        PrintHelp(*topic);
        return 0;
    }
    if (name == "sendmail")
        return RunSendmail(argc - at, argv + at);
    if (name == "queue")
        return RunQueue(argc - at, argv + at);
    const Command* command = FindCommand(name);
    if (command == nullptr)
        return Usage("", "unknown command '" + std::string(name) + "'");
    if (const std::optional<UsageError> error = Parse(argc, argv, at + 1, options))
        return Usage(name, error->message);
    if (options.help) {
        PrintHelp(*command);
        return 0;
    }
    if (options.version)
        return PrintVersion();
    return command->run(options);
}
