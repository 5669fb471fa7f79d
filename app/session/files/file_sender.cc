#include "session/files/file_sender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "session/files/file_message.h"
#include "session/files/transfer_text.h"
#include "session/protocol/control_message.h"

namespace kestov {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kBackPressurePause = std::chrono::milliseconds(1);
// The handshake wakes when the count, a reject or an interrupt comes; this
// only bounds how late it sees the channel go.
constexpr auto kHandshakePoll = std::chrono::milliseconds(10);
constexpr auto kChannelPoll = std::chrono::milliseconds(100);

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string LastComponent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads up to `size` bytes at the current position; short only at the end.
ssize_t ReadSome(int fd, uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

FileSender::FileSender(IFileSendLink& link, Post post, FileSendEvents events, SessionLogSink log,
                       FileSendTimings timings)
    : link_(link), post_(std::move(post)), events_(std::move(events)), log_(std::move(log)), timings_(timings) {}

FileSender::~FileSender() { stop(); }

void FileSender::log(const std::string& line) const {
  if (log_) log_(line);
}

bool FileSender::start(const std::string& path, const std::string& peer, const std::string& suffix,
                       const std::string& offeredName) {
  if (active_) return false;
  if (worker_.joinable()) worker_.join();
  active_ = true;
  cancel_ = false;
  interrupted_ = false;
  rejected_ = false;
  worker_ = std::thread([this, path, peer, suffix, offeredName] { run(path, peer, suffix, offeredName); });
  return true;
}

void FileSender::reject() {
  rejected_ = true;
  cancel_ = true;
  wake();
}

void FileSender::interrupt() {
  interrupted_ = true;
  wake();
}

void FileSender::setResumeOffset(uint64_t offset) {
  resumeOffset_ = offset > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(offset);
  wake();
}

void FileSender::wake() {
  // Under the lock: a worker between its check and its wait cannot miss it.
  { std::lock_guard<std::mutex> lock(wakeMutex_); }
  wakeup_.notify_all();
}

void FileSender::stop() {
  interrupt();
  if (worker_.joinable()) worker_.join();
}

void FileSender::sendControl(const std::string& peer, const std::string& text) {
  while (link_.inChannel() && !interrupted_) {
    const int rc = link_.sendControl(peer, text);
    if (rc != kSendBufferFull) {
      log("[pair] -> " + LoggableUserId(peer) + " : " + LoggableControlMessage(text) + (rc == 0 ? "" : " (rc=" + std::to_string(rc) + ")"));
      return;
    }
    std::this_thread::sleep_for(kBackPressurePause);
  }
}

int64_t FileSender::handshake(const std::string& peer, const std::string& begin, bool& aborted, bool& suspended) {
  resumeOffset_ = -1;
  sendControl(peer, begin);
  const auto start = Clock::now();
  while (resumeOffset_ < 0) {
    if (SecondsSince(start) >= timings_.handshakeSeconds) return -1;
    if (cancel_) {
      aborted = true;
      return -1;
    }
    if (interrupted_ || !link_.inChannel()) {
      suspended = true;
      return -1;
    }
    std::unique_lock<std::mutex> lock(wakeMutex_);
    wakeup_.wait_for(lock, kHandshakePoll, [this] { return resumeOffset_ >= 0 || cancel_ || interrupted_; });
  }
  return resumeOffset_;
}

void FileSender::finish(FileSendResult result) {
  // Cleared before the owner hears of it, so that the owner may start the next one.
  cancel_ = false;
  active_ = false;
  if (events_.finished) post_([finished = events_.finished, result] { finished(result); });
}

void FileSender::run(std::string path, std::string peer, std::string suffix, std::string offeredName) {
  FileSendResult result;
  result.path = path;
  result.name = offeredName.empty() ? LastComponent(path) : offeredName;
  auto status = [this](const std::string& text) {
    if (events_.status) post_([f = events_.status, text] { f(text); });
  };
  auto progress = [this](const std::string& title, uint64_t done, uint64_t total, double mbps) {
    if (events_.progress) post_([f = events_.progress, title, done, total, mbps] { f(title, done, total, mbps); });
  };
  if (peer.empty() || !link_.inChannel()) {
    result.kind = FileSendResult::Kind::kFailedToStart;
    result.status = "发送失败:未在频道或无对端";
    return finish(result);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (fd >= 0) ::close(fd);
    result.kind = FileSendResult::Kind::kFailedToStart;
    result.status = "发送失败:打不开文件";
    return finish(result);
  }
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  result.size = size;
  const std::string begin = FormatFileBegin(size, suffix, result.name);

  bool aborted = false;
  bool suspended = false;
  bool readFailed = false;
  bool channelMissing = false;
  const int64_t offered = handshake(peer, begin, aborted, suspended);
  uint64_t position = offered >= 0 && static_cast<uint64_t>(offered) <= size ? static_cast<uint64_t>(offered) : 0;
  ::lseek(fd, static_cast<off_t>(position), SEEK_SET);
  size_t chunkBytes = kFileChunkBytes;
  log(FormatText("[filexfer] send begin name=%s size=%llu from=%llu chunk=%zu%s", result.name.c_str(),
                 static_cast<unsigned long long>(size), static_cast<unsigned long long>(position), chunkBytes,
                 offered < 0 ? " (no resume reply)" : ""));
  const std::string title = FormatText("正在发送「%s」", result.name.c_str());
  if (!aborted && !suspended) progress(title, position, size, -1);

  uint64_t total = 0;
  uint64_t sinceSync = 0;
  uint64_t backPressure = 0;
  int64_t waitedMs = 0;
  const auto t0 = Clock::now();
  auto windowStart = t0;
  uint64_t windowPosition = position;
  std::vector<uint8_t> chunk;
  while (!aborted && !suspended && position < size) {
    if (cancel_) {
      aborted = true;
      break;
    }
    if (interrupted_ || !link_.inChannel()) {
      suspended = true;
      break;
    }
    chunk.resize(static_cast<size_t>(std::min<uint64_t>(chunkBytes, size - position)));
    const ssize_t got = ReadSome(fd, chunk.data(), chunk.size());
    if (got <= 0) {
      // The file shrank or cannot be read: what was offered can no longer
      // arrive, so the receiver is told to drop it rather than wait for bytes.
      log(FormatText("[filexfer] send read %s at %llu/%llu, abort", got < 0 ? "failed" : "ended early",
                     static_cast<unsigned long long>(position), static_cast<unsigned long long>(size)));
      aborted = true;
      readFailed = true;
      break;
    }
    chunk.resize(static_cast<size_t>(got));

    bool resynced = false;
    std::optional<Clock::time_point> firstClosed;
    for (;;) {
      const int rc = link_.sendData(chunk, peer);
      if (rc == kSendBufferFull) {
        if (cancel_) {
          aborted = true;
        } else if (interrupted_ || !link_.inChannel()) {
          suspended = true;
        } else {
          ++backPressure;
          ++waitedMs;
          std::this_thread::sleep_for(kBackPressurePause);
          continue;
        }
        break;
      }
      if (rc == kSendTooLarge && chunk.size() > kFileMinChunkBytes) {
        // The peer's max-message-size is below our chunk: the rest goes in
        // smaller ones (32 KiB, then halved until one fits), this chunk's
        // bytes first.
        chunkBytes = std::max(kFileMinChunkBytes, std::min(kFileSmallChunkBytes, chunk.size() / 2));
        log(FormatText("[filexfer] peer takes smaller messages, chunk=%zu", chunkBytes));
        ::lseek(fd, static_cast<off_t>(position), SEEK_SET);
        resynced = true;
        break;
      }
      if (rc == kSendOk) {
        if (firstClosed) {
          log(FormatText("[filexfer] data channel open after %.1fs, sending", SecondsSince(*firstClosed)));
        }
        total += chunk.size();
        sinceSync += chunk.size();
        position += chunk.size();
        break;
      }
      const bool stopping = cancel_ || interrupted_ || !link_.inChannel();
      if (rc == kSendNoChannel && !stopping) {
        if (!firstClosed) firstClosed = Clock::now();
        if (sinceSync != 0) {
          // The data channel died after bytes went out: ask the receiver what it holds.
          log(FormatText("[filexfer] data channel lost at %llu/%llu, re-sync position with receiver",
                         static_cast<unsigned long long>(position), static_cast<unsigned long long>(size)));
          const int64_t held = handshake(peer, begin, aborted, suspended);
          if (aborted || suspended) break;
          if (held < 0 || static_cast<uint64_t>(held) > size) {
            log(FormatText("[filexfer] re-sync got no resume reply (%lld), suspend", static_cast<long long>(held)));
            suspended = true;
            channelMissing = true;
            break;
          }
          log(FormatText("[filexfer] re-sync: sender at %llu, receiver has %lld (lost %lld bytes)",
                         static_cast<unsigned long long>(position), static_cast<long long>(held),
                         static_cast<long long>(position) - static_cast<long long>(held)));
          ::lseek(fd, static_cast<off_t>(held), SEEK_SET);
          position = static_cast<uint64_t>(held);
          sinceSync = 0;
          windowStart = Clock::now();
          windowPosition = position;
          resynced = true;
          break;
        }
        if (SecondsSince(*firstClosed) < timings_.channelWaitSeconds) {
          std::this_thread::sleep_for(kChannelPoll);
          continue;
        }
      }
      if (firstClosed) log(FormatText("[filexfer] data channel not open for %.1fs", SecondsSince(*firstClosed)));
      log(FormatText("[filexfer] send failed rc=%d at %llu/%llu", rc, static_cast<unsigned long long>(position),
                     static_cast<unsigned long long>(size)));
      if (rc == kSendNoChannel) {
        suspended = true;
        channelMissing = true;
      } else {
        aborted = true;
      }
      break;
    }
    if (aborted || suspended || resynced) continue;
    const double window = SecondsSince(windowStart);
    if (window >= timings_.progressSeconds) {
      const int percent = PercentOf(position, size);
      const double mbps = MegabitsPerSecond(position - windowPosition, window);
      log(FormatText("[filexfer] send %d%%  %llu/%llu  inst=%.2fMbps  backpressure=%llu waited=%lldms", percent,
                     static_cast<unsigned long long>(position), static_cast<unsigned long long>(size), mbps,
                     static_cast<unsigned long long>(backPressure), static_cast<long long>(waitedMs)));
      status(FormatText("发送中 %d%%  %.2f Mbps  背压 %llu 次", percent, mbps,
                        static_cast<unsigned long long>(backPressure)));
      progress(title, position, size, mbps);
      windowStart = Clock::now();
      windowPosition = position;
    }
  }
  ::close(fd);

  const bool rejected = rejected_;
  if (aborted && !rejected) sendControl(peer, std::string(kFileAbort));
  if (!aborted && !suspended) sendControl(peer, std::string(kFileEnd));
  const double elapsed = SecondsSince(t0);
  const double average = MegabitsPerSecond(total, elapsed);
  log(FormatText("[filexfer] send %s name=%s size=%llu sent=%llu time=%.2fs avg=%.2fMbps backpressure_events=%llu "
                 "total_wait=%lldms",
                 aborted ? "ABORTED" : suspended ? "SUSPENDED" : "DONE", result.name.c_str(),
                 static_cast<unsigned long long>(size), static_cast<unsigned long long>(total), elapsed, average,
                 static_cast<unsigned long long>(backPressure), static_cast<long long>(waitedMs)));
  result.rejected = rejected;
  result.position = position;
  result.channelMissing = channelMissing;
  if (aborted) {
    result.kind = FileSendResult::Kind::kAborted;
    result.status = readFailed ? "发送已中止:文件读取失败" : "发送已中止";
  } else if (suspended) {
    result.kind = FileSendResult::Kind::kSuspended;
    result.status = FormatText("连接中断,已发 %d%%,重新连上后自动续传", PercentOf(position, size, 100));
  } else {
    result.kind = FileSendResult::Kind::kDone;
    result.status = FormatText("已发完,等待对端确认:%llu KB,用时 %.2fs,均速 %.2f Mbps,背压 %llu 次",
                               static_cast<unsigned long long>(size / 1024), elapsed, average,
                               static_cast<unsigned long long>(backPressure));
    progress(FormatText("已发完「%s」,等待对方确认…", result.name.c_str()), size, size, -1);
  }
  finish(result);
}

}  // namespace kestov
