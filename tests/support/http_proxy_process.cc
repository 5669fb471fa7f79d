#include "support/http_proxy_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/free_port.h"
#include "support/temp_dir.h"

namespace orvan::test {
namespace {

constexpr int kStartAttempts = 3;
constexpr auto kStartWait = std::chrono::seconds(15);
// squid switches to this user and must write and read its folder.
constexpr char kSquidUser[] = "proxy";

sockaddr_in Address(const std::string& ip, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  return address;
}

bool Accepts(const std::string& ip, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address = Address(ip, port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

HttpProxyProcess::HttpProxyProcess(Kind kind, std::string user, std::string password, std::string listenAddress,
                                   std::string allowFrom)
    : kind_(kind),
      user_(std::move(user)),
      password_(std::move(password)),
      listenAddress_(std::move(listenAddress)),
      allowFrom_(std::move(allowFrom)),
      dir_(std::make_unique<TempDir>()) {
  for (int attempt = 0; attempt < kStartAttempts && !started_; ++attempt) started_ = start();
}

HttpProxyProcess::~HttpProxyProcess() { process_.stop(); }

std::string HttpProxyProcess::url() const { return "http://" + listenAddress_ + ":" + std::to_string(port_); }

std::string HttpProxyProcess::tinyproxyConfig() const {
  std::string config = "Port " + std::to_string(port_) + "\nListen " + listenAddress_ +
                       "\nTimeout 60\nMaxClients 50\nAllow 127.0.0.1\nLogLevel Info\nLogFile \"" + dir_->file("tinyproxy.log") + "\"\nBasicAuth " + user_ + " " +
                       password_ + "\n";
  if (!allowFrom_.empty()) config += "Allow " + allowFrom_ + "\n";
  return config;
}

std::string HttpProxyProcess::squidConfig() const {
  const std::string& d = dir_->path();
  std::string config = "http_port " + listenAddress_ + ":" + std::to_string(port_) + "\n" +
                       "pid_filename " + d + "/squid.pid\ncache_log " + d + "/cache.log\naccess_log none\n" +
                       "cache deny all\ncache_mem 8 MB\ncoredump_dir " + d + "\nshutdown_lifetime 1 seconds\n" +
                       "auth_param digest program /usr/lib/squid/digest_file_auth " + d + "/passwd\n" +
                       "auth_param digest realm orvan-test\nauth_param digest children 2\n" +
                       "acl authed proxy_auth REQUIRED\nhttp_access allow authed\nhttp_access deny all\n";
  return config;
}

bool HttpProxyProcess::start() {
  port_ = FreePort(SOCK_STREAM, listenAddress_);
  if (port_ == 0) {
    startError_ = "no free TCP port on " + listenAddress_;
    return false;
  }
  std::vector<std::string> args;
  if (kind_ == Kind::kTinyproxyBasic) {
    args = {"/usr/bin/tinyproxy", "-d", "-c", dir_->write("tinyproxy.conf", tinyproxyConfig())};
  } else {
    dir_->write("passwd", user_ + ":" + password_ + "\n");
    const passwd* account = ::getpwnam(kSquidUser);
    if (account == nullptr) {
      startError_ = std::string("no user ") + kSquidUser + " for squid";
      return false;
    }
    ::chmod(dir_->path().c_str(), 0700);
    if (::chown(dir_->path().c_str(), account->pw_uid, account->pw_gid) != 0 ||
        ::chown(dir_->file("passwd").c_str(), account->pw_uid, account->pw_gid) != 0) {
      startError_ = "cannot hand the folder to squid's user";
      return false;
    }
    args = {"/usr/sbin/squid", "-N", "-f", dir_->write("squid.conf", squidConfig())};
  }
  if (!process_.spawn(args, dir_->file("stderr.log"), &startError_)) return false;
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (std::chrono::steady_clock::now() < deadline) {
    // Its own socket: another test's server may have taken the port first.
    if (Accepts(listenAddress_, port_) && ProcessListensOn(process_.pid(), port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  startError_ = args[0] + " did not listen on " + url() + "\n" + logText();
  process_.stop();
  return false;
}

std::string HttpProxyProcess::logText() const {
  return ReadFile(dir_->file("stderr.log")) + ReadFile(dir_->file("cache.log")) + ReadFile(dir_->file("tinyproxy.log"));
}

}  // namespace orvan::test
