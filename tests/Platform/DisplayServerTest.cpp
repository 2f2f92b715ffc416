// Whether an X server answers at a display name: a listener of our own on a local display's
// abstract socket and on a TCP display's port answers in every spelling of the name, and no
// longer once it is closed; unreadable names never answer, forms the check does not know are
// left to the toolkit.
#include "Platform/DisplayServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kFirstNumber = 700;  // display numbers far above the ones servers of this machine use
constexpr int kNumbers = 100;

// A listening socket, closed with the object; fd -1 when none could be bound.
class Listener {
 public:
  // The local server of display `number`: its abstract socket.
  static Listener Local(int number) {
    Listener listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    listener.Bind(reinterpret_cast<const sockaddr*>(&address), length);
    return listener;
  }
  // The TCP server of display `number` on the loopback address.
  static Listener Tcp(int number) {
    Listener listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(6000 + number));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listener.Bind(reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return listener;
  }
  Listener() = default;
  Listener(Listener&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Listener& operator=(Listener&& other) noexcept {
    Close();
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Listener() { Close(); }
  bool Listening() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  explicit Listener(int fd) : fd_(fd) {}
  void Bind(const sockaddr* address, socklen_t length) {
    if (fd_ >= 0 && bind(fd_, address, length) == 0 && listen(fd_, 4) == 0) return;
    Close();
  }
  int fd_ = -1;
};

// A display number whose listener could be bound (and, for a local one, without a socket file).
template <typename Make>
int FreeNumber(Make make, Listener& bound, bool local) {
  for (int number = kFirstNumber; number < kFirstNumber + kNumbers; ++number) {
    if (local && std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) continue;
    Listener listener = make(number);
    if (!listener.Listening()) continue;
    bound = std::move(listener);
    return number;
  }
  return -1;
}

TEST(DisplayServer, ALocalServerAnswersInEverySpellingUntilItCloses) {
  Listener listener;
  const int number = FreeNumber(Listener::Local, listener, true);
  ASSERT_GE(number, 0) << "no free local display number";
  const std::string n = std::to_string(number);
  const std::vector<std::string> names = {":" + n, ":" + n + ".0", "unix:" + n, "unix/:" + n};
  for (const std::string& name : names) EXPECT_TRUE(Platform::X11DisplayAnswers(name)) << name;
  listener.Close();
  for (const std::string& name : names) EXPECT_FALSE(Platform::X11DisplayAnswers(name)) << name;
}

TEST(DisplayServer, ATcpServerAnswersUntilItCloses) {
  Listener listener;
  const int number = FreeNumber(Listener::Tcp, listener, false);
  ASSERT_GE(number, 0) << "no free TCP display port";
  const std::string n = std::to_string(number);
  const std::vector<std::string> names = {"127.0.0.1:" + n, "127.0.0.1:" + n + ".1", "tcp/127.0.0.1:" + n,
                                          "localhost:" + n};
  for (const std::string& name : names) EXPECT_TRUE(Platform::X11DisplayAnswers(name)) << name;
  listener.Close();
  for (const std::string& name : names) EXPECT_FALSE(Platform::X11DisplayAnswers(name)) << name;
}

TEST(DisplayServer, NamesThatDoNotReadNeverAnswerAndUnknownFormsAreLeftToTheToolkit) {
  for (const char* name : {"", "display", ":", ":x", ":1.", ":1.x", "host:", ":123456"}) {
    EXPECT_FALSE(Platform::X11DisplayAnswers(name)) << name;
  }
  for (const char* name : {"/tmp/launch-x/org.xquartz:0", "node::0"}) {
    EXPECT_TRUE(Platform::X11DisplayAnswers(name)) << name;
  }
}

}  // namespace
