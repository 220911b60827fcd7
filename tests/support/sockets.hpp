// Plain sockets for tests of the local servers: an HTTP exchange sent byte for byte, and a
// port kept taken.
#pragma once

#include <string>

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
class PortHolder {
 public:
  explicit PortHolder(int port);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  int port() const { return port_; }  ///< 0 when the port could not be taken.

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace kalvo_tour::testing
