// A loopback address that drops every connection attempt at port 2525: a listener whose accept
// queue is full and never accepted from, so the host drops each further SYN without an answer,
// as a host behind a filter that drops packets does. No packet leaves the host.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

class BlackHole {
  public:
    BlackHole();  // reports a test failure when the address does not drop connects
    ~BlackHole(); // closes the listener and the connections that fill its queue
    BlackHole(const BlackHole&) = delete;
    BlackHole& operator=(const BlackHole&) = delete;

    // The dotted loopback address; "" when none could be set up.
    const std::string& address() const { return address_; }

  private:
    std::string address_;
    int listener_ = -1;
    std::vector<int> fillers_; // the connections in the queue, and the probe
};

} // namespace testing_support
