// A WHIP server that answers from a script: each request gets the next
// scripted answer (the last one repeats), or the answer of a responder, and
// every request is recorded.
// Listens on 127.0.0.1 on a free port; a thread of its own serves one
// connection at a time.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvan::test {

struct ScriptedReply {
  int status = 201;
  std::string body;
  // Extra head lines, each ending in "\r\n".
  std::string headers;
};

struct SeenRequest {
  std::string method;
  std::string target;
  std::string head;
  std::string body;
};

class ScriptedHttpServer {
 public:
  explicit ScriptedHttpServer(std::vector<ScriptedReply> script);
  // Every request is answered by `responder` (on the server's thread).
  explicit ScriptedHttpServer(std::function<ScriptedReply(const SeenRequest&)> responder);
  ~ScriptedHttpServer();

  int port() const { return port_; }
  std::string url(const std::string& path) const;
  std::vector<SeenRequest> requests() const;

 private:
  void listenAndServe();
  void serve();
  void answer(int fd);

  std::vector<ScriptedReply> script_;
  std::function<ScriptedReply(const SeenRequest&)> responder_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace orvan::test
