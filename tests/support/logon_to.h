// The logon of the loaded settings (MailSettings) with another server, for the tests that drive
// the session's phases themselves.
#pragma once

#include "settings/mail_settings.h"
#include "smtp/logon_record.h"

#include <cstring>
#include <string_view>

namespace testing_support {

inline SmtpLogon LogonTo(std::string_view server) {
    SmtpLogon logon = LogonOf(MailSettings);
    std::memset(logon.Server, 0, sizeof logon.Server);
    server.copy(logon.Server, sizeof logon.Server - 1);
    return logon;
}

} // namespace testing_support
