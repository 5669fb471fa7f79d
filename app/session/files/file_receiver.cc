#include "session/files/file_receiver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "session/files/receive_folder.h"
#include "session/files/transfer_text.h"
#include "session/protocol/control_message.h"

namespace kestov {
namespace {

// Room left free beyond the file itself.
constexpr uint64_t kFreeSpaceMargin = 64ull << 20;
constexpr double kStalePartSeconds = 86400;
constexpr double kProgressSeconds = 0.5;
constexpr double kTailWaitSeconds = 10;
constexpr char kUnnamedPeer[] = "对端";
// Received bytes are handed to the disk in windows of this size while the
// transfer runs, and made durable on a background thread window by window
// (one sync at a time), so the fsync before the file goes into place commits
// little more than the last window. Writing out alone was not enough: on ext4
// the final fsync of 512 MiB still waited 0.1-0.3 s for the journal commit of
// the whole file's allocations; synced as it arrives, 10-40 ms.
constexpr uint64_t kWritebackWindowBytes = 8ull << 20;

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A descriptor of its own (an open file description of its own) on the
// partial file `name` that `file` has open, for the background syncs: a
// write-back error is reported once per open file description, so one that a
// background sync reports is still reported to the final fsync on `file`.
// Null when the entry is no longer that file.
std::shared_ptr<const int> SyncDescriptor(const ReceiveFolder& folder, const std::string& name, int file) {
  const int other = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (other < 0) return nullptr;
  struct stat mine {};
  struct stat found {};
  if (::fstat(file, &mine) != 0 || ::fstat(other, &found) != 0 || mine.st_dev != found.st_dev ||
      mine.st_ino != found.st_ino) {
    ::close(other);
    return nullptr;
  }
  return std::shared_ptr<const int>(new int(other), [](const int* fd) {
    ::close(*fd);
    delete fd;
  });
}

}  // namespace

FileReceiver::FileReceiver(ISessionScheduler& scheduler, IFileTransferView& view, SessionLogSink log,
                           std::function<void(const std::string&, const std::string&)> reply,
                           FreeSpaceSource freeSpace)
    : scheduler_(scheduler),
      view_(view),
      log_(std::move(log)),
      reply_(std::move(reply)),
      freeSpace_(std::move(freeSpace)) {}

FileReceiver::~FileReceiver() {
  *alive_ = false;
  if (watchdog_ != 0) scheduler_.cancel(watchdog_);
  closeFile();
}

void FileReceiver::log(const std::string& line) const {
  if (log_) log_(line);
}

std::string FileReceiver::title() const { return FormatText("正在接收「%s」", finalName_.c_str()); }

void FileReceiver::closeFile() {
  if (file_ >= 0) ::close(file_);
  file_ = -1;
  // A sync still queued or running keeps its own reference.
  syncFile_.reset();
  emptyOffer_ = false;
}

void FileReceiver::keep(const std::string& folder, const std::string& partial) {
  forget(folder, partial);
  kept_.emplace_back(folder, partial);
  while (kept_.size() > kMaxKeptPartials) {
    const auto [oldFolder, oldPartial] = kept_.front();
    kept_.pop_front();
    ReceiveFolder(oldFolder).removePartial(oldPartial);
    log("[filexfer] drop kept part " + oldFolder + "/" + oldPartial);
  }
}

void FileReceiver::forget(const std::string& folder, const std::string& partial) {
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->first == folder && it->second == partial) {
      kept_.erase(it);
      return;
    }
  }
}

void FileReceiver::sweepStaleParts(const std::string& folderPath) {
  const double now = scheduler_.now();
  if (const auto last = lastSweep_.find(folderPath);
      last != lastSweep_.end() && now - last->second < kStaleSweepSeconds) {
    return;
  }
  lastSweep_[folderPath] = now;
  auto found = std::make_shared<std::vector<std::string>>();
  std::weak_ptr<bool> alive = alive_;
  scheduler_.runInBackground(
      [folderPath, found] {
        const ReceiveFolder folder(folderPath);
        if (folder.valid()) *found = folder.findStale(kStalePartSeconds);
      },
      [this, alive, folderPath, found] {
        if (alive.expired() || !*alive.lock() || found->empty()) return;
        ReceiveFolder folder(folderPath);
        if (!folder.valid()) return;
        for (const std::string& name : *found) {
          // An offer may have taken it up since the scan.
          if (active() && folder_ && folder_->path() == folderPath && name == partialName_) continue;
          if (!folder.removeIfStale(name, kStalePartSeconds)) continue;
          forget(folderPath, name);
          log("[filexfer] remove stale part " + folderPath + "/" + name);
        }
      });
}

std::string FileReceiver::begin(const std::string& from, std::string_view params, const std::string& folderPath,
                                const std::string& channelId) {
  const std::optional<FileOffer> offer = ParseFileOffer(params);
  if (!offer) {
    log("[filexfer] recv reject malformed offer: " + LoggableControlMessage(params));
    return std::string(kFileRejectPrefix) + std::string(kRejectMalformed);
  }
  // A new offer suspends the running receive, keeping its partial file.
  suspend();

  auto folder = std::make_unique<ReceiveFolder>(folderPath);
  const std::string partial = PartialFileName(channelId, offer->name);
  auto openFailed = [&] {
    log("[filexfer] recv reject open-failed: " + folderPath + "/" + partial);
    view_.showStatus("接收失败:无法建文件");
    return std::string(kFileRejectPrefix) + std::string(kRejectOpenFailed);
  };
  if (!folder->valid()) return openFailed();
  sweepStaleParts(folderPath);

  uint64_t held = 0;
  forget(folderPath, partial);
  if (const auto existing = folder->fileSize(partial)) {
    const auto tag = folder->readSizeTag(partial);
    if (offer->resumable && tag && *tag == offer->size && offer->size >= *existing && offer->size != 0) {
      held = *existing;
    } else {
      folder->removePartial(partial);
    }
  }
  // An empty file has nothing to write: it is made when its end comes, so
  // an offer that never ends leaves nothing behind.
  int file = -1;
  if (offer->size != 0) {
    const uint64_t need = offer->size - held;
    if (const auto available = freeSpace_(folder->fd()); available && *available != 0 &&
        (need > *available || *available - need < kFreeSpaceMargin)) {
      log(FormatText("[filexfer] recv reject no-space: need=%llu free=%llu", static_cast<unsigned long long>(need),
                     static_cast<unsigned long long>(*available)));
      view_.showStatus("磁盘空间不足,已拒收");
      return std::string(kFileRejectPrefix) + std::string(kRejectNoSpace);
    }
    file = folder->openPartial(partial);
    if (file < 0) return openFailed();
    if (!folder->writeSizeTag(partial, file, offer->size) || ::ftruncate(file, static_cast<off_t>(held)) != 0 ||
        ::lseek(file, 0, SEEK_END) < 0) {
      ::close(file);
      folder->removePartial(partial);
      return openFailed();
    }
  }

  syncFile_ = file >= 0 ? SyncDescriptor(*folder, partial, file) : nullptr;
  folder_ = std::move(folder);
  file_ = file;
  emptyOffer_ = offer->size == 0;
  partialName_ = partial;
  finalName_ = offer->name;
  from_ = from;
  expected_ = offer->size;
  got_ = resumedFrom_ = gotAtLog_ = held;
  writebackFrom_ = held;
  overflow_ = writeFailed_ = false;
  dropped_ = 0;
  t0_ = tLog_ = scheduler_.now();
  log(FormatText("[filexfer] recv begin name=%s size=%llu from=%s offset=%llu resumable=%d -> %s",
                 LoggableControlMessage(finalName_).c_str(), static_cast<unsigned long long>(expected_),
                 LoggableUserId(from).c_str(), static_cast<unsigned long long>(held), offer->resumable ? 1 : 0,
                 (folderPath + "/" + partial).c_str()));
  view_.showStatus(held > 0 ? FormatText("续传 %s,从 %d%% 接着收…", finalName_.c_str(), PercentOf(held, expected_))
                            : "开始接收文件…");
  view_.showProgress(title(), held, expected_, -1);
  if (!offer->resumable) return {};
  return std::string(kFileResumePrefix) + std::to_string(held);
}

void FileReceiver::data(const std::string& from, const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return;
  if (!active() || from != from_) {
    if (dropped_++ == 0) {
      log("[filexfer] recv drop: data arrived with no active transfer (file:begin missing/rejected)");
    }
    return;
  }
  // Nothing beyond the announced size reaches the disk.
  const uint64_t room = expected_ - got_;
  size_t length = bytes.size();
  if (length > room) {
    overflow_ = true;
    length = static_cast<size_t>(room);
  }
  if (length > 0 && !writeFailed_) {
    if (WriteAll(file_, bytes.data(), length)) {
      got_ += length;
      startWriteback();
    } else {
      writeFailed_ = true;
      log(FormatText("[filexfer] recv write failed at %llu/%llu: errno=%d", static_cast<unsigned long long>(got_),
                     static_cast<unsigned long long>(expected_), errno));
    }
  }
  const double now = scheduler_.now();
  if (now - tLog_ >= kProgressSeconds) {
    const double mbps = MegabitsPerSecond(got_ - gotAtLog_, now - tLog_);
    log(FormatText("[filexfer] recv %d%%  %llu/%llu  inst=%.2fMbps", PercentOf(got_, expected_),
                   static_cast<unsigned long long>(got_), static_cast<unsigned long long>(expected_), mbps));
    view_.showProgress(title(), got_, expected_, mbps);
    tLog_ = now;
    gotAtLog_ = got_;
  }
  if (endPending_ && got_ >= expected_) {
    const std::string to = endFrom_;
    const std::string ack = finish();
    if (!ack.empty() && reply_) reply_(to, ack);
  }
}

void FileReceiver::startWriteback() {
  if (got_ - writebackFrom_ < kWritebackWindowBytes) return;
  // Starts the write-out and returns; a failure here is no failure of the
  // transfer: the fsync at the end still decides.
  ::sync_file_range(file_, static_cast<off64_t>(writebackFrom_), static_cast<off64_t>(got_ - writebackFrom_),
                    SYNC_FILE_RANGE_WRITE);
  writebackFrom_ = got_;
  syncInBackground();
}

void FileReceiver::syncInBackground() {
  // One at a time: a window that fills while a sync runs is taken by the next.
  if (!syncFile_ || syncQueued_) return;
  syncQueued_ = true;
  std::weak_ptr<bool> alive = alive_;
  scheduler_.runInBackground([file = syncFile_] { ::fdatasync(*file); },
                             [this, alive] {
                               if (alive.expired() || !*alive.lock()) return;
                               syncQueued_ = false;
                             });
}

std::string FileReceiver::end(const std::string& from) {
  if (!active()) {
    if (dropped_ != 0) {
      log(FormatText("[filexfer] recv end without begin, dropped %llu chunks", static_cast<unsigned long long>(dropped_)));
    }
    dropped_ = 0;
    return {};
  }
  if (from != from_) return {};
  if (expected_ != 0 && got_ < expected_ && !writeFailed_) {
    endPending_ = true;
    endFrom_ = from;
    log(FormatText("[filexfer] recv got file:end at %llu/%llu, waiting for the tail",
                   static_cast<unsigned long long>(got_), static_cast<unsigned long long>(expected_)));
    armTailWatchdog(++endGeneration_, got_);
    return {};
  }
  return finish();
}

void FileReceiver::armTailWatchdog(uint64_t generation, uint64_t lastGot) {
  if (watchdog_ != 0) scheduler_.cancel(watchdog_);
  std::weak_ptr<bool> alive = alive_;
  watchdog_ = scheduler_.postDelayed(kTailWaitSeconds, [this, alive, generation, lastGot] {
    if (alive.expired() || !*alive.lock()) return;
    watchdog_ = 0;
    if (!endPending_ || generation != endGeneration_) return;
    if (got_ != lastGot) {
      armTailWatchdog(generation, got_);
      return;
    }
    log(FormatText("[filexfer] recv tail stalled at %llu/%llu for %.0fs, finishing as incomplete",
                   static_cast<unsigned long long>(got_), static_cast<unsigned long long>(expected_), kTailWaitSeconds));
    const std::string to = endFrom_;
    const std::string ack = finish();
    if (!ack.empty() && reply_) reply_(to, ack);
  });
}

void FileReceiver::clearEndPending() {
  endPending_ = false;
  ++endGeneration_;
  endFrom_.clear();
  if (watchdog_ != 0) scheduler_.cancel(watchdog_);
  watchdog_ = 0;
}

std::string FileReceiver::finish() {
  const double elapsed = scheduler_.now() - t0_;
  const double average = MegabitsPerSecond(got_ - resumedFrom_, elapsed);
  if (emptyOffer_ && !overflow_) {
    file_ = folder_->openPartial(partialName_);
    if (file_ >= 0 && ::ftruncate(file_, 0) != 0) closeFile();
  }
  // Complete only when exactly the announced bytes are on disk and safely so.
  struct stat info {};
  bool complete = !overflow_ && !writeFailed_ && got_ == expected_ && file_ >= 0 && ::fsync(file_) == 0 &&
                  ::fstat(file_, &info) == 0 && static_cast<uint64_t>(info.st_size) == expected_;
  std::string path;
  if (complete) {
    if (const auto placed = folder_->placeFinal(partialName_, finalName_)) {
      folder_->removeSizeTag(partialName_, file_);
      path = folder_->path() + "/" + *placed;
    } else {
      log("[filexfer] recv could not move the file into place: " + finalName_);
      complete = false;
    }
  }
  closeFile();
  if (!complete) folder_->removePartial(partialName_);
  log(FormatText("[filexfer] recv DONE name=%s got=%llu/%llu resumed_from=%llu time=%.2fs avg=%.2fMbps %s",
                 (complete ? path : finalName_).c_str(), static_cast<unsigned long long>(got_),
                 static_cast<unsigned long long>(expected_), static_cast<unsigned long long>(resumedFrom_), elapsed,
                 average, complete ? "OK" : "SIZE-MISMATCH"));
  if (complete) {
    view_.showFinished(FormatText("传输完成:已接收「%s」", finalName_.c_str()), true, path);
    view_.fileReceived(path, from_.empty() ? kUnnamedPeer : from_);
    view_.showStatus(FormatText("接收完成:%llu KB,用时 %.2fs,均速 %.2f Mbps,已存到 %s",
                                static_cast<unsigned long long>(got_ / 1024), elapsed, average,
                                TildePath(path).c_str()));
  } else {
    view_.showFinished("接收不完整,已删除,请重新发送", false, {});
    view_.showStatus(FormatText("接收不完整,已删除:%llu KB,用时 %.2fs,均速 %.2f Mbps",
                                static_cast<unsigned long long>(got_ / 1024), elapsed, average));
  }
  const uint64_t got = got_;
  from_.clear();
  clearEndPending();
  return FormatText("file:ack=%llu|%s", static_cast<unsigned long long>(got), complete ? "ok" : "size-mismatch");
}

void FileReceiver::abort(const std::string& from) {
  if (!active() || from != from_) return;
  closeFile();
  log(FormatText("[filexfer] recv ABORTED at %llu/%llu", static_cast<unsigned long long>(got_),
                 static_cast<unsigned long long>(expected_)));
  folder_->removePartial(partialName_);
  from_.clear();
  clearEndPending();
  view_.showStatus("接收中止");
  view_.showFinished("接收已中止", false, {});
}

void FileReceiver::suspend() {
  if (!active()) return;
  const bool onDisk = file_ >= 0;
  closeFile();
  if (onDisk) keep(folder_->path(), partialName_);
  const int percent = PercentOf(got_, expected_);
  log(FormatText("[filexfer] recv SUSPENDED at %llu/%llu, keep %s", static_cast<unsigned long long>(got_),
                 static_cast<unsigned long long>(expected_), (folder_->path() + "/" + partialName_).c_str()));
  from_.clear();
  clearEndPending();
  view_.showStatus(FormatText("传输中断:已收 %d%%,等对端连回来续传", percent));
  view_.showFinished(FormatText("连接中断,已收 %d%%,对方连回来后自动续传", percent), false, {});
}

}  // namespace kestov
