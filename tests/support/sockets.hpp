// Plain sockets for tests of the local servers: an HTTP exchange sent byte for byte, a port
// kept taken, and connections that hold a server up.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kalvo_tour::testing {

struct RawAnswer {
  int status = 0;  ///< 0 when no answer came.
  std::string head;
  std::string body;
};

/// Sends `request` as it is on a fresh connection to 127.0.0.1:`port` and reads the answer
/// until the server closes. With `end_sending` the client closes its sending side after the
/// request, as a client does that gives up in the middle of a body.
RawAnswer raw_exchange(int port, const std::string& request, bool end_sending = false);

/// A listening socket on 127.0.0.1 that keeps a port taken; port 0 lets the system choose.
/// With `share_port` it sets SO_REUSEPORT, as servers do that offer to share their port.
class PortHolder {
 public:
  explicit PortHolder(int port, bool share_port = false);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  int port() const { return port_; }  ///< 0 when the port could not be taken.

 private:
  int fd_ = -1;
  int port_ = 0;
};

/// An open TCP connection to 127.0.0.1:`port`, or -1 when none could be made.
int connect_to(int port);

/// Connections to 127.0.0.1:`port` that hold a server up: `slow` ones send a request one byte
/// every 300 ms and never finish it, `idle` ones send nothing. All close when the object goes.
class HeldConnections {
 public:
  HeldConnections(int port, int slow, int idle);
  ~HeldConnections();
  HeldConnections(const HeldConnections&) = delete;
  HeldConnections& operator=(const HeldConnections&) = delete;
  /// Connections that could not be made.
  int failed() const;

 private:
  std::vector<int> slow_;
  std::vector<int> idle_;
  std::atomic<bool> trickling_{true};
  std::thread trickle_;
};

}  // namespace kalvo_tour::testing
