#include "internal/file_log_sink.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <vector>

namespace orvan {
namespace {

constexpr auto kFlushInterval = std::chrono::seconds(3);
constexpr int64_t kThrottleIntervalMs = 5000;
constexpr std::string_view kThrottledText = "Failed to lookup send time for packet";
constexpr std::string_view kLogFilePrefix = "orvan_";
constexpr std::string_view kLogFileMarker = ".log";
// User-only, as everything the SDK writes for this user (the files are 0600).
constexpr mode_t kLogFolderMode = 0700;
// Logs may hold personal data: files are for their owner only.
constexpr mode_t kLogFileMode = 0600;
// Names have millisecond resolution; a taken name moves on by 1 ms, this often.
constexpr int kMaxNameAttempts = 10000;
constexpr size_t kOutBufferBytes = 64 * 1024;

constexpr std::string_view kRule = "========================================";
constexpr std::string_view kRotationNotice =
    "\n[LOG ROTATION] File size limit reached, rotating to new file...\n";

constexpr std::string_view kNoisyFiles[] = {
    "pacing_controller.cc",
    "probe_controller.cc",
    "probe_bitrate_estimator.cc",
    "bitrate_allocator.cc",
    "bitrate_prober.cc",
    "aimd_rate_control.cc",
    "loss_based_bwe_v2.cc",
    "remote_bitrate_estimator_single_stream.cc",
    "transport_sequence_number_feedback_generator.cc",
    "alr_experiment.cc",
    "frame_cadence_adapter.cc",
    "overuse_frame_detector.cc",
    "usage_pattern.cc",
    "quality_scaler.cc",
    "input_volume_stats_reporter.cc",
    "transparent_mode.cc",
    "clipping_predictor.cc",
    "agc_manager_direct.cc",
    "audio_coding_module.cc",
    "rtp_demuxer.cc",
    "rtp_video_stream_receiver2.cc",
    "rtp_streams_synchronizer2.cc",
    "audio_device_buffer.cc",
};
static_assert(std::size(kNoisyFiles) == 23);

constexpr std::string_view kNoisyPatterns[] = {
    "ApplyConfig: AudioProcessing::Config",
    "ApplyOptions: AudioOptions",
    "ConfigureStream: {",
    "WebRtcVoiceMediaChannel::",
    "Setting voice channel options",
    "Set voice send channel options",
    "Set voice receive channel options",
    "Setting receive voice codecs",
    "AddSendStream:",
    "Add send stream ssrc",
    "Sent STUN BINDING",
    "Received STUN BINDING",
    "Call stats:",
    "PACER_STATS",
    "[PACER_STATS]",
    "Current BWE",
    "Probing successful",
    "Switch to HOLD",
    "Switch to INCREASING",
    "Switch to DECREASING",
    "Network manager has started",
    "Count of networks:",
    "Allocate ports on",
    "Allocation Phase=",
    "Gathered candidate:",
    "Port ready.",
    "Port created with network cost",
    "Port completed gathering candidates",
    "Adding allocated port",
    "Added port to allocator",
    "Discarding candidate because",
    "Set continual_gathering_policy",
    "Set backup connection ping interval",
    "Set ICE receiving timeout",
    "Set ping most likely connection",
    "Set stable_writable_connection_ping_interval",
    "Set presume writable when fully relayed",
    "Set regather_on_failed_networks_interval",
    "Set receiving_switching_delay",
    "ResetUnsignaledRecvStream",
    "Setting local voice description",
    "Setting local video description",
    "Setting remote voice description",
    "Setting remote video description",
    "Set ICE ufrag:",
    "Set Local Description complete",
    "Set Remote Description complete",
    "Created channel: {",
    "Using ALR experiment settings",
    "Using default encoder max bitrate",
    "Maximum interval between transport feedback",
    "Using aimd rate control",
    "Bandwidth probing enabled",
    "Using default network controller",
    "Injected APM submodules",
    "WebRtcVoiceEngine::WebRtcVoiceEngine",
    "WebRtcVideoEngine::WebRtcVideoEngine",
    "WebRtcVoiceEngine::Init",
    "Will not log any",
};
static_assert(std::size(kNoisyPatterns) == 59);

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

int64_t UnixNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Splits a Unix time in ms into whole seconds and 0..999 ms.
void SplitMs(int64_t unixMs, time_t& seconds, int& millis) {
  int64_t s = unixMs / 1000;
  int64_t ms = unixMs % 1000;
  if (ms < 0) {
    ms += 1000;
    s -= 1;
  }
  seconds = static_cast<time_t>(s);
  millis = static_cast<int>(ms);
}

const char* SeverityName(webrtc::LoggingSeverity severity) {
  switch (static_cast<int>(severity)) {
    case 0: return "VERBOSE";
    case 1: return "INFO";
    case 2: return "WARN";
    case 3: return "ERROR";
    case 4: return "NONE";
    default: return "UNKNOWN";
  }
}

std::string HeadText() {
  std::string head;
  head.append(kRule).append("\nOrvanSDK Log File\nCreated: ");
  head.append(LogLineTimestamp(UnixNowMs()));
  head.append("\n").append(kRule).append("\n\n");
  return head;
}

std::string ReuseMarker() {
  std::string marker = "\n";
  marker.append(kRule).append("\nOrvanSDK Log Continued\nResumed: ");
  marker.append(LogLineTimestamp(UnixNowMs()));
  marker.append("\n").append(kRule).append("\n\n");
  return marker;
}

std::string DropNotice(size_t count) {
  return "[logger] dropped " + std::to_string(count) +
         " messages (queue full, disk too slow)\n";
}

struct LogFileInfo {
  std::string path;
  timespec mtime;
};

bool NewerFirst(const LogFileInfo& a, const LogFileInfo& b) {
  if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
  if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
  return a.path > b.path;  // names carry their creation time
}

// Regular files of the folder named orvan_*.log*. Other kinds are skipped:
// opening a FIFO would block the writer.
std::vector<LogFileInfo> ScanLogFiles(const std::string& folder) {
  std::vector<LogFileInfo> files;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return files;
  while (dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(kLogFilePrefix) || !Contains(name, kLogFileMarker)) continue;
    std::string path = folder + "/" + std::string(name);
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({std::move(path), st.st_mtim});
  }
  closedir(dir);
  return files;
}

// Removes the file unless a writer (any process, this sink included) holds its lock.
void RemoveIfUnlocked(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) std::remove(path.c_str());
  close(fd);
}

}  // namespace

// ---- formatting ----------------------------------------------------------

std::string LogFileName(int64_t unixMs, int pid) {
  time_t seconds;
  int millis;
  SplitMs(unixMs, seconds, millis);
  tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%Y%m%d_%H%M%S", &local);
  char name[96];
  snprintf(name, sizeof(name), "orvan_%s_%03d_%d.log", stamp, millis, pid);
  return name;
}

std::string LogLineTimestamp(int64_t unixMs) {
  time_t seconds;
  int millis;
  SplitMs(unixMs, seconds, millis);
  // localtime_r per line is the caller's main formatting cost; one cached
  // second per thread removes it.
  thread_local time_t cachedSecond = -1;
  thread_local char cachedText[32] = {};
  if (seconds != cachedSecond) {
    tm local{};
    localtime_r(&seconds, &local);
    strftime(cachedText, sizeof(cachedText), "%Y-%m-%d %H:%M:%S", &local);
    cachedSecond = seconds;
  }
  char text[40];
  snprintf(text, sizeof(text), "%s.%03d", cachedText, millis);
  return text;
}

std::string FormatLogLine(int64_t unixMs, webrtc::LoggingSeverity severity,
                          const std::string& message) {
  std::string line;
  line.reserve(message.size() + 40);
  line.append("[").append(LogLineTimestamp(unixMs)).append("] [");
  line.append(SeverityName(severity)).append("] ").append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

bool IsNoisyLogLine(const std::string& message, webrtc::LoggingSeverity severity) {
  if (severity == webrtc::LS_INFO) {
    // Only lines with a libwebrtc source location ("(file.cc:NN): ") are
    // examined; ".cpp:" marks a line of the SDK's own sources.
    if (!Contains(message, ".cc:") || Contains(message, ".cpp:")) return false;
    if (Contains(message, "Probing successful") || Contains(message, "Probing unsuccessful")) {
      return false;
    }
    for (std::string_view file : kNoisyFiles) {
      if (Contains(message, file)) return true;
    }
    for (std::string_view pattern : kNoisyPatterns) {
      if (Contains(message, pattern)) return true;
    }
    return false;
  }
  if (severity == webrtc::LS_VERBOSE) {
    return Contains(message, "video_stream_encoder.cc") &&
           (Contains(message, "EncodeVideoFrame") || Contains(message, "AugmentEncodedImage"));
  }
  return false;
}

// ---- LogFileLock ---------------------------------------------------------

bool LogFileLock::acquire(const std::string& path) {
  release();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void LogFileLock::release() {
  if (fd_ >= 0) close(fd_);  // closing drops the flock
  fd_ = -1;
}

// ---- FileLogSinkImpl -----------------------------------------------------

FileLogSinkImpl::FileLogSinkImpl(const std::string& folder, size_t maxBytes)
    : FileLogSinkImpl(folder, maxBytes, EffectiveLogEncryptionKeyPem(), SteadyNowMs) {}

FileLogSinkImpl::FileLogSinkImpl(const std::string& folder, size_t maxBytes,
                                 const std::string& publicKeyPem, Clock clock)
    : logFolder_(folder), maxBytes_(maxBytes), clock_(clock ? std::move(clock) : SteadyNowMs) {
  if (!logFolder_.empty()) mkdir(logFolder_.c_str(), kLogFolderMode);  // may already exist
  cipher_ = std::make_unique<LogStreamCipher>(publicKeyPem);
  if (!tryReuseExistingLogFile()) openNewLogFile();
  fileOpened_ = fd_ >= 0;
  start();
}

FileLogSinkImpl::~FileLogSinkImpl() {
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    stopping_ = true;
  }
  wake_.notify_all();
  flushDone_.notify_all();
  if (writer_.joinable()) writer_.join();
  closeCurrentFile();
  cipher_.reset();
}

void FileLogSinkImpl::start() {
  writer_ = std::thread([this] { writerLoop(); });
}

std::string FileLogSinkImpl::currentPath() const {
  std::lock_guard<std::mutex> guard(pathLock_);
  return currentPath_;
}

void FileLogSinkImpl::holdWriterForTesting(bool hold) {
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    writerHeld_ = hold;
  }
  wake_.notify_all();
}

void FileLogSinkImpl::OnLogMessage(const std::string& message) {
  OnLogMessage(message, webrtc::LS_INFO);
}

void FileLogSinkImpl::OnLogMessage(const std::string& message,
                                   webrtc::LoggingSeverity severity) {
  if (Contains(message, kThrottledText)) {
    const int64_t now = clock_();
    if (lastThrottledEmitMs_ != INT64_MIN && now - lastThrottledEmitMs_ < kThrottleIntervalMs) {
      return;
    }
    lastThrottledEmitMs_ = now;
  }
  if (IsNoisyLogLine(message, severity)) return;

  Entry entry{FormatLogLine(UnixNowMs(), severity, message), severity > webrtc::LS_WARNING};
  bool wasEmpty;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    if (queue_.size() >= kLogQueueCapacity) {
      ++droppedCount_;
      return;
    }
    wasEmpty = queue_.empty();
    queue_.push_back(std::move(entry));
  }
  // The writer sleeps only on an empty queue, so only the first line of a
  // batch needs to wake it; this saves a futex call per line.
  if (wasEmpty) wake_.notify_one();
}

void FileLogSinkImpl::flushNow(int32_t timeoutMs) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int32_t>(timeoutMs, 0));
  std::unique_lock<std::mutex> lock(queueLock_);
  if (stopping_) return;
  const uint64_t ticket = ++flushRequested_;
  wake_.notify_all();
  flushDone_.wait_until(lock, deadline,
                        [&] { return flushCompleted_ >= ticket || stopping_; });
}

void FileLogSinkImpl::writerLoop() {
  auto lastFlush = std::chrono::steady_clock::now();
  bool unflushed = false;
  for (;;) {
    std::deque<Entry> batch;
    size_t dropped = 0;
    uint64_t ticket = 0;
    bool flushWanted = false;
    bool stopping = false;
    {
      std::unique_lock<std::mutex> lock(queueLock_);
      wake_.wait_for(lock, kFlushInterval, [this] {
        return stopping_ ||
               (!writerHeld_ && (!queue_.empty() || flushRequested_ > flushCompleted_));
      });
      if (stopping_ && queue_.empty()) break;
      if (!writerHeld_ || stopping_) {
        batch.swap(queue_);
        dropped = droppedCount_;
        droppedCount_ = 0;
        ticket = flushRequested_;
        flushWanted = flushRequested_ > flushCompleted_;
      }
      stopping = stopping_;
    }

    bool urgent = false;
    if (fd_ >= 0) {
      if (dropped > 0) {
        writeOne(DropNotice(dropped));
        urgent = true;
      }
      for (const Entry& entry : batch) {
        writeOne(entry.line);
        urgent = urgent || entry.isUrgent;
      }
      if (dropped > 0 || !batch.empty()) unflushed = true;
    }
    batch.clear();  // before a flush waiter resumes, not while it runs

    const auto now = std::chrono::steady_clock::now();
    if (unflushed &&
        (flushWanted || stopping || urgent || now - lastFlush >= kFlushInterval)) {
      flushOut();
      unflushed = false;
      lastFlush = now;
    }

    if (flushWanted) {
      {
        std::lock_guard<std::mutex> guard(queueLock_);
        flushCompleted_ = std::max(flushCompleted_, ticket);
      }
      flushDone_.notify_all();
    }
  }
  if (unflushed) flushOut();
}

void FileLogSinkImpl::writeOne(const std::string& line) {
  if (fd_ < 0) return;  // a failed rotation leaves no file; lines are lost
  if (!encryptedStream_) {
    if (fileHasLines_ && currentSize_ + line.size() > maxBytes_) {
      writeOut(std::string(kRotationNotice));
      flushOut();
      openNewLogFile();
      if (fd_ < 0) return;
    }
    writeOut(line);
    currentSize_ += line.size();
    fileHasLines_ = true;
    return;
  }

  std::string frame = cipher_->encryptFrame(line);
  if (frame.empty()) return;  // this line is lost, the file goes on
  if (fileHasLines_ && currentSize_ + frame.size() > maxBytes_) {
    openNewLogFile();
    if (fd_ < 0) return;
    frame = encryptedStream_ ? cipher_->encryptFrame(line) : line;
    if (frame.empty()) return;
  }
  writeOut(frame);
  currentSize_ += frame.size();
  fileHasLines_ = true;
}

bool FileLogSinkImpl::tryReuseExistingLogFile() {
  if (cipher_->usable()) return false;  // an encrypted sink always starts a new file

  const LogFileInfo* newest = nullptr;
  std::vector<LogFileInfo> files = ScanLogFiles(logFolder_);
  for (const LogFileInfo& file : files) {
    if (file.mtime.tv_sec == 0) continue;
    if (!newest || NewerFirst(file, *newest)) newest = &file;
  }
  if (!newest) return false;
  const std::string path = newest->path;

  int readFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (readFd < 0) return false;
  struct stat st;
  if (fstat(readFd, &st) != 0 || static_cast<uint64_t>(st.st_size) >= maxBytes_) {
    close(readFd);
    return false;
  }
  char magic[4];
  const ssize_t got = read(readFd, magic, sizeof(magic));
  close(readFd);
  // Plain lines never go into an encrypted file.
  if (got == 4 && std::string_view(magic, 4) == std::string_view(kEncryptedLogMagic, 4)) {
    return false;
  }

  lock_.release();
  if (!lock_.acquire(path)) return false;  // another process writes it
  fd_ = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd_ < 0) {
    lock_.release();
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(pathLock_);
    currentPath_ = path;
  }
  encryptedStream_ = false;
  fileHasLines_ = true;
  currentSize_ = static_cast<size_t>(st.st_size);
  const std::string marker = ReuseMarker();
  writeOut(marker);
  flushOut();
  currentSize_ += marker.size();
  return true;
}

void FileLogSinkImpl::openNewLogFile() {
  closeCurrentFile();

  // Create the file exclusively: a name already taken (a file made in the same
  // millisecond by this process) moves on by 1 ms instead of being appended to.
  const int pid = static_cast<int>(getpid());
  int64_t stampMs = UnixNowMs();
  std::string path;
  int fd = -1;
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt, ++stampMs) {
    path = logFolder_ + "/" + LogFileName(stampMs, pid);
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, kLogFileMode);
    if (fd >= 0 || errno != EEXIST) break;
  }
  {
    std::lock_guard<std::mutex> guard(pathLock_);
    currentPath_ = path;
  }
  fd_ = fd;
  currentSize_ = 0;
  encryptedStream_ = false;
  fileHasLines_ = false;

  if (fd_ >= 0) {
    lock_.acquire(path);  // without the lock the file is still written
    const std::string head = HeadText();
    std::string header = cipher_->usable() ? cipher_->beginFile() : std::string();
    if (!header.empty()) {
      encryptedStream_ = true;
      const std::string frame = cipher_->encryptFrame(head);
      writeOut(header);
      writeOut(frame);
      currentSize_ = header.size() + frame.size();
    } else {
      writeOut(head);
      currentSize_ = head.size();
    }
    flushOut();
  }
  cleanupOldLogFiles(kLogFilesKept);
}

void FileLogSinkImpl::cleanupOldLogFiles(int keep) {
  std::vector<LogFileInfo> files = ScanLogFiles(logFolder_);
  if (files.size() <= static_cast<size_t>(keep)) return;
  std::sort(files.begin(), files.end(), NewerFirst);
  for (size_t i = static_cast<size_t>(keep); i < files.size(); ++i) {
    RemoveIfUnlocked(files[i].path);
  }
}

void FileLogSinkImpl::closeCurrentFile() {
  if (fd_ >= 0) {
    flushOut();
    close(fd_);
    fd_ = -1;
  }
  outBuffer_.clear();
  lock_.release();
}

void FileLogSinkImpl::writeOut(const std::string& bytes) {
  outBuffer_.append(bytes);
  if (outBuffer_.size() >= kOutBufferBytes) flushOut();
}

void FileLogSinkImpl::flushOut() {
  size_t done = 0;
  while (fd_ >= 0 && done < outBuffer_.size()) {
    const ssize_t n = ::write(fd_, outBuffer_.data() + done, outBuffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // disk full or I/O error: what is buffered is lost
    done += static_cast<size_t>(n);
  }
  outBuffer_.clear();
}

}  // namespace orvan
