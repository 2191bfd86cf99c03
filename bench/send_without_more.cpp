// libsend_without_more.so: loaded with LD_PRELOAD into a client, it takes MSG_MORE off every send,
// so that the benchmarks can show what a mail costs when each piece of its data goes out on its
// own (Nagle's algorithm meets the peer's delayed acknowledgement). A benchmark tool only; the
// library itself never needs it.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace {

using SendFunction = ssize_t (*)(int, const void*, size_t, int);

SendFunction RealSend() {
    static const SendFunction real = reinterpret_cast<SendFunction>(dlsym(RTLD_NEXT, "send"));
    return real;
}

} // namespace

extern "C" ssize_t send(int fd, const void* data, size_t length, int flags) {
    return RealSend()(fd, data, length, flags & ~MSG_MORE);
}
