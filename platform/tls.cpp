// TLS client connections on the host's OpenSSL 3: the TLS module (tls_module.h), a shared object
// of its own that alone links OpenSSL.
#include "platform/tls.h"

#include "platform/error.h"
#include "platform/host_file.h"
#include "platform/socket_error.h"
#include "platform/tls_module.h"
#include "platform/winsock.h"

// The host headers define some of the platform's names as macros (AF_INET, ...); the platform's
// flag is taken here, before they are read.
namespace {
constexpr int kMoreFlag = platform::MSG_MORE_DATA;
constexpr int kPlatformInet = platform::AF_INET;
constexpr int kPlatformInet6 = platform::AF_INET6;
} // namespace

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>

namespace platform {

namespace {

// The platform's services, given by the loader with the module's entry.
const TlsModuleServices* services = nullptr;

} // namespace

// The platform's calls that the TLS code makes, through the services: the module links nothing
// of the platform.
int SocketErrorFromHost(int hostErrno) {
    return services->socketErrorFromHost(hostErrno);
}

void RecordHostSend(int fd, int sent, int flags) {
    services->recordHostSend(fd, sent, flags);
}

bool ReadRegularHostFile(const char* path, size_t max, std::string& content, DWORD& error) {
    return services->readRegularHostFile(path, max, content, error);
}

int inet_pton(int family, const char* text, void* address) {
    return services->inetPton(family, text, address);
}

namespace {

// The longest text kept for a failure: OpenSSL's reason and the certificate check's reason
// together stay well below this, and so does a failure's text with a detail of DETAIL_SIZE.
constexpr size_t REASON_SIZE = 512;
// A detail that names a file: the path is cut to fit.
constexpr size_t DETAIL_SIZE = 256;
// A host name or address as the settings give it: at most 259 characters and the zero.
constexpr size_t SERVER_TEXT_SIZE = 260;

thread_local DWORD lastError = 0;
thread_local char lastReason[REASON_SIZE] = "";

uint64_t NowMs() {
    ::timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// The records that OpenSSL writes are gathered and reach the socket in sends of at least this
// many bytes: one host send per 16 KiB record costs about as much CPU as the encryption of it.
// The size of the session's stage of mail data, so that a mail over TLS makes about as many host
// sends as in clear text.
constexpr size_t GATHER_SIZE = size_t{256} * 1024;
// The most that one record takes on the wire: 16 KiB of data, the expansion that TLS 1.2 allows
// (RFC 5246, 6.2.3) and the record header. A record that would not fit beside the gathered ones
// first sends them, so every send but the last of a flush holds more than GATHER_SIZE.
constexpr size_t RECORD_WIRE_MAX = 16384 + 2048 + 5;
constexpr size_t GATHER_ROOM = GATHER_SIZE + RECORD_WIRE_MAX;

// What a call's host sends and receives share: the socket, the end of the call's bound, whether
// more data follows, the socket error that ended it (0 while none did), and the records written
// but not yet sent.
struct Channel {
    int fd = -1;
    uint64_t end = 0;
    bool more = false;
    bool eof = false;
    int error = 0;
    size_t pending = 0;
    // Left as the allocator gives it: only the bytes up to `pending` are ever read, and a page
    // of it costs a fault only once records are gathered there.
    char gathered[GATHER_ROOM];
};

// Waits until `fd` is ready for `events` or the channel's bound has passed (then WSAETIMEDOUT).
bool WaitReady(Channel& c, short events) {
    for (;;) {
        const uint64_t now = NowMs();
        if (now >= c.end) {
            c.error = WSAETIMEDOUT;
            return false;
        }
        const uint64_t left = c.end - now;
        ::pollfd p{c.fd, events, 0};
        const int ready = ::poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR) {
            c.error = SocketErrorFromHost(errno);
            return false;
        }
    }
}

// Sends all `length` bytes at `data` without waiting past the channel's bound. `more`: further
// bytes follow at once, so the host may hold these back to join them (MSG_MORE).
bool SendAllNow(Channel& c, const char* data, size_t length, bool more) {
    const int flags = MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    while (length > 0) {
        const ssize_t sent = ::send(c.fd, data, length, flags);
        if (sent >= 0 || errno != EAGAIN)
            RecordHostSend(c.fd, sent >= 0 ? static_cast<int>(sent) : SOCKET_ERROR,
                           more ? kMoreFlag : 0);
        if (sent >= 0) {
            data += sent;
            length -= static_cast<size_t>(sent);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            c.error = SocketErrorFromHost(errno);
            return false;
        }
        if (!WaitReady(c, POLLOUT))
            return false;
    }
    return true;
}

// Sends the gathered records. `last`: nothing follows them at once (a command, the end of the
// mail data, a handshake flight before the server's answer), so they go without MSG_MORE; else
// they go with it only when the caller marked its data so.
bool SendGathered(Channel& c, bool last) {
    const size_t length = c.pending;
    c.pending = 0;
    return length == 0 || SendAllNow(c, c.gathered, length, !last && c.more);
}

// The BIO under the TLS connection: blocking as OpenSSL sees it, but every host call is made
// without waiting and every wait is a poll bounded by the call's end, so that one bound covers
// all the host calls of a handshake, a record or a read. Written records are gathered; a flush,
// a read and the end of a send that is not followed by more send them.
int ChannelWrite(BIO* bio, const char* data, int length) {
    auto& c = *static_cast<Channel*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const auto size = static_cast<size_t>(length);
    if (c.pending + size > GATHER_ROOM) {
        // More follows at once: this record.
        const size_t gathered = c.pending;
        c.pending = 0;
        if (!SendAllNow(c, c.gathered, gathered, true))
            return -1;
    }
    if (size > GATHER_ROOM)
        return SendAllNow(c, data, size, c.more) ? length : -1;
    std::memcpy(c.gathered + c.pending, data, size);
    c.pending += size;
    return length;
}

int ChannelRead(BIO* bio, char* buffer, int length) {
    auto& c = *static_cast<Channel*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    // What the server is to answer must have reached it.
    if (!SendGathered(c, true))
        return -1;
    for (;;) {
        const ssize_t got = ::recv(c.fd, buffer, static_cast<size_t>(length), MSG_DONTWAIT);
        if (got >= 0) {
            c.eof = got == 0;
            return static_cast<int>(got);
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            c.error = SocketErrorFromHost(errno);
            return -1;
        }
        if (!WaitReady(c, POLLIN))
            return -1;
    }
}

long ChannelCtrl(BIO* bio, int command, long, void*) {
    switch (command) {
    case BIO_CTRL_FLUSH:
        return SendGathered(*static_cast<Channel*>(BIO_get_data(bio)), true) ? 1 : 0;
    case BIO_CTRL_WPENDING:
        return static_cast<long>(static_cast<Channel*>(BIO_get_data(bio))->pending);
    case BIO_CTRL_EOF:
        return static_cast<Channel*>(BIO_get_data(bio))->eof ? 1 : 0;
    default:
        return 0;
    }
}

int ChannelCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// Made once and kept for the life of the process, like OpenSSL's own methods.
const BIO_METHOD* ChannelMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "smtp socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, ChannelWrite);
            BIO_meth_set_read(m, ChannelRead);
            BIO_meth_set_ctrl(m, ChannelCtrl);
            BIO_meth_set_create(m, ChannelCreate);
        }
        return m;
    }();
    return method;
}

void SetFailure(DWORD code, const char* reason, const char* detail = nullptr) {
    lastError = code;
    if (detail != nullptr)
        std::snprintf(lastReason, sizeof lastReason, "%s: %s", reason, detail);
    else
        std::snprintf(lastReason, sizeof lastReason, "%s", reason);
}

const char* SocketReason(int code) {
    switch (code) {
    case WSAETIMEDOUT:
        return "timed out";
    case WSAECONNRESET:
        return "connection reset by the server";
    case WSAECONNABORTED:
        return "connection aborted";
    default:
        return "socket error";
    }
}

} // namespace

// The server that a session was made with: the name or address the client was told and the
// address that the socket reached. A session is resumed only with the very same server.
struct SessionPeer {
    char server[SERVER_TEXT_SIZE] = "";
    ::sockaddr_storage address{};
    ::socklen_t addressLength = 0;
};

struct TlsConnection {
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    Channel channel;     // not value-initialised: that would zero the whole gathering buffer
    bool broken = false; // a call failed: no close_notify at the end
    SessionPeer peer;

    ~TlsConnection() {
        SSL_free(ssl); // frees the BIO too
        SSL_CTX_free(context);
    }
};

namespace {

// Records why the last OpenSSL call on `tls` failed. A socket error of the channel comes first:
// it is what really happened, and OpenSSL only saw a failed read or write.
void RecordFailure(TlsConnection& tls, int sslError) {
    tls.broken = true;
    if (tls.channel.error != 0) {
        SetFailure(static_cast<DWORD>(tls.channel.error), SocketReason(tls.channel.error));
        ERR_clear_error();
        return;
    }
    const unsigned long e = ERR_peek_last_error();
    const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
    if (reason == nullptr)
        reason = sslError == SSL_ERROR_SYSCALL ? "unexpected eof while reading" : "protocol error";
    const long verify = SSL_get_verify_result(tls.ssl);
    if (e != 0 && ERR_GET_REASON(e) == SSL_R_CERTIFICATE_VERIFY_FAILED && verify != X509_V_OK) {
        const bool name =
            verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH;
        SetFailure(name ? SEC_E_WRONG_PRINCIPAL : SEC_E_UNTRUSTED_ROOT, reason,
                   X509_verify_cert_error_string(verify));
    } else {
        SetFailure(SEC_E_ILLEGAL_MESSAGE, reason);
    }
    ERR_clear_error();
}

// The server's text without the brackets of an IPv6 address, into `out`; false when too long.
bool BareServer(const char* server, char (&out)[SERVER_TEXT_SIZE]) {
    std::string_view text(server != nullptr ? server : "");
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    if (text.size() >= SERVER_TEXT_SIZE)
        return false;
    out[text.copy(out, text.size())] = '\0';
    return true;
}

bool IsAddress(const char* text) {
    unsigned char scratch[16];
    return inet_pton(kPlatformInet, text, scratch) == 1 ||
           inet_pton(kPlatformInet6, text, scratch) == 1;
}

// The trusted certificates of a PEM file (certificates and CRLs), read through the regular-file
// open with a bound of its own: a named pipe, a device node or a folder fails at once instead of
// holding the handshake (and the mail call's lock) in an open or a read that never ends.
constexpr size_t CA_FILE_MAX = size_t{4} << 20;

bool LoadTrustedFile(SSL_CTX* context, const char* path) {
    std::string pem;
    DWORD error = 0;
    if (!ReadRegularHostFile(path, CA_FILE_MAX, pem, error)) {
        const char* why = error == ERROR_FILE_TOO_LARGE  ? "is larger than 4 MiB"
                          : error == ERROR_ACCESS_DENIED ? "is no regular file or may not be read"
                                                         : "cannot be read";
        char detail[DETAIL_SIZE];
        std::snprintf(detail, sizeof detail, "'%s' %s", path, why);
        SetFailure(SEC_E_NO_CREDENTIALS, "cannot load the trusted certificates", detail);
        return false;
    }
    BIO* bytes = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    STACK_OF(X509_INFO)* entries =
        bytes != nullptr ? PEM_X509_INFO_read_bio(bytes, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bytes);
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    int added = 0;
    bool failed = entries == nullptr;
    for (int i = 0; entries != nullptr && i < sk_X509_INFO_num(entries); ++i) {
        const X509_INFO* entry = sk_X509_INFO_value(entries, i);
        if (entry->x509 != nullptr) {
            failed = failed || X509_STORE_add_cert(store, entry->x509) != 1;
            ++added;
        }
        if (entry->crl != nullptr)
            failed = failed || X509_STORE_add_crl(store, entry->crl) != 1;
    }
    sk_X509_INFO_pop_free(entries, X509_INFO_free);
    if (failed || added == 0) {
        const unsigned long e = ERR_peek_last_error();
        const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
        char detail[DETAIL_SIZE];
        std::snprintf(detail, sizeof detail, "'%s': %s", path,
                      reason != nullptr ? reason : "no certificate in the file");
        SetFailure(SEC_E_NO_CREDENTIALS, "cannot load the trusted certificates", detail);
        ERR_clear_error();
        return false;
    }
    return true;
}

// The system's trusted certificates: the hashed folder, from which OpenSSL reads only the
// certificates that a chain asks for (a fraction of a millisecond), instead of the whole bundle
// (tens of milliseconds for some 150 CAs). Where a bundle is named in SSL_CERT_FILE, or the folder
// is not there, OpenSSL's default places as before.
bool LoadSystemStore(SSL_CTX* context) {
    const char* folder = std::getenv(X509_get_default_cert_dir_env());
    if (folder == nullptr || folder[0] == '\0')
        folder = X509_get_default_cert_dir();
    struct ::stat status {};
    const bool onlyFolder = std::getenv(X509_get_default_cert_file_env()) == nullptr &&
                            ::stat(folder, &status) == 0 && S_ISDIR(status.st_mode);
    const int loaded = onlyFolder ? SSL_CTX_load_verify_dir(context, folder)
                                  : SSL_CTX_set_default_verify_paths(context);
    if (loaded != 1) {
        const unsigned long e = ERR_peek_last_error();
        const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
        SetFailure(SEC_E_NO_CREDENTIALS, "cannot load the trusted certificates",
                   reason != nullptr ? reason : "no certificate in the file");
        ERR_clear_error();
        return false;
    }
    return true;
}

// What a context's trusted certificates come from. The CA file is known by what stat() tells of
// it before it is read: another file at the path, or the same one changed, makes a new context.
struct TrustSource {
    bool verify = false;
    char caFile[PATH_MAX] = ""; // empty: the system's store
    ::dev_t device = 0;
    ::ino_t inode = 0;
    ::off_t size = 0;
    ::timespec modified{};
};

bool SameSource(const TrustSource& a, const TrustSource& b) {
    return a.verify == b.verify && std::strcmp(a.caFile, b.caFile) == 0 && a.device == b.device &&
           a.inode == b.inode && a.size == b.size && a.modified.tv_sec == b.modified.tv_sec &&
           a.modified.tv_nsec == b.modified.tv_nsec;
}

// The source that `options` ask for; false when the CA file's path is too long to keep (it is
// then loaded for this connection alone, and fails or not as it would).
bool SourceOf(const TLS_CLIENT_OPTIONS& options, TrustSource& source) {
    source.verify = options.verify;
    const std::string_view file =
        options.verify && options.caFile != nullptr ? options.caFile : std::string_view{};
    if (file.size() >= sizeof source.caFile)
        return false;
    source.caFile[file.copy(source.caFile, file.size())] = '\0';
    struct ::stat status {};
    if (!file.empty() && ::stat(source.caFile, &status) == 0) {
        source.device = status.st_dev;
        source.inode = status.st_ino;
        source.size = status.st_size;
        source.modified = status.st_mtim;
    }
    return true;
}

// The context of the process, made at the first TLS connection and kept while its trust source
// stays the same, so that the trusted certificates are loaded once and a connection can resume
// the session of the one before to the same server. Connections hold a reference of their own,
// so a context made anew frees the old one only when the last of them ends. Never destroyed:
// OpenSSL's own clean-up at exit runs after the static destructors would.
struct ContextCache {
    std::mutex lock;
    SSL_CTX* context = nullptr;
    TrustSource source;
    SSL_SESSION* session = nullptr; // the session to resume, with the server it was made with
    SessionPeer sessionPeer;
    TlsCounts counts;
};

ContextCache& Cache() {
    static auto* cache = new ContextCache;
    return *cache;
}

bool SamePeer(const SessionPeer& a, const SessionPeer& b) {
    return std::strcmp(a.server, b.server) == 0 && a.addressLength == b.addressLength &&
           std::memcmp(&a.address, &b.address, a.addressLength) == 0;
}

// OpenSSL hands over each session that a server gives (after the handshake in TLS 1.2, in the
// server's tickets after it in TLS 1.3): the last one is kept for the next connection.
int KeepSession(SSL* ssl, SSL_SESSION* session) {
    const auto* tls = static_cast<const TlsConnection*>(SSL_get_app_data(ssl));
    ContextCache& cache = Cache();
    const std::lock_guard<std::mutex> held(cache.lock);
    if (tls == nullptr || SSL_get_SSL_CTX(ssl) != cache.context)
        return 0; // a context made anew since: its sessions are of no use
    SSL_SESSION_free(cache.session);
    cache.session = session;
    cache.sessionPeer = tls->peer;
    return 1; // the reference is the cache's now
}

// A new context: TLS 1.2 at least (RFC 8996 retires the older versions, RFC 8314, 4.1 asks for
// 1.2), the trusted certificates when the server is to be checked, and sessions handed to
// KeepSession.
SSL_CTX* NewContext(const TLS_CLIENT_OPTIONS& options) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr || SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
        SSL_CTX_free(context);
        SetFailure(SEC_E_INTERNAL_ERROR, "cannot set up the TLS client");
        return nullptr;
    }
    SSL_CTX_set_session_cache_mode(context,
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context, KeepSession);
    // Records are read as the socket holds them, not header and body apart: half the host
    // receives of a handshake and of each reply. Every wait for the server goes through
    // SSL_read, which answers from what it has read ahead before it reads the socket again.
    SSL_CTX_set_read_ahead(context, 1);
    if (!options.verify) {
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
        return context;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    const bool ownFile = options.caFile != nullptr && options.caFile[0] != '\0';
    if (!(ownFile ? LoadTrustedFile(context, options.caFile) : LoadSystemStore(context))) {
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

// The context for `options` into the connection, with a reference of its own: the process's
// when its source is the same, else a new one, which the process keeps from then on.
bool TakeContext(TlsConnection& tls, const TLS_CLIENT_OPTIONS& options) {
    TrustSource source;
    const bool keep = SourceOf(options, source);
    ContextCache& cache = Cache();
    const std::lock_guard<std::mutex> held(cache.lock);
    if (keep && cache.context != nullptr && SameSource(cache.source, source)) {
        SSL_CTX_up_ref(cache.context);
        tls.context = cache.context;
        return true;
    }
    tls.context = NewContext(options);
    if (tls.context == nullptr)
        return false;
    ++cache.counts.contexts;
    if (!keep)
        return true;
    SSL_CTX_free(cache.context);
    SSL_SESSION_free(cache.session);
    cache.session = nullptr;
    SSL_CTX_up_ref(tls.context);
    cache.context = tls.context;
    cache.source = source;
    return true;
}

// Offers the session kept from the last connection to this same server, once: a TLS 1.3 ticket
// is for one use (RFC 8446, C.4), and the server's new tickets replace it.
void OfferSession(TlsConnection& tls) {
    ContextCache& cache = Cache();
    const std::lock_guard<std::mutex> held(cache.lock);
    if (cache.session == nullptr || tls.context != cache.context ||
        !SamePeer(cache.sessionPeer, tls.peer))
        return;
    if (SSL_SESSION_is_resumable(cache.session) == 1)
        SSL_set_session(tls.ssl, cache.session);
    SSL_SESSION_free(cache.session);
    cache.session = nullptr;
}

// The server of the connection, for its session: as given, and the address the socket reached.
void NamePeer(TlsConnection& tls, const char* server) {
    if (!BareServer(server, tls.peer.server))
        tls.peer.server[0] = '\0';
    tls.peer.addressLength = sizeof tls.peer.address;
    if (::getpeername(tls.channel.fd, reinterpret_cast<::sockaddr*>(&tls.peer.address),
                      &tls.peer.addressLength) != 0)
        tls.peer.addressLength = 0;
}

// SNI for a name only (RFC 6066, 3), and the identity the certificate must show in its
// subjectAltName: the name (RFC 6125, 6.4: a wildcard only as the whole left-most label) or the
// address (an iPAddress entry, RFC 5280, 4.2.1.6).
bool SetIdentity(TlsConnection& tls, const TLS_CLIENT_OPTIONS& options) {
    char server[SERVER_TEXT_SIZE];
    if (!BareServer(options.server, server)) {
        SetFailure(SEC_E_INTERNAL_ERROR, "server name too long");
        return false;
    }
    const bool address = IsAddress(server);
    if (!address && server[0] != '\0' && SSL_set_tlsext_host_name(tls.ssl, server) != 1) {
        SetFailure(SEC_E_INTERNAL_ERROR, "cannot set the server name");
        return false;
    }
    if (!options.verify)
        return true;
    X509_VERIFY_PARAM* param = SSL_get0_param(tls.ssl);
    // RFC 9525, 6.3: the name is looked for in the subjectAltName only, never in the Common Name.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                               X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    const int set = address ? X509_VERIFY_PARAM_set1_ip_asc(param, server)
                            : X509_VERIFY_PARAM_set1_host(param, server, 0);
    if (set != 1) {
        SetFailure(SEC_E_INTERNAL_ERROR, "cannot set the name to check");
        return false;
    }
    return true;
}

} // namespace

TLS_CONNECTION TlsConnect(SOCKET s, const TLS_CLIENT_OPTIONS& options, DWORD boundMs) {
    ERR_clear_error();
    if (s <= 0 || s > INT_MAX) {
        SetFailure(WSAENOTSOCK, SocketReason(WSAENOTSOCK));
        return nullptr;
    }
    auto* tls = new (std::nothrow) TlsConnection;
    if (tls == nullptr) {
        SetFailure(SEC_E_INTERNAL_ERROR, "out of memory");
        return nullptr;
    }
    tls->channel.fd = static_cast<int>(s);
    if (!TakeContext(*tls, options)) {
        delete tls;
        return nullptr;
    }
    tls->ssl = SSL_new(tls->context);
    BIO* bio = ChannelMethod() != nullptr ? BIO_new(ChannelMethod()) : nullptr;
    if (tls->ssl == nullptr || bio == nullptr) {
        BIO_free(bio);
        SetFailure(SEC_E_INTERNAL_ERROR, "cannot set up the TLS client");
        delete tls;
        return nullptr;
    }
    BIO_set_data(bio, &tls->channel);
    SSL_set_bio(tls->ssl, bio, bio);
    if (!SetIdentity(*tls, options)) {
        delete tls;
        return nullptr;
    }
    SSL_set_app_data(tls->ssl, tls);
    NamePeer(*tls, options.server);
    OfferSession(*tls);
    tls->channel.end = NowMs() + boundMs;
    const int rc = SSL_connect(tls->ssl);
    if (rc != 1) {
        RecordFailure(*tls, SSL_get_error(tls->ssl, rc));
        delete tls;
        return nullptr;
    }
    if (SSL_session_reused(tls->ssl) == 1) {
        const std::lock_guard<std::mutex> held(Cache().lock);
        ++Cache().counts.resumed;
    }
    return tls;
}

int TlsSend(TLS_CONNECTION tls, const char* data, int length, int flags, DWORD boundMs) {
    if (tls == nullptr || length < 0 || (data == nullptr && length > 0)) {
        SetFailure(WSAEINVAL, "invalid argument");
        return SOCKET_ERROR;
    }
    if (length == 0)
        return 0; // OpenSSL refuses an empty write; there is nothing to send
    ERR_clear_error();
    tls->channel.end = NowMs() + boundMs;
    tls->channel.more = (flags & kMoreFlag) != 0;
    tls->channel.error = 0;
    size_t written = 0;
    const int rc = SSL_write_ex(tls->ssl, data, static_cast<size_t>(length), &written);
    if (rc != 1) {
        tls->channel.more = false;
        RecordFailure(*tls, SSL_get_error(tls->ssl, rc));
        return SOCKET_ERROR;
    }
    // Data marked as followed by more stays gathered below a full send; the rest goes now.
    const bool sent = tls->channel.more || SendGathered(tls->channel, true);
    tls->channel.more = false;
    if (!sent) {
        RecordFailure(*tls, SSL_ERROR_SYSCALL);
        return SOCKET_ERROR;
    }
    return static_cast<int>(written);
}

int TlsRecv(TLS_CONNECTION tls, char* buffer, int length, DWORD boundMs) {
    if (tls == nullptr || length <= 0 || buffer == nullptr) {
        SetFailure(WSAEINVAL, "invalid argument");
        return SOCKET_ERROR;
    }
    ERR_clear_error();
    tls->channel.end = NowMs() + boundMs;
    tls->channel.error = 0;
    // OpenSSL may answer from what it holds without a read of the socket; what the server is to
    // answer must have reached it all the same.
    if (!SendGathered(tls->channel, true)) {
        RecordFailure(*tls, SSL_ERROR_SYSCALL);
        return SOCKET_ERROR;
    }
    size_t got = 0;
    const int rc = SSL_read_ex(tls->ssl, buffer, static_cast<size_t>(length), &got);
    if (rc == 1)
        return static_cast<int>(got);
    const int error = SSL_get_error(tls->ssl, rc);
    // The server's close, with a close_notify or without one (a bare FIN): a reply that was cut
    // short is judged by what came, as on a clear connection.
    const unsigned long e = ERR_peek_last_error();
    const bool closed = tls->channel.error == 0 &&
                        (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && e == 0) ||
                         (e != 0 && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING));
    if (closed) {
        tls->broken = true; // the server has gone: nothing is sent after its close
        ERR_clear_error();
        return 0;
    }
    RecordFailure(*tls, error);
    return SOCKET_ERROR;
}

void TlsClose(TLS_CONNECTION tls) {
    if (tls == nullptr)
        return;
    if (!tls->broken) {
        // RFC 8446, 6.1: the client closes its side with a close_notify. The bound has passed
        // already, so the alert goes out only when the socket takes it at once.
        ERR_clear_error();
        tls->channel.end = 0;
        SSL_shutdown(tls->ssl);
        SendGathered(tls->channel, true);
        ERR_clear_error();
    }
    delete tls;
}

const char* TlsVersion(TLS_CONNECTION tls) {
    return tls != nullptr ? SSL_get_version(tls->ssl) : "";
}

TlsCounts TlsCountsSoFar() {
    const std::lock_guard<std::mutex> held(Cache().lock);
    return Cache().counts;
}

DWORD TlsGetLastError() {
    return lastError;
}

const char* TlsLastReason() {
    return lastReason;
}

} // namespace platform

// The module's one exported function (TLS_MODULE_ENTRY).
extern "C" [[gnu::visibility("default")]] const platform::TlsModuleCalls*
SmtpmailTlsModule(const platform::TlsModuleServices* services) {
    static constexpr platform::TlsModuleCalls CALLS{
        platform::TlsConnect,    platform::TlsSend,        platform::TlsRecv,
        platform::TlsClose,      platform::TlsVersion,     platform::TlsGetLastError,
        platform::TlsLastReason, platform::TlsCountsSoFar,
    };
    if (services == nullptr)
        return nullptr;
    platform::services = services;
    return &CALLS;
}
