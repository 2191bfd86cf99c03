// inproc_send: the cost of a mail inside the host program. Sends COUNT plain mails in a row through
// the record overload of SMTP_SendMail, in this one process, linked against libsmtpmail.so as a
// host program is, and prints the CPU and wall time the sends took:
//
//   inproc_send SETTINGS COUNT FROM TO SUBJECT BODY
//   -> "mails=COUNT sent=K wall=S user=U sys=Y"   (seconds, for all mails together)
//
// The time before the first mail (loading the library, the module-load set-up) is left out: it is
// paid once per process, not per mail.
#include <smtpmail/mail_content.h>

#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

double Seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

double Monotonic() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

int32_t Length(const char* text) {
    return static_cast<int32_t>(std::strlen(text));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: inproc_send SETTINGS COUNT FROM TO SUBJECT BODY\n");
        return 64;
    }
    const int count = std::atoi(argv[2]);
    MAIL_CONTENT mail{};
    mail.SettingsFileName = argv[1];
    mail.SettingsFileNameLen = Length(argv[1]);
    mail.Sender = argv[3];
    mail.SenderLen = Length(argv[3]);
    mail.Recipient = argv[4];
    mail.RecipientLen = Length(argv[4]);
    mail.Subject = argv[5];
    mail.SubjectLen = Length(argv[5]);
    mail.Body = argv[6];
    mail.BodyLen = Length(argv[6]);
    mail.AtFileName = "";
    mail.AtFileValid = false;

    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const double start = Monotonic();
    int sent = 0;
    for (int i = 0; i < count; ++i)
        if (SMTP_SendMail(&mail))
            ++sent;
    const double wall = Monotonic() - start;
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    std::printf("mails=%d sent=%d wall=%.6f user=%.6f sys=%.6f\n", count, sent, wall,
                Seconds(after.ru_utime) - Seconds(before.ru_utime),
                Seconds(after.ru_stime) - Seconds(before.ru_stime));
    return sent == count ? 0 : 1;
}
