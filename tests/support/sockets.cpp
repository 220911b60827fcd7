/*
 * Talks to a server on the loopback address through bare POSIX sockets, so that tests control the
 * bytes, the closing and the pace themselves. raw_exchange opens, uses and closes its own socket,
 * while connect_to hands an open descriptor to its caller. HeldConnections collects such
 * descriptors and feeds the slow ones from a background thread until it is destroyed.
 */
#include "support/sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace kalvo_tour::testing {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  return address;
}

}  // namespace

RawAnswer raw_exchange(int port, const std::string& request, bool end_sending) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Limits each wait for data to 20 seconds. When it runs out the loop below ends as on a close,
  // and whatever has arrived is still parsed.
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  sockaddr_in address = loopback(port);
  RawAnswer answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return answer;
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Closes only the sending direction, so the answer can still be read.
  if (end_sending) ::shutdown(fd, SHUT_WR);
  std::string received;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) received.append(buffer, n);
  ::close(fd);
  const auto split = received.find("\r\n\r\n");
  // The shortest usable start is "HTTP/1.1 200", 12 characters with the status at offset 9.
  // Anything less, or a head without its blank line, leaves status 0.
  if (received.size() < 12 || split == std::string::npos) return answer;
  answer.status = std::stoi(received.substr(9, 3));
  answer.head = received.substr(0, split);
  answer.body = received.substr(split + 4);
  return answer;
}

PortHolder::PortHolder(int port, bool share_port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Taken the way servers take their ports, so that a port some earlier connection still
  // lingers on counts as free here too.
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (share_port) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
  sockaddr_in address = loopback(port);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd_, 1) != 0)
    return;
  // Reads the address back, because with port 0 the real number is known only after bind.
  socklen_t length = sizeof(address);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

PortHolder::~PortHolder() { ::close(fd_); }

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

HeldConnections::HeldConnections(int port, int slow, int idle) {
  for (int i = 0; i < slow; ++i) slow_.push_back(connect_to(port));
  for (int i = 0; i < idle; ++i) idle_.push_back(connect_to(port));
  trickle_ = std::thread([this] {
    const std::string start = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Langsam: ";
    // The start is 44 bytes long, so after about 13 seconds (44 × 300 ms) the header value begins
    // to grow by one "a" per round and its line stays open.
    for (std::size_t sent = 0; trickling_; ++sent) {
      const char byte = sent < start.size() ? start[sent] : 'a';
      for (int fd : slow_)
        if (fd >= 0) ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
}

HeldConnections::~HeldConnections() {
  // The thread must be joined before the descriptors are closed, or it could send on a number
  // already reused. The join can take a whole 300 ms pause.
  trickling_ = false;
  trickle_.join();
  for (const auto* list : {&slow_, &idle_})
    for (int fd : *list)
      if (fd >= 0) ::close(fd);
}

int HeldConnections::failed() const {
  return static_cast<int>(std::count(slow_.begin(), slow_.end(), -1) +
                          std::count(idle_.begin(), idle_.end(), -1));
}

}  // namespace kalvo_tour::testing
