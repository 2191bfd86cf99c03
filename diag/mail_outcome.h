// The outcome of one mail: the facts that tell what decided its status, in three parts, each
// filled where its facts are known: the session's (smtp/: the connect, the TLS handshake, the
// login, the deciding reply, the attachment), the settings' (settings/: why a load failed) and the
// mail file's (mailfile/: what became of a stored mail's file). A record of its own below all
// three, which the api layer hands out whole.
#pragma once

#include <smtpmail/mail_content.h>

#include "platform/file.h"

#include <cstddef>
#include <cstdint>

// RFC 5321, 4.5.3.1.5: a reply line is at most 512 octets with its CR LF. The deciding reply is
// kept up to that; the rest of a longer reply (more lines) is not kept, and ReplyCut says so.
inline constexpr size_t MAIL_REPLY_TEXT_MAX = 512;

// What a stored mail's file came to after SendStoredMail.
enum class MailFileEnd {
    None,       // not a stored mail's send
    NotOpened,  // it does not exist, or another sender holds it
    Damaged,    // not readable as a mail: never sent, kept (it may be the only copy)
    Unsendable, // its sender or a recipient holds a line break, which is never sent: kept
    Kept,       // kept for another attempt
    Deleted,    // sent, or sending it again cannot help
    // It was to be deleted (sent, or sending it again cannot help) but could not be: it is still
    // there, and a later send would deliver it again.
    NotDeleted,
};

// Room for a connect's address (an IPv6 address in full) and for the server's name as the
// settings give it (a settings value is at most 259 characters).
inline constexpr size_t MAIL_ADDRESS_TEXT_SIZE = 46;
inline constexpr size_t MAIL_SERVER_TEXT_SIZE = 260;
// Room for a command's name as the outcome names it ("AUTH LOGIN") and for a settings key's name.
inline constexpr size_t MAIL_COMMAND_TEXT_SIZE = 24;
// Room for the reason of a failed TLS handshake (OpenSSL's text).
inline constexpr size_t MAIL_TLS_FAILURE_TEXT_SIZE = 160;

// Room for the settings file name a stored mail names: the longest value a settings key may hold
// (259 characters) and the zero byte; a longer name is not shown cut, since a cut name would name
// another file.
inline constexpr size_t MAIL_SETTINGS_NAME_SIZE = 260;

// Room for why a mail file is damaged: the reader's text is about 110 characters at most.
inline constexpr size_t MAIL_PROBLEM_TEXT_SIZE = 160;

// Room for what a server said of a refused OAuth 2.0 token (its error challenge decoded, a short
// JSON text, RFC 7628, 3.2.2); a longer one is kept cut.
inline constexpr size_t MAIL_TOKEN_REFUSAL_SIZE = 256;

// RFC 3463, 2: an enhanced status code, "class.subject.detail", and its zero byte.
inline constexpr size_t MAIL_ENHANCED_SIZE = 10;

// What the logon of the session found out; kept for every mail of the session.
struct LogonFacts {
    // The platform's error code of the connect that failed (status 2), as the logon's line shows
    // it; 0 when no connect failed. Room for more about the connection follows here.
    int ConnectError = 0;
    char ConnectAddress[MAIL_ADDRESS_TEXT_SIZE]{}; // where the failed connect went, as text
    uint16_t ConnectPort = 0;                      // and at which port
    bool HostNotFound = false; // the server's name (Server) gave no address to connect to
    // MAILSERVER_IP_ADDRESS as the settings gave it, for a failed logon; empty otherwise.
    char Server[MAIL_SERVER_TEXT_SIZE]{};
    // Why the TLS handshake failed (status 2), as the TLS layer said it; empty when none failed.
    char TlsFailure[MAIL_TLS_FAILURE_TEXT_SIZE]{};
    // TLS_CA_FILE as the settings gave it (empty: the system's certificates), for a person told
    // why a logon failed.
    char CaFile[MAIL_SERVER_TEXT_SIZE]{};
    // The server's error challenge to a refused OAuth 2.0 token, decoded, with every byte that is
    // not printable ASCII shown as '?'; empty when none came.
    char TokenRefusal[MAIL_TOKEN_REFUSAL_SIZE]{};
    // Why the logon failed before the login went out, in words: the token file cannot be read, is
    // a symbolic link, holds no token or too many bytes, or a credential cannot be sent; empty
    // otherwise.
    char LogonProblem[MAIL_PROBLEM_TEXT_SIZE]{};
    // TOKEN_FILE as the settings gave it, when the token was read from a file that users other
    // than its owner may read (as a password in a settings file should not be); empty otherwise.
    char SharedTokenFile[MAIL_SERVER_TEXT_SIZE]{};
    // The login went in clear text to a server that is not on this host (TLS none, a password,
    // an address that is no loopback address).
    bool ClearTextLogin = false;
    // The session went over TLS without a check of the server's certificate (TLS_VERIFY false).
    bool TlsUnverified = false;
};

// What one mail transaction found out (or the logon, for a mail whose logon failed).
struct TransactionFacts {
    // The reply that decided Status: the server's acceptance of the whole mail for MAILSTAT_SENT,
    // the refusal for a refused step (the logon's ones included). None when the status came
    // without a reply: bad settings, a failed connect, a failed send or receive, status 18 (the
    // QUIT that got no reply), a credential too long to send.
    int ReplyCode = 0;                     // 200 to 599; 0: none, or not a well-formed code
    char Reply[MAIL_REPLY_TEXT_MAX + 1]{}; // its text as received (CR LF kept), zero-terminated;
                                           // empty when none
    bool ReplyCut = false;                 // the reply was longer than MAIL_REPLY_TEXT_MAX
    // The command that reply answered: "greeting", "EHLO", "STARTTLS", "AUTH LOGIN", "USER",
    // "PASSWORD", "MAIL FROM", "RCPT TO", "DATA", "end of data"...; empty when no reply decided.
    char Command[MAIL_COMMAND_TEXT_SIZE]{};
    // Its enhanced status code (RFC 3463: "5.7.8"), when it had one; empty otherwise.
    char Enhanced[MAIL_ENHANCED_SIZE]{};
    // The mail data's size and the server's declared limit (SIZE, RFC 1870), when the mail was
    // larger and refused before MAIL FROM (status 5); both 0 otherwise. The refusal is the
    // server's own word, so it counts as permanent (PermanentByOffer).
    uint64_t MailSize = 0;
    uint64_t SizeLimit = 0;
    bool PermanentByOffer = false;
    // An address with non-ASCII bytes that this server cannot take (it does not offer SMTPUTF8,
    // or the address is not valid UTF-8), refused before MAIL FROM (status 3).
    bool NeedsSmtpUtf8 = false;
    // The mail's attachment exists but was not sent whole: it could not be opened or read, or
    // it changed while it was sent. DeleteAtFile then keeps it: it holds what the mail lacks.
    bool AttachmentCut = false;
    // The attachment file that the send opened, by its identity (AttachmentOpened): DeleteAtFile
    // deletes that file only, not another one put under its name meanwhile.
    bool AttachmentOpened = false;
    platform::FILE_INFORMATION AttachmentFile{};
};

// The session's part, filled by the phases of smtp/ as they happen.
struct SessionFacts : LogonFacts, TransactionFacts {};

// The settings' part: why the settings failed to load (status 1), filled by the loader: the
// first required key that could not be read, or else the first key whose value is not one it
// takes, with that value and what it takes in words; SettingsKey empty when no key failed it
// (the file cannot be read, for instance).
struct SettingsFacts {
    char SettingsKey[MAIL_COMMAND_TEXT_SIZE]{};
    bool SettingsKeyMissing = false;
    char SettingsValue[MAIL_SERVER_TEXT_SIZE]{};
    const char* SettingsAccepted = nullptr; // a static text of the library
    bool SettingsTooLong = false;           // the value of SettingsKey does not fit its buffer
    unsigned SettingsLines[2]{};            // SettingsKey given twice: on these two lines
};

// The mail file's part (SendStoredMail only), filled by mailfile/ and the stored mail's send.
struct MailFileFacts {
    MailFileEnd File = MailFileEnd::None; // what became of it
    // Why a damaged one was not read (the reader's text, zero-terminated).
    char Problem[MAIL_PROBLEM_TEXT_SIZE]{};
    // The settings file that the stored mail names, as the mail file holds it; empty when it names
    // none, when it was not read, or when the name does not fit.
    char SettingsFile[MAIL_SETTINGS_NAME_SIZE]{};
};

// The outcome of one send, filled by the send functions (all of it, on every return).
struct MailOutcome : SessionFacts, SettingsFacts, MailFileFacts {
    bool Sent = false;              // the send's result
    int32_t Status = MAILSTAT_NONE; // the MailStatus the record was left with
};
