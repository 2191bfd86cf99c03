// A real SMTP server for end-to-end tests: tests/support/smtp_sink_server.py (aiosmtpd, AUTH LOGIN
// without TLS) run with /usr/bin/python3 on a loopback address of its own at port 2525. It stores
// every message it receives; the fixture lists and reads them, and parse_mail.py summarises them
// with Python's email package.
//
//   RealServer server;                          // user "user", password "secret"
//   ASSERT_TRUE(server.ready());
//   ... the client sends a mail to server.address() ...
//   const std::vector<ReceivedMail> got = server.messages(1);
//   EXPECT_EQ(got[0].to, (std::vector<std::string>{"x@y.z"}));
//   EXPECT_THAT(ParseMail(got[0].path), HasSubstr("part 2 application/octet-stream ..."));
//
// Like any real server it refuses a mail data line longer than 1000 bytes with "500 Line too long"
// (RFC 5321, 4.5.3.1.6). A few recipients make it refuse on purpose (refuse-rcpt@...,
// refuse-data@..., close-421@...: see smtp_sink_server.py).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

struct ReceivedMail {
    std::string name;                 // "0001", "0002", ... in the order received
    std::string path;                 // the stored message file (for ParseMail)
    std::string raw;                  // the message as received, transparency removed
    std::string helo;                 // the EHLO or HELO argument
    std::string login;                // the user that logged in, "" without AUTH
    std::string from;                 // MAIL FROM address
    std::vector<std::string> to;      // RCPT TO addresses, in order
    std::vector<std::string> options; // MAIL FROM parameters, as "SIZE=123", upper case
    int session = 0;                  // the connection it came on: 1, 2, ... by first mail
};

struct RealServerOptions {
    std::string user = "user";
    std::string password = "secret";
    // "none", "starttls" (offered, required before mail, AUTH only after it) or "implicit" (TLS
    // from the first byte); the two files are the server's certificate chain and key (PEM).
    std::string tls = "none";
    std::string cert{};
    std::string key{};
    // Where it listens: empty, a loopback address of its own at port 2525; otherwise this
    // address (such as "::1" or "127.0.0.1", which other tests share) at a free port.
    std::string address{};
    // SASL mechanisms the server does not offer ("LOGIN" leaves PLAIN alone).
    std::vector<std::string> excludeAuth = {};
    // The limit of SIZE (RFC 1870), in bytes; SMTPUTF8 offered or not.
    std::size_t sizeLimit = std::size_t{64} << 20;
    bool smtpUtf8 = false;
    // When set, XOAUTH2 and OAUTHBEARER are offered, and only this token for `user` is accepted;
    // answers to the error challenge are kept (authAnswers).
    std::string token{};
};

class RealServer {
  public:
    explicit RealServer(RealServerOptions options = {});
    ~RealServer(); // stops the server and removes its folder
    RealServer(const RealServer&) = delete;
    RealServer& operator=(const RealServer&) = delete;

    // True once the server listens (the constructor waits for that, bounded, and reports a test
    // failure with the server's log when it does not come).
    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }
    uint16_t port() const { return port_; }

    // The messages stored so far, once there are at least `count` (waiting at most `bound`).
    std::vector<ReceivedMail>
    messages(std::size_t count = 1,
             std::chrono::milliseconds bound = std::chrono::milliseconds(20000)) const;
    // The server's stderr so far.
    std::string log() const;
    // The client's answers to the error challenge of a refused token, decoded, in order.
    std::vector<std::string> authAnswers() const;

    // Stops the server (bounded; killed when it does not end). Idempotent.
    void stop();

  private:
    bool start(const std::string& address, uint16_t port);

    RealServerOptions options_;
    std::string root_;   // temporary folder: mail/ and server.log
    std::string folder_; // root_/mail
    std::string address_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    int stdinFd_ = -1; // closing it stops the server
    bool ready_ = false;
};

struct ProgramResult {
    int exitCode = -1; // -1 when it did not end within the bound (it is then killed) or a signal
    std::string out;
    std::string err;
};

// Runs a program (argv[0] is its path) with `input` on stdin, waits at most `bound` for it.
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& input = "",
                         std::chrono::milliseconds bound = std::chrono::milliseconds(120000));

// The path of a file in tests/support of the source tree ("parse_mail.py").
std::string SupportFile(const std::string& name);

// The summary that parse_mail.py prints for a stored message, "" when it fails (with a test
// failure): "header NAME: VALUE" lines, "part N TYPE filename=... encoding=... size=... sha256=..."
// lines, "defect N NAME" lines.
std::string ParseMail(const std::string& path);
// The decoded bytes of part `index` of a stored message (the numbering of ParseMail).
std::string MailPart(const std::string& path, int index);
// The value of header `name` of a stored message as a mail reader shows it: unfolded, RFC 2047
// encoded-words decoded, in UTF-8.
std::string MailHeader(const std::string& path, const std::string& name);

} // namespace testing_support
