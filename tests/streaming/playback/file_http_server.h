// An HTTP/1.1 server on 127.0.0.1 that serves one file at every path, for
// playback over HTTP with the server's behaviour chosen by the test: with or
// without byte ranges (without them a client cannot seek), and a first
// answer (or one the test picks while playing) that ends early, cleanly, as a
// connection a server closes mid-file.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_acceptor.h"

namespace orvan::test {

class FileHttpServer {
 public:
  struct Options {
    // Answer "Range: bytes=N-" with 206 and announce "Accept-Ranges: bytes".
    // Without it every answer is the whole file with no length, ended by
    // closing the connection.
    bool ranges = true;
    // The first answer sends only this many bytes of the file (no length
    // announced) and closes; -1: whole.
    int64_t firstAnswerBytes = -1;
  };

  FileHttpServer(const std::string& path, Options options);
  ~FileHttpServer();
  FileHttpServer(const FileHttpServer&) = delete;
  FileHttpServer& operator=(const FileHttpServer&) = delete;

  bool ok() const { return acceptor_.port() > 0 && !data_.empty(); }
  std::string url(const std::string& name) const;
  int requests() const { return requests_.load(); }
  int64_t size() const { return static_cast<int64_t>(data_.size()); }
  // The next answer whose data starts before `offset` stops there and closes
  // its connection (its head announces the rest of the file all the same).
  void cutNextAnswerAt(int64_t offset) { cutAt_ = offset; }

 private:
  void serve(int fd);

  const Options options_;
  std::string data_;
  std::atomic<int> requests_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> cutAt_{-1};
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  LoopbackAcceptor acceptor_;  // last: its thread uses the members above
};

}  // namespace orvan::test
