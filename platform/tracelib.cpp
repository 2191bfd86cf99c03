// Stand-in of the device's debug-message library, and the console print.
//
// The library hands every trace line over with the format "%ls". Each line is formatted into a
// bounded buffer on the stack, already as UTF-8 (the narrow formatter encodes wide arguments), and
// written with a single write() so that lines of concurrent threads or processes sharing the
// stream never interleave within a line.
#include "platform/tracelib.h"
#include "platform/wide.h"

#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <unistd.h>

namespace platform {

namespace {

// A trace line holds at most 1023 wide characters; each of them takes at most 3 bytes of UTF-8
// (a surrogate pair, two characters, takes 4), so 3069 bytes and the terminator always hold a
// whole line. Longer output of other callers is cut at this bound.
constexpr size_t kLineBytes = 4096;

// The sink and its context change together, and a line is handed over whole, under the lock.
std::mutex sinkLock;
TraceSink sinkFunction = nullptr;
void* sinkContext = nullptr;

// True when a sink took the line.
bool ToSink(const char* line, size_t length) {
    const std::lock_guard<std::mutex> hold(sinkLock);
    if (sinkFunction == nullptr)
        return false;
    sinkFunction(sinkContext, line, length);
    return true;
}

int WriteLine(int fd, const char* format, va_list args) {
    char line[kLineBytes];
    const size_t length = FormatNarrowV(line, format, args);
    if (fd == STDERR_FILENO && ToSink(line, length))
        return static_cast<int>(length);
    ssize_t written = 0;
    do {
        written = ::write(fd, line, length);
    } while (written < 0 && errno == EINTR);
    return static_cast<int>(written);
}

} // namespace

void SetTraceSink(TraceSink sink, void* context) {
    const std::lock_guard<std::mutex> hold(sinkLock);
    sinkFunction = sink;
    sinkContext = context;
}

bool DbgInitEx(const char*, DWORD, DWORD, const char*) {
    return true;
}

int dprintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int written = WriteLine(STDERR_FILENO, format, args);
    va_end(args);
    return written;
}

int ConsolePrint(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int written = WriteLine(STDOUT_FILENO, format, args);
    va_end(args);
    return written;
}

} // namespace platform
