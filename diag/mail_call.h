// The boundary of every exported mail call: one process-wide lock around it, and no exception
// out of it. Here, below every layer that has an export (the send pipeline, the mail file writer,
// the log entry), so that none of them needs another for it.
#pragma once

#include "diag/trace.h"
#include "platform/types.h"

#include <mutex>
#include <new>

// Held by each exported mail call for its whole run. The calls share the process-wide session,
// settings and buffers (SmtpSession, MailSettings, the base64 staging block), so a call that
// overlaps another on a second thread waits for it instead of sending into its session.
// Recursive: a call that runs another export inside the library (the string overload runs the
// record overload; a delivered mail writes its row through SMTP_Log2v5Log) takes it again on the
// same thread without waiting for itself.
std::recursive_mutex& MailCallLock();

// Runs `call` (returning bool) with MailCallLock held. Nothing is thrown past it: an exception
// from below (std::bad_alloc from the host's strings and containers, std::system_error from the
// lock) is caught, traced as "NAME: Error: ...", and `failed` is run (to record a status; it must
// not throw) before false is returned.
template <typename Call, typename Failed>
bool GuardMailCall(const platform::WCHAR* name, Call call, Failed failed) noexcept {
    try {
        const std::lock_guard<std::recursive_mutex> held(MailCallLock());
        return call();
    } catch (const std::bad_alloc&) {
        TraceError(u"%ls: Error: Out of memory; the call is given up!\n", name);
    } catch (...) {
        TraceError(u"%ls: Error: Unexpected failure; the call is given up!\n", name);
    }
    failed();
    return false;
}

template <typename Call> bool GuardMailCall(const platform::WCHAR* name, Call call) noexcept {
    return GuardMailCall(name, call, [] {});
}
