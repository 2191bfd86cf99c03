// Stand-in of the platform's socket library on the host's POSIX sockets (TCP, IPv4 and IPv6).
#include "platform/winsock.h"

#include "platform/socket_error.h"

// The host headers below define several of the platform's names as macros (AF_INET, INADDR_NONE,
// SOL_SOCKET, SO_SNDTIMEO, htons, ...). The platform's values are therefore taken here, before
// those headers are read, and this file uses only these names for them.
namespace {
namespace win {
constexpr int family_inet = platform::AF_INET;
constexpr int family_inet6 = platform::AF_INET6;
constexpr int type_stream = platform::SOCK_STREAM;
constexpr int proto_tcp = platform::IPPROTO_TCP;
constexpr uint32_t addr_none = platform::INADDR_NONE;
constexpr int level_socket = platform::SOL_SOCKET;
constexpr int opt_sndtimeo = platform::SO_SNDTIMEO;
constexpr int opt_rcvtimeo = platform::SO_RCVTIMEO;
constexpr int opt_nodelay = platform::TCP_NO_DELAY;
constexpr int flag_more = platform::MSG_MORE_DATA;
} // namespace win
} // namespace

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <span>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// glibc defines the byte-order functions as macros when optimising.
#undef htons

namespace platform {
namespace {

thread_local int lastError = 0;

// Fails the current call with a platform error code.
template <typename T> T Fail(int code, T result) {
    lastError = code;
    return result;
}

struct ErrnoMapping {
    int host;
    int platform;
};

// The host's errno values and the platform's numbers for them. EAGAIN/EWOULDBLOCK only arise from
// a send or receive bound by SO_SNDTIMEO/SO_RCVTIMEO: sockets of this layer are blocking.
constexpr ErrnoMapping errnoMappings[] = {
    {EINTR, WSAEINTR},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAETIMEDOUT},
#if EWOULDBLOCK != EAGAIN
    {EWOULDBLOCK, WSAETIMEDOUT},
#endif
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {EBADF, WSAENOTSOCK},
    {ENOTSOCK, WSAENOTSOCK},
    {EMSGSIZE, WSAEMSGSIZE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET}, // a send after the peer has reset or closed the connection
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
};

int PlatformError(int hostErrno) {
    return SocketErrorFromHost(hostErrno);
}

template <typename T> T FailErrno(T result) {
    return Fail(PlatformError(errno), result);
}

// A SOCKET is the host descriptor. Values outside the descriptor range are refused before they
// reach the host, so that a stray handle cannot name some other descriptor's number.
bool ToDescriptor(SOCKET s, int& fd) {
    if (s <= 0 || s > INT_MAX)
        return false;
    fd = static_cast<int>(s);
    return true;
}

// The startup state: the version a test asks WSAStartup to grant (2.2 by default), the error it
// asks it to return, the counts of calls, and the number of starts not yet cleaned up.
struct StartupState {
    std::mutex lock;
    WORD granted = MAKEWORD(2, 2);
    int error = 0;
    int startups = 0;
    int cleanups = 0;
    int open = 0;
};

StartupState& Startup() {
    static StartupState state;
    return state;
}

// The test record of sends (StartSendRecord): switched with `on`, filled under `lock`.
struct SendRecordState {
    std::atomic<bool> on{false};
    std::mutex lock;
    std::array<SendRecordEntry, SEND_RECORD_MAX> entries{};
    SendRecordSummary counts{};
};

SendRecordState& Record() {
    static SendRecordState state;
    return state;
}

void RecordSend(SOCKET s, int fd, int sent, int flags) {
    SendRecordState& record = Record();
    if (!record.on.load(std::memory_order_relaxed))
        return;
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size) != 0)
        noDelay = 0;
    std::lock_guard guard(record.lock);
    if (record.counts.count == SEND_RECORD_MAX) {
        ++record.counts.dropped;
        return;
    }
    record.entries[static_cast<size_t>(record.counts.count++)] = {s, sent, flags, noDelay != 0};
}

int VersionOrder(WORD version) {
    return (version & 0xFF) * 256 + (version >> 8);
}

void CopyText(std::span<char> target, const char* text) {
    std::snprintf(target.data(), target.size(), "%s", text);
}

// The in-process sockets of OpenMemorySocket: a fixed table, handles below 0 (never a host
// descriptor, never INVALID_SOCKET) so that every call tells them apart before the host is asked.
constexpr SOCKET kFirstMemorySocket = -0x10000;

struct MemorySocket {
    bool open = false;
    std::span<const std::string_view> pieces;
    size_t piece = 0;  // the piece that the next recv takes from
    size_t offset = 0; // bytes of it already taken
};

struct MemorySockets {
    std::mutex lock;
    std::array<MemorySocket, MEMORY_SOCKETS_MAX> slots;
};

MemorySockets& Memory() {
    static MemorySockets sockets;
    return sockets;
}

// Whether `s` is in the range of the memory sockets' handles (open or not); such a handle never
// reaches the host.
bool IsMemorySocket(SOCKET s) {
    return s <= kFirstMemorySocket && s > kFirstMemorySocket - MEMORY_SOCKETS_MAX;
}

// The slot of a memory socket handle, or -1 when it is not open. Called with the table's lock.
int MemorySlot(SOCKET s) {
    const SOCKET index = kFirstMemorySocket - s;
    if (!IsMemorySocket(s))
        return -1;
    return Memory().slots[static_cast<size_t>(index)].open ? static_cast<int>(index) : -1;
}

bool IsOpenMemorySocket(SOCKET s) {
    std::lock_guard guard(Memory().lock);
    return MemorySlot(s) >= 0;
}

int MemoryReceive(SOCKET s, char* buffer, int length) {
    std::lock_guard guard(Memory().lock);
    const int slot = MemorySlot(s);
    if (slot < 0)
        return Fail(WSAENOTSOCK, SOCKET_ERROR);
    MemorySocket& m = Memory().slots[static_cast<size_t>(slot)];
    while (m.piece < m.pieces.size() && m.offset == m.pieces[m.piece].size()) {
        ++m.piece; // an empty piece, or one taken whole
        m.offset = 0;
    }
    if (m.piece == m.pieces.size())
        return 0;
    const std::string_view rest = m.pieces[m.piece].substr(m.offset);
    const size_t n = std::min(rest.size(), static_cast<size_t>(length));
    std::memcpy(buffer, rest.data(), n);
    m.offset += n;
    return static_cast<int>(n);
}

int MemoryClose(SOCKET s) {
    std::lock_guard guard(Memory().lock);
    const int slot = MemorySlot(s);
    if (slot < 0)
        return Fail(WSAENOTSOCK, SOCKET_ERROR);
    Memory().slots[static_cast<size_t>(slot)] = MemorySocket{};
    return 0;
}

} // namespace

SOCKET OpenMemorySocket(std::span<const std::string_view> incoming) {
    std::lock_guard guard(Memory().lock);
    for (size_t i = 0; i < Memory().slots.size(); ++i) {
        MemorySocket& m = Memory().slots[i];
        if (m.open)
            continue;
        m = MemorySocket{true, incoming, 0, 0};
        return kFirstMemorySocket - static_cast<SOCKET>(i);
    }
    return Fail(WSAEMFILE, INVALID_SOCKET);
}

int WSAStartup(WORD requested, WSADATA* data) {
    StartupState& state = Startup();
    std::lock_guard guard(state.lock);
    ++state.startups;
    if (state.error != 0)
        return state.error;
    if (data == nullptr)
        return WSAEFAULT;
    if ((requested & 0xFF) == 0)
        return WSAVERNOTSUPPORTED;
    const WORD granted =
        VersionOrder(requested) < VersionOrder(state.granted) ? requested : state.granted;
    *data = WSADATA{};
    data->wVersion = granted;
    data->wHighVersion = state.granted;
    CopyText(data->szDescription, "POSIX sockets");
    CopyText(data->szSystemStatus, "Running");
    ++state.open;
    return 0;
}

int WSACleanup() {
    StartupState& state = Startup();
    std::lock_guard guard(state.lock);
    ++state.cleanups;
    if (state.open == 0)
        return Fail(WSANOTINITIALISED, SOCKET_ERROR);
    --state.open;
    return 0;
}

void SetWsaStartupBehaviour(WORD granted, int error) {
    StartupState& state = Startup();
    std::lock_guard guard(state.lock);
    state.granted = granted;
    state.error = error;
}

int WsaStartupCount() {
    std::lock_guard guard(Startup().lock);
    return Startup().startups;
}

int WsaCleanupCount() {
    std::lock_guard guard(Startup().lock);
    return Startup().cleanups;
}

void StartSendRecord() {
    SendRecordState& record = Record();
    std::lock_guard guard(record.lock);
    record.counts = {};
    record.on = true;
}

void StopSendRecord() {
    Record().on = false;
}

SendRecordSummary SendRecordCounts() {
    SendRecordState& record = Record();
    std::lock_guard guard(record.lock);
    return record.counts;
}

SendRecordEntry SendRecordAt(int index) {
    SendRecordState& record = Record();
    std::lock_guard guard(record.lock);
    if (index < 0 || index >= record.counts.count)
        return {INVALID_SOCKET, SOCKET_ERROR, 0, false};
    return record.entries[static_cast<size_t>(index)];
}

SOCKET socket(int family, int type, int protocol) {
    {
        std::lock_guard guard(Startup().lock);
        if (Startup().open == 0)
            return Fail(WSANOTINITIALISED, INVALID_SOCKET);
    }
    if (family != win::family_inet && family != win::family_inet6)
        return Fail(WSAEAFNOSUPPORT, INVALID_SOCKET);
    if (type != win::type_stream || (protocol != win::proto_tcp && protocol != 0))
        return Fail(WSAEPROTONOSUPPORT, INVALID_SOCKET);
    // Close-on-exec: a program that the caller starts must not keep the mail connection open.
    const int hostFamily = family == win::family_inet ? AF_INET : AF_INET6;
    int fd = ::socket(hostFamily, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return FailErrno(INVALID_SOCKET);
    // 0 is never a valid handle of the platform; the host hands it out when stdin is closed.
    if (fd == 0) {
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
        const int savedErrno = errno;
        ::close(fd);
        if (moved < 0) {
            errno = savedErrno;
            return FailErrno(INVALID_SOCKET);
        }
        fd = moved;
    }
    return fd;
}

uint32_t inet_addr(const char* text) {
    if (text == nullptr)
        return win::addr_none;
    ::in_addr address{};
    if (::inet_aton(text, &address) == 0)
        return win::addr_none;
    return address.s_addr;
}

hostent* gethostbyname(const char* name) {
    // The record of the thread: the name (a DNS name has at most 253 characters, RFC 1035 2.3.4;
    // a longer canonical name is not listed), and up to kMaxAddresses addresses, which is more
    // than a mail server's name ever resolves to.
    constexpr size_t kNameSize = 256;
    constexpr size_t kMaxAddresses = 16;
    struct Record {
        hostent entry;
        char name[kNameSize];
        char* aliases[1];
        uint32_t addresses[kMaxAddresses];
        char* addressList[kMaxAddresses + 1];
    };
    static thread_local Record record;

    if (name == nullptr)
        return Fail(WSAEFAULT, static_cast<hostent*>(nullptr));
    ::addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM; // one entry per address, not one per socket type
    hints.ai_flags = AI_CANONNAME;
    ::addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(name, nullptr, &hints, &found);
    if (rc != 0) {
        const int code = rc == EAI_AGAIN ? WSATRY_AGAIN
                         : rc == EAI_FAIL || rc == EAI_MEMORY || rc == EAI_SYSTEM
                             ? WSANO_RECOVERY
                             : WSAHOST_NOT_FOUND;
        return Fail(code, static_cast<hostent*>(nullptr));
    }
    record = Record{};
    const char* canonical = found->ai_canonname;
    CopyText(record.name,
             canonical != nullptr && std::strlen(canonical) < kNameSize ? canonical : name);
    size_t count = 0;
    for (const ::addrinfo* a = found; a != nullptr && count < kMaxAddresses; a = a->ai_next) {
        if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(::sockaddr_in))
            continue;
        ::sockaddr_in host{};
        std::memcpy(&host, a->ai_addr, sizeof host);
        record.addresses[count] = host.sin_addr.s_addr;
        record.addressList[count] = reinterpret_cast<char*>(&record.addresses[count]);
        ++count;
    }
    ::freeaddrinfo(found);
    if (count == 0)
        return Fail(WSANO_DATA, static_cast<hostent*>(nullptr));
    record.entry.h_name = record.name;
    record.entry.h_aliases = record.aliases;
    record.entry.h_addrtype = static_cast<int16_t>(win::family_inet);
    record.entry.h_length = sizeof(uint32_t);
    record.entry.h_addr_list = record.addressList;
    return &record.entry;
}

char* inet_ntoa(in_addr address) {
    // "255.255.255.255" and its terminator.
    constexpr size_t kDottedSize = 16;
    static thread_local char text[kDottedSize];
    const auto* b = reinterpret_cast<const unsigned char*>(&address.s_addr);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

int inet_pton(int family, const char* text, void* address) {
    if (family != win::family_inet && family != win::family_inet6)
        return Fail(WSAEAFNOSUPPORT, -1);
    if (text == nullptr || address == nullptr)
        return Fail(WSAEFAULT, -1);
    return ::inet_pton(family == win::family_inet ? AF_INET : AF_INET6, text, address) == 1 ? 1 : 0;
}

const char* inet_ntop(int family, const void* address, char* text, size_t size) {
    if (family != win::family_inet && family != win::family_inet6)
        return Fail(WSAEAFNOSUPPORT, static_cast<const char*>(nullptr));
    if (address == nullptr || text == nullptr)
        return Fail(WSAEFAULT, static_cast<const char*>(nullptr));
    const int hostFamily = family == win::family_inet ? AF_INET : AF_INET6;
    if (::inet_ntop(hostFamily, address, text, static_cast<socklen_t>(size)) == nullptr)
        return Fail(WSAEINVAL, static_cast<const char*>(nullptr));
    return text;
}

namespace {

// A test's answer for one name (SetHostAddressesOverride). `generation` changes with every
// call, so that a lookup that hangs for an override ends once that override is gone.
struct HostOverride {
    std::mutex lock;
    std::condition_variable changed;
    uint64_t generation = 0;
    bool set = false;
    std::string name;
    std::vector<std::string> addresses;
    bool hang = false;
};

HostOverride& Overrides() {
    static HostOverride state;
    return state;
}

// One lookup, shared by the caller and the thread that runs it: a caller that stops waiting
// leaves it to the thread, which frees it when the resolver finally answers.
struct Lookup {
    std::mutex lock;
    std::condition_variable answered;
    bool done = false;
    int error = 0;
    HOST_ADDRESSES result{};
    std::string name;
};

bool AddAddress(HOST_ADDRESSES& list, const ::sockaddr* address) {
    if (list.count >= HOST_ADDRESS_MAX)
        return false;
    SOCKADDR_INET& entry = list.address[list.count];
    entry = SOCKADDR_INET{};
    if (address->sa_family == AF_INET) {
        const auto* host = reinterpret_cast<const ::sockaddr_in*>(address);
        entry.Ipv4.sin_family = static_cast<int16_t>(win::family_inet);
        entry.Ipv4.sin_addr.s_addr = host->sin_addr.s_addr;
    } else if (address->sa_family == AF_INET6) {
        const auto* host = reinterpret_cast<const ::sockaddr_in6*>(address);
        entry.Ipv6.sin6_family = static_cast<int16_t>(win::family_inet6);
        std::memcpy(entry.Ipv6.sin6_addr.Byte, &host->sin6_addr, sizeof host->sin6_addr);
        entry.Ipv6.sin6_scope_id = host->sin6_scope_id;
    } else {
        return true; // another family: not listed
    }
    ++list.count;
    return true;
}

// The override's answer for `name`, when one is set for it: true with `error` and `list` filled.
bool AnswerFromOverride(const std::string& name, HOST_ADDRESSES& list, int& error) {
    HostOverride& o = Overrides();
    std::unique_lock guard(o.lock);
    if (!o.set || o.name != name)
        return false;
    if (o.hang) {
        const uint64_t generation = o.generation;
        o.changed.wait(guard, [&] { return o.generation != generation; });
        error = WSATRY_AGAIN;
        return true;
    }
    for (const std::string& text : o.addresses) {
        ::sockaddr_in v4{};
        ::sockaddr_in6 v6{};
        if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
            v4.sin_family = AF_INET;
            AddAddress(list, reinterpret_cast<const ::sockaddr*>(&v4));
        } else if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
            v6.sin6_family = AF_INET6;
            AddAddress(list, reinterpret_cast<const ::sockaddr*>(&v6));
        }
    }
    error = list.count > 0 ? 0 : WSANO_DATA;
    return true;
}

int ResolveWithHost(const std::string& name, HOST_ADDRESSES& list) {
    ::addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM; // one entry per address, not one per socket type
    ::addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        return rc == EAI_AGAIN                                          ? WSATRY_AGAIN
               : rc == EAI_FAIL || rc == EAI_MEMORY || rc == EAI_SYSTEM ? WSANO_RECOVERY
               : rc == EAI_NODATA || rc == EAI_ADDRFAMILY               ? WSANO_DATA
                                                                        : WSAHOST_NOT_FOUND;
    }
    for (const ::addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_addr != nullptr && !AddAddress(list, a->ai_addr))
            break;
    }
    ::freeaddrinfo(found);
    return list.count > 0 ? 0 : WSANO_DATA;
}

// The lookups under way, those that their callers stopped waiting for among them. A resolver
// that never answers would otherwise leave a thread (and its sockets) behind for every mail; at
// LOOKUPS_RUNNING_MAX a new lookup fails at once, as one that timed out.
constexpr int LOOKUPS_RUNNING_MAX = 4;
std::atomic<int> lookupsRunning{0};

// Takes its share of the lookup by value: the detached thread holds the lookup after a caller
// that stopped waiting has returned.
void RunLookup(std::shared_ptr<Lookup> lookup) { // NOLINT(performance-unnecessary-value-param)
    HOST_ADDRESSES list{};
    int error = 0;
    if (!AnswerFromOverride(lookup->name, list, error))
        error = ResolveWithHost(lookup->name, list);
    {
        std::lock_guard guard(lookup->lock);
        lookup->result = list;
        lookup->error = error;
        lookup->done = true;
    }
    lookup->answered.notify_all();
    lookupsRunning.fetch_sub(1);
}

} // namespace

int GetHostAddresses(const char* name, DWORD boundMs, HOST_ADDRESSES* out) {
    if (name == nullptr || out == nullptr)
        return WSAEFAULT;
    // The host's resolver has no bound of its own (getaddrinfo waits as long as its
    // configuration says, for each server in turn), so it runs on a thread of its own and the
    // caller waits for it at most boundMs.
    if (lookupsRunning.fetch_add(1) >= LOOKUPS_RUNNING_MAX) {
        lookupsRunning.fetch_sub(1);
        return WSAETIMEDOUT;
    }
    std::shared_ptr<Lookup> lookup;
    try {
        lookup = std::make_shared<Lookup>();
        lookup->name = name;
        std::thread(RunLookup, lookup).detach();
    } catch (const std::exception&) {
        lookupsRunning.fetch_sub(1);
        return WSAENOBUFS;
    }
    std::unique_lock guard(lookup->lock);
    if (!lookup->answered.wait_for(guard, std::chrono::milliseconds(boundMs),
                                   [&] { return lookup->done; }))
        return WSAETIMEDOUT;
    *out = lookup->result;
    return lookup->error;
}

void SetHostAddressesOverride(const char* name, std::span<const char* const> addresses, bool hang) {
    HostOverride& o = Overrides();
    {
        std::lock_guard guard(o.lock);
        ++o.generation;
        o.set = name != nullptr;
        o.name = name != nullptr ? name : "";
        o.addresses.assign(addresses.begin(), addresses.end());
        o.hang = hang;
    }
    o.changed.notify_all();
}

uint16_t htons(uint16_t value) {
    return ::htons(value);
}

int setsockopt(SOCKET s, int level, int option, const char* value, int length) {
    const bool memory = IsMemorySocket(s);
    int fd = 0;
    if (memory ? !IsOpenMemorySocket(s) : !ToDescriptor(s, fd))
        return Fail(WSAENOTSOCK, SOCKET_ERROR);
    const bool timeout =
        level == win::level_socket && (option == win::opt_sndtimeo || option == win::opt_rcvtimeo);
    const bool noDelay = level == win::proto_tcp && option == win::opt_nodelay;
    if (!timeout && !noDelay)
        return Fail(WSAENOPROTOOPT, SOCKET_ERROR);
    if (value == nullptr || length < static_cast<int>(sizeof(DWORD)))
        return Fail(WSAEFAULT, SOCKET_ERROR);
    if (memory)
        return 0; // nothing on it ever waits, and it has no delay to switch off
    if (noDelay) {
        DWORD on = 0;
        std::memcpy(&on, value, sizeof on);
        const int hostOn = on != 0 ? 1 : 0;
        if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &hostOn, sizeof hostOn) != 0)
            return FailErrno(SOCKET_ERROR);
        return 0;
    }
    DWORD milliseconds = 0;
    std::memcpy(&milliseconds, value, sizeof milliseconds);
    // A zeroed timeval is the host's "no bound" as well.
    ::timeval bound{};
    bound.tv_sec = static_cast<time_t>(milliseconds / 1000);
    bound.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    const int hostOption = option == win::opt_sndtimeo ? SO_SNDTIMEO : SO_RCVTIMEO;
    if (::setsockopt(fd, SOL_SOCKET, hostOption, &bound, sizeof bound) != 0)
        return FailErrno(SOCKET_ERROR);
    return 0;
}

namespace {

// The host's form of a platform address: 0, or the error code of a bad one.
struct HostSocketAddress {
    ::sockaddr_storage storage{};
    socklen_t size = 0;
    const ::sockaddr* get() const { return reinterpret_cast<const ::sockaddr*>(&storage); }
};
int ToHostAddress(const SOCKADDR_INET* address, int length, HostSocketAddress& out) {
    if (address == nullptr || length < static_cast<int>(sizeof(sockaddr_in)))
        return WSAEFAULT;
    if (address->si_family == win::family_inet) {
        ::sockaddr_in host{};
        host.sin_family = AF_INET;
        host.sin_port = address->Ipv4.sin_port;
        host.sin_addr.s_addr = address->Ipv4.sin_addr.s_addr;
        std::memcpy(&out.storage, &host, sizeof host);
        out.size = sizeof host;
        return 0;
    }
    if (address->si_family != win::family_inet6)
        return WSAEAFNOSUPPORT;
    if (length < static_cast<int>(sizeof(sockaddr_in6)))
        return WSAEFAULT;
    ::sockaddr_in6 host{};
    host.sin6_family = AF_INET6;
    host.sin6_port = address->Ipv6.sin6_port;
    host.sin6_flowinfo = address->Ipv6.sin6_flowinfo;
    std::memcpy(&host.sin6_addr, address->Ipv6.sin6_addr.Byte, sizeof host.sin6_addr);
    host.sin6_scope_id = address->Ipv6.sin6_scope_id;
    std::memcpy(&out.storage, &host, sizeof host);
    out.size = sizeof host;
    return 0;
}

// Makes `fd` block again, as socket() made it, once its connect has ended.
void SetBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Connects the host socket `fd` to `host`, bounded by the socket's SO_SNDTIMEO.
int ConnectHost(int fd, const ::sockaddr* host, socklen_t hostSize) {
    // The bound of the connect is the socket's SO_SNDTIMEO. The connect is made non-blocking and
    // waited for with poll, so that a signal does not break it off and the socket is in a known
    // state when the bound runs out.
    ::timeval bound{};
    socklen_t boundSize = sizeof bound;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, &boundSize) != 0)
        return FailErrno(SOCKET_ERROR);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return FailErrno(SOCKET_ERROR);
    struct RestoreBlocking {
        int fd, flags;
        ~RestoreBlocking() { ::fcntl(fd, F_SETFL, flags); }
    } restore{fd, flags};

    if (::connect(fd, host, hostSize) == 0)
        return 0;
    if (errno != EINPROGRESS && errno != EINTR)
        return FailErrno(SOCKET_ERROR);

    const bool bounded = bound.tv_sec != 0 || bound.tv_usec != 0;
    const long long boundMs =
        static_cast<long long>(bound.tv_sec) * 1000 + (bound.tv_usec + 999) / 1000;
    ::timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int waitMs = -1;
        if (bounded) {
            ::timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const long long elapsed =
                (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (elapsed >= boundMs)
                return Fail(WSAETIMEDOUT, SOCKET_ERROR);
            waitMs = static_cast<int>(std::min<long long>(boundMs - elapsed, INT_MAX));
        }
        ::pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, waitMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return FailErrno(SOCKET_ERROR);
        if (ready == 0)
            continue; // the bound is checked at the top
        int error = 0;
        socklen_t errorSize = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorSize) != 0)
            return FailErrno(SOCKET_ERROR);
        if (error != 0)
            return Fail(PlatformError(error), SOCKET_ERROR);
        return 0;
    }
}

} // namespace

int connect(SOCKET s, const sockaddr_in* address, int length) {
    if (IsMemorySocket(s))
        return Fail(IsOpenMemorySocket(s) ? WSAEISCONN : WSAENOTSOCK, SOCKET_ERROR);
    int fd = 0;
    if (!ToDescriptor(s, fd))
        return Fail(WSAENOTSOCK, SOCKET_ERROR);
    if (address == nullptr || length < static_cast<int>(sizeof(sockaddr_in)))
        return Fail(WSAEFAULT, SOCKET_ERROR);
    if (address->sin_family != win::family_inet)
        return Fail(WSAEAFNOSUPPORT, SOCKET_ERROR);
    ::sockaddr_in host{};
    host.sin_family = AF_INET;
    host.sin_port = address->sin_port;
    host.sin_addr.s_addr = address->sin_addr.s_addr;
    return ConnectHost(fd, reinterpret_cast<const ::sockaddr*>(&host), sizeof host);
}

int connect(SOCKET s, const SOCKADDR_INET* address, int length) {
    if (address == nullptr || length < static_cast<int>(sizeof(sockaddr_in)))
        return Fail(WSAEFAULT, SOCKET_ERROR);
    if (address->si_family == win::family_inet)
        return connect(s, &address->Ipv4, length);
    int fd = 0;
    if (!ToDescriptor(s, fd))
        return Fail(WSAENOTSOCK, SOCKET_ERROR);
    HostSocketAddress host;
    if (const int error = ToHostAddress(address, length, host); error != 0)
        return Fail(error, SOCKET_ERROR);
    return ConnectHost(fd, host.get(), host.size);
}

int ConnectStart(SOCKET s, const SOCKADDR_INET* address, int length) {
    if (IsMemorySocket(s))
        return Fail(IsOpenMemorySocket(s) ? WSAEISCONN : WSAENOTSOCK, SOCKET_ERROR);
    int fd = 0;
    if (!ToDescriptor(s, fd))
        return Fail(WSAENOTSOCK, SOCKET_ERROR);
    HostSocketAddress host;
    if (const int error = ToHostAddress(address, length, host); error != 0)
        return Fail(error, SOCKET_ERROR);
    ::sockaddr_storage own{};
    socklen_t ownSize = sizeof own;
    if (::getsockname(fd, reinterpret_cast<::sockaddr*>(&own), &ownSize) != 0)
        return FailErrno(SOCKET_ERROR);
    if (own.ss_family != host.storage.ss_family)
        return Fail(WSAEAFNOSUPPORT, SOCKET_ERROR);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return FailErrno(SOCKET_ERROR);
    if (::connect(fd, host.get(), host.size) == 0) {
        SetBlocking(fd);
        return 0;
    }
    if (errno == EINPROGRESS || errno == EINTR) // an interrupted connect goes on (POSIX)
        return Fail(WSAEWOULDBLOCK, SOCKET_ERROR);
    const int savedErrno = errno;
    SetBlocking(fd);
    errno = savedErrno;
    return FailErrno(SOCKET_ERROR);
}

int ConnectWait(std::span<const SOCKET> sockets, DWORD waitMs, int* error) {
    if (error == nullptr)
        return Fail(WSAEFAULT, SOCKET_ERROR);
    const auto fails = [error](int code) {
        *error = code;
        return Fail(code, SOCKET_ERROR);
    };
    if (sockets.empty() || sockets.size() > HOST_ADDRESS_MAX)
        return fails(WSAEINVAL);
    std::array<::pollfd, HOST_ADDRESS_MAX> polled{};
    for (size_t i = 0; i < sockets.size(); ++i) {
        int fd = 0;
        if (IsMemorySocket(sockets[i]) || !ToDescriptor(sockets[i], fd))
            return fails(WSAENOTSOCK);
        polled[i] = {fd, POLLOUT, 0};
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        const int wait = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
        const int ready = ::poll(polled.data(), static_cast<nfds_t>(sockets.size()), wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return fails(PlatformError(errno));
        if (ready == 0) {
            if (left.count() > 0)
                continue; // woken early: the rest of the wait
            return fails(WSAETIMEDOUT);
        }
        for (size_t i = 0; i < sockets.size(); ++i) {
            if (polled[i].revents == 0)
                continue;
            int failure = 0;
            socklen_t size = sizeof failure;
            if (::getsockopt(polled[i].fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0)
                failure = errno;
            SetBlocking(polled[i].fd);
            *error = failure == 0 ? 0 : PlatformError(failure);
            return static_cast<int>(i);
        }
    }
}

int send(SOCKET s, const char* data, int length, int flags) {
    const bool memory = IsMemorySocket(s);
    int fd = 0;
    if (memory ? !IsOpenMemorySocket(s) : !ToDescriptor(s, fd))
        return Fail(WSAENOTSOCK, SOCKET_ERROR);
    if (length < 0)
        return Fail(WSAEINVAL, SOCKET_ERROR);
    if (data == nullptr && length > 0)
        return Fail(WSAEFAULT, SOCKET_ERROR);
    if ((flags & ~win::flag_more) != 0)
        return Fail(WSAEOPNOTSUPP, SOCKET_ERROR);
    if (memory)
        return length;
    // MSG_NOSIGNAL always: a peer that has gone must fail the send, not end the process.
    const int hostFlags = MSG_NOSIGNAL | ((flags & win::flag_more) != 0 ? MSG_MORE : 0);
    for (;;) {
        const ssize_t sent = ::send(fd, data, static_cast<size_t>(length), hostFlags);
        if (sent >= 0) {
            RecordSend(s, fd, static_cast<int>(sent), flags);
            return static_cast<int>(sent);
        }
        if (errno != EINTR) {
            const int saved = errno;
            RecordSend(s, fd, SOCKET_ERROR, flags);
            errno = saved;
            return FailErrno(SOCKET_ERROR);
        }
    }
}

int recv(SOCKET s, char* buffer, int length, int flags) {
    const bool memory = IsMemorySocket(s);
    int fd = 0;
    if (!memory && !ToDescriptor(s, fd))
        return Fail(WSAENOTSOCK, SOCKET_ERROR);
    if (length < 0)
        return Fail(WSAEINVAL, SOCKET_ERROR);
    if (buffer == nullptr && length > 0)
        return Fail(WSAEFAULT, SOCKET_ERROR);
    if (flags != 0)
        return Fail(WSAEOPNOTSUPP, SOCKET_ERROR);
    if (memory)
        return MemoryReceive(s, buffer, length);
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, static_cast<size_t>(length), 0);
        if (got >= 0)
            return static_cast<int>(got);
        if (errno != EINTR)
            return FailErrno(SOCKET_ERROR);
    }
}

int closesocket(SOCKET s) {
    if (IsMemorySocket(s))
        return MemoryClose(s);
    int fd = 0;
    if (!ToDescriptor(s, fd))
        return Fail(WSAENOTSOCK, SOCKET_ERROR);
    // Only sockets are closed: a stale handle whose number now belongs to a file stays untouched.
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode))
        return Fail(WSAENOTSOCK, SOCKET_ERROR);
    // The descriptor is released even when close reports an error (Linux close(2)).
    if (::close(fd) != 0 && errno != EINTR)
        return FailErrno(SOCKET_ERROR);
    return 0;
}

void RecordHostSend(int fd, int sent, int flags) {
    RecordSend(static_cast<SOCKET>(fd), fd, sent, flags);
}

int SocketErrorFromHost(int hostErrno) {
    for (const ErrnoMapping& m : errnoMappings) {
        if (m.host == hostErrno)
            return m.platform;
    }
    return WSASYSCALLFAILURE;
}

int WSAGetLastError() {
    return lastError;
}

} // namespace platform
