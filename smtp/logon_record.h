// What a session's logon reads of the settings, as one record: the server and how it is reached,
// the name the client gives, and its login. It is made once per mail from the settings, the logon
// takes nothing else, and two mails go on one session exactly when their records are equal, so a
// key that the logon comes to read joins the comparison by being a field here.
#pragma once

#include "settings/mail_settings_record.h"
#include "smtp/connection.h"

#include <cstdint>

struct SmtpLogon {
    char Server[SETTING_VALUE_SIZE]; // MAILSERVER_IP_ADDRESS: an address or a host name
    MailProtocol Protocol;           // SMTP, unless a caller asks for another
    uint16_t Port;                   // PORT (0: SMTP_PORT)
    uint32_t TimeoutSeconds;         // TIMEOUT (0: the protocol's waits)
    TlsMode Tls;
    char CaFile[SETTING_VALUE_SIZE]; // TLS_CA_FILE (empty: the system's certificates)
    bool Verify;                     // TLS_VERIFY
    char ClientName[SETTING_VALUE_SIZE];
    AuthMechanism Auth;
    char User[SETTING_VALUE_SIZE];
    char Password[SETTING_VALUE_SIZE]; // empty: no password login
    // The file the bearer token is read from at every logon (empty: none); two files are two
    // logons, whatever they hold, since either may be renewed apart from the other.
    char TokenFile[SETTING_VALUE_SIZE];

    // Every byte of each text field after its zero byte is zero (LogonOf), so equal texts are
    // equal fields.
    bool operator==(const SmtpLogon&) const = default;
};

// The logon that `settings` ask for.
SmtpLogon LogonOf(const MailSettingsRecord& settings);

// Clears the password of `logon`, which outlived its use.
void WipeLogon(SmtpLogon& logon);
