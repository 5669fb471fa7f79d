#include "support/peer_server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "support/run_command.h"
#include "support/temp_dir.h"

namespace orvan::test {
namespace {

constexpr int kReadyTimeoutMs = 30000;  // a loaded machine starts slowly
constexpr char kListeningPrefix[] = "orvan-peerserver: listening on ";

}  // namespace

PeerServerProcess::PeerServerProcess(std::string binaryPath, PeerServerProcessOptions options,
                                     const std::vector<std::string>& extraArgs)
    : dir_(std::make_unique<TempDir>()), apiKey_("test-api-key-" + std::to_string(::getpid())) {
  std::vector<std::string> args = {binaryPath, "--listen", "127.0.0.1:0",
                                         "--api-key-file", dir_->write("api.key", apiKey_),
                                         "--wait-timeout", SecondsArgument(std::chrono::milliseconds(options.waitTimeoutMs)),
                                         "--peer-timeout", SecondsArgument(std::chrono::milliseconds(options.peerTimeoutMs))};
  if (!options.tlsCertFile.empty()) {
    args.insert(args.end(), {"--tls-cert", options.tlsCertFile, "--tls-key", options.tlsKeyFile});
    scheme_ = "https";
  }
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  if (!process_.spawn(args, dir_->file("server.log"), &startError_)) return;
  const std::string prefix = kListeningPrefix + scheme_ + "://127.0.0.1:";
  process_.readLinesUntil(
      [&](const std::string& line) {
        if (line.rfind(prefix, 0) == 0) port_ = std::atoi(line.c_str() + prefix.size());
        return port_ != 0;
      },
      kReadyTimeoutMs);
  if (port_ == 0) {
    process_.stop();
    startError_ = "orvan-peerserver did not become ready; its log:\n" + logText();
  }
}

PeerServerProcess::~PeerServerProcess() { process_.stop(); }

std::string PeerServerProcess::logText() const { return ReadFile(dir_->file("server.log")); }

std::string PeerServerProcess::rawExchange(const std::string& request, int timeoutMs) const {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      response.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return response;
}

}  // namespace orvan::test
