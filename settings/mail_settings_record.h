// The record of one mail's settings, as the loader fills it: what the layers below the send
// pipeline are handed. The process-wide record and its loader are in settings/mail_settings.h,
// which only the layers that load or read the process's settings include.
#pragma once

#include "platform/utilkit.h"

#include <cstdint>

// How the connection is secured (key TLS).
enum class TlsMode : uint8_t {
    None,     // "none": clear text, as always
    StartTls, // "starttls": STARTTLS after the EHLO reply (RFC 3207)
    Implicit, // "implicit": the handshake right after the connect (RFC 8314, 3.3)
};

// The SASL mechanism of the logon (RFC 4954, key AUTH): AUTH LOGIN, AUTH PLAIN with an initial
// response (RFC 4616), an OAuth 2.0 bearer token (XOAUTH2, or OAUTHBEARER of RFC 7628) from
// TOKEN_FILE, or the strongest of these that the server offers and the settings can serve.
enum class AuthMechanism : uint8_t { Login, Plain, XOAuth2, OAuthBearer, Auto };
// The charset that the texts of a mail declare (key CHARSET): without the key, each text's own
// bytes decide it (message/text_charset.h).
enum class MailCharset : uint8_t { ByText, Iso8859_1, Utf8 };

// Each string field bears the name of the key that it is read from, section "SMTP". A value holds
// at most SETTING_VALUE_MAX characters and its terminator.
struct MailSettingsRecord {
    char CLIENT_NAME[SETTING_VALUE_SIZE];
    char MAILSERVER_IP_ADDRESS[SETTING_VALUE_SIZE];
    char USER[SETTING_VALUE_SIZE];
    char PASSWORD[SETTING_VALUE_SIZE]; // empty: the logon does not authenticate
    bool LOG;                          // the activity-log switch
    uint32_t TIMEOUT; // seconds, 1 to 3600, bounding every network wait; 0: the default waits
    // The optional keys below are set to their defaults on every load (OPTION_KEYS).
    uint16_t PORT;                        // the server's TCP port, 1 to 65535 (default 2525)
    TlsMode TLS;                          // default None
    char TLS_CA_FILE[SETTING_VALUE_SIZE]; // PEM file of trusted certificates; empty: the system's
    bool TLS_VERIFY;                      // check the server's certificate (default true)
    AuthMechanism AUTH; // "LOGIN" (default), "PLAIN", "XOAUTH2", "OAUTHBEARER" or "auto"
    // The file that holds the OAuth 2.0 access token, read at every mail (another program may
    // renew it); empty: none.
    char TOKEN_FILE[SETTING_VALUE_SIZE];
    bool MESSAGE_ID;     // "true": a Message-ID line after the Date line
    MailCharset CHARSET; // "ISO-8859-1" or "UTF-8"; ByText without the key
    // True once a load has succeeded, false from the start of every load until it has: a record
    // that a refused load left half written (another file's server, this file's password) is
    // never sent with.
    bool LOADED;
};
