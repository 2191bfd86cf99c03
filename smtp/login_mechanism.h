// Which SASL mechanism the logon uses (RFC 4954), and the logins with an OAuth 2.0 bearer token:
// XOAUTH2 and OAUTHBEARER (RFC 7628), the token read from TOKEN_FILE at every mail.
#pragma once

#include "diag/mail_outcome.h"
#include "smtp/logon_record.h"
#include "smtp/reply.h"
#include "smtp/session.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// What the logon does after EHLO.
struct LoginChoice {
    enum class Kind : uint8_t {
        None,        // no login: no credential is set, or AUTH=auto and the server offers no AUTH
        Run,         // log in with `mechanism`
        NoMechanism, // AUTH=auto: the server offers AUTH, but none that the settings can serve
    };
    Kind kind = Kind::None;
    AuthMechanism mechanism = AuthMechanism::Login;
};

// The choice for `logon` on a server that offers `offers`. AUTH=LOGIN and AUTH=PLAIN log in
// when PASSWORD is set, as always, whatever the server offers; AUTH=XOAUTH2 and AUTH=OAUTHBEARER
// when TOKEN_FILE is set. AUTH=auto takes the first of OAUTHBEARER, XOAUTH2, PLAIN, LOGIN that the
// server offers and the settings can serve (a token for the first two, a password for the others).
// NoMechanism writes its Error line; the other kinds write nothing.
LoginChoice ChooseLogin(const ServerCapabilities& offers, const SmtpLogon& logon);

// A token file holds at most this many bytes. Access tokens of the large providers are a few
// hundred bytes to about 2 KiB; the bound keeps the initial response with its command within
// SMTP_BUFFER_SIZE (RFC 4954, 4 allows an AUTH line of 12288 octets).
inline constexpr size_t TOKEN_FILE_MAX = 6144;

// Reads the token of the file `path` (a device path, opened like every file of the library:
// regular files only, so a pipe or a device never holds the logon) into `token`: the file's bytes
// with the blanks and line ends around them dropped. False, with an Error line naming the path,
// when it cannot be opened or read, is a symbolic link (never followed), holds more than
// TOKEN_FILE_MAX bytes, or holds no token (empty, or a byte outside the visible ASCII characters
// of RFC 6750, 2.1); the same in words in outcome->LogonProblem. outcome->SharedTokenFile names a
// file that users other than its owner may read. The token is never traced.
bool ReadTokenFile(const char* path, char (&token)[TOKEN_FILE_MAX], size_t& length,
                   LogonFacts* outcome = nullptr);

// The initial client response of XOAUTH2 for `user` and `token`, before base64: "user=" USER ^A
// "auth=Bearer " TOKEN ^A ^A. Its length; `out` holds at least TokenMessageSize() bytes.
size_t XOAuth2Message(std::string_view user, std::string_view token, char* out);
// The initial client response of OAUTHBEARER (RFC 7628, 3.1): the GS2 header "n,a=" USER ","
// (the authorization identity with ',' and '=' escaped as RFC 5801, 4 asks; "n,," without a user),
// then ^A "host=" SERVER ^A "port=" PORT ^A "auth=Bearer " TOKEN ^A ^A. Its length.
size_t OAuthBearerMessage(std::string_view user, std::string_view server, uint16_t port,
                          std::string_view token, char* out);
// Room for either message of a user and a server of at most SETTING_VALUE_MAX characters each
// and a token of at most TOKEN_FILE_MAX.
inline constexpr size_t TOKEN_MESSAGE_SIZE =
    64 + 3 * SETTING_VALUE_MAX + SETTING_VALUE_MAX + TOKEN_FILE_MAX;

// The logon with the token of logon.TokenFile by `mechanism` (XOAuth2 or OAuthBearer) to
// logon.Server: the token read now, "AUTH mechanism" with the initial response as a secret line,
// answered with 235. The server's error challenge (334 and a base64 JSON text, RFC 7628, 3.2.2) is
// answered as the mechanism asks (an empty line for XOAUTH2, ^A for OAUTHBEARER, RFC 7628, 3.2.3),
// its decoded text written in an Error line and kept in the mail's outcome, and the logon fails.
// The token, the response and their base64 are wiped from every buffer that held them. A step of
// Logon: the facts it finds go to those Logon bound to the session.
bool AuthenticateWithToken(SmtpSessionRecord& session, const SmtpLogon& logon,
                           AuthMechanism mechanism);

// The base64 text of `length` bytes on one line, without its CR LF, in `scratch` (which holds
// Base64EncodedSize(length) bytes): the encoder's line breaks are dropped (the text holds nothing
// else but base64 characters). A credential goes on one line (RFC 4954, 4).
std::string_view Base64Line(const char* bytes, size_t length, char* scratch);
