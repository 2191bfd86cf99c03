// A TCP proxy that records what the client sends: it listens on a loopback address of its own at
// port 2525, forwards each connection to a target server, and keeps every byte from the client in
// order, so that a test can show what crossed the wire (for TLS: that nothing after STARTTLS was
// clear text).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace testing_support {

class RecordingProxy {
  public:
    RecordingProxy(std::string targetAddress, uint16_t targetPort);
    ~RecordingProxy(); // stops and joins
    RecordingProxy(const RecordingProxy&) = delete;
    RecordingProxy& operator=(const RecordingProxy&) = delete;

    // "" when no address could be bound (a test failure has been reported).
    const std::string& address() const { return address_; }
    static constexpr uint16_t port = 2525;

    // Every byte that clients sent so far, all connections in the order accepted.
    std::string fromClient() const;
    void stop();

  private:
    void serve();
    void relay(int client);

    std::string targetAddress_;
    uint16_t targetPort_;
    std::string address_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    mutable std::mutex lock_;
    std::string fromClient_;
    std::thread thread_;
};

} // namespace testing_support
