// smtpmail: the command-line front of the library. Each command is one call of an exported
// function; the program adds argument checks, the outcome in words and an exit status.
//
//   smtpmail send      --settings FILE --from ADDR --to LIST --subject TEXT
//                      (--body TEXT | --body-file FILE) [--attach PATH [--type text|binary|png]]
//   smtpmail write     MAILFILE  (the options of send) [--content TEXT]
//   smtpmail send-file [--delete-attachment] MAILFILE...
//
// Exit status (sysexits where one fits): 0 sent (or written); 1 to 18 the status code of a mail
// that was not sent; 64 wrong usage; 66 a file that cannot be read; 73 a mail file that cannot be
// created; 75 send-file: some mail was not sent.
#include "api/mail_content.h"
#include "api/mail_status_text.h"
#include "diag/trace.h"
#include "platform/file.h"
#include "platform/wide.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int EXIT_USAGE = 64;
constexpr int EXIT_NO_INPUT = 66;
constexpr int EXIT_CANT_CREATE = 73;
constexpr int EXIT_NOT_ALL_SENT = 75;

constexpr std::string_view PROGRAM_HELP =
    R"(smtpmail - send e-mail through an SMTP server at port 2525

usage: smtpmail COMMAND [OPTIONS]

commands:
  send       send one mail now
  write      store one mail in a new mail file, to be sent later
  send-file  send stored mail files, one after the other

options of every command:
  --trace    also write progress lines (trace zone "Default") to standard error
  --quiet    do not write failure lines (trace zone "Error")
  --help     show the help of the command

'smtpmail COMMAND --help' shows a command's options.
)";

constexpr std::string_view MAIL_OPTIONS_HELP =
    R"(  --settings FILE     the mail's settings file (section [SMTP]: CLIENT_NAME,
                      MAILSERVER_IP_ADDRESS, optional USER, PASSWORD, TIMEOUT)
  --from ADDR         the sender's address
  --to LIST           recipient addresses, separated by ';' or ','
  --subject TEXT      the subject
  --body TEXT         the text of the mail, or
  --body-file FILE    the text of the mail, read from FILE
  --attach PATH       one attachment file
  --type TYPE         how the attachment is sent: text (unchanged), binary (base64, the
                      default) or png (an inline image, base64)
)";

constexpr std::string_view SEND_HELP = R"(usage: smtpmail send [OPTIONS]

Sends one mail now and prints "sent" or why it was not sent.
Exit status: 0 sent, 1 to 18 the status code of the failure, 64 wrong usage, 66 a file
that cannot be read.

)";

constexpr std::string_view WRITE_HELP = R"(usage: smtpmail write MAILFILE [OPTIONS]

Stores one mail in the new file MAILFILE (which must not exist), to be sent later with
'smtpmail send-file'. Takes the options of 'send' and:
  --content TEXT      text stored behind the mail (kept in the file, never sent)
Exit status: 0 written, 64 wrong usage, 66 a file that cannot be read, 73 MAILFILE cannot
be created.

)";

constexpr std::string_view SEND_FILE_HELP =
    R"(usage: smtpmail send-file [--delete-attachment] MAILFILE...

Sends each stored mail file in turn and prints one line per file. A file is deleted once
its mail was sent, or when sending it again cannot help (bad settings, or a permanent
refusal by the server); otherwise it is kept for another attempt.
  --delete-attachment  also delete a mail's attachment file when its mail file is deleted
Exit status: 0 every mail sent, 64 wrong usage, 66 a mail file that cannot be read,
75 some mail was not sent.
)";

struct Options {
    bool help = false;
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

// Parses the arguments after the command. Options that take a value take the next argument.
std::optional<UsageError> Parse(int argc, char** argv, int first, Options& options) {
    struct ValueOption {
        std::string_view name;
        std::optional<std::string> Options::*field;
    };
    static constexpr ValueOption VALUE_OPTIONS[] = {
        {"--settings", &Options::settings},
        {"--from", &Options::from},
        {"--to", &Options::to},
        {"--subject", &Options::subject},
        {"--body", &Options::body},
        {"--body-file", &Options::bodyFile},
        {"--attach", &Options::attach},
        {"--type", &Options::type},
        {"--content", &Options::content},
    };
    for (int i = first; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        if (arg == "--trace") {
            options.trace = true;
            continue;
        }
        if (arg == "--quiet") {
            options.quiet = true;
            continue;
        }
        if (arg == "--delete-attachment") {
            options.deleteAttachment = true;
            continue;
        }
        if (arg == "--") {
            for (++i; i < argc; ++i)
                options.operands.emplace_back(argv[i]);
            break;
        }
        if (arg.starts_with("--")) {
            const ValueOption* match = nullptr;
            for (const ValueOption& option : VALUE_OPTIONS)
                if (option.name == arg)
                    match = &option;
            if (match == nullptr)
                return UsageError{"unknown option '" + std::string(arg) + "'"};
            if (i + 1 >= argc)
                return UsageError{"option '" + std::string(arg) + "' needs a value"};
            if (options.*(match->field))
                return UsageError{"option '" + std::string(arg) + "' given twice"};
            options.*(match->field) = argv[++i];
            continue;
        }
        options.operands.emplace_back(arg);
    }
    return std::nullopt;
}

// The host path of a path as the library reads it (a leading '\' is on the device root).
std::string HostPathOf(const std::string& path) {
    const std::u16string wide = platform::FromUtf8(path.c_str());
    return platform::HostPath(wide.c_str());
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
    std::ifstream in(HostPathOf(path), std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return content.str();
}

// A regular file that can be opened for reading (a folder or a device is not).
bool Readable(const std::string& path) {
    const std::string host = HostPathOf(path);
    std::error_code ignored;
    return std::filesystem::is_regular_file(host, ignored) &&
           static_cast<bool>(std::ifstream(host, std::ios::binary));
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
    mail.to = *options.to;
    mail.subject = *options.subject;
    if (options.body) {
        mail.body = *options.body;
    } else {
        const std::optional<std::string> text = ReadWholeFile(*options.bodyFile);
        if (!text)
            return MailError{EXIT_NO_INPUT,
                             "cannot read the body file '" + *options.bodyFile + "'"};
        if (text->find('\0') != std::string::npos)
            return MailError{EXIT_USAGE,
                             "the body file '" + *options.bodyFile + "' holds a zero byte"};
        mail.body = *text;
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

void ApplyTraceOptions(const Options& options) {
    if (options.trace)
        ZoneMask() |= ZONE_DEFAULT;
    if (options.quiet)
        ZoneMask() &= ~ZONE_ERROR;
}

int32_t Length(const std::string& s) {
    return static_cast<int32_t>(s.size());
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
    MAIL_CONTENT record{};
    record.SettingsFileNameLen = Length(mail.settings);
    record.SettingsFileName = mail.settings.c_str();
    record.SenderLen = Length(mail.from);
    record.Sender = mail.from.c_str();
    record.RecipientLen = Length(mail.to);
    record.Recipient = mail.to.c_str();
    record.SubjectLen = Length(mail.subject);
    record.Subject = mail.subject.c_str();
    record.BodyLen = Length(mail.body);
    record.Body = mail.body.c_str();
    record.AtFileNameLen = Length(mail.attach);
    record.AtFileName = mail.attach.c_str();
    record.AtFileType = mail.type;
    record.AtFileValid = !mail.attach.empty();
    if (SMTP_SendMail(&record)) {
        std::printf("sent\n");
        return 0;
    }
    const MailStatusText* text = FindMailStatusText(record.Status);
    if (text == nullptr) {
        std::printf("not sent: status %d\n", record.Status);
        return record.Status >= 1 && record.Status <= 18 ? record.Status : 1;
    }
    std::printf("not sent: status %d (%.*s): %.*s\n", record.Status,
                static_cast<int>(text->name.size()), text->name.data(),
                static_cast<int>(text->meaning.size()), text->meaning.data());
    return record.Status;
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
    std::u16string wide = platform::FromUtf8(file.c_str());
    const bool written = SMTP_WriteMailFile(
        reinterpret_cast<unsigned short*>(wide.data()), mail.settings.c_str(), mail.from.c_str(),
        mail.to.c_str(), mail.subject.c_str(), mail.body.c_str(), mail.attach.c_str(),
        options.content ? options.content->c_str() : nullptr, mail.type);
    if (!written) {
        std::printf("not written: cannot create the mail file '%s' (does it exist already?)\n",
                    file.c_str());
        return EXIT_CANT_CREATE;
    }
    std::printf("written: %s\n", file.c_str());
    return 0;
}

int RunSendFile(const Options& options) {
    if (options.operands.empty())
        return Usage("send-file", "give at least one MAILFILE");
    for (const auto* value :
         {&options.settings, &options.from, &options.to, &options.subject, &options.body,
          &options.bodyFile, &options.attach, &options.type, &options.content})
        if (*value)
            return Usage("send-file", "the mail's options go with send and write");
    ApplyTraceOptions(options);

    int exitStatus = 0;
    for (const std::string& file : options.operands) {
        if (!Readable(file)) {
            std::printf("%s: cannot be read\n", file.c_str());
            exitStatus = EXIT_NO_INPUT;
            continue;
        }
        std::u16string wide = platform::FromUtf8(file.c_str());
        const bool sent =
            SMTP_SendMail(reinterpret_cast<unsigned short*>(wide.data()), options.deleteAttachment);
        if (sent) {
            std::printf("%s: sent\n", file.c_str());
            continue;
        }
        if (std::ifstream(HostPathOf(file)))
            std::printf("%s: not sent; kept for another attempt\n", file.c_str());
        else
            std::printf("%s: not sent; deleted, since sending it again cannot help\n",
                        file.c_str());
        if (exitStatus == 0)
            exitStatus = EXIT_NOT_ALL_SENT;
    }
    return exitStatus;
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

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return Usage("", "missing command");
    const std::string_view name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        if (argc < 3) {
            std::printf("%.*s", static_cast<int>(PROGRAM_HELP.size()), PROGRAM_HELP.data());
            return 0;
        }
        const Command* topic = FindCommand(argv[2]);
        if (topic == nullptr)
            return Usage("", "unknown command '" + std::string(argv[2]) + "'");
        PrintHelp(*topic);
        return 0;
    }
    const Command* command = FindCommand(name);
    if (command == nullptr)
        return Usage("", "unknown command '" + std::string(name) + "'");
    Options options;
    if (const std::optional<UsageError> error = Parse(argc, argv, 2, options))
        return Usage(name, error->message);
    if (options.help) {
        PrintHelp(*command);
        return 0;
    }
    return command->run(options);
}
