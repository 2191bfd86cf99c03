// The parameters of MAIL FROM and the refusals before it.
#include "smtp/mail_parameters.h"

#include "diag/trace.h"
#include "encoding/utf8.h"
#include "message/mail_layout.h"
#include "message/mail_sink.h"
#include "message/message.h"
#include "smtp/exchange.h"
#include "smtp/phases.h"

#include <charconv>

namespace {

// How much of an address its line shows: enough for any address (RFC 5321, 4.5.3.1.3: a path is
// at most 256 octets).
constexpr size_t ADDRESS_SHOWN_MAX = 256;

// A parameter into MAIL FROM's, or the mail's failure (status 3) with its line.
bool AddMailFromParameter(EnvelopeParameters& out, MAIL_CONTENT* mail, std::string_view keyword,
                          std::string_view value = {}) {
    if (AddParameter(out.mailFrom, keyword, value))
        return true;
    TraceError(u"SMTP_SendEnvelope(): Error: The parameters of MAIL FROM do not fit its command; "
               u"the mail is not sent!\n");
    mail->Status = MAILSTAT_MAILFROM_SEND_FAILED;
    return false;
}

// Delivery status notifications (RFC 3461, 4): RET and ENVID on MAIL FROM, NOTIFY on every RCPT
// TO, as a prepared message asks them or else as the settings do; to a server that does not offer
// DSN they are left off, with a progress line (a notification is a wish: the mail goes anyway).
bool AddDsnParameters(SmtpSessionRecord& session, const MailSettingsRecord& settings,
                      MAIL_CONTENT* mail, EnvelopeParameters& out) {
    const PreparedMessage* prepared = PreparedOf(session.Mail.Composed);
    const auto pick = [&](std::string_view asked, const char* setting) {
        return !asked.empty() ? asked : std::string_view(setting);
    };
    const std::string_view notify = pick(prepared ? prepared->notify : "", settings.DSN_NOTIFY);
    const std::string_view ret = pick(prepared ? prepared->ret : "", settings.DSN_RET);
    const std::string_view envid = prepared ? prepared->envid : "";
    if (notify.empty() && ret.empty() && envid.empty())
        return true;
    if (!session.Connection.Offers.dsn) {
        TraceProgress(u"SMTP_SendEnvelope(): The server does not offer DSN; the mail goes without "
                      u"its delivery status notifications\n");
        return true;
    }
    if ((!ret.empty() && !AddMailFromParameter(out, mail, "RET", ret)) ||
        (!envid.empty() && !AddMailFromParameter(out, mail, "ENVID", envid)))
        return false;
    if (notify.empty() || AddParameter(out.rcptTo, "NOTIFY", notify))
        return true;
    TraceError(u"SMTP_SendEnvelope(): Error: The parameters of RCPT TO do not fit its command; "
               u"the mail is not sent!\n");
    mail->Status = MAILSTAT_RCPT_SEND_FAILED;
    return false;
}

// The settings' CHARSET as the message layer takes it.
CharsetSetting CharsetOf(MailCharset key) {
    switch (key) {
    case MailCharset::Iso8859_1:
        return CharsetSetting::Iso8859_1;
    case MailCharset::Utf8:
        return CharsetSetting::Utf8;
    case MailCharset::ByText:
        break;
    }
    return CharsetSetting::ByText;
}

enum class AddressKind { Ascii, Utf8, Invalid };

AddressKind KindOf(std::string_view address) {
    if (!HasEightBitBytes(address))
        return AddressKind::Ascii;
    return IsValidUtf8(address) ? AddressKind::Utf8 : AddressKind::Invalid;
}

// An address that the server cannot take: its line, the outcome's fact, status 3.
bool AddressRefused(SmtpSessionRecord& session, MAIL_CONTENT* mail, std::string_view address,
                    bool offered) {
    char shown[ADDRESS_SHOWN_MAX + 1];
    const size_t kept = address.copy(shown, ADDRESS_SHOWN_MAX);
    shown[kept] = '\0';
    if (offered)
        TraceError(u"SMTP_SendEnvelope(): Error: The address <%hs> is not valid UTF-8; the mail "
                   u"is not sent!\n",
                   shown);
    else
        TraceError(u"SMTP_SendEnvelope(): Error: The address <%hs> holds non-ASCII characters and "
                   u"the server does not offer SMTPUTF8; the mail cannot be sent to this server!\n",
                   shown);
    session.Mail.Outcome.NeedsSmtpUtf8 = true;
    mail->Status = MAILSTAT_MAILFROM_SEND_FAILED;
    return RefusedByClient(session); // nothing of the mail was sent
}

// Whether every address of the envelope can go to this server; `utf8` set when one needs the
// SMTPUTF8 parameter.
bool AddressesFit(SmtpSessionRecord& session, MAIL_CONTENT* mail, bool& utf8) {
    const bool offered = session.Connection.Offers.smtpUtf8;
    utf8 = false;
    const auto fits = [&](std::string_view address) {
        const AddressKind kind = KindOf(address);
        if (kind == AddressKind::Ascii)
            return true;
        if (kind == AddressKind::Invalid || !offered)
            return AddressRefused(session, mail, address, offered);
        utf8 = true;
        return true;
    };
    if (!fits(TrimBlanks(MailText(mail->Sender))))
        return false;
    std::string_view address;
    for (std::string_view rest = MailText(mail->Recipient); NextRecipient(rest, address);)
        if (!fits(address))
            return false;
    return true;
}

} // namespace

bool PrepareEnvelope(SmtpSessionRecord& session, const MailSettingsRecord& settings,
                     MAIL_CONTENT* mail, EnvelopeParameters& out) {
    out = EnvelopeParameters{};
    const ServerCapabilities& offers = session.Connection.Offers;
    bool utf8 = false;
    if (!AddressesFit(session, mail, utf8))
        return false;
    Message& message = session.Mail.Composed;
    message.mail = mail;
    message.options = {.charset = CharsetOf(settings.CHARSET),
                       .messageId = settings.MESSAGE_ID,
                       .clientName = settings.CLIENT_NAME,
                       .eightBitMime = offers.eightBitMime,
                       .binaryMime = offers.binaryMime && ChunksMail(session.Connection)};
    // Before MAIL FROM: BODY and SIZE follow from the plan, and the pass over a large attachment
    // must not keep a server waiting for data. What it refuses is told before DATA. The plan
    // counts the mail's size in the same pass when the server wants it declared.
    message.countSize = offers.size;
    const bool planned = message.source->plan(message);
    if (offers.size && planned) {
        const uint64_t size = message.size;
        if (offers.sizeLimit != 0 && size > offers.sizeLimit) {
            TransactionFacts& outcome = session.Mail.Outcome;
            outcome.MailSize = size;
            outcome.SizeLimit = offers.sizeLimit;
            outcome.PermanentByOffer = true;
            mail->Status = MAILSTAT_MAILFROM_REJECTED;
            TraceError(u"SMTP_SendEnvelope(): Error: The mail is %llu bytes, more than the %llu "
                       u"bytes that the server takes (SIZE); the mail is not sent!\n",
                       static_cast<unsigned long long>(size),
                       static_cast<unsigned long long>(offers.sizeLimit));
            return RefusedByClient(session); // nothing of the mail was sent
        }
        char digits[24];
        const auto [end, error] = std::to_chars(digits, digits + sizeof digits, size);
        (void)error; // 20 digits at most always fit
        if (!AddMailFromParameter(out, mail, "SIZE",
                                  std::string_view(digits, static_cast<size_t>(end - digits))))
            return false;
    }
    // One BODY: BINARYMIME covers the "8bit" parts too (RFC 3030, 3).
    if (planned && HasBinaryPart(message.layout)) {
        if (!AddMailFromParameter(out, mail, "BODY", "BINARYMIME"))
            return false;
    } else if (planned && HasEightBitPart(message.layout) &&
               !AddMailFromParameter(out, mail, "BODY", "8BITMIME")) {
        return false;
    }
    if (utf8 && !AddMailFromParameter(out, mail, "SMTPUTF8"))
        return false;
    return AddDsnParameters(session, settings, mail, out);
}
