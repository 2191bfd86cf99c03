// The mail record and the outcome of a send that most tests of the send share.
//
//   MAIL_CONTENT mail = TestMail({.subject = "Hi", .attachment = path.c_str(), .type = 1});
#pragma once

#include "support/scripted_server.h"
#include <smtpmail/mail_content.h>

#include <cstdint>
#include <string>

namespace testing_support {

// The fields of a test mail; designated initialisers name the ones that differ.
struct MailFields {
    const char* settings = nullptr; // the record overload reads no settings file
    const char* sender = "from@x.test";
    const char* recipient = "to@x.test";
    const char* subject = "Subject";
    const char* body = "Body";
    const char* attachment = nullptr; // none: a plain mail
    int32_t type = 0;
    // What an earlier attempt left in the record, so that a send that sets no status shows.
    int32_t status = 7;
};

// The record of `fields`, AtFileValid set when there is an attachment; the length words 0 (no send
// reads them).
MAIL_CONTENT TestMail(const MailFields& fields = {});

// What a send left: its result, the status in the record, what was traced, and the server's first
// connection (empty when the send never reached the server).
struct SendOutcome {
    bool result = false;
    int32_t status = -1;
    std::string trace{};
    ServerConnection got{};
};

} // namespace testing_support
