// One RTMP publish connection over FFmpeg's "rtmp" protocol (libavformat),
// which does the handshake, connect and publish and turns the FLV tags
// written to it into RTMP messages. Opens and writes are bounded: each
// carries a deadline checked by FFmpeg's interrupt callback, and abort()
// makes a blocked call return at once. Failure reasons are classified for
// the publisher: a refused publish reads "badname: ...", a name that does
// not resolve "unknownhost: ...", a passed deadline "timeout".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

struct AVIOContext;

namespace orvan::internal {

class RtmpConnection {
 public:
  struct Result {
    int code = 0;  // 0 or a negative FFmpeg error
    std::string reason;
    bool ok() const { return code == 0; }
  };

  RtmpConnection();
  ~RtmpConnection();
  RtmpConnection(const RtmpConnection&) = delete;
  RtmpConnection& operator=(const RtmpConnection&) = delete;

  // Blocks for the handshake and the publish answer, at most `timeoutMs`.
  // `tcUrl` empty: FFmpeg derives it from the URL. Called once.
  Result open(const std::string& url, const std::string& tcUrl, int timeoutMs);
  // Writes and flushes `size` bytes of whole or partial FLV tags; at most
  // `timeoutMs` blocked. Not free-threaded: one writer at a time.
  Result write(const uint8_t* data, size_t size, int timeoutMs);
  // Any thread: the open or write under way, and every later one, fail.
  void abort();
  void close();
  bool isOpen() const;

  // The socket's smoothed round-trip time in ms, -1 when unknown; kept to
  // the microsecond, as a loopback or LAN round trip is well under 1 ms and
  // the statistics read 0 as not measured.
  double roundTripMs() const;

 private:
  static int InterruptCallback(void* opaque);
  Result failure(int code, const std::string& serverErrors, bool publishSent, bool unresolved);

  std::atomic<bool> aborted_{false};
  std::atomic<bool> deadlinePassed_{false};
  std::atomic<int64_t> deadlineUs_{0};
  mutable std::mutex ioMutex_;  // guards io_ against close during a write
  AVIOContext* io_ = nullptr;
  std::atomic<int> socketFd_{-1};
};

}  // namespace orvan::internal
