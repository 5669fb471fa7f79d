#include "internal/file_log_sink.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_reader.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

extern char** environ;

namespace orvan {
namespace {

using test::ReadFile;
using test::TempDir;
using test::TestKeys;

const std::string kRule(40, '=');
// "[YYYY-MM-DD HH:MM:SS.mmm] [INFO] "
constexpr size_t kInfoPrefixBytes = 33;
constexpr size_t kHeadBytes = 41 + 18 + 9 + 23 + 1 + 40 + 2;
constexpr size_t kEncryptedHeaderBytes = 4 + 1 + 2 + 256;
constexpr size_t kFrameOverheadBytes = 4 + 12 + 16;

std::vector<std::string> LogFiles(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name.rfind("orvan_", 0) == 0) names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string FileName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Text of a log file; encrypted files are decrypted with the test key.
std::string ReadLogText(const std::string& path) {
  const std::string bytes = ReadFile(path);
  if (!tools::IsEncryptedLog(bytes)) return bytes;
  tools::LogReadResult result = tools::ReadLogBytes(bytes, TestKeys().privatePem);
  EXPECT_TRUE(result.ok) << result.error;
  return result.text;
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

void SetMtime(const std::string& path, time_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Unix ms of a local calendar time, so expectations hold in any time zone.
int64_t LocalMs(int year, int month, int day, int hour, int minute, int second, int millis) {
  tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&local)) * 1000 + millis;
}

struct ManualClock {
  std::atomic<int64_t> nowMs{0};
  FileLogSinkImpl::Clock fn() {
    return [this] { return nowMs.load(); };
  }
};

std::unique_ptr<FileLogSinkImpl> PlainSink(const std::string& folder, size_t maxBytes,
                                           FileLogSinkImpl::Clock clock = nullptr) {
  return std::make_unique<FileLogSinkImpl>(folder, maxBytes, "", std::move(clock));
}

std::unique_ptr<FileLogSinkImpl> EncryptedSink(const std::string& folder, size_t maxBytes) {
  return std::make_unique<FileLogSinkImpl>(folder, maxBytes, TestKeys().publicPem, nullptr);
}

// Another process holding the exclusive flock on a file, as a second SDK
// process writing into the same folder would.
class ForeignLockHolder {
 public:
  explicit ForeignLockHolder(const std::string& path) : path_(path) {
    const char* argv[] = {"sh", "-c", "exec 9<\"$0\" && flock -x 9 && exec sleep 30",
                          path.c_str(), nullptr};
    if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (LockedElsewhere(path)) {
        held_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~ForeignLockHolder() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    // flock(1) shares the shell's open file and may not have exited yet: the
    // lock is gone only once no process holds that file any more.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (LockedElsewhere(path_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  bool held() const { return held_; }

  static bool LockedElsewhere(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool refused = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return refused;
  }

 private:
  std::string path_;
  pid_t pid_ = -1;
  bool held_ = false;
};

// ---- formats and filters -------------------------------------------------

TEST(LogFormat, FileNamesAndTimestampsUseLocalTimeWithThreeDigitMilliseconds) {
  struct Case {
    int64_t ms;
    int pid;
    const char* name;
    const char* stamp;
  } cases[] = {
      {LocalMs(2025, 1, 2, 3, 4, 5, 67), 812, "orvan_20250102_030405_067_812.log",
       "2025-01-02 03:04:05.067"},
      {LocalMs(2024, 12, 31, 23, 59, 59, 999), 1, "orvan_20241231_235959_999_1.log",
       "2024-12-31 23:59:59.999"},
      {LocalMs(2030, 6, 15, 12, 0, 0, 0), 4194304, "orvan_20300615_120000_000_4194304.log",
       "2030-06-15 12:00:00.000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogFileName(c.ms, c.pid), c.name);
    EXPECT_EQ(LogLineTimestamp(c.ms), c.stamp);
  }
}

TEST(LogFormat, LinesCarrySeverityNameAndEndInOneLineFeed) {
  const int64_t ms = LocalMs(2025, 1, 2, 3, 4, 5, 7);
  const std::string stamp = "[2025-01-02 03:04:05.007] ";
  struct Case {
    int severity;
    std::string message;
    std::string line;
  } cases[] = {
      {0, "a", stamp + "[VERBOSE] a\n"},
      {1, "b", stamp + "[INFO] b\n"},
      {2, "c", stamp + "[WARN] c\n"},
      {3, "d\n", stamp + "[ERROR] d\n"},
      {4, "", stamp + "[NONE] \n"},
      {5, "x", stamp + "[UNKNOWN] x\n"},
      {1, "two\n\n", stamp + "[INFO] two\n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLogLine(ms, static_cast<webrtc::LoggingSeverity>(c.severity), c.message),
              c.line);
  }
}

TEST(LogFormat, NoiseFilterDropsOnlyLibwebrtcInfoAndEncoderVerboseLines) {
  struct Case {
    const char* message;
    webrtc::LoggingSeverity severity;
    bool noisy;
  } cases[] = {
      {"(pacing_controller.cc:120): pacing", webrtc::LS_INFO, true},
      {"(pacing_controller.cc:120): from (ours.cpp:3): x", webrtc::LS_INFO, false},
      {"(delay_based_bwe.cc:9): Current BWE 500", webrtc::LS_INFO, true},
      {"(delay_based_bwe.cc:9): Current BWE, Probing unsuccessful", webrtc::LS_INFO, false},
      {"(probe_controller.cc:9): Probing successful", webrtc::LS_INFO, false},
      {"(delay_based_bwe.cc:9): Current BWE 500", webrtc::LS_WARNING, false},
      {"Current BWE 500 without a source location", webrtc::LS_INFO, false},
      {"(port.cc:1): Will not log any more", webrtc::LS_INFO, true},
      {"(audio_device_buffer.cc:77): stats", webrtc::LS_INFO, true},
      {"(peer_connection.cc:5): Set ICE ufrag: abc", webrtc::LS_INFO, true},
      {"(peer_connection.cc:5): set ice ufrag: abc", webrtc::LS_INFO, false},
      {"(video_stream_encoder.cc:1): EncodeVideoFrame", webrtc::LS_VERBOSE, true},
      {"(video_stream_encoder.cc:1): AugmentEncodedImage", webrtc::LS_VERBOSE, true},
      {"(video_stream_encoder.cc:1): other", webrtc::LS_VERBOSE, false},
      {"(video_stream_encoder.cc:1): EncodeVideoFrame", webrtc::LS_INFO, false},
      {"(pacing_controller.cc:120): pacing", webrtc::LS_ERROR, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsNoisyLogLine(c.message, c.severity), c.noisy) << c.message;
  }
}

// ---- the sink ------------------------------------------------------------

TEST(FileLogSink, NewFileStartsWithHeadAndIsUserOnly) {
  TempDir dir;
  const std::string folder = dir.file("logs");
  auto sink = PlainSink(folder, 1 << 20);
  ASSERT_TRUE(sink->fileOpened());
  sink->OnLogMessage("hello", webrtc::LS_WARNING);
  sink->OnLogMessage("plain info");
  sink->flushNow(10000);

  const std::string path = sink->currentPath();
  EXPECT_EQ(path.substr(0, folder.size() + 1), folder + "/");
  const std::string name = FileName(path);
  EXPECT_EQ(name.size(), std::string("orvan_20250102_030405_067_").size() +
                             std::to_string(getpid()).size() + 4);
  EXPECT_EQ(name.substr(name.size() - std::to_string(getpid()).size() - 5),
            "_" + std::to_string(getpid()) + ".log");

  const std::string text = ReadFile(path);
  ASSERT_GE(text.size(), kHeadBytes);
  EXPECT_EQ(text.substr(0, 68), kRule + "\nOrvanSDK Log File\nCreated: ");
  EXPECT_EQ(text.substr(91), "\n" + kRule + "\n\n" + text.substr(kHeadBytes));
  const std::string lines = text.substr(kHeadBytes);
  EXPECT_EQ(lines.substr(25, 13), " [WARN] hello");
  EXPECT_NE(lines.find("] [INFO] plain info\n"), std::string::npos);

  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(FileLogSink, LibwebrtcLogStatementsReachTheSinkWithTheirSourceLocation) {
  TempDir dir;
  auto sink = PlainSink(dir.path(), 1 << 20);
  webrtc::LogMessage::AddLogToStream(sink.get(), webrtc::LS_INFO);
  RTC_LOG(LS_INFO) << "through libwebrtc " << 42;
  RTC_LOG(LS_INFO) << "Current BWE 123 kbps";  // a libwebrtc location makes it noise
  webrtc::LogMessage::RemoveLogToStream(sink.get());
  sink->flushNow(10000);

  const std::string text = ReadFile(sink->currentPath());
  EXPECT_NE(text.find("] [INFO] (file_log_sink_test.cc:"), std::string::npos) << text;
  EXPECT_NE(text.find("): through libwebrtc 42\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("through libwebrtc 42\n\n"), std::string::npos) << "doubled line feed";
  EXPECT_EQ(text.find("Current BWE"), std::string::npos);
}

TEST(FileLogSink, ThrottleKeepsOneSendTimeLineInFiveSeconds) {
  TempDir dir;
  ManualClock clock;
  auto sink = PlainSink(dir.path(), 1 << 20, clock.fn());
  const std::string kLine = "Failed to lookup send time for packet";
  sink->OnLogMessage(kLine + " t=0", webrtc::LS_WARNING);  // clock at 0: first one is kept
  clock.nowMs = 1000;
  sink->OnLogMessage(kLine + " t=1000", webrtc::LS_WARNING);
  clock.nowMs = 6000;
  sink->OnLogMessage(kLine + " t=6000", webrtc::LS_ERROR);
  clock.nowMs = 10999;
  sink->OnLogMessage(kLine + " t=10999", webrtc::LS_INFO);
  clock.nowMs = 11000;
  sink->OnLogMessage(kLine + " t=11000", webrtc::LS_VERBOSE);
  sink->OnLogMessage("unrelated line", webrtc::LS_INFO);
  sink->flushNow(10000);

  const std::string text = ReadFile(sink->currentPath());
  EXPECT_NE(text.find("t=0\n"), std::string::npos);
  EXPECT_EQ(text.find("t=1000\n"), std::string::npos);
  EXPECT_NE(text.find("t=6000\n"), std::string::npos);
  EXPECT_EQ(text.find("t=10999\n"), std::string::npos);
  EXPECT_NE(text.find("t=11000\n"), std::string::npos);
  EXPECT_NE(text.find("unrelated line\n"), std::string::npos);
}

TEST(FileLogSink, ErrorLinesReachTheDiskWithoutAFlushRequest) {
  TempDir dir;
  auto sink = PlainSink(dir.path(), 1 << 20);
  sink->OnLogMessage("urgent", webrtc::LS_ERROR);
  // The periodic flush comes after 3 s; an error line is flushed by its own pass.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  while (ReadFile(sink->currentPath()).find("[ERROR] urgent\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(ReadFile(sink->currentPath()).find("[ERROR] urgent\n"), std::string::npos);
}

TEST(FileLogSink, FullQueueDropsLinesAndReportsTheCount) {
  TempDir dir;
  auto sink = PlainSink(dir.path(), 64 << 20);
  // Holding the writer is the only deterministic way to fill the queue: a real
  // writer empties it as fast as the test can fill it.
  sink->holdWriterForTesting(true);
  for (size_t i = 0; i <= kLogQueueCapacity; ++i) sink->OnLogMessage("line " + std::to_string(i));
  sink->holdWriterForTesting(false);
  sink->flushNow(30000);

  const std::string text = ReadFile(sink->currentPath());
  const std::string notice = "[logger] dropped 1 messages (queue full, disk too slow)\n";
  const size_t noticeAt = text.find(notice);
  ASSERT_NE(noticeAt, std::string::npos);
  EXPECT_EQ(noticeAt, kHeadBytes) << "the notice comes before the lines of its pass";
  EXPECT_EQ(CountOf(text, "] [INFO] line "), kLogQueueCapacity);
  EXPECT_NE(text.find("] [INFO] line 16383\n"), std::string::npos);
  EXPECT_EQ(text.find("] [INFO] line 16384\n"), std::string::npos);

  sink->OnLogMessage("after");
  sink->flushNow(10000);
  EXPECT_EQ(CountOf(ReadFile(sink->currentPath()), "[logger] dropped"), 1u);
}

TEST(FileLogSink, FlushNowHonoursItsLimitAndDestructionWritesEverythingQueued) {
  TempDir dir;
  auto sink = PlainSink(dir.path(), 1 << 20);
  const std::string path = sink->currentPath();
  sink->holdWriterForTesting(true);
  sink->OnLogMessage("waiting for the writer");

  // With the writer held no flush can complete: these return by their limits.
  const auto start = std::chrono::steady_clock::now();
  sink->flushNow(0);
  sink->flushNow(-5);
  sink->flushNow(30);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  std::atomic<bool> waiterDone{false};
  FileLogSinkImpl* raw = sink.get();
  std::thread waiter([&] {
    raw->flushNow(60000);
    waiterDone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(waiterDone.load());
  sink->holdWriterForTesting(false);
  waiter.join();
  EXPECT_NE(ReadFile(path).find("] [INFO] waiting for the writer\n"), std::string::npos);

  sink->holdWriterForTesting(true);
  sink->OnLogMessage("queued before destruction");
  sink.reset();
  EXPECT_NE(ReadFile(path).find("] [INFO] queued before destruction\n"), std::string::npos);
}

TEST(FileLogSink, UnusableFolderDiscardsLines) {
  TempDir dir;
  const std::string notAFolder = dir.write("plain-file", "x");
  auto sink = PlainSink(notAFolder + "/logs", 1 << 20);
  EXPECT_FALSE(sink->fileOpened());
  sink->OnLogMessage("goes nowhere", webrtc::LS_ERROR);
  sink->flushNow(10000);
  EXPECT_EQ(ReadFile(notAFolder), "x");
}

// ---- reuse and cleanup ---------------------------------------------------

TEST(FileLogSink, NewestSmallPlainFileIsReusedWithAMarker) {
  TempDir dir;
  const std::string older = dir.write("orvan_20240101_000000_000_1.log", "older\n");
  const std::string newest = dir.write("orvan_20240101_000001_000_1.log", "newest\n");
  const time_t now = time(nullptr);
  SetMtime(older, now - 200);
  SetMtime(newest, now - 100);

  auto sink = PlainSink(dir.path(), 1 << 20);
  EXPECT_EQ(sink->currentPath(), newest);
  sink->OnLogMessage("appended");
  sink->flushNow(10000);
  sink.reset();

  const std::string text = ReadFile(newest);
  const std::string markerStart = "newest\n\n" + kRule + "\nOrvanSDK Log Continued\nResumed: ";
  ASSERT_EQ(text.substr(0, markerStart.size()), markerStart);
  EXPECT_EQ(text.substr(markerStart.size() + 23, 44), "\n" + kRule + "\n\n[");
  EXPECT_NE(text.find("] [INFO] appended\n"), std::string::npos);
  EXPECT_EQ(ReadFile(older), "older\n");
  EXPECT_EQ(LogFiles(dir.path()).size(), 2u);
}

TEST(FileLogSink, UnsuitableNewestFileIsNotReused) {
  const size_t kLimit = 1000;
  struct Case {
    const char* what;
    std::string content;
    bool encryptedSink;
    bool lockedByOtherProcess;
    bool zeroMtime;
  } cases[] = {
      {"at the size limit", std::string(kLimit, 'x'), false, false, false},
      {"encrypted", std::string("OLOG\x01\x00\x01", 7) + "rest", false, false, false},
      {"modification time 0", "plain\n", false, false, true},
      {"sink encrypts", "plain\n", true, false, false},
      {"locked by another process", "plain\n", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string existing = dir.write("orvan_20240101_000000_000_1.log", c.content);
    SetMtime(existing, c.zeroMtime ? 0 : time(nullptr) - 100);
    std::unique_ptr<ForeignLockHolder> holder;
    if (c.lockedByOtherProcess) {
      holder = std::make_unique<ForeignLockHolder>(existing);
      ASSERT_TRUE(holder->held());
    }
    auto sink = c.encryptedSink ? EncryptedSink(dir.path(), kLimit) : PlainSink(dir.path(), kLimit);
    EXPECT_TRUE(sink->fileOpened());
    EXPECT_NE(sink->currentPath(), existing);
    sink.reset();
    EXPECT_EQ(ReadFile(existing), c.content);
    EXPECT_EQ(LogFiles(dir.path()).size(), 2u);
  }
}

TEST(FileLogSink, OnlyRegularFilesCountAsLogFiles) {
  TempDir dir;
  // Opening a FIFO for reading would block the sink until a writer appears.
  const std::string fifo = dir.file("orvan_20240101_000000_000_1.log");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.file("orvan_20240101_000001_000_1.log").c_str(), 0700), 0);
  for (int i = 0; i < 6; ++i) {
    dir.write("orvan_2023010" + std::to_string(i) + "_000000_000_1.log", std::string(100, 'x'));
  }
  auto sink = PlainSink(dir.path(), 100);
  EXPECT_TRUE(sink->fileOpened());
  struct stat st;
  EXPECT_EQ(stat(fifo.c_str(), &st), 0);
  EXPECT_EQ(stat(dir.file("orvan_20240101_000001_000_1.log").c_str(), &st), 0);
  EXPECT_EQ(LogFiles(dir.path()).size(), 2u + 5u);
}

TEST(FileLogSink, NewFileKeepsTheFiveNewestAndNeverRemovesLockedFiles) {
  TempDir dir;
  const time_t now = time(nullptr);
  std::vector<std::string> old;
  for (int i = 0; i < 8; ++i) {
    // Full files, so none is reused; mtimes give a clear age order.
    old.push_back(dir.write("orvan_2024010" + std::to_string(i) + "_000000_000_1.log",
                            std::string(100, 'x')));
    SetMtime(old.back(), now - 1000 + i);
  }
  {
    ForeignLockHolder holder(old[0]);  // the oldest, held by another writer
    ASSERT_TRUE(holder.held());
    auto sink = PlainSink(dir.path(), 100);
    // The five newest (the new file among them) plus the locked one.
    std::vector<std::string> expected = {FileName(old[0]), FileName(old[4]), FileName(old[5]),
                                         FileName(old[6]), FileName(old[7]),
                                         FileName(sink->currentPath())};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(LogFiles(dir.path()), expected);
  }
  // Without the foreign lock, the next new file takes the oldest away.
  auto sink = PlainSink(dir.path(), 100);
  const std::vector<std::string> left = LogFiles(dir.path());
  EXPECT_EQ(left.size(), 5u);
  EXPECT_EQ(std::count(left.begin(), left.end(), FileName(old[0])), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), FileName(sink->currentPath())), 1);
}

// ---- rotation ------------------------------------------------------------

TEST(FileLogSink, PlainFileRotatesWhenTheNextLineWouldPassTheLimit) {
  TempDir dir;
  const std::string message(17, 'm');  // one line: 33 + 17 + 1 = 51 bytes
  const size_t lineBytes = kInfoPrefixBytes + message.size() + 1;
  auto sink = PlainSink(dir.path(), kHeadBytes + 2 * lineBytes);
  const std::string first = sink->currentPath();
  sink->OnLogMessage(message);
  sink->OnLogMessage(message);
  sink->flushNow(10000);
  EXPECT_EQ(ReadFile(first).size(), kHeadBytes + 2 * lineBytes) << "exactly at the limit";
  EXPECT_EQ(sink->currentPath(), first);

  sink->OnLogMessage("third");
  sink->flushNow(10000);
  const std::string second = sink->currentPath();
  ASSERT_NE(second, first);
  const std::string old = ReadFile(first);
  EXPECT_EQ(old.size(), kHeadBytes + 2 * lineBytes + 65);
  EXPECT_EQ(old.substr(old.size() - 65),
            "\n[LOG ROTATION] File size limit reached, rotating to new file...\n");
  const std::string fresh = ReadFile(second);
  EXPECT_EQ(fresh.substr(0, kRule.size() + 19), kRule + "\nOrvanSDK Log File\n");
  EXPECT_EQ(fresh.substr(kHeadBytes + 25), " [INFO] third\n");
}

TEST(FileLogSink, FastRotationNeverReopensAFileAndEveryFileTakesALine) {
  TempDir dir;
  // A limit below the head: every file takes exactly one line, and the files
  // are made within the same millisecond or so.
  auto sink = PlainSink(dir.path(), 1);
  for (int i = 0; i < 4; ++i) sink->OnLogMessage("line " + std::to_string(i));
  sink->flushNow(10000);
  const std::vector<std::string> files = LogFiles(dir.path());
  ASSERT_EQ(files.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    const std::string text = ReadFile(dir.file(files[i]));
    EXPECT_EQ(CountOf(text, "OrvanSDK Log File"), 1u) << files[i];
    EXPECT_EQ(CountOf(text, "] [INFO] line "), 1u) << files[i];
    EXPECT_NE(text.find("] [INFO] line " + std::to_string(i) + "\n"), std::string::npos);
  }
}

TEST(FileLogSink, TwoSinksInOneFolderWriteTwoFiles) {
  TempDir dir;
  auto a = PlainSink(dir.path(), 1 << 20);
  auto b = PlainSink(dir.path(), 1 << 20);
  ASSERT_NE(a->currentPath(), b->currentPath());
  a->OnLogMessage("from a");
  b->OnLogMessage("from b");
  a->flushNow(10000);
  b->flushNow(10000);
  EXPECT_EQ(ReadFile(a->currentPath()).find("from b"), std::string::npos);
  EXPECT_EQ(ReadFile(b->currentPath()).find("from a"), std::string::npos);
}

// ---- encrypted files -----------------------------------------------------

TEST(FileLogSink, EncryptedFileHoldsHeaderThenFramesOfHeadAndLines) {
  TempDir dir;
  auto sink = EncryptedSink(dir.path(), 1 << 20);
  ASSERT_TRUE(sink->fileOpened());
  sink->OnLogMessage("secret line", webrtc::LS_WARNING);
  sink->flushNow(10000);
  const std::string path = sink->currentPath();
  sink.reset();

  const std::string bytes = ReadFile(path);
  ASSERT_GT(bytes.size(), kEncryptedHeaderBytes + kFrameOverheadBytes);
  EXPECT_EQ(bytes.substr(0, 7), std::string("OLOG\x01\x00\x01", 7));
  EXPECT_EQ(bytes.find("secret line"), std::string::npos);
  EXPECT_EQ(bytes.substr(kEncryptedHeaderBytes + 4, 12), std::string(12, '\0'))
      << "the head is the file's first frame";
  const std::string text = ReadLogText(path);
  EXPECT_EQ(text.substr(0, kRule.size() + 19), kRule + "\nOrvanSDK Log File\n");
  EXPECT_EQ(text.substr(kHeadBytes + 25), " [WARN] secret line\n");
}

TEST(FileLogSink, EncryptedFilesRotateWithANewKeyAndNoNotice) {
  TempDir dir;
  const std::string message(20, 'e');
  const size_t frameBytes = kFrameOverheadBytes + kInfoPrefixBytes + message.size() + 1;
  const size_t firstFileBytes = kEncryptedHeaderBytes + kFrameOverheadBytes + kHeadBytes;
  auto sink = EncryptedSink(dir.path(), firstFileBytes + 2 * frameBytes);
  const std::string first = sink->currentPath();
  for (int i = 0; i < 3; ++i) sink->OnLogMessage(message);
  sink->flushNow(10000);
  const std::string second = sink->currentPath();
  sink.reset();
  ASSERT_NE(second, first);

  EXPECT_EQ(ReadFile(first).size(), firstFileBytes + 2 * frameBytes);
  const std::string oldText = ReadLogText(first);
  EXPECT_EQ(CountOf(oldText, message), 2u);
  EXPECT_EQ(oldText.find("LOG ROTATION"), std::string::npos);

  const std::string bytes = ReadFile(second);
  ASSERT_EQ(bytes.size(), firstFileBytes + frameBytes);
  EXPECT_NE(bytes.substr(7, 256), ReadFile(first).substr(7, 256)) << "fresh file key";
  EXPECT_EQ(bytes.substr(kEncryptedHeaderBytes + 4, 12), std::string(12, '\0'));
  EXPECT_EQ(bytes.substr(firstFileBytes + 4 + 4, 8), std::string("\x01\0\0\0\0\0\0\0", 8))
      << "the counter restarts: the line is frame 1 after the head";
  const std::string newText = ReadLogText(second);
  EXPECT_EQ(CountOf(newText, "OrvanSDK Log File"), 1u);
  EXPECT_EQ(CountOf(newText, message), 1u);
}

TEST(FileLogSink, UnusableKeyWritesPlainFiles) {
  TempDir dir;
  auto sink = std::make_unique<FileLogSinkImpl>(dir.path(), 1 << 20, "not a key", nullptr);
  sink->OnLogMessage("readable");
  sink->flushNow(10000);
  EXPECT_NE(ReadFile(sink->currentPath()).find("] [INFO] readable\n"), std::string::npos);
}

}  // namespace
}  // namespace orvan
