// Logon and logoff of the SMTP dialogue: greeting, EHLO or HELO, AUTH LOGIN, QUIT.
#include "smtp/phases.h"

#include "diag/trace.h"
#include "encoding/base64.h"
#include "settings/mail_settings.h"
#include "smtp/session.h"

#include "platform/time.h"

#include <cstring>
#include <string_view>

namespace {

// Some servers answer EHLO only after a moment; the reply is read no sooner than this after
// sending it (the HELO reply is read at once).
constexpr platform::DWORD EHLO_PAUSE_MS = 250;

// A credential line (its base64 text, CR LF and the zero byte) must fit the logon's credential
// buffer of 255 bytes. Base64 gives 4 characters per 3 bytes, so 189 bytes (252 characters) is
// the longest credential that fits.
constexpr int CREDENTIAL_BUFFER_SIZE = 255;
constexpr int CREDENTIAL_MAX_BYTES = (CREDENTIAL_BUFFER_SIZE - 3) / 4 * 3;
static_assert(4 * ((CREDENTIAL_MAX_BYTES + 2) / 3) + 3 <= CREDENTIAL_BUFFER_SIZE);
static_assert(4 * ((CREDENTIAL_MAX_BYTES + 3) / 3) + 3 > CREDENTIAL_BUFFER_SIZE);

// The encoder breaks its text into lines of 72 characters, while the server expects each
// credential on one line (RFC 4954, 4). The text is encoded here first, then joined.
constexpr int CREDENTIAL_SCRATCH_SIZE = Base64EncodedSize(SETTING_VALUE_MAX);

// Formats "VERB argument\r\n" into CommandBuffer. False when the line would not fit: a command
// line is never cut, since a cut EHLO or HELO would announce another client. False as well for an
// argument with a CR or an LF, which would end the command early and send the rest as a command
// of its own (RFC 5321, 2.3.8).
bool FormatCommand(std::string_view verb, const char* argument, int32_t& length) {
    const std::string_view arg(argument);
    if (arg.find_first_of("\r\n") != std::string_view::npos) {
        TraceError(u"SMTP_Logon(): Error: CLIENT_NAME holds a line break; no %hs is sent!\n",
                   verb.data()); // the verbs are literals, so zero-terminated
        return false;
    }
    const size_t needed = verb.size() + 1 + arg.size() + 2;
    if (needed >= SMTP_BUFFER_SIZE)
        return false;
    char* out = SmtpSession.CommandBuffer;
    out += verb.copy(out, verb.size());
    *out++ = ' ';
    out += arg.copy(out, arg.size());
    *out++ = '\r';
    *out++ = '\n';
    *out = '\0';
    length = static_cast<int32_t>(needed);
    return true;
}

bool SendCommand(std::string_view verb, const char* argument) {
    int32_t length = 0;
    return FormatCommand(verb, argument, length) && send2smtp(SmtpSession.CommandBuffer, length);
}

void Fail(const platform::WCHAR* line) {
    TraceError(line);
}

// Reads a reply and judges its class. The two failure lines are the step's own.
bool Expect(int wanted, const platform::WCHAR* noReply, const platform::WCHAR* wrongClass) {
    if (!readfromsmtp(SmtpSession.ReplyBuffer)) {
        Fail(noReply);
        return false;
    }
    if (responseclass(SmtpSession.ReplyBuffer) != wanted) {
        Fail(wrongClass);
        return false;
    }
    return true;
}

constexpr const platform::WCHAR* NOT_OK =
    u"SMTP_Logon(): Error: SMTP server response != SMTP_OK!\n";
constexpr const platform::WCHAR* NOT_WAITING =
    u"SMTP_Logon(): Error: SMTP server response != SMTP_WAITING_FOR_DATA!\n";

// Clears a buffer that held a credential, in a way the compiler may not drop as a dead store.
void Wipe(char* bytes, size_t count) {
    volatile char* p = bytes;
    for (size_t i = 0; i < count; ++i)
        p[i] = 0;
}

// Formats the base64 text of `credential` as one line into CommandBuffer.
int32_t FormatCredentialLine(const char* credential, char (&scratch)[CREDENTIAL_SCRATCH_SIZE]) {
    const auto length = static_cast<int32_t>(std::strlen(credential));
    Base64Encode(scratch, reinterpret_cast<const unsigned char*>(credential), length);
    // Drop the CR LF between the encoder's lines; the text keeps the one at its end.
    char* out = SmtpSession.CommandBuffer;
    const std::string_view text(scratch);
    for (size_t i = 0; i < text.size(); ++i) {
        const bool innerBreak =
            text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' && i + 2 < text.size();
        if (innerBreak) {
            ++i;
            continue;
        }
        *out++ = text[i];
    }
    *out = '\0';
    return static_cast<int32_t>(out - SmtpSession.CommandBuffer);
}

bool CredentialFits(const char* credential, const platform::WCHAR* tooLong) {
    if (std::strlen(credential) <= CREDENTIAL_MAX_BYTES)
        return true;
    Fail(tooLong);
    return false;
}

// AUTH LOGIN (RFC 4954, 4): the command, then the user name and the password, each base64 on a
// line of its own, each answered with 334 and the last with 235. The replies' texts (the
// prompts) are not decoded: the order is fixed.
bool Authenticate() {
    // A credential that cannot go on one line fails the logon before any of the exchange starts,
    // so the server never sees a part of it.
    if (!CredentialFits(MailSettings.USER,
                        u"SMTP_Logon(): Error: USERNAME is too long to send on one line!\n") ||
        !CredentialFits(MailSettings.PASSWORD,
                        u"SMTP_Logon(): Error: PASSWORD is too long to send on one line!\n"))
        return false;

    constexpr std::string_view authLogin = "AUTH LOGIN\r\n";
    authLogin.copy(SmtpSession.CommandBuffer, authLogin.size());
    SmtpSession.CommandBuffer[authLogin.size()] = '\0';
    if (!send2smtp(SmtpSession.CommandBuffer, static_cast<int32_t>(authLogin.size()))) {
        Fail(u"SMTP_Logon(): Error: Could not send AUTH LOGIN message to SMTP server!\n");
        return false;
    }
    if (!Expect(SMTP_WAITING_FOR_DATA,
                u"SMTP_Logon(): Error: Could not read AUTH LOGIN response from SMTP server!\n",
                NOT_WAITING))
        return false;

    char scratch[CREDENTIAL_SCRATCH_SIZE] = {};
    int32_t length = FormatCredentialLine(MailSettings.USER, scratch);
    if (!send2smtp(SmtpSession.CommandBuffer, length)) {
        Fail(u"SMTP_Logon(): Error: Could not send USERNAME message to SMTP server!\n");
        return false;
    }
    if (!Expect(SMTP_WAITING_FOR_DATA,
                u"SMTP_Logon(): Error: Could not read USERNAME response from SMTP server!\n",
                NOT_WAITING))
        return false;

    length = FormatCredentialLine(MailSettings.PASSWORD, scratch);
    const bool sent = send2smtpSecret(SmtpSession.CommandBuffer, length);
    // CommandBuffer and the scratch outlive the logon; the password is not left in them.
    Wipe(scratch, sizeof scratch);
    Wipe(SmtpSession.CommandBuffer, static_cast<size_t>(length));
    if (!sent) {
        Fail(u"SMTP_Logon(): Error: Could not send PASSWORD message to SMTP server!\n");
        return false;
    }
    return Expect(SMTP_OK,
                  u"SMTP_Logon(): Error: Could not read PASSWORD response from SMTP server!\n",
                  NOT_OK);
}

} // namespace

bool SMTP_Logon(const char* server) {
    if (!SMTP_Connect(server))
        return false;
    if (!Expect(SMTP_OK, u"SMTP_Logon(): Error: Could not read welcome from SMTP server!\n",
                NOT_OK))
        return false;

    if (!SendCommand("EHLO", MailSettings.CLIENT_NAME)) {
        Fail(u"SMTP_Logon(): Error: Could not send EHLO message to SMTP server!\n");
        return false;
    }
    platform::Sleep(EHLO_PAUSE_MS);
    if (!readfromsmtp(SmtpSession.ReplyBuffer)) {
        Fail(u"SMTP_Logon(): Error: Could not read EHLO response from SMTP server!\n");
        return false;
    }
    if (responseclass(SmtpSession.ReplyBuffer) == SMTP_OK) {
        // Without a password the client does not authenticate, whatever USER holds.
        if (MailSettings.PASSWORD[0] == '\0')
            return true;
        return Authenticate();
    }

    // EHLO refused, whatever the class: an older server may know HELO only (RFC 5321, 3.2). A
    // client introduced with HELO has no extensions, so it never authenticates.
    if (!SendCommand("HELO", MailSettings.CLIENT_NAME)) {
        Fail(u"SMTP_Logon(): Error: Could not send HELO message to SMTP server!\n");
        return false;
    }
    return Expect(SMTP_OK, u"SMTP_Logon(): Error: Could not read HELO response from SMTP server!\n",
                  NOT_OK);
}

bool SMTP_Logoff() {
    constexpr std::string_view quit = "QUIT\r\n";
    quit.copy(SmtpSession.CommandBuffer, quit.size());
    SmtpSession.CommandBuffer[quit.size()] = '\0';
    if (!send2smtp(SmtpSession.CommandBuffer, static_cast<int32_t>(quit.size()))) {
        Fail(u"SMTP_Logoff(): Error: Could not send QUIT message to SMTP server!\n");
        SMTP_CloseConnection();
        return false;
    }
    if (!readfromsmtp(SmtpSession.ReplyBuffer)) {
        Fail(u"SMTP_Logoff(): Error: Could not read QUIT response from SMTP server!\n");
        SMTP_CloseConnection();
        return false;
    }
    // The mail has been accepted already; a refused QUIT, or a server that just closes the
    // connection (the empty reply), changes nothing of that.
    if (responseclass(SmtpSession.ReplyBuffer) != SMTP_OK)
        Fail(u"SMTP_Logoff(): Error: SMTP server response != SMTP_OK!\n");
    SMTP_CloseConnection();
    return true;
}
