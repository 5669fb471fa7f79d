#include "streaming/live_push/nginx_rtmp_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/wait_until.h"

namespace orvan::test {
namespace {

constexpr char kModule[] = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
constexpr char kNginx[] = "/usr/sbin/nginx";

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

}  // namespace

bool NginxRtmpAvailable() { return access(kNginx, X_OK) == 0 && access(kModule, R_OK) == 0; }

NginxRtmpProcess::NginxRtmpProcess(const std::string& publishHook) {
  std::ifstream in(ORVAN_SOURCE_DIR "/tools/rtmp-server/nginx-rtmp.conf.in");
  std::stringstream text;
  text << in.rdbuf();
  std::string config = text.str();
  if (config.empty()) {
    error_ = "configuration template not found";
    return;
  }
  port_ = FreePort();
  httpPort_ = FreePort();
  config = std::regex_replace(config, std::regex("@PREFIX@"), dir_.path());
  config = std::regex_replace(config, std::regex("@RTMP_PORT@"), std::to_string(port_));
  config = std::regex_replace(config, std::regex("@HTTP_PORT@"), std::to_string(httpPort_));
  config = std::regex_replace(config, std::regex("@PUBLISH_HOOK@"), publishHook);
  config = std::regex_replace(config, std::regex("@MODULE@"), kModule);
  mkdir(dir_.file("record").c_str(), 0700);
  mkdir(dir_.file("hls").c_str(), 0700);
  const std::string confPath = dir_.write("nginx.conf", config);
  if (!process_.spawn({kNginx, "-p", dir_.path(), "-e", dir_.file("error.log"), "-c", confPath},
                      dir_.file("stderr.log"), &error_)) {
    return;
  }
  started_ = WaitUntil([this] { return Accepts(port_) && Accepts(httpPort_); }, std::chrono::seconds(10));
  if (!started_) error_ = "nginx did not listen: " + errorLog();
}

NginxRtmpProcess::~NginxRtmpProcess() { process_.stop(); }

std::string NginxRtmpProcess::url(const std::string& stream) const {
  return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/" + stream;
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
