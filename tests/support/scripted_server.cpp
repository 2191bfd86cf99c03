#include "support/scripted_server.h"

#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {
namespace {

// Candidates tried before a server gives up: enough to step past the servers of every test
// process that runs at the same time.
constexpr int kAddressTries = 64;
// How long an orderly close waits for the client to close its side, reading what still comes.
constexpr milliseconds kCloseDrain{5000};
// How long stop() waits for the server thread, which ends at once unless it is stuck.
constexpr milliseconds kStopBound{10000};

std::atomic<unsigned> addressCounter{0};

// The next candidate address of this process: 127.x.y.z with x, y, z in 1..254, spread by the
// process id so that test processes running in parallel start apart. 127.0.0.0/16 is left to
// everything else on the machine.
std::string NextCandidate() {
    constexpr unsigned kSpan = 254;
    const unsigned seq = static_cast<unsigned>(::getpid()) * 32u + addressCounter++;
    const unsigned index = seq % (kSpan * kSpan * kSpan);
    const unsigned x = 1 + index / (kSpan * kSpan);
    const unsigned y = 1 + (index / kSpan) % kSpan;
    const unsigned z = 1 + index % kSpan;
    return "127." + std::to_string(x) + "." + std::to_string(y) + "." + std::to_string(z);
}

// A socket bound to address:2525 with SO_REUSEADDR (no SO_REUSEPORT, so that a listener of
// another test makes the bind fail), or -1 with errno.
int BindTo(const std::string& address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(ScriptedServer::port);
    ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

bool IsDataCommand(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.remove_suffix(1);
    if (line.size() != 4)
        return false;
    return std::equal(line.begin(), line.end(), "DATA", [](char a, char b) {
        return std::toupper(static_cast<unsigned char>(a)) == b;
    });
}

char FirstByte(const Action& action) {
    for (const std::string& piece : action.pieces) {
        if (!piece.empty())
            return piece.front();
    }
    return '\0';
}

} // namespace

Gate::Gate() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0)
        ADD_FAILURE() << "Gate: eventfd: " << std::strerror(errno);
}

Gate::~Gate() {
    if (fd_ >= 0)
        ::close(fd_);
}

void Gate::open() {
    // Never read back, so the eventfd stays readable for every later wait.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
}

Action Reply(std::string text) {
    Action action;
    action.pieces.push_back(std::move(text));
    return action;
}

Action Pieces(std::vector<std::string> pieces, milliseconds pause) {
    Action action;
    action.pieces = std::move(pieces);
    action.pause = pause;
    return action;
}

Action StartTlsReply(std::string text) {
    Action action = Reply(std::move(text));
    action.startTls = true;
    return action;
}

Action CloseConnection() {
    return Action{.kind = Action::Kind::Close};
}
Action CloseAfter(std::string text) {
    return Action{.kind = Action::Kind::Close, .pieces = {std::move(text)}};
}
Action ResetConnection() {
    return Action{.kind = Action::Kind::Reset};
}
Action GoSilent() {
    return Action{.kind = Action::Kind::Silence};
}

Script HappyDialogue(const Happy& happy) {
    Script script{happy.greeting, happy.ehlo};
    if (happy.helo)
        script.push_back(*happy.helo);
    if (happy.startTls) {
        script.push_back(happy.startTlsReply);
        script.push_back(happy.ehloAfterTls);
    }
    if (happy.auth) {
        script.push_back(happy.authLogin);
        script.push_back(happy.user);
        script.push_back(happy.password);
    }
    script.push_back(happy.mail);
    for (int i = 0; i < happy.recipients; ++i) {
        const auto index = static_cast<std::size_t>(i);
        script.push_back(index < happy.rcptReplies.size() ? happy.rcptReplies[index] : happy.rcpt);
    }
    if (happy.chunks == 0)
        script.push_back(happy.data);
    for (int i = 1; i < happy.chunks; ++i)
        script.push_back(happy.chunk);
    script.push_back(happy.endOfData);
    script.push_back(happy.quit);
    return script;
}

std::string PickLoopbackAddress() {
    for (int attempt = 0; attempt < kAddressTries; ++attempt) {
        std::string candidate = NextCandidate();
        const int fd = BindTo(candidate);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
    }
    return "";
}

ScriptedServer::ScriptedServer(Script script, ServerOptions options)
    : ScriptedServer(std::vector<Script>{std::move(script)}, true, options) {}

ScriptedServer::ScriptedServer(PerConnection scripts, ServerOptions options)
    : ScriptedServer(std::move(scripts.scripts), false, options) {}

ScriptedServer::ScriptedServer(std::vector<Script> scripts, bool repeat, ServerOptions options)
    : scripts_(std::move(scripts)), repeat_(repeat), options_(options) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        ADD_FAILURE() << "ScriptedServer: eventfd: " << std::strerror(errno);
        return;
    }
    for (int attempt = 0; attempt < kAddressTries && listenFd_ < 0; ++attempt) {
        std::string candidate = NextCandidate();
        const int fd = BindTo(candidate);
        if (fd < 0)
            continue;
        if (::listen(fd, 16) != 0) {
            ::close(fd);
            continue; // another process got there between bind and listen
        }
        listenFd_ = fd;
        address_ = candidate;
    }
    if (listenFd_ < 0) {
        ADD_FAILURE() << "ScriptedServer: no free loopback address after " << kAddressTries
                      << " tries";
        return;
    }
    if (options_.tls) {
        tlsContext_ = SSL_CTX_new(TLS_server_method());
        if (tlsContext_ == nullptr ||
            SSL_CTX_use_certificate_chain_file(tlsContext_, options_.tls->cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(tlsContext_, options_.tls->key.c_str(), SSL_FILETYPE_PEM) !=
                1) {
            ADD_FAILURE() << "ScriptedServer: the TLS certificate or key cannot be used";
            ERR_clear_error();
        }
        // An old server: the lowest security level of OpenSSL 3, and RSA key transport (no
        // signature of the old versions' MD5+SHA-1, which a client of today refuses by itself,
        // whatever versions it allows), so that only the client's lowest version stands in the
        // way. Needs an RSA certificate.
        if (tlsContext_ != nullptr && options_.tls->maxVersion != 0 &&
            (SSL_CTX_set_min_proto_version(tlsContext_, 0) != 1 ||
             SSL_CTX_set_max_proto_version(tlsContext_, options_.tls->maxVersion) != 1 ||
             SSL_CTX_set_cipher_list(tlsContext_, "AES128-SHA:AES256-SHA:@SECLEVEL=0") != 1))
            ADD_FAILURE() << "ScriptedServer: the TLS versions cannot be set";
    }
    thread_ = std::thread([this] {
        serve();
        {
            std::lock_guard guard(lock_);
            served_ = true;
        }
        changed_.notify_all();
    });
}

ScriptedServer::~ScriptedServer() {
    stop();
    if (listenFd_ >= 0)
        ::close(listenFd_);
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
    SSL_CTX_free(tlsContext_);
}

void ScriptedServer::stop() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    if (wakeFd_ >= 0) {
        // The counter is never read back, so the eventfd stays readable for every later poll.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
    }
    changed_.notify_all();
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id())
        return;
    // Every wait of the server thread also waits for the wake-up, so it ends at once; one that
    // does not would hang the test in join() until ctest's time-out, without a word.
    {
        std::unique_lock guard(lock_);
        if (!changed_.wait_for(guard, kStopBound, [this] { return served_; }))
            FailAndExit("ScriptedServer at " + address_ +
                        ": the server thread did not end within " +
                        std::to_string(kStopBound.count()) + " ms of stop()");
    }
    thread_.join();
}

ServerConnection ScriptedServer::connection(std::size_t index, milliseconds bound) const {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, bound, [&] {
        return (index < connections_.size() && connections_[index].ended) || stopping_;
    });
    if (index < connections_.size())
        return connections_[index];
    return {};
}

std::size_t ScriptedServer::connectionCount() const {
    std::lock_guard guard(lock_);
    return connections_.size();
}

void ScriptedServer::serve() {
    for (;;) {
        pollfd waits[2] = {{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (waits[0].revents != 0)
            return;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            continue;
        // Each reply goes out as it is written: a client that pipelines gets the replies before a
        // cut as a server sends them, not held back behind an unacknowledged one.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::size_t index = 0;
        {
            std::lock_guard guard(lock_);
            index = connections_.size();
            connections_.push_back(ServerConnection{.connectedAt = Clock::now()});
        }
        changed_.notify_all();
        static const Script none;
        const Script& script =
            repeat_ ? scripts_.front() : (index < scripts_.size() ? scripts_[index] : none);
        serveConnection(fd, script, index);
    }
}

// The state of one connection while it is served.
struct ScriptedServer::Shared {
    ScriptedServer& server;
    int fd;
    std::size_t index;
    const Script& script;
    std::size_t next = 0;  // the next action of the script
    std::size_t total = 0; // bytes received
    bool inData = false;   // reading mail data
    // A BDAT chunk being received (RFC 3030): the bytes still to come, and whether it is the last
    // of its mail. Its line's action follows its last byte.
    std::size_t chunkLeft = 0;
    bool chunkLast = false;
    std::string line{}; // the command line being received
    std::string data{}; // the mail data being received
    bool open = true;   // fd not closed yet
    SSL* ssl = nullptr; // once TLS is up, every byte goes through it

    void closeFd() {
        SSL_free(ssl);
        ssl = nullptr;
        if (open)
            ::close(fd);
        open = false;
    }

    // Waits until `fd` is ready for `events`; false when the server stops or the poll fails.
    bool waitReady(short events) {
        pollfd waits[2] = {{server.wakeFd_, POLLIN, 0}, {fd, events, 0}};
        if (::poll(waits, 2, -1) < 0 && errno != EINTR)
            return false;
        return waits[0].revents == 0;
    }

    // The TLS handshake as the server; Ended when it failed or was cut.
    bool acceptTls() {
        const ServerTls& tls = *server.options_.tls;
        if (tls.handshakeCut) {
            // The client's hello has arrived (or the client went): the handshake is under way.
            if (waitReady(POLLIN))
                cut(*tls.handshakeCut);
            return false;
        }
        ssl = SSL_new(server.tlsContext_);
        if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1)
            return false;
        for (;;) {
            const int rc = SSL_accept(ssl);
            if (rc == 1) {
                const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
                record([&](ServerConnection& c) { c.serverName = name != nullptr ? name : ""; });
                return true;
            }
            const int error = SSL_get_error(ssl, rc);
            ERR_clear_error();
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                return false;
            if (!waitReady(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT))
                return false;
        }
    }

    template <typename F> void record(F change) {
        {
            std::lock_guard guard(server.lock_);
            change(server.connections_[index]);
        }
        server.changed_.notify_all();
    }

    // True when stop() has been called; waits at most `wait` for it.
    bool stopWithin(milliseconds wait) const {
        pollfd p{server.wakeFd_, POLLIN, 0};
        const auto deadline = Clock::now() + wait;
        for (;;) {
            const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
            const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
            if (ready > 0)
                return true;
            if (ready == 0)
                return false;
            if (errno != EINTR)
                return true;
        }
    }

    // True once `gate` is open; false when the server stops first.
    bool waitFor(const Gate& gate) const {
        for (;;) {
            pollfd waits[2] = {{server.wakeFd_, POLLIN, 0}, {gate.fd(), POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            if (waits[0].revents != 0)
                return false;
            if (waits[1].revents != 0)
                return true;
        }
    }

    // Sends all of `text`; false when the client has gone or the server stops.
    bool sendAll(std::string_view text) {
        while (!text.empty() && ssl != nullptr) {
            size_t sent = 0;
            const int rc = SSL_write_ex(ssl, text.data(), text.size(), &sent);
            if (rc == 1) {
                text.remove_prefix(sent);
                continue;
            }
            const int error = SSL_get_error(ssl, rc);
            ERR_clear_error();
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                return false;
            if (!waitReady(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT))
                return false;
        }
        while (!text.empty()) {
            const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
            if (sent > 0) {
                text.remove_prefix(static_cast<std::size_t>(sent));
                continue;
            }
            if (sent < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            pollfd waits[2] = {{server.wakeFd_, POLLIN, 0}, {fd, POLLOUT, 0}};
            if (::poll(waits, 2, -1) < 0 && errno != EINTR)
                return false;
            if (waits[0].revents != 0)
                return false;
        }
        return true;
    }

    // Reads what has arrived, waiting for it: the count, 0 at the client's close, -1 when the
    // connection failed, -2 when the server stops. Waits at most `wait` when one is given
    // (-3 when it passes).
    ssize_t readSome(char* buffer, std::size_t size, std::optional<milliseconds> wait = {}) {
        const auto deadline = Clock::now() + wait.value_or(milliseconds(0));
        for (;;) {
            short events = POLLIN;
            if (ssl != nullptr) {
                size_t got = 0;
                const int rc = SSL_read_ex(ssl, buffer, size, &got);
                if (rc == 1)
                    return static_cast<ssize_t>(got);
                const int error = SSL_get_error(ssl, rc);
                const unsigned long reason = ERR_GET_REASON(ERR_peek_last_error());
                ERR_clear_error();
                if (error == SSL_ERROR_ZERO_RETURN || reason == SSL_R_UNEXPECTED_EOF_WHILE_READING)
                    return 0; // the client closed, with a close_notify or without one
                if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                    return -1;
                events = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
            } else {
                const ssize_t got = ::recv(fd, buffer, size, 0);
                if (got >= 0)
                    return got;
                if (errno != EAGAIN && errno != EINTR)
                    return -1;
            }
            int timeout = -1;
            if (wait) {
                const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
                if (left <= 0)
                    return -3;
                timeout = static_cast<int>(left);
            }
            pollfd waits[2] = {{server.wakeFd_, POLLIN, 0}, {fd, events, 0}};
            if (::poll(waits, 2, timeout) < 0 && errno != EINTR)
                return -1;
            if (waits[0].revents != 0)
                return -2;
        }
    }

    void closeOrderly(bool keepRecording) {
        ::shutdown(fd, SHUT_WR);
        // Closing with unread bytes would make the host send a reset instead of a FIN, so the
        // client's last bytes are read until it closes too (bounded).
        const auto deadline = Clock::now() + kCloseDrain;
        char buffer[4096];
        for (;;) {
            const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                break;
            const ssize_t got = readSome(buffer, sizeof buffer, left);
            if (got <= 0)
                break;
            if (keepRecording)
                record([&](ServerConnection& c) {
                    c.received.append(buffer, static_cast<std::size_t>(got));
                });
        }
        closeFd();
    }

    void reset() {
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        closeFd();
    }

    enum class Outcome { Continue, Silent, Ended };

    // Plays `action`; `answersData` when it answers a DATA line.
    Outcome perform(const Action& action, bool answersData) {
        if (action.gate && !waitFor(*action.gate))
            return Outcome::Ended;
        if (action.delay.count() > 0 && stopWithin(action.delay))
            return Outcome::Ended;
        switch (action.kind) {
        case Action::Kind::Close:
            for (const std::string& piece : action.pieces)
                if (!sendAll(piece))
                    return Outcome::Ended;
            closeOrderly(true);
            return Outcome::Ended;
        case Action::Kind::Reset:
            reset();
            return Outcome::Ended;
        case Action::Kind::Silence:
            return Outcome::Silent;
        case Action::Kind::Send:
            break;
        }
        for (std::size_t i = 0; i < action.pieces.size(); ++i) {
            if (i > 0 && action.pause.count() > 0 && stopWithin(action.pause))
                return Outcome::Ended;
            if (!sendAll(action.pieces[i]))
                return Outcome::Ended;
        }
        if (answersData && FirstByte(action) == '3') {
            inData = true;
            data.clear();
        }
        if (action.startTls && !acceptTls())
            return Outcome::Ended;
        return Outcome::Continue;
    }

    Outcome performNext(bool answersData) {
        if (next < script.size())
            return perform(script[next++], answersData);
        return perform(CloseConnection(), false);
    }

    void cut(Action::Kind how) {
        switch (how) {
        case Action::Kind::Reset:
            reset();
            return;
        case Action::Kind::Silence: {
            // Read and drop until the client closes or the server stops.
            char buffer[4096];
            while (readSome(buffer, sizeof buffer) > 0) {
            }
            closeFd();
            return;
        }
        case Action::Kind::Close:
        case Action::Kind::Send:
            closeOrderly(false);
            return;
        }
    }

    // Takes one byte of the dialogue; Ended when the connection has ended.
    Outcome take(char byte) {
        if (chunkLeft > 0) {
            data.push_back(byte);
            return --chunkLeft == 0 ? endChunk() : Outcome::Continue;
        }
        if (inData) {
            data.push_back(byte);
            const bool end = data == ".\r\n" || data.ends_with("\r\n.\r\n");
            if (!end)
                return Outcome::Continue;
            data.resize(data.size() - 3); // the line "."
            record([&](ServerConnection& c) { c.mails.push_back(data); });
            data.clear();
            inData = false;
            return performNext(false);
        }
        line.push_back(byte);
        if (byte != '\n')
            return Outcome::Continue;
        const auto now = Clock::now();
        record([&](ServerConnection& c) {
            c.lines.push_back(line);
            c.lineTimes.push_back(now);
        });
        const bool answersData = IsDataCommand(line);
        if (line.size() > 5 &&
            (line.compare(0, 5, "BDAT ") == 0 || line.compare(0, 5, "bdat ") == 0)) {
            chunkLeft = std::strtoull(line.c_str() + 5, nullptr, 10);
            chunkLast = line.find(" LAST") != std::string::npos;
            line.clear();
            return chunkLeft == 0 ? endChunk() : Outcome::Continue;
        }
        line.clear();
        return performNext(answersData);
    }

    // A whole BDAT chunk is in: the last one completes its mail. Then the chunk's action.
    Outcome endChunk() {
        if (chunkLast) {
            record([&](ServerConnection& c) { c.mails.push_back(data); });
            data.clear();
        }
        return performNext(false);
    }

    void run() {
        const std::optional<Cut>& planned = server.options_.cut;
        const Cut* cutAt = planned && (!planned->firstOnly || index == 0) ? &*planned : nullptr;
        const std::optional<Hold>& hold = server.options_.hold;
        bool held = false; // the hold has been waited out
        if (cutAt && cutAt->bytes == 0) {
            cut(cutAt->how);
            return;
        }
        if (server.options_.tls && server.options_.tls->implicit && !acceptTls())
            return;
        Outcome outcome = performNext(false);
        char buffer[16384];
        while (outcome != Outcome::Ended) {
            std::size_t want = sizeof buffer;
            if (hold && hold->gate && !held) {
                if (total >= hold->bytes) {
                    if (!waitFor(*hold->gate))
                        return;
                    held = true;
                } else {
                    want = std::min(want, hold->bytes - total);
                }
            }
            const ssize_t got = readSome(buffer, want);
            if (got == -2)
                return;
            if (got <= 0) {
                record([](ServerConnection& c) { c.clientClosed = true; });
                return;
            }
            std::size_t count = static_cast<std::size_t>(got);
            bool cutHere = false;
            if (cutAt && total + count >= cutAt->bytes) {
                count = cutAt->bytes - total;
                cutHere = true;
            }
            record([&](ServerConnection& c) { c.received.append(buffer, count); });
            for (std::size_t i = 0; i < count && outcome != Outcome::Ended; ++i) {
                ++total;
                if (cutHere && i + 1 == count)
                    break; // the byte of the cut is taken, not answered
                if (outcome == Outcome::Silent)
                    continue;
                outcome = take(buffer[i]);
            }
            if (outcome == Outcome::Ended)
                return;
            if (cutHere) {
                cut(cutAt->how);
                return;
            }
        }
    }
};

void ScriptedServer::serveConnection(int fd, const Script& script, std::size_t index) {
    if (options_.hold) {
        // A small window, so that the client cannot get far ahead of the hold.
        const int size = 64 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    Shared connection{*this, fd, index, script};
    connection.run();
    connection.closeFd();
    {
        std::lock_guard guard(lock_);
        connections_[index].ended = true;
    }
    changed_.notify_all();
}

} // namespace testing_support
