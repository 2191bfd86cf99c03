// Logon, reset and logoff of an SMTP session: TLS when the settings ask for it, greeting, EHLO or
// HELO, STARTTLS, AUTH (LOGIN, PLAIN, or a bearer token: login_mechanism.h); RSET between mails;
// QUIT.
#include "smtp/phases.h"

#include "diag/trace.h"
#include "encoding/base64.h"
#include "settings/mail_settings_record.h"
#include "smtp/exchange.h"
#include "smtp/login_mechanism.h"
#include "smtp/protocol.h"
#include "smtp/session.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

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

constexpr const platform::WCHAR* NOT_OK =
    u"SMTP_Logon(): Error: SMTP server response != SMTP_OK!\n";
constexpr const platform::WCHAR* NOT_WAITING =
    u"SMTP_Logon(): Error: SMTP server response != SMTP_WAITING_FOR_DATA!\n";

// The logon's statuses are left to the send pipeline (MAILSTAT_LOGON_FAILED for every step).
constexpr SmtpStep GREETING = {
    .send = Send::Nothing,
    .noReplyLine = u"SMTP_Logon(): Error: Could not read welcome from SMTP server!\n",
    .rejectedLine = NOT_OK,
};
constexpr SmtpStep HELO = {
    .text = "HELO ",
    .end = "\r\n",
    .badArgumentLine = u"SMTP_Logon(): Error: CLIENT_NAME holds a line break; no HELO is sent!\n",
    .sendFailedLine = u"SMTP_Logon(): Error: Could not send HELO message to SMTP server!\n",
    .noReplyLine = u"SMTP_Logon(): Error: Could not read HELO response from SMTP server!\n",
    .rejectedLine = NOT_OK,
};
// RFC 3207, 4: STARTTLS, answered with 220 when the handshake may begin. Any other reply ends the
// logon (SendAndRead: the code is checked, not only the class), since the mail must not go on in
// clear text once TLS was asked for.
constexpr SmtpStep STARTTLS = {
    .text = "STARTTLS\r\n",
    .sendFailedLine = u"SMTP_Logon(): Error: Could not send STARTTLS message to SMTP server!\n",
    .noReplyLine = u"SMTP_Logon(): Error: Could not read STARTTLS response from SMTP server!\n",
    .rejectedLine = u"SMTP_Logon(): Error: SMTP server response to STARTTLS != 220!\n",
};

// AUTH LOGIN (RFC 4954, 4): the command, then the user name and the password, each base64 on a
// line of its own, each answered with 334 and the last with 235. The replies' texts (the
// prompts) are not decoded: the order is fixed.
constexpr SmtpStep AUTH_LOGIN = {
    .text = "AUTH LOGIN\r\n",
    .wanted = SMTP_WAITING_FOR_DATA,
    .sendFailedLine = u"SMTP_Logon(): Error: Could not send AUTH LOGIN message to SMTP server!\n",
    .noReplyLine = u"SMTP_Logon(): Error: Could not read AUTH LOGIN response from SMTP server!\n",
    .rejectedLine = NOT_WAITING,
    .quitAfterRefusal = true,
};
constexpr SmtpStep AUTH_USERNAME = {
    .end = "\r\n",
    .wanted = SMTP_WAITING_FOR_DATA,
    .sendFailedLine = u"SMTP_Logon(): Error: Could not send USERNAME message to SMTP server!\n",
    .noReplyLine = u"SMTP_Logon(): Error: Could not read USERNAME response from SMTP server!\n",
    .rejectedLine = NOT_WAITING,
    .quitAfterRefusal = true,
};
constexpr SmtpStep AUTH_PASSWORD = {
    .send = Send::Secret,
    .end = "\r\n",
    .sendFailedLine = u"SMTP_Logon(): Error: Could not send PASSWORD message to SMTP server!\n",
    .noReplyLine = u"SMTP_Logon(): Error: Could not read PASSWORD response from SMTP server!\n",
    .rejectedLine = NOT_OK,
    .quitAfterRefusal = true,
};

// AUTH PLAIN (RFC 4616) with the initial response of RFC 4954, 4: one line, "AUTH PLAIN " and
// the base64 of NUL, the user name, NUL, the password (no authorization identity), answered with
// 235. The line carries the password, so it goes out as a secret: no progress line shows it, and
// it is wiped from CommandBuffer once sent.
constexpr SmtpStep AUTH_PLAIN = {
    .send = Send::Secret,
    .text = "AUTH PLAIN ",
    .end = "\r\n",
    .sendFailedLine = u"SMTP_Logon(): Error: Could not send AUTH PLAIN message to SMTP server!\n",
    .noReplyLine = u"SMTP_Logon(): Error: Could not read AUTH PLAIN response from SMTP server!\n",
    .rejectedLine = NOT_OK,
    .quitAfterRefusal = true,
};
// The PLAIN message: two NULs and the two settings, each at most SETTING_VALUE_MAX bytes; its
// base64 text (717 bytes at most, line breaks included) fits CommandBuffer with the command.
constexpr int PLAIN_MESSAGE_MAX = 2 + 2 * SETTING_VALUE_MAX;
constexpr int PLAIN_SCRATCH_SIZE = Base64EncodedSize(PLAIN_MESSAGE_MAX);

// RFC 5321, 4.1.1.5: RSET ends the mail transaction under way, or one that failed, so that the
// next mail of the session begins with MAIL FROM on a clean state. Its statuses are left to the
// caller, as the logon's are.
constexpr SmtpStep RSET = {
    .text = "RSET\r\n",
    .sendFailedLine = u"SMTP_Reset(): Error: Could not send RSET message to SMTP server!\n",
    .noReplyLine = u"SMTP_Reset(): Error: Could not read RSET response from SMTP server!\n",
    .rejectedLine = u"SMTP_Reset(): Error: SMTP server response to RSET != SMTP_OK!\n",
    .inTransaction = true,
};

// The mail has been accepted before QUIT; a refused QUIT, or a server that just closes the
// connection (the empty reply), changes nothing of that, so its refusal is only written.
constexpr SmtpStep QUIT = {
    .text = "QUIT\r\n",
    .sendFailedLine = u"SMTP_Logoff(): Error: Could not send QUIT message to SMTP server!\n",
    .noReplyLine = u"SMTP_Logoff(): Error: Could not read QUIT response from SMTP server!\n",
    .rejectedLine = u"SMTP_Logoff(): Error: SMTP server response != SMTP_OK!\n",
};

std::string_view CredentialText(const char* credential, char (&scratch)[CREDENTIAL_SCRATCH_SIZE]) {
    return Base64Line(credential, std::strlen(credential), scratch);
}

bool CredentialFits(SmtpSessionRecord& session, const char* credential, const char* key,
                    const platform::WCHAR* tooLong) {
    if (std::strlen(credential) <= CREDENTIAL_MAX_BYTES)
        return true;
    TraceError(tooLong);
    LogonFacts& outcome = *session.Mail.Outcome; // bound by Logon
    std::snprintf(outcome.LogonProblem, sizeof outcome.LogonProblem,
                  "%s is longer than %d bytes, the most that AUTH LOGIN sends on one line", key,
                  CREDENTIAL_MAX_BYTES);
    return false;
}

bool AuthenticatePlain(SmtpSessionRecord& session, const SmtpLogon& logon) {
    // The logon's fields hold at most SETTING_VALUE_MAX characters and their zero.
    const size_t user = strnlen(logon.User, SETTING_VALUE_MAX);
    const size_t password = strnlen(logon.Password, SETTING_VALUE_MAX);
    char message[PLAIN_MESSAGE_MAX];
    message[0] = '\0';
    std::memcpy(message + 1, logon.User, user);
    message[1 + user] = '\0';
    std::memcpy(message + 2 + user, logon.Password, password);
    char scratch[PLAIN_SCRATCH_SIZE];
    const std::string_view text = Base64Line(message, 2 + user + password, scratch);
    WipeCredential(message, sizeof message);
    const bool done = Exchange(session, AUTH_PLAIN, nullptr, text);
    WipeCredential(scratch, sizeof scratch);
    return done;
}

bool AuthenticateLogin(SmtpSessionRecord& session, const SmtpLogon& logon) {
    // A credential that cannot go on one line fails the logon before any of the exchange starts,
    // so the server never sees a part of it; it waits for a command.
    if (!CredentialFits(session, logon.User, "USER",
                        u"SMTP_Logon(): Error: USERNAME is too long to send on one line!\n") ||
        !CredentialFits(session, logon.Password, "PASSWORD",
                        u"SMTP_Logon(): Error: PASSWORD is too long to send on one line!\n"))
        return RefusedByClient(session);
    if (!Exchange(session, AUTH_LOGIN, nullptr))
        return false;
    char scratch[CREDENTIAL_SCRATCH_SIZE] = {};
    if (!Exchange(session, AUTH_USERNAME, nullptr, CredentialText(logon.User, scratch)))
        return false;
    const bool done =
        Exchange(session, AUTH_PASSWORD, nullptr, CredentialText(logon.Password, scratch));
    // The scratch outlives the logon's use of it; the password is not left in it.
    WipeCredential(scratch, sizeof scratch);
    return done;
}

// The login that the logon and the server's offers call for; true also when there is none.
bool Authenticate(SmtpSessionRecord& session, const SmtpLogon& logon) {
    const LoginChoice choice = ChooseLogin(session.Connection.Offers, logon);
    if (choice.kind == LoginChoice::Kind::NoMechanism)
        return RefusedByClient(session);
    if (choice.kind != LoginChoice::Kind::Run)
        return true;
    const bool token = choice.mechanism == AuthMechanism::XOAuth2 ||
                       choice.mechanism == AuthMechanism::OAuthBearer;
    // A credential in clear text across a network is the caller's choice, but never a silent one.
    if (logon.Tls == TlsMode::None && !session.Connection.PeerLoopback) {
        session.Mail.Outcome->ClearTextLogin = true; // bound by Logon
        if (ClearTextLoginLine)
            TraceError(u"SMTP_Logon(): Error: TLS is none: the login goes to the server in clear "
                       u"text! Set TLS=starttls (port 587) or TLS=implicit (port 465) to protect "
                       u"the %hs.\n",
                       token ? "token" : "password");
    }
    switch (choice.mechanism) {
    case AuthMechanism::Plain:
        return AuthenticatePlain(session, logon);
    case AuthMechanism::XOAuth2:
    case AuthMechanism::OAuthBearer:
        return AuthenticateWithToken(session, logon, choice.mechanism);
    case AuthMechanism::Login:
    case AuthMechanism::Auto:
        break;
    }
    return AuthenticateLogin(session, logon);
}

// The protocol's greeting command (EHLO), its reply in `reply` for the caller to judge; what an
// accepted reply offers is kept with the connection. True when the reply was read.
bool Introduce(SmtpSessionRecord& session, const SmtpLogon& logon, SmtpReply& reply) {
    const SmtpStep& hello = *ProtocolOf(session.Connection.Protocol).hello;
    if (!SendAndRead(session, hello, nullptr, reply, logon.ClientName))
        return false;
    if (Accepted(hello, reply))
        session.Connection.Offers = ParseCapabilities(reply.Text());
    return true;
}

// After a greeting command refused by `refusal`: HELO where the protocol has it, else the refusal
// fails the logon.
bool AfterRefusedHello(SmtpSessionRecord& session, const SmtpLogon& logon,
                       const SmtpReply& refusal) {
    const ProtocolRow& protocol = ProtocolOf(session.Connection.Protocol);
    if (!protocol.heloAfterRefusal)
        return StepRefused(session, *protocol.hello, refusal, nullptr);
    return Exchange(session, HELO, nullptr, logon.ClientName);
}

// STARTTLS, the handshake, and EHLO again (with its pause), since the server forgets what the
// client said in clear text (RFC 3207, 4.2); true when the new EHLO's reply was read into
// `hello`.
bool StartTls(SmtpSessionRecord& session, const SmtpLogon& logon, SmtpReply& hello) {
    {
        SmtpReply reply;
        if (!SendAndRead(session, STARTTLS, nullptr, reply))
            return false;
        if (reply.code != 220)
            return StepRefused(session, STARTTLS, reply, nullptr);
    }
    return StartSessionTls(session, logon) && Introduce(session, logon, hello);
}

bool RunLogon(SmtpSessionRecord& session, const SmtpLogon& logon) {
    if (!ConnectSession(session, logon))
        return false;
    // RFC 8314, 3.3: on a port of implicit TLS the handshake comes first, before the greeting.
    if (logon.Tls == TlsMode::Implicit && !StartSessionTls(session, logon))
        return false;
    // The reply to the greeting command, and after STARTTLS to the new one.
    SmtpReply reply;
    if (!Exchange(session, GREETING, nullptr) || !Introduce(session, logon, reply))
        return false;
    const SmtpStep& hello = *ProtocolOf(session.Connection.Protocol).hello;
    if (!Accepted(hello, reply)) {
        // STARTTLS is an extension: a server that refuses EHLO cannot offer it, and nothing
        // goes on in clear text once TLS was asked for.
        if (logon.Tls == TlsMode::StartTls) {
            NoteDecidingReply(session, hello, reply);
            TraceError(u"SMTP_Logon(): Error: EHLO refused, so STARTTLS cannot be used!\n");
            return false;
        }
        // EHLO refused, whatever the class: an older server may know HELO only (RFC 5321, 3.2). A
        // client introduced with HELO has no extensions, so it never authenticates.
        return AfterRefusedHello(session, logon, reply);
    }
    if (logon.Tls == TlsMode::StartTls) {
        if (!StartTls(session, logon, reply))
            return false;
        // Over TLS a refused EHLO leads to HELO as it does in clear text.
        if (!Accepted(hello, reply))
            return AfterRefusedHello(session, logon, reply);
    }
    // Without a password or a token the client does not authenticate, whatever USER holds.
    return Authenticate(session, logon);
}

} // namespace

std::atomic<bool> ClearTextLoginLine{true};

bool Logon(SmtpSessionRecord& session, const SmtpLogon& logon, SessionFacts& facts) {
    const BoundFacts bound(session, facts);
    if (RunLogon(session, logon))
        return true;
    // A failed logon's outcome names the server and the CA file as the settings gave them.
    static_assert(sizeof facts.Server == sizeof logon.Server, "the whole value");
    std::memcpy(facts.Server, logon.Server, sizeof facts.Server);
    static_assert(sizeof facts.CaFile == sizeof logon.CaFile, "the whole value");
    std::memcpy(facts.CaFile, logon.CaFile, sizeof facts.CaFile);
    return false;
}

bool ResetTransaction(SmtpSessionRecord& session) {
    return Exchange(session, RSET, nullptr);
}

// After a refusal the session ends as the protocol ends it, with QUIT, within this bound (or
// TIMEOUT when that is lower): a failed mail must not hold its caller much longer than the
// refusal did.
constexpr uint32_t QUIT_AFTER_REFUSAL_SECONDS = 5;
// QUIT after a failed step: its reply, or its failure, decides nothing and writes no line of
// its own.
constexpr SmtpStep QUIT_AFTER_REFUSAL = {.text = "QUIT\r\n"};

void EndAfterFailure(SmtpSessionRecord& session) {
    if (session.Mail.QuitAllowed) {
        session.Mail.QuitAllowed = false;
        SmtpConnection& connection = session.Connection;
        const uint32_t timeout = connection.TimeoutSeconds;
        connection.TimeoutSeconds = timeout != 0 && timeout < QUIT_AFTER_REFUSAL_SECONDS
                                        ? timeout
                                        : QUIT_AFTER_REFUSAL_SECONDS;
        SmtpReply ignored;
        SendAndRead(session, QUIT_AFTER_REFUSAL, nullptr, ignored);
        connection.TimeoutSeconds = timeout;
    }
    CloseSession(session);
}

bool Logoff(SmtpSessionRecord& session) {
    const bool replied = SendQuit(session) && ReadQuitReply(session);
    CloseSession(session);
    return replied;
}

bool SendQuit(SmtpSessionRecord& session) {
    if (SendCommand(session.Connection, QUIT))
        return true;
    return StepFails(session, QUIT, Fault::Send, nullptr);
}

bool ReadQuitReply(SmtpSessionRecord& session) {
    SmtpReply reply;
    if (!ReadReply(session.Connection, QUIT, reply))
        return StepFails(session, QUIT, Fault::Receive, nullptr);
    // Not judged as a step: the mail was decided before it, and its refusal decides nothing.
    if (!Accepted(QUIT, reply))
        TraceError(QUIT.rejectedLine);
    return true;
}
