// text_prescan: the cost of the first pass over a large type-0 attachment, beside the send of the
// same mail, in the same run.
//
//   text_prescan SINK_ADDRESS [MIB]      (the sink: bench/sink_server --auto)
//
// Before its header block, every mail with a type-0 attachment reads the file once through (to
// find a line longer than SMTP takes, or one that begins with the boundary delimiter), and the
// body then reads it again to send it. For an attachment of MIB MiB (64 by default) of 80-column
// text, in three forms (lines that fit; one line that forges the delimiter; one line of 5000
// characters, which sends the whole file quoted-printable), this prints the median over five runs
// of the pass alone (PlanMail) and of the whole mail (SMTP_SendMail to the sink, pass
// included; its 250 ms pause after EHLO too), wall and CPU, and the pass's share of the send. The
// file stays in the page cache, as an attachment written shortly before it is mailed does.
#include "message/mail_layout.h"
#include "smtp/session.h"
#include <smtpmail/mail_content.h>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kRuns = 5;

double Monotonic() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double Cpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Figures {
    double wall = 0;
    double cpu = 0;
};

// 80-column lines; `special` replaces the line in the middle of the file.
void WriteText(const std::string& path, size_t mib, const std::string& special) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string line =
        std::string("The quick brown fox jumps over the lazy dog; 0123456789 abcdefghij ABCDE") +
        "\r\n";
    const size_t lines = mib * 1024 * 1024 / line.size();
    for (size_t i = 0; i < lines; ++i)
        out << (i == lines / 2 && !special.empty() ? special : line);
}

template <typename F> Figures Measure(F run) {
    std::vector<double> walls, cpus;
    for (int i = 0; i < kRuns; ++i) {
        const double w = Monotonic(), c = Cpu();
        run();
        walls.push_back(Monotonic() - w);
        cpus.push_back(Cpu() - c);
    }
    return {Median(walls), Median(cpus)};
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: text_prescan SINK_ADDRESS [MIB]\n");
        return 64;
    }
    const size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
    char folder[] = "/tmp/text-prescan-XXXXXX";
    if (mkdtemp(folder) == nullptr)
        return 1;
    setenv("SMTPMAIL_ROOT", folder, 1);
    const std::string root = folder;
    {
        std::ofstream ini(root + "/smtp.ini");
        ini << "[SMTP]\nCLIENT_NAME=bench\nMAILSERVER_IP_ADDRESS=" << argv[1]
            << "\nUSER=\nPASSWORD=\nTIMEOUT=60\n";
    }
    struct Form {
        const char* name;
        std::string special;
    } const forms[] = {
        {"lines that fit", ""},
        {"a line forges the delimiter", "--" + std::string(MIME_BOUNDARY) + "--\r\n"},
        {"a line of 5000 (quoted-printable)", std::string(5000, 'x') + "\r\n"},
    };
    std::printf("| attachment of %zu MiB, type 0 | pass wall | pass CPU | send wall | send CPU | "
                "pass / send (wall) | pass / send (CPU) |\n|---|---|---|---|---|---|---|\n",
                mib);
    int failures = 0;
    for (const Form& form : forms) {
        WriteText(root + "/big.txt", mib, form.special);
        MAIL_CONTENT mail{};
        mail.SettingsFileName = "\\smtp.ini";
        mail.Sender = "bench@example.test";
        mail.Recipient = "sink@example.test";
        mail.Subject = "text attachment";
        mail.Body = "see the attachment";
        mail.AtFileName = "\\big.txt";
        mail.AtFileType = 0;
        mail.AtFileValid = true;
        const Figures send = Measure([&] { failures += SMTP_SendMail(&mail) ? 0 : 1; });
        const Figures pass = Measure([&] {
            Message message{.mail = &mail, .attachment = &SmtpSession.Attachment};
            PlanMail(message);
        });
        std::printf("| %s | %.1f ms | %.1f ms | %.1f ms | %.1f ms | %.3f | %.3f |\n", form.name,
                    pass.wall * 1e3, pass.cpu * 1e3, send.wall * 1e3, send.cpu * 1e3,
                    pass.wall / send.wall, pass.cpu / send.cpu);
    }
    std::remove((root + "/big.txt").c_str());
    std::remove((root + "/smtp.ini").c_str());
    rmdir(folder);
    return failures == 0 ? 0 : 1;
}
