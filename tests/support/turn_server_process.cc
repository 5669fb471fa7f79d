#include "support/turn_server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "support/free_port.h"
#include "support/temp_dir.h"

namespace orvan::test {
namespace {

// The port is picked free but not reserved: another process may bind it
// before turnserver does, and then turnserver keeps retrying to bind.
constexpr int kStartAttempts = 3;
constexpr auto kAttemptWait = std::chrono::seconds(10);
constexpr char kBindFailureText[] = "Cannot bind";
constexpr uint32_t kStunMagicCookie = 0x2112A442;
constexpr uint16_t kAllocateRequest = 0x0003;
constexpr uint16_t kAllocateError = 0x0113;
constexpr uint16_t kRequestedTransport = 0x0019;
constexpr uint8_t kTransportUdp = 17;
constexpr uint16_t kRealmAttribute = 0x0014;
constexpr size_t kStunHeaderBytes = 20;

// The REALM of a STUN message, empty when it has none.
std::string RealmOf(const uint8_t* message, size_t size) {
  size_t at = kStunHeaderBytes;
  while (at + 4 <= size) {
    const uint16_t type = static_cast<uint16_t>((message[at] << 8) | message[at + 1]);
    const size_t length = static_cast<size_t>((message[at + 2] << 8) | message[at + 3]);
    if (at + 4 + length > size) break;
    if (type == kRealmAttribute) {
      return std::string(reinterpret_cast<const char*>(message + at + 4), length);
    }
    at += 4 + ((length + 3) & ~size_t{3});
  }
  return {};
}

// One unauthenticated TURN allocation to 127.0.0.1:port; true when the
// refusal names `realm`: the server there is this instance, not a process
// that took the port first.
bool AnswersWithRealm(int port, const std::string& realm) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::array<uint8_t, kStunHeaderBytes + 8> request{};
  request[0] = kAllocateRequest >> 8;
  request[1] = kAllocateRequest & 0xff;
  request[3] = 8;  // one attribute of 4 bytes
  for (int i = 0; i < 4; ++i) request[4 + i] = static_cast<uint8_t>(kStunMagicCookie >> (24 - 8 * i));
  for (size_t i = 8; i < kStunHeaderBytes; ++i) request[i] = static_cast<uint8_t>(i * 7);
  request[20] = kRequestedTransport >> 8;
  request[21] = kRequestedTransport & 0xff;
  request[23] = 4;
  request[24] = kTransportUdp;
  bool answered = false;
  if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&server),
               sizeof server) == static_cast<ssize_t>(request.size())) {
    pollfd pfd{fd, POLLIN, 0};
    std::array<uint8_t, 512> reply{};
    if (::poll(&pfd, 1, 200) == 1) {
      const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
      answered = n >= static_cast<ssize_t>(kStunHeaderBytes) &&
                 ((reply[0] << 8) | reply[1]) == kAllocateError &&
                 RealmOf(reply.data(), static_cast<size_t>(n)) == realm;
    }
  }
  ::close(fd);
  return answered;
}

// The child has ended (it stays unreaped for ChildProcess::stop).
bool Exited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

std::string RandomSecret() {
  std::random_device device;
  std::string secret;
  for (int i = 0; i < 16; ++i) secret += "0123456789abcdef"[device() % 16];
  return secret;
}

}  // namespace

TurnServerProcess::TurnServerProcess(std::string binaryPath, bool tcp)
    : dir_(std::make_unique<TempDir>()),
      password_(RandomSecret()),
      realm_("orvan-" + RandomSecret() + ".test") {
  tcp_ = tcp;
  for (int attempt = 1; attempt <= kStartAttempts && !started_; ++attempt) {
    port_ = FreePort(SOCK_DGRAM);
    if (port_ == 0) {
      startError_ = "no free UDP port";
      continue;
    }
    started_ = startOn(binaryPath);
  }
}

bool TurnServerProcess::startOn(const std::string& binaryPath) {
  const std::string logPath = dir_->file("turn-" + std::to_string(port_) + ".log");
  std::vector<std::string> args = {
      binaryPath,
      "-n",
      "--listening-ip=127.0.0.1",
      "--relay-ip=127.0.0.1",
      "--listening-port=" + std::to_string(port_),
      "--lt-cred-mech",
      "--user=" + user_ + ":" + password_,
      "--realm=" + realm_,
      "--no-tls",
      "--no-dtls",
      "--no-cli",
      "--allow-loopback-peers",
      "--pidfile=" + dir_->file("turnserver.pid"),
      "--userdb=" + dir_->file("turndb"),
      "--log-file=" + logPath,
      "--simple-log",
  };
  if (!tcp_) args.push_back("--no-tcp");
  if (!process_.spawn(args, dir_->file("stderr.log"), &startError_)) return false;
  logPath_ = logPath;
  const auto deadline = std::chrono::steady_clock::now() + kAttemptWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (AnswersWithRealm(port_, realm_)) return true;
    if (Exited(process_.pid()) ||
        ReadFile(logPath).find(kBindFailureText) != std::string::npos) {
      break;
    }
  }
  startError_ = "turnserver did not answer on port " + std::to_string(port_) + "\n" + logText();
  process_.stop();
  return false;
}

TurnServerProcess::~TurnServerProcess() { process_.stop(); }

std::string TurnServerProcess::url() const {
  return "turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp";
}

std::string TurnServerProcess::tcpUrl() const {
  return "turn:127.0.0.1:" + std::to_string(port_) + "?transport=tcp";
}

std::string TurnServerProcess::logText() const {
  return ReadFile(dir_->file("stderr.log")) + (logPath_.empty() ? "" : ReadFile(logPath_));
}

}  // namespace orvan::test
