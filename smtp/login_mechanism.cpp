// The choice of the login mechanism, and the logins with an OAuth 2.0 bearer token.
#include "smtp/login_mechanism.h"

#include "diag/trace.h"
#include "encoding/base64.h"
#include "encoding/base64_decode.h"
#include "message/mail_sink.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/utilkit.h"
#include "smtp/exchange.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <span>

namespace {

constexpr const platform::WCHAR* NOT_OK =
    u"SMTP_Logon(): Error: SMTP server response != SMTP_OK!\n";

// The mechanisms that AUTH=auto tries, strongest first: a token that the provider can revoke and
// that expires before a password, then the password, in one line before two.
struct AutoCandidate {
    AuthMechanism mechanism;
    uint8_t offer;
    bool token; // served by TOKEN_FILE; otherwise by PASSWORD
};
constexpr AutoCandidate AUTO_ORDER[] = {
    {AuthMechanism::OAuthBearer, AUTH_OFFER_OAUTHBEARER, true},
    {AuthMechanism::XOAuth2, AUTH_OFFER_XOAUTH2, true},
    {AuthMechanism::Plain, AUTH_OFFER_PLAIN, false},
    {AuthMechanism::Login, AUTH_OFFER_LOGIN, false},
};

// "AUTH XOAUTH2 " or "AUTH OAUTHBEARER " and the initial response, answered with 235 when the
// token is good and with 334 and the error challenge when it is not. The line carries the token,
// so it goes out as a secret: no progress line shows it, and it is wiped from CommandBuffer. A
// refused token leaves the server waiting for a command: the session ends with QUIT.
constexpr SmtpStep AUTH_XOAUTH2 = {
    .send = Send::Secret,
    .text = "AUTH XOAUTH2 ",
    .end = "\r\n",
    .sendFailedLine = u"SMTP_Logon(): Error: Could not send AUTH XOAUTH2 message to SMTP server!\n",
    .noReplyLine = u"SMTP_Logon(): Error: Could not read AUTH XOAUTH2 response from SMTP server!\n",
    .rejectedLine = NOT_OK,
    .quitAfterRefusal = true,
};
constexpr SmtpStep AUTH_OAUTHBEARER = {
    .send = Send::Secret,
    .text = "AUTH OAUTHBEARER ",
    .end = "\r\n",
    .sendFailedLine =
        u"SMTP_Logon(): Error: Could not send AUTH OAUTHBEARER message to SMTP server!\n",
    .noReplyLine =
        u"SMTP_Logon(): Error: Could not read AUTH OAUTHBEARER response from SMTP server!\n",
    .rejectedLine = NOT_OK,
    .quitAfterRefusal = true,
};
// The client's answer to the error challenge, after which the server ends the exchange with its
// refusal: an empty response for XOAUTH2, the one byte ^A (base64 "AQ==") for OAUTHBEARER
// (RFC 7628, 3.2.3).
constexpr SmtpStep XOAUTH2_ANSWER = {
    .text = "\r\n",
    .sendFailedLine = u"SMTP_Logon(): Error: Could not answer the AUTH XOAUTH2 challenge!\n",
    .noReplyLine = u"SMTP_Logon(): Error: Could not read AUTH XOAUTH2 response from SMTP server!\n",
    .rejectedLine = NOT_OK,
    .quitAfterRefusal = true,
};
constexpr SmtpStep OAUTHBEARER_ANSWER = {
    .text = "AQ==\r\n",
    .sendFailedLine = u"SMTP_Logon(): Error: Could not answer the AUTH OAUTHBEARER challenge!\n",
    .noReplyLine =
        u"SMTP_Logon(): Error: Could not read AUTH OAUTHBEARER response from SMTP server!\n",
    .rejectedLine = NOT_OK,
    .quitAfterRefusal = true,
};

// The initial response's base64 text with the command fits the command buffer.
constexpr int TOKEN_SCRATCH_SIZE = Base64EncodedSize(static_cast<int32_t>(TOKEN_MESSAGE_SIZE));
static_assert(4 * ((TOKEN_MESSAGE_SIZE + 2) / 3) + 32 < static_cast<size_t>(SMTP_BUFFER_SIZE));

bool IsTokenByte(char c) {
    return c > ' ' && c < 0x7F;
}
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Appends `piece` at `out`; the end.
char* Append(char* out, std::string_view piece) {
    return out + piece.copy(out, piece.size());
}

// RFC 5801, 4: in the authorization identity of a GS2 header, ',' is "=2C" and '=' is "=3D".
char* AppendSaslName(char* out, std::string_view name) {
    for (const char c : name) {
        if (c == ',')
            out = Append(out, "=2C");
        else if (c == '=')
            out = Append(out, "=3D");
        else
            *out++ = c;
    }
    return out;
}

// The decoded error challenge of a 334 reply as printable text into the mail's outcome, and its
// Error line. A challenge that is not base64 is kept as it came.
void NoteTokenRefusal(SmtpSessionRecord& session, const SmtpReply& reply, std::string_view name) {
    std::string_view challenge = reply.Text().substr(reply.length >= 4 ? 4 : reply.length);
    challenge = challenge.substr(0, std::min(challenge.find_first_of("\r\n"), challenge.size()));
    char decoded[MAIL_TOKEN_REFUSAL_SIZE * 2];
    const size_t length = Base64Decode(challenge, std::span(decoded, sizeof decoded));
    const std::string_view text =
        length == BASE64_INVALID ? challenge : std::string_view(decoded, length);
    char(&kept)[MAIL_TOKEN_REFUSAL_SIZE] = session.Mail.Outcome->TokenRefusal;
    const size_t shown = text.copy(kept, sizeof kept - 1);
    for (size_t i = 0; i < shown; ++i)
        if (kept[i] < ' ' || kept[i] > '~')
            kept[i] = '?';
    kept[shown] = '\0';
    TraceError(u"SMTP_Logon(): Error: The server refused the %hs token: %hs\n", name.data(), kept);
}

} // namespace

LoginChoice ChooseLogin(const ServerCapabilities& offers, const SmtpLogon& logon) {
    const bool password = logon.Password[0] != '\0';
    const bool token = logon.TokenFile[0] != '\0';
    switch (logon.Auth) {
    case AuthMechanism::Login:
    case AuthMechanism::Plain:
        return {password ? LoginChoice::Kind::Run : LoginChoice::Kind::None, logon.Auth};
    case AuthMechanism::XOAuth2:
    case AuthMechanism::OAuthBearer:
        return {token ? LoginChoice::Kind::Run : LoginChoice::Kind::None, logon.Auth};
    case AuthMechanism::Auto:
        break;
    }
    if ((!password && !token) || offers.auth == 0)
        return {};
    for (const AutoCandidate& c : AUTO_ORDER)
        if ((offers.auth & c.offer) != 0 && (c.token ? token : password))
            return {LoginChoice::Kind::Run, c.mechanism};
    TraceError(u"SMTP_Logon(): Error: AUTH=auto: the server offers no login mechanism that the "
               u"settings can serve (%hs)!\n",
               token ? "TOKEN_FILE: OAUTHBEARER or XOAUTH2" : "PASSWORD: PLAIN or LOGIN");
    return {LoginChoice::Kind::NoMechanism, AuthMechanism::Auto};
}

bool ReadTokenFile(const char* path, char (&token)[TOKEN_FILE_MAX], size_t& length,
                   LogonFacts* outcome) {
    length = 0;
    char ignored[MAIL_PROBLEM_TEXT_SIZE];
    char(&problem)[MAIL_PROBLEM_TEXT_SIZE] = outcome != nullptr ? outcome->LogonProblem : ignored;
    platform::WCHAR wide[C2T_PATH_SIZE];
    C2T(wide, path, C2T_PATH_MAX);
    // Not through a symbolic link: one put in its place would have the library send whatever
    // file it names to the server as the token.
    const platform::HANDLE file = platform::CreateFile(
        wide, platform::GENERIC_READ, platform::FILE_SHARE_NONE, platform::OPEN_EXISTING,
        platform::FILE_ATTRIBUTE_NORMAL | platform::FILE_FLAG_NO_SYMBOLIC_LINK);
    if (file == platform::INVALID_HANDLE_VALUE) {
        const platform::DWORD error = platform::GetLastError();
        if (error == platform::ERROR_STOPPED_ON_SYMLINK) {
            TraceError(u"SMTP_Logon(): Error: TOKEN_FILE '%ls' is a symbolic link, which is not "
                       u"followed!\n",
                       wide);
            std::snprintf(problem, sizeof problem,
                          "TOKEN_FILE %s is a symbolic link, which is not followed", path);
        } else {
            TraceError(
                u"SMTP_Logon(): Error: Could not open TOKEN_FILE '%ls' (Error code = 0x%08x)!\n",
                wide, error);
            char code[24];
            std::snprintf(code, sizeof code, "error code 0x%08x", static_cast<unsigned>(error));
            const char* why = code;
            if (error == platform::ERROR_FILE_NOT_FOUND || error == platform::ERROR_PATH_NOT_FOUND)
                why = "no such file";
            else if (error == platform::ERROR_ACCESS_DENIED)
                why = "permission denied, or it is no regular file";
            else if (error == platform::ERROR_SHARING_VIOLATION)
                why = "another program holds it";
            std::snprintf(problem, sizeof problem, "cannot open TOKEN_FILE %s (%s)", path, why);
        }
        return false;
    }
    platform::FILE_INFORMATION info;
    if (outcome != nullptr && platform::GetFileInformationByHandle(file, &info) &&
        info.OthersMayRead)
        std::snprintf(outcome->SharedTokenFile, sizeof outcome->SharedTokenFile, "%s", path);
    // Read until the end of the file, one byte past the bound at most, so that a file that grows
    // while it is read is still bounded.
    size_t got = 0;
    bool readFailed = false;
    char extra = 0;
    for (;;) {
        platform::DWORD count = 0;
        const bool full = got == TOKEN_FILE_MAX;
        if (!platform::ReadFile(file, full ? &extra : token + got,
                                full ? 1 : static_cast<platform::DWORD>(TOKEN_FILE_MAX - got),
                                &count)) {
            readFailed = true;
            break;
        }
        if (count == 0)
            break;
        if (full) {
            got = TOKEN_FILE_MAX + 1;
            break;
        }
        got += count;
    }
    const platform::DWORD error = platform::GetLastError();
    platform::CloseHandle(file);
    if (readFailed || got > TOKEN_FILE_MAX) {
        WipeCredential(token, sizeof token);
        if (readFailed) {
            TraceError(u"SMTP_Logon(): Error: Could not read TOKEN_FILE '%ls' (Error code = "
                       u"0x%08x)!\n",
                       wide, error);
            std::snprintf(problem, sizeof problem, "cannot read TOKEN_FILE %s (error code 0x%08x)",
                          path, static_cast<unsigned>(error));
        } else {
            TraceError(u"SMTP_Logon(): Error: TOKEN_FILE '%ls' holds more than %u bytes!\n", wide,
                       static_cast<unsigned>(TOKEN_FILE_MAX));
            std::snprintf(problem, sizeof problem, "TOKEN_FILE %s holds more than %u bytes", path,
                          static_cast<unsigned>(TOKEN_FILE_MAX));
        }
        return false;
    }
    size_t first = 0;
    while (first < got && IsBlank(token[first]))
        ++first;
    size_t end = got;
    while (end > first && IsBlank(token[end - 1]))
        --end;
    bool good = end > first;
    for (size_t i = first; i < end; ++i)
        good = good && IsTokenByte(token[i]);
    if (!good) {
        WipeCredential(token, sizeof token);
        TraceError(u"SMTP_Logon(): Error: TOKEN_FILE '%ls' holds no token (it is empty, or holds "
                   u"a blank or a byte that no token holds)!\n",
                   wide);
        std::snprintf(problem, sizeof problem,
                      "TOKEN_FILE %s holds no token (it is empty, or holds a blank or a byte that "
                      "no token holds)",
                      path);
        return false;
    }
    std::memmove(token, token + first, end - first);
    WipeCredential(token + (end - first), sizeof token - (end - first));
    length = end - first;
    return true;
}

size_t XOAuth2Message(std::string_view user, std::string_view token, char* out) {
    char* p = out;
    for (const std::string_view piece : {std::string_view("user="), user,
                                         std::string_view("\x01"
                                                          "auth=Bearer "),
                                         token, std::string_view("\x01\x01")})
        p = Append(p, piece);
    return static_cast<size_t>(p - out);
}

size_t OAuthBearerMessage(std::string_view user, std::string_view server, uint16_t port,
                          std::string_view token, char* out) {
    char digits[8];
    const auto [digitsEnd, error] = std::to_chars(digits, digits + sizeof digits, port);
    (void)error; // five digits at most always fit
    char* p = Append(out, user.empty() ? "n," : "n,a=");
    p = AppendSaslName(p, user);
    for (const std::string_view piece :
         {std::string_view(",\x01"
                           "host="),
          server, std::string_view("\x01port="),
          std::string_view(digits, static_cast<size_t>(digitsEnd - digits)),
          std::string_view("\x01"
                           "auth=Bearer "),
          token, std::string_view("\x01\x01")})
        p = Append(p, piece);
    return static_cast<size_t>(p - out);
}

bool AuthenticateWithToken(SmtpSessionRecord& session, const SmtpLogon& logon,
                           AuthMechanism mechanism) {
    const bool bearer = mechanism == AuthMechanism::OAuthBearer;
    const std::string_view name = bearer ? "OAUTHBEARER" : "XOAUTH2";
    const std::string_view user(logon.User, strnlen(logon.User, SETTING_VALUE_MAX));
    // ^A separates the fields of both messages: a user that holds one would forge a field.
    LogonFacts& outcome = *session.Mail.Outcome; // bound by Logon
    if (user.find('\x01') != std::string_view::npos) {
        TraceError(u"SMTP_Logon(): Error: USER holds a control byte; no %hs login is sent!\n",
                   name.data());
        std::snprintf(outcome.LogonProblem, sizeof outcome.LogonProblem,
                      "USER holds a control byte (^A), which no %s login may carry", name.data());
        return RefusedByClient(session);
    }
    char token[TOKEN_FILE_MAX];
    size_t tokenLength = 0;
    if (!ReadTokenFile(logon.TokenFile, token, tokenLength, &outcome))
        return RefusedByClient(session);
    char message[TOKEN_MESSAGE_SIZE];
    const std::string_view bearerToken(token, tokenLength);
    const size_t length =
        bearer ? OAuthBearerMessage(user, MailText(logon.Server), logon.Port, bearerToken, message)
               : XOAuth2Message(user, bearerToken, message);
    WipeCredential(token, sizeof token);
    char scratch[TOKEN_SCRATCH_SIZE];
    const std::string_view text = Base64Line(message, length, scratch);
    WipeCredential(message, sizeof message);
    const SmtpStep& step = bearer ? AUTH_OAUTHBEARER : AUTH_XOAUTH2;
    SmtpReply reply;
    const bool replied = SendAndRead(session, step, nullptr, reply, text);
    WipeCredential(scratch, sizeof scratch);
    if (!replied)
        return false;
    if (reply.code != 334)
        return JudgeReply(session, step, reply, nullptr);
    NoteTokenRefusal(session, reply, name);
    const SmtpStep& answer = bearer ? OAUTHBEARER_ANSWER : XOAUTH2_ANSWER;
    // The exchange ends with the server's refusal; a server that accepts after all has let the
    // client in.
    return Exchange(session, answer, nullptr);
}

std::string_view Base64Line(const char* bytes, size_t length, char* scratch) {
    Base64Encode(scratch, reinterpret_cast<const unsigned char*>(bytes),
                 static_cast<int32_t>(length));
    size_t kept = 0;
    for (size_t i = 0; scratch[i] != '\0'; ++i)
        if (scratch[i] != '\r' && scratch[i] != '\n')
            scratch[kept++] = scratch[i];
    return std::string_view(scratch, kept);
}
