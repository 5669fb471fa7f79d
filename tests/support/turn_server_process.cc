#include "support/turn_server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace orvan::test {
namespace {

constexpr auto kStartWait = std::chrono::seconds(10);
constexpr uint32_t kStunMagicCookie = 0x2112A442;
constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;

// A UDP port that was free a moment ago.
int FreeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// One STUN binding request to 127.0.0.1:port; true when a success answer came.
bool AnswersStun(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::array<uint8_t, 20> request{};
  request[0] = kBindingRequest >> 8;
  request[1] = kBindingRequest & 0xff;
  for (int i = 0; i < 4; ++i) request[4 + i] = static_cast<uint8_t>(kStunMagicCookie >> (24 - 8 * i));
  for (size_t i = 8; i < request.size(); ++i) request[i] = static_cast<uint8_t>(i * 7);
  bool answered = false;
  if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&server),
               sizeof server) == static_cast<ssize_t>(request.size())) {
    pollfd pfd{fd, POLLIN, 0};
    std::array<uint8_t, 512> reply{};
    if (::poll(&pfd, 1, 200) == 1) {
      const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
      answered = n >= 20 && ((reply[0] << 8) | reply[1]) == kBindingSuccess;
    }
  }
  ::close(fd);
  return answered;
}

std::string RandomSecret() {
  std::random_device device;
  std::string secret;
  for (int i = 0; i < 16; ++i) secret += "0123456789abcdef"[device() % 16];
  return secret;
}

}  // namespace

TurnServerProcess::TurnServerProcess(std::string binaryPath)
    : dir_(std::make_unique<TempDir>()), password_(RandomSecret()) {
  port_ = FreeUdpPort();
  if (port_ == 0) {
    startError_ = "no free UDP port";
    return;
  }
  const std::vector<std::string> args = {
      binaryPath,
      "-n",
      "--listening-ip=127.0.0.1",
      "--relay-ip=127.0.0.1",
      "--listening-port=" + std::to_string(port_),
      "--lt-cred-mech",
      "--user=" + user_ + ":" + password_,
      "--realm=orvan.test",
      "--no-tls",
      "--no-dtls",
      "--no-tcp",
      "--no-cli",
      "--allow-loopback-peers",
      "--pidfile=" + dir_->file("turnserver.pid"),
      "--userdb=" + dir_->file("turndb"),
      "--log-file=" + dir_->file("turn.log"),
      "--simple-log",
  };
  if (!process_.spawn(args, dir_->file("stderr.log"), &startError_)) return;
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (AnswersStun(port_)) {
      started_ = true;
      return;
    }
  }
  startError_ = "turnserver did not answer on port " + std::to_string(port_) + "\n" + logText();
}

TurnServerProcess::~TurnServerProcess() { process_.stop(); }

std::string TurnServerProcess::url() const {
  return "turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp";
}

std::string TurnServerProcess::logText() const {
  return ReadFile(dir_->file("stderr.log")) + ReadFile(dir_->file("turn.log"));
}

}  // namespace orvan::test
