// The sending side of a file transfer: one file at a time on a worker thread.
// It offers the file ("file:begin="), waits up to 5 s for the receiver's
// "file:resume=" count, streams the rest in 64 KiB chunks on the reliable data
// channel (32 KiB, or less, to a peer whose max-message-size refuses those; polling
// every 1 ms while the channel's buffer is full, error 105),
// re-synchronises with the receiver when the data channel is lost after bytes
// went out, and ends with "file:end", "file:abort", or nothing when it was
// suspended (to be resumed later from the receiver's partial file).
//
// Threads: start, cancel, interrupt, setResumeOffset and stop on the main
// thread; the worker calls IFileSendLink; every event reaches the owner on
// the main thread through `post`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/protocol/control_channel.h"

namespace kestov {

// Chunks as large as one data-channel message may carry: every message costs
// the engine and libwebrtc the same thread hand-offs whatever its size.
inline constexpr size_t kFileChunkBytes = 65536;
// The chunks for a peer that announces a smaller max-message-size (RFC 8841's
// default of 65,536 bytes leaves no room for the frame's type byte).
inline constexpr size_t kFileSmallChunkBytes = 32768;
// The smallest chunks tried for a peer that refuses even those: halved down
// to this, below which the send fails.
inline constexpr size_t kFileMinChunkBytes = 1024;

// Engine results the worker tells apart.
inline constexpr int kSendOk = 0;
inline constexpr int kSendNoChannel = 4;
inline constexpr int kSendBufferFull = 105;
inline constexpr int kSendTooLarge = 1;  // larger than the peer takes

// How the worker reaches the peer. Called on the worker thread.
class IFileSendLink {
 public:
  virtual ~IFileSendLink() = default;
  // One chunk on the reliable data channel: kSendOk, kSendBufferFull,
  // kSendNoChannel (no open data channel, no engine, out of the channel) or
  // another failure.
  virtual int sendData(const std::vector<uint8_t>& chunk, const std::string& peer) = 0;
  // One control text; the same results (kSendBufferFull is retried).
  virtual int sendControl(const std::string& peer, const std::string& text) = 0;
  virtual bool inChannel() const = 0;
};

// How one send ended.
struct FileSendResult {
  enum class Kind { kDone, kAborted, kSuspended, kFailedToStart };
  Kind kind = Kind::kDone;
  bool rejected = false;
  // Suspended because the data channel was missing (not by an interrupt).
  bool channelMissing = false;
  std::string path;
  std::string name;
  uint64_t size = 0;
  uint64_t position = 0;
  // The status line for the user.
  std::string status;
};

// What the worker reports on the main thread.
struct FileSendEvents {
  std::function<void(const std::string& status)> status;
  std::function<void(const std::string& title, uint64_t done, uint64_t total, double mbps)> progress;
  std::function<void(const FileSendResult& result)> finished;
};

// Timings, shortened by tests.
struct FileSendTimings {
  double handshakeSeconds = 5;
  double channelWaitSeconds = 5;
  double progressSeconds = 0.5;
};

class FileSender {
 public:
  using Post = std::function<void(std::function<void()>)>;
  FileSender(IFileSendLink& link, Post post, FileSendEvents events, SessionLogSink log,
             FileSendTimings timings = {});
  ~FileSender();

  // Starts the worker for `path` to `peer`; false while one runs. The offer
  // names the file by its own name, or by `offeredName` (tests craft names
  // for the receiver with it).
  bool start(const std::string& path, const std::string& peer, const std::string& suffix = {},
             const std::string& offeredName = {});
  bool active() const { return active_; }
  // The receiver rejected the offer: stop as aborted, send nothing more.
  void reject();
  // The connection went: stop as suspended.
  void interrupt();
  // The receiver's "file:resume=" count.
  void setResumeOffset(uint64_t offset);
  // Interrupts and waits for the worker (engine teardown).
  void stop();

 private:
  void run(std::string path, std::string peer, std::string suffix, std::string offeredName);
  // The receiver's count, or -1 when none came; sets the flags when stopped.
  int64_t handshake(const std::string& peer, const std::string& begin, bool& aborted, bool& suspended);
  void sendControl(const std::string& peer, const std::string& text);
  // Wakes a worker waiting for the receiver's count.
  void wake();
  void finish(FileSendResult result);
  void log(const std::string& line) const;

  IFileSendLink& link_;
  Post post_;
  FileSendEvents events_;
  SessionLogSink log_;
  const FileSendTimings timings_;
  std::thread worker_;
  std::atomic<bool> active_{false};
  std::atomic<bool> cancel_{false};
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> rejected_{false};
  std::atomic<int64_t> resumeOffset_{-1};
  // The handshake waits here for the count, a reject or an interrupt.
  std::mutex wakeMutex_;
  std::condition_variable wakeup_;
};

}  // namespace kestov
