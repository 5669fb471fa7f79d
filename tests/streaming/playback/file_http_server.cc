#include "streaming/playback/file_http_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace orvan::test {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads the request head (up to the blank line); empty when the peer went away.
std::string ReadHead(int fd, const std::atomic<bool>& stopping) {
  std::string head;
  char buffer[2048];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384 && !stopping) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return "";
    head.append(buffer, static_cast<size_t>(n));
  }
  return head;
}

bool SendAll(int fd, const char* data, size_t size, const std::atomic<bool>& stopping) {
  while (size > 0 && !stopping) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return size == 0;
}

// The start of "Range: bytes=N-", or -1.
int64_t RangeStart(const std::string& head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const size_t at = lower.find("\r\nrange: bytes=");
  if (at == std::string::npos) return -1;
  try {
    return std::stoll(head.substr(at + 15));
  } catch (...) {
    return -1;
  }
}

}  // namespace

FileHttpServer::FileHttpServer(const std::string& path, Options options)
    : options_(options), data_(ReadFile(path)), acceptor_([this](int fd) {
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.emplace_back([this, fd] {
          serve(fd);
          close(fd);
        });
      }) {}

FileHttpServer::~FileHttpServer() {
  stopping_ = true;
  acceptor_.stop();
  for (std::thread& t : connections_) t.join();
}

std::string FileHttpServer::url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(acceptor_.port()) + "/" + name;
}

void FileHttpServer::serve(int fd) {
  // One request per connection: every answer closes it.
  const std::string head = ReadHead(fd, stopping_);
  if (head.empty()) return;
  const int number = ++requests_;
  int64_t from = 0;
  int64_t to = static_cast<int64_t>(data_.size());
  std::string answer;
  if (number == 1 && options_.firstAnswerBytes >= 0) {
    to = std::min(to, options_.firstAnswerBytes);
    answer = "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nConnection: close\r\n\r\n";
  } else if (options_.ranges) {
    const int64_t start = RangeStart(head);
    if (start >= to) {
      answer = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      SendAll(fd, answer.data(), answer.size(), stopping_);
      return;
    }
    if (start > 0) {
      from = start;
      answer = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
               std::to_string(to - 1) + "/" + std::to_string(to) + "\r\n";
    } else {
      answer = "HTTP/1.1 200 OK\r\n";
    }
    answer += "Content-Type: video/x-flv\r\nAccept-Ranges: bytes\r\nContent-Length: " + std::to_string(to - from) +
              "\r\nConnection: close\r\n\r\n";
  } else {
    answer = "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nConnection: close\r\n\r\n";
  }
  int64_t cut = cutAt_.load();
  if (cut > from && cutAt_.compare_exchange_strong(cut, -1)) to = std::min(to, cut);
  if (!SendAll(fd, answer.data(), answer.size(), stopping_)) return;
  SendAll(fd, data_.data() + from, static_cast<size_t>(to - from), stopping_);
  shutdown(fd, SHUT_WR);
}

}  // namespace orvan::test
