/* A C99 program outside the project that links the installed library through its C interface
 * and calls each of its functions once: it sends a record, the same record again with the
 * settings of that load, a mail given as strings and a mail stored in a mail file, writes one
 * more activity-log row, and shows in words the status of a record that names no settings file.
 * Four mails reach the server; with the log on, five rows the log.
 *
 * Usage: consumer_c SETTINGS_FILE MAIL_FILE
 */
#include <smtpmail/smtpmail.h>

#include <stdio.h>
#include <string.h>

enum { PATH_MAX_UNITS = 512 };

/* The mail file functions take 16-bit code units; the paths here are ASCII. */
static int WidePath(const char* path, uint16_t* wide) {
    size_t length = strlen(path);
    if (length >= PATH_MAX_UNITS)
        return 0;
    for (size_t i = 0; i <= length; ++i)
        wide[i] = (uint16_t)(unsigned char)path[i];
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: consumer_c SETTINGS_FILE MAIL_FILE\n");
        return 64;
    }
    smtpmail_mail mail = {0};
    mail.SettingsFileName = argv[1];
    mail.Sender = "c-consumer@install.test";
    mail.Recipient = "ops@install.test";
    mail.Subject = "Sent by a C consumer";
    mail.Body = "Linked against the installed libsmtpmail through its C interface.";
    if (!smtpmail_send_record(&mail) || mail.Status != SMTPMAIL_STATUS_SENT) {
        printf("record not sent: status %d (%s)\n", (int)mail.Status,
               smtpmail_status_name(mail.Status));
        return 1;
    }

    mail.Subject = "Sent again by a C consumer";
    if (!smtpmail_send_info_record(&mail) || mail.Status != SMTPMAIL_STATUS_SENT) {
        printf("record not sent again: status %d\n", (int)mail.Status);
        return 1;
    }
    if (!smtpmail_send(argv[1], "c-consumer@install.test", "ops@install.test",
                       "Sent as strings by a C consumer", "From the string function.", NULL, NULL,
                       0)) {
        printf("strings not sent\n");
        return 1;
    }

    uint16_t file[PATH_MAX_UNITS];
    if (!WidePath(argv[2], file) ||
        !smtpmail_write_mail_file(file, argv[1], "c-consumer@install.test", "ops@install.test",
                                  "Stored by a C consumer", "Sent from its mail file.", NULL, NULL,
                                  1)) {
        printf("mail file not written\n");
        return 1;
    }
    if (!smtpmail_send_mail_file(file, false)) {
        printf("mail file not sent\n");
        return 1;
    }

    if (!smtpmail_log(&mail)) {
        printf("no log row written\n");
        return 1;
    }

    smtpmail_mail unsettled = {0};
    unsettled.Sender = "c-consumer@install.test";
    unsettled.Recipient = "ops@install.test";
    if (smtpmail_send_record(&unsettled) || unsettled.Status != SMTPMAIL_STATUS_SETTINGS_ERROR) {
        printf("a record without settings ended with status %d\n", (int)unsettled.Status);
        return 1;
    }
    printf("sent 4, logged 1; without settings: %s (%s)\n", smtpmail_status_name(unsettled.Status),
           smtpmail_status_meaning(unsettled.Status));
    return 0;
}
