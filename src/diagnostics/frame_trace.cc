#include "diagnostics/frame_trace.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <unordered_map>

#include "internal/internal_config.h"
#include "internal/logger.h"
#include "internal/webrtc_compat.h"

namespace orvan::diagnostics::frame_trace {
namespace {

constexpr size_t kMaxTracked = 64;
constexpr int kFlushEveryRows = 60;

struct Rec {
  int64_t contentUs = -1;
  uint64_t seq = 0;
  int32_t frameId = -1;
  uint32_t rtpTs = 0;
  int32_t width = 0;
  int32_t height = 0;
  int64_t firstPktUs = -1;
  int64_t lastPktUs = -1;
  int64_t decodedUs = -1;
  int64_t submitUs = -1;
  int64_t renderEntryUs = -1;
  int64_t publishUs = -1;
  int64_t pickupUs = -1;
  int64_t presentCallUs = -1;
};

// -1: not read yet; 0 off; 1 on.
std::atomic<int> g_enabled{-1};

std::mutex g_mutex;
std::unordered_map<const void*, Rec> g_pending;
std::map<uint64_t, Rec> g_submitted;
uint64_t g_nextSeq = 1;
FILE* g_file = nullptr;
bool g_openFailed = false;
int g_unflushed = 0;
std::string g_outputDir;
std::string g_path;

// The encoded-video dump; its own switch, files and lock. Lock order: the
// dump's lock, then g_mutex.
std::atomic<int> g_dumpEnabled{-1};
std::mutex g_dumpMutex;
FILE* g_dumpBits = nullptr;
FILE* g_dumpIndex = nullptr;
uint64_t g_dumpCount = 0;
bool g_dumpFailed = false;
std::string g_dumpPath;

std::string OutputDirectoryLocked() {
  if (!g_outputDir.empty()) return g_outputDir;
  const std::string dir = Logger::getInstance().logDirectory();
  return dir.empty() ? "/tmp" : dir;
}

void CloseLocked() {
  if (g_file != nullptr) std::fclose(g_file);
  g_file = nullptr;
  g_openFailed = false;
  g_unflushed = 0;
}

// The output folder and `prefix` followed by the local time.
std::string OutputBaseLocked(const char* prefix) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm local = {};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof(stamp), "%Y%m%d_%H%M%S", &local);
  return OutputDirectoryLocked() + "/" + prefix + stamp;
}

// The first line of a CSV file: maps the monotonic times to wall time.
void WriteClockHeader(FILE* file) {
  const int64_t wallUs = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  std::fprintf(file, "# clock: monotonic us (CLOCK_MONOTONIC); at host_us=%lld wall_epoch_us=%lld\n",
               static_cast<long long>(NowUs()), static_cast<long long>(wallUs));
}

void WriteLocked(const Rec& rec, int64_t glassUs, const char* result) {
  if (g_file == nullptr) {
    if (g_openFailed) return;
    g_path = OutputBaseLocked("frame_trace_") + ".csv";
    g_file = std::fopen(g_path.c_str(), "w");
    if (g_file == nullptr) {
      g_openFailed = true;
      RTC_LOG(LS_WARNING) << "[FrameTrace] cannot open " << g_path;
      return;
    }
    WriteClockHeader(g_file);
    std::fputs("seq,frame_id,rtp_ts,width,height,first_pkt_us,last_pkt_us,decoded_us,submit_us,glass_us,result,"
               "content_qpc_low32_us,render_entry_us,publish_us,pickup_us,present_call_us\n",
               g_file);
    std::fflush(g_file);
    RTC_LOG(LS_WARNING) << "[FrameTrace] writing " << g_path;
  }
  std::fprintf(g_file, "%llu,%d,%u,%d,%d,%lld,%lld,%lld,%lld,%lld,%s,%lld,%lld,%lld,%lld,%lld\n",
               static_cast<unsigned long long>(rec.seq), rec.frameId, rec.rtpTs, rec.width, rec.height,
               static_cast<long long>(rec.firstPktUs), static_cast<long long>(rec.lastPktUs),
               static_cast<long long>(rec.decodedUs), static_cast<long long>(rec.submitUs),
               static_cast<long long>(glassUs), result != nullptr ? result : "",
               static_cast<long long>(rec.contentUs), static_cast<long long>(rec.renderEntryUs),
               static_cast<long long>(rec.publishUs), static_cast<long long>(rec.pickupUs),
               static_cast<long long>(rec.presentCallUs));
  if (++g_unflushed >= kFlushEveryRows) {
    std::fflush(g_file);
    g_unflushed = 0;
  }
}

// Writes and forgets the pending record with the smallest seq.
void EvictOldestPendingLocked() {
  auto oldest = g_pending.begin();
  for (auto it = g_pending.begin(); it != g_pending.end(); ++it) {
    if (it->second.seq < oldest->second.seq) oldest = it;
  }
  WriteLocked(oldest->second, -1, "lost");
  g_pending.erase(oldest);
}

}  // namespace

bool Enabled() {
  int state = g_enabled.load(std::memory_order_relaxed);
  if (__builtin_expect(state < 0, 0)) {
    const bool on = orvan::internal::InternalConfig::instance().getBool("diag", "frame_trace").value_or(false);
    int expected = -1;
    g_enabled.compare_exchange_strong(expected, on ? 1 : 0);
    state = g_enabled.load(std::memory_order_relaxed);
  }
  return state == 1;
}

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void OnDecoded(const void* frame, int32_t frameId, uint32_t rtpTs, int32_t width, int32_t height,
               int64_t firstPktUs, int64_t lastPktUs, int64_t decodedUs, int64_t contentUs) {
  if (!Enabled() || frame == nullptr) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (auto it = g_pending.find(frame); it != g_pending.end()) {
    WriteLocked(it->second, -1, "lost");
    g_pending.erase(it);
  }
  if (g_pending.size() >= kMaxTracked) EvictOldestPendingLocked();
  Rec rec;
  rec.seq = g_nextSeq++;
  rec.frameId = frameId;
  rec.rtpTs = rtpTs;
  rec.width = width;
  rec.height = height;
  rec.firstPktUs = firstPktUs;
  rec.lastPktUs = lastPktUs;
  rec.decodedUs = decodedUs;
  rec.contentUs = contentUs;
  g_pending[frame] = rec;
}

void OnDropped(const void* frame, const char* reason) {
  if (!Enabled()) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_pending.find(frame);
  if (it == g_pending.end()) return;
  WriteLocked(it->second, -1, reason);
  g_pending.erase(it);
}

uint64_t OnSubmitted(const void* frame, int64_t submitUs) {
  if (!Enabled()) return 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_pending.find(frame);
  if (it == g_pending.end()) return 0;
  Rec rec = it->second;
  g_pending.erase(it);
  rec.submitUs = submitUs;
  const uint64_t seq = rec.seq;
  g_submitted[seq] = rec;
  while (g_submitted.size() > kMaxTracked) {
    WriteLocked(g_submitted.begin()->second, -1, "lost");
    g_submitted.erase(g_submitted.begin());
  }
  return seq;
}

void OnEnqueued(const void* frame, int64_t enqueueUs) {
  if (!Enabled()) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_pending.find(frame);
  if (it == g_pending.end()) return;
  Rec rec = it->second;
  g_pending.erase(it);
  rec.submitUs = enqueueUs;
  WriteLocked(rec, -1, "enqueued");
}

void OnStages(uint64_t seq, int64_t renderEntryUs, int64_t publishUs, int64_t pickupUs, int64_t presentCallUs) {
  if (!Enabled() || seq == 0) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_submitted.find(seq);
  if (it == g_submitted.end()) return;
  it->second.renderEntryUs = renderEntryUs;
  it->second.publishUs = publishUs;
  it->second.pickupUs = pickupUs;
  it->second.presentCallUs = presentCallUs;
}

void OnFinished(uint64_t seq, int64_t submitUs, int64_t glassUs, const char* result) {
  if (!Enabled() || seq == 0) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_submitted.find(seq);
  if (it == g_submitted.end()) return;
  it->second.submitUs = submitUs;
  WriteLocked(it->second, glassUs, result);
  g_submitted.erase(it);
}

void OnPresented(uint64_t seq, int64_t glassUs) {
  if (!Enabled() || seq == 0) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_submitted.find(seq);
  if (it == g_submitted.end()) return;
  WriteLocked(it->second, glassUs, glassUs > 0 ? "shown" : "not_shown");
  g_submitted.erase(it);
}

bool DumpEnabled() {
  int state = g_dumpEnabled.load(std::memory_order_relaxed);
  if (__builtin_expect(state < 0, 0)) {
    const bool on = orvan::internal::InternalConfig::instance().getBool("diag", "dump_video").value_or(false);
    int expected = -1;
    g_dumpEnabled.compare_exchange_strong(expected, on ? 1 : 0);
    state = g_dumpEnabled.load(std::memory_order_relaxed);
  }
  return state == 1;
}

void DumpEncoded(bool hevc, const uint8_t* data, size_t size, uint32_t rtpTs, bool keyFrame, int32_t width,
                 int32_t height, int64_t firstPktUs, int64_t lastPktUs, int64_t decodeUs) {
  if (data == nullptr || size == 0 || !DumpEnabled()) return;
  std::lock_guard<std::mutex> dumpLock(g_dumpMutex);
  if (g_dumpBits == nullptr) {
    if (g_dumpFailed) return;
    std::string base;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      base = OutputBaseLocked("video_dump_");
    }
    // The first frame's codec names the file for the rest of the process.
    g_dumpPath = base + (hevc ? ".h265" : ".h264");
    g_dumpBits = std::fopen(g_dumpPath.c_str(), "wb");
    g_dumpIndex = std::fopen((base + ".csv").c_str(), "w");
    if (g_dumpBits == nullptr || g_dumpIndex == nullptr) {
      if (g_dumpBits != nullptr) std::fclose(g_dumpBits);
      if (g_dumpIndex != nullptr) std::fclose(g_dumpIndex);
      g_dumpBits = g_dumpIndex = nullptr;
      g_dumpFailed = true;
      RTC_LOG(LS_WARNING) << "[VideoDump] cannot open " << base << ".*";
      return;
    }
    WriteClockHeader(g_dumpIndex);
    std::fputs("idx,offset,size,key,rtp_ts,width,height,first_pkt_us,last_pkt_us,decode_us\n", g_dumpIndex);
    RTC_LOG(LS_WARNING) << "[VideoDump] writing " << g_dumpPath;
  }
  const long offset = std::ftell(g_dumpBits);
  std::fwrite(data, 1, size, g_dumpBits);
  std::fprintf(g_dumpIndex, "%llu,%ld,%zu,%d,%u,%d,%d,%lld,%lld,%lld\n", static_cast<unsigned long long>(g_dumpCount),
               offset, size, keyFrame ? 1 : 0, rtpTs, width, height, static_cast<long long>(firstPktUs),
               static_cast<long long>(lastPktUs), static_cast<long long>(decodeUs));
  if (++g_dumpCount % kFlushEveryRows == 0) {
    std::fflush(g_dumpBits);
    std::fflush(g_dumpIndex);
  }
}

void SetDumpEnabledForTesting(bool enabled) {
  std::lock_guard<std::mutex> dumpLock(g_dumpMutex);
  g_dumpEnabled.store(enabled ? 1 : 0);
  if (g_dumpBits != nullptr) std::fclose(g_dumpBits);
  if (g_dumpIndex != nullptr) std::fclose(g_dumpIndex);
  g_dumpBits = g_dumpIndex = nullptr;
  g_dumpCount = 0;
  g_dumpFailed = false;
}

std::string CurrentDumpPath() {
  std::lock_guard<std::mutex> dumpLock(g_dumpMutex);
  if (g_dumpBits == nullptr) return {};
  std::fflush(g_dumpBits);
  std::fflush(g_dumpIndex);
  return g_dumpPath;
}

void SetEnabledForTesting(bool enabled) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_enabled.store(enabled ? 1 : 0);
  g_pending.clear();
  g_submitted.clear();
  CloseLocked();
}

void SetOutputDirectoryForTesting(const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_outputDir = dir;
  CloseLocked();
}

std::string CurrentPath() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_file != nullptr) std::fflush(g_file);
  return g_file != nullptr ? g_path : std::string();
}

}  // namespace orvan::diagnostics::frame_trace
