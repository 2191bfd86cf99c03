// A program outside the project that links the installed library and sends one mail with it.
// Usage: consumer SETTINGS_FILE
#include <smtpmail/mail_content.h>
#include <smtpmail/mail_status_text.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: consumer SETTINGS_FILE\n");
        return 64;
    }
    MAIL_CONTENT mail{};
    mail.SettingsFileName = argv[1];
    mail.Sender = "consumer@install.test";
    mail.Recipient = "ops@install.test";
    mail.Subject = "Sent by an installed consumer";
    mail.Body = "Linked against the installed libsmtpmail.";
    if (SMTP_SendMail(&mail)) {
        std::printf("sent\n");
        return 0;
    }
    const MailStatusText* text = FindMailStatusText(mail.Status);
    std::printf("not sent: status %d (%s)\n", mail.Status,
                text ? std::string(text->name).c_str() : "?");
    return 1;
}
