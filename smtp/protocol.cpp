// The rows of the protocols.
#include "smtp/protocol.h"

#include <iterator>

namespace {

// Some servers answer EHLO only after a moment; the reply is read no sooner than pauseMs after
// sending it (the HELO reply is read at once). A refusal is no failure: HELO follows.
constexpr SmtpStep EHLO = {
    .text = "EHLO ",
    .end = "\r\n",
    .pauseMs = 250,
    .badArgumentLine = u"SMTP_Logon(): Error: CLIENT_NAME holds a line break; no EHLO is sent!\n",
    .sendFailedLine = u"SMTP_Logon(): Error: Could not send EHLO message to SMTP server!\n",
    .noReplyLine = u"SMTP_Logon(): Error: Could not read EHLO response from SMTP server!\n",
};
// RFC 2033, 4.1: LHLO as EHLO, with no HELO behind a refusal.
constexpr SmtpStep LHLO = {
    .text = "LHLO ",
    .end = "\r\n",
    .pauseMs = 250,
    .badArgumentLine = u"SMTP_Logon(): Error: CLIENT_NAME holds a line break; no LHLO is sent!\n",
    .sendFailedLine = u"SMTP_Logon(): Error: Could not send LHLO message to LMTP server!\n",
    .noReplyLine = u"SMTP_Logon(): Error: Could not read LHLO response from LMTP server!\n",
    .rejectedLine = u"SMTP_Logon(): Error: LMTP server response to LHLO != SMTP_OK!\n",
    .quitAfterRefusal = true,
};

// Indexed by MailProtocol.
constexpr ProtocolRow PROTOCOL_ROWS[] = {
    {.hello = &EHLO, .heloAfterRefusal = true, .replyPerRecipient = false},
    {.hello = &LHLO, .heloAfterRefusal = false, .replyPerRecipient = true},
};
static_assert(std::size(PROTOCOL_ROWS) == static_cast<size_t>(MailProtocol::Lmtp) + 1);

} // namespace

const ProtocolRow& ProtocolOf(MailProtocol protocol) {
    return PROTOCOL_ROWS[static_cast<size_t>(protocol)];
}
