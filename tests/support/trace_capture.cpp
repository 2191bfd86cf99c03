/*
 * Points stderr, and stdout on request, at temporary files while a TraceCapture lives, so a test
 * can read back what was written so far. The destructor restores the saved descriptors and deletes
 * the files. TraceAsWritten sets the global trace style and zones.
 */
#include "support/trace_capture.h"
#include "support/scratch_root.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace testing_support {
namespace {

std::string RedirectToTemp(int fd, int* saved) {
    char pattern[] = "/tmp/smtpmail-capture-XXXXXX";
    const int tmp = mkstemp(pattern);
    if (tmp < 0)
        throw std::runtime_error("mkstemp failed");
    // Text buffered before the capture must still reach the old target, so flush before dup2.
    std::fflush(fd == 1 ? stdout : stderr);
    *saved = dup(fd);
    dup2(tmp, fd);
    close(tmp);
    return pattern;
}

void Restore(int fd, int saved, const std::string& file) {
    if (saved < 0)
        return;
    // Flushed first, so captured text doesn't spill into the restored stream.
    std::fflush(fd == 1 ? stdout : stderr);
    dup2(saved, fd);
    close(saved);
    unlink(file.c_str());
}

} // namespace

TraceCapture::TraceCapture(bool alsoStdout) {
    errFile_ = RedirectToTemp(2, &savedErr_);
    if (alsoStdout)
        outFile_ = RedirectToTemp(1, &savedOut_);
}

TraceCapture::~TraceCapture() {
    Restore(2, savedErr_, errFile_);
    Restore(1, savedOut_, outFile_);
}

std::string TraceCapture::stderrText() const {
    std::fflush(stderr);
    return ReadHostFile(errFile_);
}

std::string TraceCapture::stdoutText() const {
    std::fflush(stdout);
    return outFile_.empty() ? std::string() : ReadHostFile(outFile_);
}

void TraceAsWritten(platform::DWORD zones) {
    TraceStyle = 0x02;
    ZoneMask() = zones;
}

} // namespace testing_support
