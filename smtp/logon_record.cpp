// The logon record of a mail's settings.
#include "smtp/logon_record.h"

#include "smtp/exchange.h"

#include <cstring>

namespace {

// A settings text into a field of the record: up to its zero byte, the rest of the field zero.
template <size_t N> void TakeText(char (&field)[N], const char (&value)[N]) {
    const size_t length = strnlen(value, N - 1);
    std::memcpy(field, value, length);
    std::memset(field + length, 0, N - length);
}

} // namespace

SmtpLogon LogonOf(const MailSettingsRecord& settings) {
    SmtpLogon logon{};
    TakeText(logon.Server, settings.MAILSERVER_IP_ADDRESS);
    logon.Port = settings.PORT;
    logon.TimeoutSeconds = settings.TIMEOUT;
    logon.Tls = settings.TLS;
    TakeText(logon.CaFile, settings.TLS_CA_FILE);
    logon.Verify = settings.TLS_VERIFY;
    TakeText(logon.ClientName, settings.CLIENT_NAME);
    logon.Auth = settings.AUTH;
    TakeText(logon.User, settings.USER);
    TakeText(logon.Password, settings.PASSWORD);
    TakeText(logon.TokenFile, settings.TOKEN_FILE);
    return logon;
}

void WipeLogon(SmtpLogon& logon) {
    WipeCredential(logon.Password, sizeof logon.Password);
}
