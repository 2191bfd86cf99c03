/* A C99 program outside the project that links the installed library through its C interface
 * and calls each of its functions once: it sends a record, the same record again with the
 * settings of that load, a mail given as strings, a mail stored in a mail file and two more
 * drained as one list, the same two ways with the file names as UTF-8 text (one of them not
 * ASCII), writes one more activity-log row, and shows in words the status of a record that names
 * no settings file. Eight mails reach the server; with the log on, nine rows the log.
 *
 * Usage: consumer_c SETTINGS_FILE MAIL_FILE
 */
#include <smtpmail/smtpmail.h>

#include <stdio.h>
#include <string.h>

enum { PATH_MAX_UNITS = 512 };

/* The mail file functions take 16-bit code units; the paths here are ASCII. `suffix` follows
 * the path. */
static int WidePath(const char* path, const char* suffix, uint16_t* wide) {
    size_t length = strlen(path), extra = strlen(suffix);
    if (length + extra >= PATH_MAX_UNITS)
        return 0;
    for (size_t i = 0; i < length; ++i)
        wide[i] = (uint16_t)(unsigned char)path[i];
    for (size_t i = 0; i <= extra; ++i)
        wide[length + i] = (uint16_t)(unsigned char)suffix[i];
    return 1;
}

/* Stores one mail at the path and suffix; true when written. */
static int Store(const char* settings, const char* path, const char* suffix, const char* subject,
                 uint16_t* wide) {
    return WidePath(path, suffix, wide) &&
           smtpmail_write_mail_file(wide, settings, "c-consumer@install.test", "ops@install.test",
                                    subject, "Sent from its mail file.", NULL, NULL, 1);
}

/* Whether the result's Reply is the whole reply of its ReplyCode: "CODE " first, one CR LF last,
 * zero-terminated inside the field. */
static int ReplyOfItsCode(const smtpmail_mail_file_result* result) {
    char code[16];
    const char* end = memchr(result->Reply, '\0', sizeof result->Reply);
    if (end == NULL)
        return 0;
    snprintf(code, sizeof code, "%d ", (int)result->ReplyCode);
    const size_t length = (size_t)(end - result->Reply);
    return strncmp(result->Reply, code, strlen(code)) == 0 && length > strlen(code) + 2 &&
           strcmp(end - 2, "\r\n") == 0;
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
    if (!Store(argv[1], argv[2], "", "Stored by a C consumer", file)) {
        printf("mail file not written\n");
        return 1;
    }
    if (!smtpmail_send_mail_file(file, false)) {
        printf("mail file not sent\n");
        return 1;
    }

    uint16_t first[PATH_MAX_UNITS], second[PATH_MAX_UNITS];
    if (!Store(argv[1], argv[2], ".1", "Drained first by a C consumer", first) ||
        !Store(argv[1], argv[2], ".2", "Drained second by a C consumer", second)) {
        printf("mail files to drain not written\n");
        return 1;
    }
    const uint16_t* outbox[] = {first, second};
    smtpmail_mail_file_result results[2];
    if (!smtpmail_send_mail_files(outbox, 2, false, results)) {
        printf("outbox not drained\n");
        return 1;
    }
    for (int i = 0; i < 2; ++i) {
        if (!results[i].Sent || !results[i].Deleted || results[i].Status != SMTPMAIL_STATUS_SENT ||
            results[i].ReplyCode != 250 || !ReplyOfItsCode(&results[i])) {
            printf("drained file %d: sent %d, deleted %d, status %d, reply %d \"%.40s\"\n", i,
                   (int)results[i].Sent, (int)results[i].Deleted, (int)results[i].Status,
                   (int)results[i].ReplyCode, results[i].Reply);
            return 1;
        }
    }

    /* The UTF-8 twins, written as C writes a text: a name with a non-ASCII letter, sent alone,
     * and one drained as a list. */
    char name[PATH_MAX_UNITS], listed[PATH_MAX_UNITS];
    if (snprintf(name, sizeof name, "%s.\xc3\xbc", argv[2]) >= (int)sizeof name ||
        snprintf(listed, sizeof listed, "%s.3", argv[2]) >= (int)sizeof listed) {
        printf("mail file name too long\n");
        return 1;
    }
    if (!smtpmail_write_mail_file_utf8(name, argv[1], "c-consumer@install.test", "ops@install.test",
                                       "Stored under a UTF-8 name", "Sent.", NULL, NULL, 1) ||
        !smtpmail_send_mail_file_utf8(name, false)) {
        printf("mail file of a UTF-8 name not written or not sent\n");
        return 1;
    }
    /* Gone once sent: the writer and the sender took the name for the same file. */
    if (smtpmail_send_mail_file_utf8(name, false)) {
        printf("mail file of a UTF-8 name sent twice\n");
        return 1;
    }
    const char* utf8Outbox[] = {listed};
    if (!smtpmail_write_mail_file_utf8(listed, argv[1], "c-consumer@install.test",
                                       "ops@install.test", "Drained by its UTF-8 name", "Sent.",
                                       NULL, NULL, 1) ||
        !smtpmail_send_mail_files_utf8(utf8Outbox, 1, false, results) || !results[0].Deleted) {
        printf("mail file drained by its UTF-8 name not sent\n");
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
    printf("sent 8, logged 1; without settings: %s (%s)\n", smtpmail_status_name(unsettled.Status),
           smtpmail_status_meaning(unsettled.Status));
    return 0;
}
