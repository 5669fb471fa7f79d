#include "streaming/live_push/nginx_rtmp_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "support/free_port.h"
#include "support/wait_until.h"
#include "wire/nginx_publish_token.h"
#include "wire/percent_encoding.h"

namespace orvan::test {
namespace {

constexpr char kModule[] = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
constexpr char kNginx[] = "/usr/sbin/nginx";

// Starts whose ports another process took first are made again this often.
constexpr int kStartAttempts = 3;

// Publish URLs signed here stay valid this long.
constexpr int kSignedForSeconds = 3600;
constexpr auto kHookReadTimeout = std::chrono::seconds(5);

std::string FormField(const std::string& form, const std::string& name) {
  std::istringstream pairs(form);
  std::string pair;
  while (std::getline(pairs, pair, '&')) {
    const size_t eq = pair.find('=');
    if (wire::PercentDecode(pair.substr(0, eq), true) != name) continue;
    return eq == std::string::npos ? std::string() : wire::PercentDecode(pair.substr(eq + 1), true);
  }
  return {};
}

size_t ContentLength(const std::string& head) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t at = lower.find("\r\ncontent-length:");
  return at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + 17, nullptr, 10);
}

}  // namespace

// nginx's on_publish and on_play requests answered in this process, as
// orvan-devserver's publish check answers them (its rule, the shared
// function): 200 for a name signed with the key, 403 otherwise. One request
// at a time; nginx waits for each.
class NginxRtmpProcess::HookServer {
 public:
  explicit HookServer(std::string key) : key_(std::move(key)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~HookServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  void run() {
    while (!stop_) {
      pollfd waiting{fd_, POLLIN, 0};
      if (poll(&waiting, 1, 100) <= 0) continue;
      const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      answer(client);
      close(client);
    }
  }

  void answer(int client) const {
    timeval timeout{std::chrono::duration_cast<std::chrono::seconds>(kHookReadTimeout).count(), 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string request;
    char buffer[4096];
    size_t headEnd = std::string::npos;
    while (true) {
      headEnd = request.find("\r\n\r\n");
      if (headEnd != std::string::npos && request.size() >= headEnd + 4 + ContentLength(request.substr(0, headEnd))) {
        break;
      }
      const ssize_t n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<size_t>(n));
    }
    const std::string form = request.substr(headEnd + 4);
    const bool valid = wire::NginxPublishTokenValid(FormField(form, "name"), FormField(form, "t"),
                                                    FormField(form, "token"), key_,
                                                    static_cast<int64_t>(std::time(nullptr)));
    const std::string reply = valid ? "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"
                                    : "HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  std::string key_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool NginxRtmpAvailable() { return access(kNginx, X_OK) == 0 && access(kModule, R_OK) == 0; }

NginxRtmpProcess::NginxRtmpProcess(const std::string& publishHook, const std::string& playHook) {
  std::ifstream in(ORVAN_SOURCE_DIR "/tools/rtmp-server/nginx-rtmp.conf.in");
  std::stringstream text;
  text << in.rdbuf();
  std::string config = text.str();
  if (config.empty()) {
    error_ = "configuration template not found";
    return;
  }
  std::string hookUrl = publishHook;
  if (hookUrl.empty()) {
    std::random_device random;
    signingKey_ = "nginx-test-key-" + std::to_string(random()) + "-" + std::to_string(random());
    hook_ = std::make_unique<HookServer>(signingKey_);
    if (hook_->port() == 0) {
      error_ = "the publish hook did not listen";
      return;
    }
    hookUrl = "http://127.0.0.1:" + std::to_string(hook_->port()) + "/live/rtmp/on-publish";
  }
  config = std::regex_replace(config, std::regex("@PREFIX@"), dir_.path());
  config = std::regex_replace(config, std::regex("@PUBLISH_HOOK@"), hookUrl);
  config =
      std::regex_replace(config, std::regex("@PLAY_CHECK@"),
                         playHook.empty() ? std::string("# players are not checked") : "on_play " + playHook + ";");
  config = std::regex_replace(config, std::regex("@MODULE@"), kModule);
  mkdir(dir_.file("record").c_str(), 0700);
  mkdir(dir_.file("hls").c_str(), 0700);
  // A port found free can be taken by another test's server before nginx
  // binds it: nginx then gives up while that server answers our connects.
  // So nginx counts as started only on sockets of its own, and a start that
  // could not bind its ports is made again on new ones.
  for (int attempt = 0; attempt < kStartAttempts && !started_; ++attempt) {
    // spawn() ends the nginx of a start before.
    port_ = FreePort(SOCK_STREAM);
    httpPort_ = FreePort(SOCK_STREAM);
    std::string filled = std::regex_replace(config, std::regex("@RTMP_PORT@"), std::to_string(port_));
    filled = std::regex_replace(filled, std::regex("@HTTP_PORT@"), std::to_string(httpPort_));
    const std::string confPath = dir_.write("nginx.conf", filled);
    unlink(dir_.file("error.log").c_str());
    // Recordings and segments are the publisher's media: this user's alone
    // (nginx creates its files 0666 less the umask).
    if (!process_.spawn({"/bin/sh", "-c", "umask 077 && exec \"$0\" \"$@\"", kNginx, "-p", dir_.path(), "-e",
                         dir_.file("error.log"), "-c", confPath},
                        dir_.file("stderr.log"), &error_)) {
      return;
    }
    const pid_t pid = process_.pid();
    bool bindFailed = false;
    started_ = WaitUntil(
                   [&] {
                     bindFailed = errorLog().find("bind() to") != std::string::npos;
                     return bindFailed || (ProcessListensOn(pid, port_) && ProcessListensOn(pid, httpPort_));
                   },
                   std::chrono::seconds(10)) &&
               !bindFailed;
  }
  if (!started_) error_ = "nginx did not listen: " + errorLog();
}

NginxRtmpProcess::~NginxRtmpProcess() { process_.stop(); }

std::string NginxRtmpProcess::url(const std::string& stream) const {
  return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/" + stream;
}

std::pair<std::string, std::string> NginxRtmpProcess::publishAuth(const std::string& stream) const {
  const std::string t = std::to_string(std::time(nullptr) + kSignedForSeconds);
  return {t, wire::NginxPublishToken(stream, t, signingKey_)};
}

std::string NginxRtmpProcess::publishUrl(const std::string& app, const std::string& stream) const {
  const auto [t, token] = publishAuth(stream);
  return "rtmp://127.0.0.1:" + std::to_string(port_) + "/" + app + "/" + stream + "?t=" + t + "&token=" + token;
}

std::string NginxRtmpProcess::hlsRtmpUrl(const std::string& stream) const {
  return "rtmp://127.0.0.1:" + std::to_string(port_) + "/hls/" + stream;
}

std::string NginxRtmpProcess::hlsUrl(const std::string& stream) const {
  return "http://127.0.0.1:" + std::to_string(httpPort_) + "/hls/" + stream + ".m3u8";
}

std::string NginxRtmpProcess::recordingPath(const std::string& stream) const {
  return dir_.file("record/" + stream + ".flv");
}

std::string NginxRtmpProcess::errorLog() const { return ReadFile(dir_.file("error.log")); }

std::string NginxRtmpProcess::hlsDir() const { return dir_.file("hls"); }

}  // namespace orvan::test
