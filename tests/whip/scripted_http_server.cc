#include "scripted_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace orvan::test {
namespace {

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 404: return "Not Found";
    case 406: return "Not Acceptable";
    case 413: return "Content Too Large";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

ScriptedHttpServer::ScriptedHttpServer(std::vector<ScriptedReply> script) : script_(std::move(script)) {
  listenAndServe();
}

ScriptedHttpServer::ScriptedHttpServer(std::function<ScriptedReply(const SeenRequest&)> responder)
    : responder_(std::move(responder)) {
  listenAndServe();
}

void ScriptedHttpServer::listenAndServe() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::listen(listenFd_, 16);
  socklen_t length = sizeof(address);
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  stopping_ = true;
  thread_.join();
  ::close(listenFd_);
}

std::string ScriptedHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<SeenRequest> ScriptedHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

void ScriptedHttpServer::serve() {
  while (!stopping_) {
    pollfd waiting{listenFd_, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    answer(fd);
    ::close(fd);
  }
}

void ScriptedHttpServer::answer(int fd) {
  std::string data;
  char chunk[65536];
  size_t headEnd = std::string::npos;
  size_t contentLength = 0;
  while (true) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 5000) <= 0) return;
    const ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
    if (got <= 0) return;
    data.append(chunk, static_cast<size_t>(got));
    if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
      std::string lower = data.substr(0, headEnd);
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      if (const size_t at = lower.find("content-length:"); at != std::string::npos) {
        contentLength = std::stoul(lower.substr(at + 15));
      }
    }
    if (headEnd != std::string::npos && data.size() >= headEnd + 4 + contentLength) break;
  }
  SeenRequest request;
  request.head = data.substr(0, headEnd);
  request.body = data.substr(headEnd + 4);
  const size_t space = request.head.find(' ');
  request.method = request.head.substr(0, space);
  request.target = request.head.substr(space + 1, request.head.find(' ', space + 1) - space - 1);
  ScriptedReply reply;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!responder_) reply = script_[std::min(seen_.size(), script_.size() - 1)];
    seen_.push_back(request);
  }
  if (responder_) reply = responder_(request);
  const std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n" +
                               "Content-Length: " + std::to_string(reply.body.size()) + "\r\n" + reply.headers +
                               "Connection: close\r\n\r\n" + reply.body;
  size_t sent = 0;
  while (sent < response.size()) {
    const ssize_t wrote = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0) return;
    sent += static_cast<size_t>(wrote);
  }
}

}  // namespace orvan::test
