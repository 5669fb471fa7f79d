#include "diagnostics/ts_probe.h"

#include <time.h>

#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "internal/webrtc_compat.h"

namespace orvan::diagnostics::ts_probe {
namespace {

constexpr int32_t kCell = 8;
constexpr int kCells = 42;

struct Record {
  int64_t acquireUs = 0;
  int64_t contentUs = 0;
  bool hasContent = false;
  int64_t deliverUs = 0;
  int64_t encodeStartUs = 0;
  int64_t encodeEndUs = 0;
  size_t bytes = 0;
  uint32_t rtpTimestamp = 0;
  bool gateDropped = false;
};

enum Counter { kContent, kDecodeFailures, kOutOfScreen, kGateDrops, kDeliveries, kEncodeEnds, kPrinted, kCounters };

std::mutex g_mutex;
std::unordered_map<int64_t, Record> g_records;
std::unordered_map<uint16_t, int64_t> g_byFrameId;
uint16_t g_nextFrameId = 0;
uint32_t g_counters[kCounters] = {};

bool Bright(const uint8_t* row, int32_t x, int cell) {
  const uint8_t* pixel = row + 4 * static_cast<int64_t>(x + kCell * cell + kCell / 2);
  return pixel[0] + pixel[1] + pixel[2] > 384;
}

double Ms(int64_t stageUs, int64_t contentUs) { return static_cast<double>(stageUs - contentUs) / 1000.0; }

void MaybePrintLocked(int64_t capture) {
  auto it = g_records.find(capture);
  if (it == g_records.end() || !it->second.hasContent) return;
  const Record& r = it->second;
  char line[256];
  if (r.gateDropped) {
    std::snprintf(line, sizeof(line), "[TS] content=%lld acquire=+%.2f GATE-DROPPED", static_cast<long long>(r.contentUs),
                  Ms(r.acquireUs, r.contentUs));
  } else if (r.encodeEndUs == 0) {
    return;
  } else {
    std::snprintf(line, sizeof(line), "[TS] content=%lld acquire=+%.2f deliver=+%.2f encStart=+%.2f encEnd=+%.2f bytes=%zu rtp=%u",
                  static_cast<long long>(r.contentUs), Ms(r.acquireUs, r.contentUs), Ms(r.deliverUs, r.contentUs),
                  Ms(r.encodeStartUs, r.contentUs), Ms(r.encodeEndUs, r.contentUs), r.bytes, r.rtpTimestamp);
  }
  RTC_LOG(LS_WARNING) << line;
  ++g_counters[kPrinted];
  g_records.erase(it);
}

}  // namespace

bool Enabled() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return false;
}

bool ProbePosition(int32_t*, int32_t*) { return false; }
int32_t ProbeCell() { return kCell; }

int64_t NowUs() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC_RAW, &now);
  return (static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec) / 1000;
}

bool Decode(const uint8_t* row, int32_t x, uint32_t* code) {
  if (row == nullptr || code == nullptr || !Bright(row, x, 0) || Bright(row, x, 1)) return false;
  uint32_t value = 0;
  for (int cell = 2; cell < 34; ++cell) value = (value << 1) | (Bright(row, x, cell) ? 1u : 0u);
  uint32_t check = 0;
  for (int cell = 34; cell < kCells; ++cell) check = (check << 1) | (Bright(row, x, cell) ? 1u : 0u);
  if (check != ((value + (value >> 8) + (value >> 16) + (value >> 24)) & 0xFF)) return false;
  *code = value;
  return true;
}

void OnAcquired(int64_t, int64_t) { std::lock_guard<std::mutex> lock(g_mutex); }

void OnContent(int64_t capture, uint32_t code) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_records.find(capture);
  if (it == g_records.end()) return;
  ++g_counters[kContent];
  Record& r = it->second;
  r.contentUs = r.acquireUs - static_cast<int64_t>(static_cast<uint32_t>(r.acquireUs - code));
  r.hasContent = true;
  RTC_LOG(LS_WARNING) << "[TS2] capture=" << capture << " content=" << r.contentUs << " acquire_us=" << r.acquireUs;
  MaybePrintLocked(capture);
}

uint16_t OnDelivered(int64_t capture) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_records.find(capture);
  if (it == g_records.end()) return 0;
  it->second.deliverUs = NowUs();
  RTC_LOG(LS_WARNING) << "[TS2] capture=" << capture << " stage=" << "delivered" << " t_us=" << it->second.deliverUs;
  ++g_counters[kDeliveries];
  if (++g_nextFrameId == 0) g_nextFrameId = 1;
  g_byFrameId[g_nextFrameId] = capture;
  return g_nextFrameId;
}

void OnGateDropped(int64_t capture, int64_t supersededBy) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_records.find(capture);
  if (it == g_records.end()) return;
  it->second.gateDropped = true;
  RTC_LOG(LS_WARNING) << "[TS2] capture=" << capture << " stage=gate_drop t_us=" << NowUs()
                      << " superseded_by=" << supersededBy;
  ++g_counters[kGateDrops];
  MaybePrintLocked(capture);
}

void OnDecodeFailed() {
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_counters[kDecodeFailures];
}

void OnOutOfScreen() {
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_counters[kOutOfScreen];
}

void OnEncodeStart(uint16_t id) {
  if (id == 0) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto mapped = g_byFrameId.find(id);
  if (mapped == g_byFrameId.end()) return;
  auto it = g_records.find(mapped->second);
  if (it == g_records.end()) return;
  it->second.encodeStartUs = NowUs();
  RTC_LOG(LS_WARNING) << "[TS2] capture=" << mapped->second << " stage=" << "encode_start"
                      << " t_us=" << it->second.encodeStartUs;
}

void OnEncodeEnd(uint16_t id, size_t bytes, uint32_t rtpTimestamp) {
  if (id == 0) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto mapped = g_byFrameId.find(id);
  if (mapped == g_byFrameId.end()) return;
  const int64_t capture = mapped->second;
  g_byFrameId.erase(mapped);
  ++g_counters[kEncodeEnds];
  auto it = g_records.find(capture);
  if (it == g_records.end()) return;
  it->second.encodeEndUs = NowUs();
  RTC_LOG(LS_WARNING) << "[TS2] capture=" << capture << " stage=" << "encode_end" << " t_us=" << it->second.encodeEndUs;
  it->second.bytes = bytes;
  it->second.rtpTimestamp = rtpTimestamp;
  MaybePrintLocked(capture);
}

void OnEncodeInput(int64_t, int64_t, int64_t, int64_t) { std::lock_guard<std::mutex> lock(g_mutex); }
void OnEncodeInputRetry(int64_t, int64_t, int64_t) { std::lock_guard<std::mutex> lock(g_mutex); }

}  // namespace orvan::diagnostics::ts_probe
