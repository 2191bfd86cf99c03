// A program that loads libsmtpmail like any caller and makes it write one failure line and one
// progress line through the exported functions only, so that a test can see what the load-time
// set-up made of the registry and of the program's name.
//
//   trace_probe [LIBRARY]
//
// With LIBRARY (a copy of libsmtpmail.so under another name) the calls go to that copy instead,
// loaded with dlopen, so that its own set-up names the prefix after the copy's file name.
//
// 1. SMTP_SendMail(MAIL_CONTENT*) with a settings file that does not exist: failure lines
//    (zone Error) from the settings load.
// 2. SMTP_WriteMailFile of a new file "\probe.mail" on the device root: the progress line
//    (zone Default) that names the file it creates.
#include <smtpmail/mail_content.h>

#include <dlfcn.h>

#include <cstdio>

namespace {

using SendRecord = bool (*)(MAIL_CONTENT*);
using WriteMailFile = bool (*)(unsigned short*, const char*, const char*, const char*, const char*,
                               const char*, const char*, const char*, int);

// The symbol name of an exported function of the linked library, to find the same function in a
// copy of it.
template <typename F> const char* SymbolOf(F function) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(function), &info) == 0 || info.dli_sname == nullptr)
        return nullptr;
    return info.dli_sname;
}

template <typename F> F Lookup(void* library, F linked) {
    const char* name = SymbolOf(linked);
    return name == nullptr ? nullptr : reinterpret_cast<F>(dlsym(library, name));
}

} // namespace

int main(int argc, char** argv) {
    SendRecord send = &SMTP_SendMail;
    WriteMailFile write = &SMTP_WriteMailFile;
    if (argc > 1) {
        void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            std::fprintf(stdout, "trace_probe: cannot load %s: %s\n", argv[1], dlerror());
            return 2;
        }
        send = Lookup(library, send);
        write = Lookup(library, write);
        if (send == nullptr || write == nullptr) {
            std::fprintf(stdout, "trace_probe: %s lacks the exported functions\n", argv[1]);
            return 2;
        }
    }

    MAIL_CONTENT mail{};
    mail.SettingsFileName = "\\no-such-settings.ini";
    mail.Sender = "probe@example.org";
    mail.Recipient = "someone@example.org";
    mail.Subject = "probe";
    mail.Body = "probe";
    send(&mail);

    char16_t fileName[] = u"\\probe.mail";
    write(reinterpret_cast<unsigned short*>(fileName), "\\settings.ini", "probe@example.org",
          "someone@example.org", "probe", "probe", nullptr, nullptr, 0);
    return 0;
}
