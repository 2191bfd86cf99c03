// A program that loads libsmtpmail like any caller, sends one mail through the exported record
// overload and then tells which host libraries its process has mapped, so that a test can see
// that a send without the activity log loads no SQLite and a logged one loads the database
// driver's shared object when it needs it, and likewise OpenSSL and the TLS module for TLS.
//
//   send_probe SETTINGS
//
// Prints "status=N", then "sqlite=0|1", "driver=0|1", "openssl=0|1" and "tls=0|1" from
// /proc/self/maps (libsqlite3, libsmtpmail_dbengine.so, libssl or libcrypto, libsmtpmail_tls.so).
// Exits with 0 when the send returned true.
#include <smtpmail/mail_content.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

bool Mapped(const std::string& maps, const char* name) {
    return maps.find(name) != std::string::npos;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: send_probe SETTINGS\n");
        return 64;
    }
    MAIL_CONTENT mail{};
    mail.SettingsFileName = argv[1];
    mail.Sender = "probe@dev.example";
    mail.Recipient = "someone@dev.example";
    mail.Subject = "probe";
    mail.Body = "A mail from a process of its own.";
    const bool sent = SMTP_SendMail(&mail);

    std::ifstream file("/proc/self/maps");
    const std::string maps((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    std::printf("status=%d\nsqlite=%d\ndriver=%d\nopenssl=%d\ntls=%d\n",
                static_cast<int>(mail.Status), Mapped(maps, "/libsqlite3"),
                Mapped(maps, "/libsmtpmail_dbengine.so"),
                Mapped(maps, "/libssl.") || Mapped(maps, "/libcrypto."),
                Mapped(maps, "/libsmtpmail_tls.so"));
    return sent ? 0 : 1;
}
