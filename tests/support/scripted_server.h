// A scripted SMTP server for tests: it plays a fixed dialogue and records every byte it receives.
//
// The server listens on 127.x.y.z:2525 on a loopback address of its own (derived from the process
// id; the next address is tried when one is in use), in a thread of the test process, and serves
// connections one after another. For each connection it plays a script, a list of actions:
//
//   action 0             when the client connects (the greeting);
//   one action per line  each command line received (a line ends with LF);
//   one action           the end of the mail data.
//
// After it has answered a "DATA" line with a reply beginning "3" it reads mail data until the line
// "." (CR LF . CR LF), records the data, and answers the end of data with its next action. When
// the script has run out, the next event is answered by closing the connection. A test reads like
// the conversation:
//
//   ScriptedServer server(HappyDialogue({.mail = Reply("550 5.1.0 Sender refused\r\n")}));
//   ... the client talks to server.address() ...
//   const ServerConnection got = server.connection(0);
//   EXPECT_EQ(got.received, "EHLO client\r\nMAIL FROM:<a@b.c>\r\n");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct ssl_ctx_st; // OpenSSL's SSL_CTX

namespace testing_support {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A gate that a test opens once it is ready for the server to go on: an action made with
// .until(gate), or a hold (ServerOptions), waits for it as long as it takes, or until the server
// stops. Opening it is final; every later wait passes at once.
class Gate {
  public:
    Gate();
    ~Gate();
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    void open();
    int fd() const { return fd_; } // an eventfd, readable once open() has been called

  private:
    int fd_ = -1;
};

// One step of the server's part in the dialogue.
struct Action {
    enum class Kind {
        Send,    // send the pieces, waiting `pause` between them
        Close,   // send the pieces, if any, and close the connection in order (FIN)
        Reset,   // reset the connection (RST, SO_LINGER 0)
        Silence, // read and record, answer nothing, until the client closes or the server stops
    };
    Kind kind = Kind::Send;
    std::vector<std::string> pieces{};
    milliseconds pause{0};
    milliseconds delay{0};              // before the action starts
    std::shared_ptr<const Gate> gate{}; // when set, the action waits for it first
    bool startTls = false;              // after the pieces, the TLS handshake (ServerOptions::tls)

    // The same action after a delay: Reply("250 ok\r\n").after(milliseconds(300)).
    Action after(milliseconds wait) const {
        Action delayed = *this;
        delayed.delay = wait;
        return delayed;
    }
    // The same action once the test has opened `g`: Reply("220 hello\r\n").until(gate).
    Action until(std::shared_ptr<const Gate> g) const {
        Action held = *this;
        held.gate = std::move(g);
        return held;
    }
};

// A reply sent in one piece; a multi-line reply is one text: Reply("250-a\r\n250 b\r\n").
Action Reply(std::string text);
// A reply sent in several pieces with a pause between them: Pieces({"25", "0 ok\r\n"}).
Action Pieces(std::vector<std::string> pieces, milliseconds pause = milliseconds(100));
// A reply after which the server does the TLS handshake (the 220 to STARTTLS, RFC 3207).
Action StartTlsReply(std::string text);
Action CloseConnection();
// Sends `text` (a reply cut short, say) and closes the connection in order.
Action CloseAfter(std::string text);
Action ResetConnection();
Action GoSilent();

using Script = std::vector<Action>;

// The normal dialogue of one mail, step by step. Give only the replies that differ:
// HappyDialogue({.auth = true, .recipients = 2, .data = Reply("554 no\r\n")}).
// Designated initialisers must follow the order of the fields.
struct Happy {
    Action greeting = Reply("220 scripted.test ESMTP\r\n");
    Action ehlo = Reply("250-scripted.test\r\n250 AUTH LOGIN\r\n");
    // When set, the reply to a HELO that follows the EHLO (for a refused EHLO).
    std::optional<Action> helo{};
    // STARTTLS, the handshake, and EHLO again (needs ServerOptions::tls).
    bool startTls = false;
    Action startTlsReply = StartTlsReply("220 2.0.0 Ready to start TLS\r\n");
    Action ehloAfterTls = Reply("250-scripted.test\r\n250 AUTH LOGIN\r\n");
    bool auth = false; // AUTH LOGIN, user, password
    Action authLogin = Reply("334 VXNlcm5hbWU6\r\n");
    Action user = Reply("334 UGFzc3dvcmQ6\r\n");
    Action password = Reply("235 2.7.0 Authentication successful\r\n");
    Action mail = Reply("250 2.1.0 Ok\r\n");
    int recipients = 1;
    // Replies to the first RCPT lines; the others get `rcpt`.
    std::vector<Action> rcptReplies{};
    Action rcpt = Reply("250 2.1.5 Ok\r\n");
    Action data = Reply("354 End data with <CR><LF>.<CR><LF>\r\n");
    Action endOfData = Reply("250 2.0.0 Ok: queued\r\n");
    Action quit = Reply("221 2.0.0 Bye\r\n");
    // When not 0, the mail comes in this many BDAT chunks (RFC 3030) instead of after DATA: each
    // chunk but the last answered by `chunk`, the last by `endOfData`.
    int chunks = 0;
    Action chunk = Reply("250 2.0.0 Chunk taken\r\n");
};
Script HappyDialogue(const Happy& happy = {});

// What one connection brought.
struct ServerConnection {
    std::string received{};                     // every byte, in order
    std::vector<std::string> lines{};           // the command lines, each with its line end
    std::vector<Clock::time_point> lineTimes{}; // when each command line was complete
    std::vector<std::string> mails{}; // each mail's data as received (still dot-stuffed), without
                                      // the terminating line "." but with the CR LF before it
    Clock::time_point connectedAt{};
    std::string serverName{};  // the name the client sent in its TLS hello (SNI), "" for none
    bool ended = false;        // the server has closed its side
    bool clientClosed = false; // the client closed (or reset) before the server ended it
};

// Cuts every connection once it has brought `bytes` bytes in all: at that byte the server closes,
// resets or goes silent (`how`), whatever the script says, and records no byte beyond it. The
// line completed by byte `bytes` gets no answer. 0 cuts before the greeting.
// `firstOnly` keeps the cut to the first connection, for a client that goes on with a new one.
struct Cut {
    std::size_t bytes = 0;
    Action::Kind how = Action::Kind::Close;
    bool firstOnly = false; // only the first connection is cut; the later ones play on
};

// Stops reading every connection once it has brought `bytes` bytes in all, until `gate` opens;
// the client's sends then block once the socket buffers are full (the server's receive buffer is
// kept small for it). For a test that must act while the client is in the middle of its data.
struct Hold {
    std::size_t bytes = 0;
    std::shared_ptr<const Gate> gate{};
};

// TLS for the server: from the first byte (implicit, RFC 8314) or after an action made with
// StartTlsReply. The bytes recorded, counted and cut are those inside TLS. `handshakeCut`: when
// the client's hello has arrived, close, reset or go silent instead of answering it.
struct ServerTls {
    std::string cert; // PEM files
    std::string key;
    bool implicit = false;
    std::optional<Action::Kind> handshakeCut{};
    // When set, the newest protocol version it speaks (OpenSSL's TLS1_1_VERSION, ...), with
    // every older one allowed: a server of another age, which needs an RSA certificate.
    int maxVersion = 0;
};

struct ServerOptions {
    std::optional<Cut> cut{};
    std::optional<Hold> hold{};
    std::optional<ServerTls> tls{};
};

// One script per connection, in order; a connection beyond the list is closed at once.
struct PerConnection {
    std::vector<Script> scripts;
};

class ScriptedServer {
  public:
    // Every connection plays `script` from its start.
    explicit ScriptedServer(Script script, ServerOptions options = {});
    explicit ScriptedServer(PerConnection scripts, ServerOptions options = {});
    ~ScriptedServer(); // stops and joins
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    // The dotted loopback address it listens on (port 2525); "" when no address could be bound
    // (the constructor has then reported a test failure).
    const std::string& address() const { return address_; }
    static constexpr uint16_t port = 2525;

    // Connection `index` (0 first) once the server has ended it, waiting at most `bound` for that;
    // after the bound, what it has so far (ended false), or an empty record when it never came.
    ServerConnection connection(std::size_t index = 0,
                                milliseconds bound = milliseconds(20000)) const;
    // The number of connections accepted so far.
    std::size_t connectionCount() const;

    // Stops serving: closes the listener and any open connection, ends every wait. Idempotent.
    void stop();

  private:
    ScriptedServer(std::vector<Script> scripts, bool repeat, ServerOptions options);
    struct Shared;
    void serve();
    void serveConnection(int fd, const Script& script, std::size_t index);

    std::vector<Script> scripts_;
    ::ssl_ctx_st* tlsContext_ = nullptr; // OpenSSL's SSL_CTX, with options_.tls
    bool repeat_ = true;                 // every connection plays scripts_[0]
    ServerOptions options_;
    std::string address_;
    int listenFd_ = -1;
    int wakeFd_ = -1; // an eventfd: readable once stop() has been called

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<ServerConnection> connections_;
    bool stopping_ = false;
    bool served_ = false; // the server thread has left serve()
    std::thread thread_;
};

// The next loopback address of this process that nothing listens on at port 2525 (bound briefly
// with SO_REUSEADDR to find it), or "" after a bounded number of tries. Used by servers of every
// kind that tests start.
std::string PickLoopbackAddress();

} // namespace testing_support
