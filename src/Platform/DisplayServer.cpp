/*
 * Decides whether a display name leads to something that accepts a stream connection.
 * X11DisplayAnswers splits the name and sends local displays to LocalSocketAnswers and other hosts
 * to TcpAnswers. Both end in Connects, which opens a socket, waits for the result and closes it
 * again. Forms left to the toolkit return true without a connection attempt.
 */
#include "Platform/DisplayServer.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace Platform {

namespace {

constexpr int kTcpPortBase = 6000;
constexpr int kConnectTimeoutMs = 3000;
constexpr const char* kLocalSocketPrefix = "/tmp/.X11-unix/X";

// Whether a stream connection to `address` is accepted within the timeout.
bool Connects(int family, const sockaddr* address, socklen_t length) {
  // Non-blocking, so that the wait is bounded by the poll below and not by the system's own
  // connect timeout.
  const int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = connect(fd, address, length) == 0;
  // A local listener with a full backlog says EAGAIN: it is there.
  if (!connected && (errno == EINPROGRESS || errno == EAGAIN)) {
    pollfd wait{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    // A refused connection also ends the poll, so SO_ERROR has to tell success from failure.
    connected = poll(&wait, 1, kConnectTimeoutMs) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
                error == 0;
  }
  close(fd);
  return connected;
}

bool LocalSocketAnswers(const std::string& path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract name starts with a zero byte and has no terminator.
  const size_t start = abstract ? 1 : 0;
  // One byte of sun_path stays reserved, for the leading zero or the terminator; both are already
  // there because the address is zero-filled.
  if (start + path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path + start, path.data(), path.size());
  // The length of an abstract name is part of the name, so no terminator may be counted. For
  // "/tmp/.X11-unix/X0" (17 bytes) both forms add one byte to the offset and the name: the leading
  // zero or the terminator.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + start + path.size() + (abstract ? 0 : 1));
  return Connects(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), length);
}

bool TcpAnswers(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool answered = false;
  // Stops at the first address that accepts; each one tried may take up to kConnectTimeoutMs.
  for (const addrinfo* entry = found; entry != nullptr && !answered; entry = entry->ai_next) {
    answered = Connects(entry->ai_family, entry->ai_addr, entry->ai_addrlen);
  }
  freeaddrinfo(found);
  return answered;
}

// "number" or "number.screen"; -1 when it is neither.
int DisplayNumber(const std::string& text) {
  const size_t dot = text.find('.');
  const std::string number = text.substr(0, dot);
  const std::string screen = dot == std::string::npos ? std::string() : text.substr(dot + 1);
  const auto digits = [](const std::string& part) {
    // Five digits at most keep std::stoi in range. An empty part passes here, so the caller tests
    // for that itself.
    return part.find_first_not_of("0123456789") == std::string::npos && part.size() <= 5;
  };
  if (number.empty() || !digits(number) || !digits(screen) || (dot != std::string::npos && screen.empty())) return -1;
  return std::stoi(number);
}

}  // namespace

bool X11DisplayAnswers(const std::string& display) {
  // The last colon splits, since an IPv6 host has colons of its own: "[::1]:0.1" gives host
  // "[::1]" and the rest "0.1".
  const size_t colon = display.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = display.substr(0, colon);
  // A socket path or a DECnet node ("node::0") is left to the toolkit.
  if ((!host.empty() && host.front() == '/') || (!host.empty() && host.back() == ':')) return true;
  std::string protocol;
  // "tcp/localhost:1" becomes protocol "tcp" and host "localhost", and so port 6001. Only "unix"
  // as a protocol changes the route.
  if (const size_t slash = host.find('/'); slash != std::string::npos) {
    protocol = host.substr(0, slash);
    host.erase(0, slash + 1);
  }
  const int number = DisplayNumber(display.substr(colon + 1));
  if (number < 0) return false;
  if (protocol == "unix" || host.empty() || host == "unix") {
    const std::string path = kLocalSocketPrefix + std::to_string(number);
    return LocalSocketAnswers(path, true) || LocalSocketAnswers(path, false);
  }
  // getaddrinfo takes an IPv6 address without its brackets.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return TcpAnswers(host, kTcpPortBase + number);
}

}  // namespace Platform
