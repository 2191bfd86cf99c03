// What the protocol of a connection (SmtpConnection::Protocol) decides: the command that greets
// the server and whose reply tells its extensions, what follows its refusal, and how the end of
// the mail data is answered. A protocol is one row; the phases read the row, not the protocol.
#pragma once

#include "smtp/exchange.h"

#include <cstddef>

struct ProtocolRow {
    const SmtpStep* hello; // EHLO, or LHLO: its accepted reply lists the server's extensions
    // A refused greeting command is followed by HELO (RFC 5321, 3.2); LMTP has no other.
    bool heloAfterRefusal;
    // The end of the data is answered once per recipient that the server accepted, in their
    // order (RFC 2033, 4.2); otherwise once for the whole mail.
    bool replyPerRecipient;
};

const ProtocolRow& ProtocolOf(MailProtocol protocol);
