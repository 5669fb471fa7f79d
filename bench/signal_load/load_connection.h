// One client WebSocket connection of the load generator: a non-blocking
// socket driven by its owner's epoll loop (connect, upgrade handshake with a
// bearer token, masked text frames out, frames in). Pings are answered here.
// Threads: owned and called by one LoadWorker thread.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace orvan::bench {

class LoadConnection;

// Receives the text messages of a connection as they complete.
class ITextSink {
 public:
  virtual ~ITextSink() = default;
  virtual void onText(LoadConnection& connection, std::string_view text) = 0;
};

class LoadConnection {
 public:
  enum class State { kIdle, kConnecting, kHandshaking, kOpen, kClosed };

  LoadConnection() = default;
  ~LoadConnection();
  LoadConnection(const LoadConnection&) = delete;
  LoadConnection& operator=(const LoadConnection&) = delete;

  // Starts a non-blocking connect from `sourceAddress` (network order; 0: any)
  // to `server`, with the upgrade request for `path` queued behind it.
  bool start(const sockaddr_in& server, uint32_t sourceAddress, const std::string& path,
             const std::string& bearerToken);

  // The socket is readable: reads everything there is, hands each complete
  // text message to `sink`. False once the connection is closed or failed.
  bool onReadable(ITextSink& sink);
  // The socket is writable: finishes the connect, writes what is queued.
  bool onWritable();
  // Queues one masked text frame and writes as much as the socket takes.
  bool sendText(std::string_view text);

  bool wantsWrite() const { return state_ == State::kConnecting || outPos_ < out_.size(); }
  size_t queuedBytes() const { return out_.size() - outPos_; }
  State state() const { return state_; }
  bool open() const { return state_ == State::kOpen; }
  int fd() const { return fd_; }
  // Why it closed: the close code the server sent (0 when the socket dropped) and a text.
  int closeCode() const { return closeCode_; }
  const std::string& error() const { return error_; }
  void close();

 private:
  bool fail(const std::string& why);
  bool flush();
  bool parseHandshake();
  bool parseFrames(ITextSink& sink);
  void queueFrame(int opcode, std::string_view payload);

  int fd_ = -1;
  State state_ = State::kIdle;
  std::string acceptKey_;  // the Sec-WebSocket-Accept value the server must answer
  std::string out_;
  size_t outPos_ = 0;
  std::string in_;
  size_t inPos_ = 0;
  std::string fragments_;
  uint32_t maskState_ = 0x9e3779b9;
  int closeCode_ = 0;
  std::string error_;
};

}  // namespace orvan::bench
