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

void WriteLocked(const Rec& rec, int64_t glassUs, const char* result) {
  if (g_file == nullptr) {
    if (g_openFailed) return;
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local = {};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof(stamp), "%Y%m%d_%H%M%S", &local);
    g_path = OutputDirectoryLocked() + "/frame_trace_" + stamp + ".csv";
    g_file = std::fopen(g_path.c_str(), "w");
    if (g_file == nullptr) {
      g_openFailed = true;
      RTC_LOG(LS_WARNING) << "[FrameTrace] cannot open " << g_path;
      return;
    }
    const int64_t wallUs = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    std::fprintf(g_file, "# clock: monotonic us (CLOCK_MONOTONIC); at host_us=%lld wall_epoch_us=%lld\n",
                 static_cast<long long>(NowUs()), static_cast<long long>(wallUs));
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
