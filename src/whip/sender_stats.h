// The publisher's sender statistics, read from libwebrtc's stats reports.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "api/stats/rtc_stats_report.h"
#include "api/stats/rtc_stats.h"

namespace orvan::internal {

struct WhipPushStats {
  int32_t videoBitrateKbps = 0;
  int32_t audioBitrateKbps = 0;
  int64_t totalBitrateBps = 0;
  int32_t fps = 0;
  int32_t width = 0;
  int32_t height = 0;
  double rttMs = 0;
  // Lost video packets against packets sent of the same stream, between two
  // receiver reports, percent.
  double packetLossRate = 0;
  int64_t packetsLost = 0;
  // Video packets sent, all video streams.
  int64_t packetsSent = 0;
  int32_t targetBitrateKbps = 0;
  int64_t videoBytesSent = 0;
  int64_t audioBytesSent = 0;
  std::string videoCodec;
  std::string audioCodec;
  std::string videoEncoder;
  std::string qualityLimitationReason;
  std::string mediaRemoteIP;
  int32_t mediaRemotePort = 0;
  std::string mediaTransport;
};

// "H264" of the codec "video/H264" that `codecId` names in `report`; empty
// when it is not there.
std::string CodecMimeSubtype(const webrtc::RTCStatsReport& report, const webrtc::RTCStatsMember<std::string>& codecId);

// The media path of a report's selected candidate pair (the first pair,
// replaced by a nominated one): its current round trip and remote address.
struct SelectedCandidatePath {
  double rttMs = -1;  // -1: not measured
  bool haveRemote = false;
  std::string remoteIp;
  int32_t remotePort = 0;
  std::string transport;
};
SelectedCandidatePath SelectCandidatePath(const webrtc::RTCStatsReport& report);

// Turns successive reports into rates. Free-threaded: reports arrive on the
// signaling thread, copies are taken on any thread.
class SenderStats {
 public:
  void apply(const webrtc::RTCStatsReport& report, int64_t nowMs);
  WhipPushStats snapshot() const;

 private:
  mutable std::mutex mutex_;
  WhipPushStats stats_;                 // guarded by mutex_
  int64_t prevMs_ = 0;              // guarded by mutex_
  int64_t prevVideoBytes_ = 0;      // guarded by mutex_
  int64_t prevAudioBytes_ = 0;      // guarded by mutex_
  int64_t prevFramesEncoded_ = 0;   // guarded by mutex_
  bool prevLossValid_ = false;      // guarded by mutex_
  int64_t prevLost_ = 0;            // guarded by mutex_
  int64_t prevMainPacketsSent_ = 0; // guarded by mutex_
};

}  // namespace orvan::internal
