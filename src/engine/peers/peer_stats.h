// Condenses a peer connection's standard statistics report into the two
// StreamStats records of one remote user: what is received from it and what
// is sent to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/stats/rtc_stats_report.h"
#include "orvan/stream_stats.h"
#include "orvan/video_renderer.h"

namespace orvan {

namespace internal {

// The part of the codec's mime type after the first "/" ("video/H264" ->
// "H264"), the whole type without one; empty when `codecId` names no codec.
std::string codecMimeSubtype(const webrtc::RTCStatsReport& report,
                             const std::optional<std::string>& codecId);

}  // namespace internal

// The statistics memory of one peer connection between reports: the previous
// byte totals and time (rates are computed against them), the renderer's
// previous presented count, and the last codec and candidate texts, which a
// report that lacks them keeps.
//
// A video stream that has carried no bytes yet (the negotiated screen stream
// while nobody shares) lends no per-stream field (size, rates, frame count,
// codec, implementation, target): its zero frame count would otherwise hide
// the camera's progress.
//
// This libwebrtc has no inbound `retransmittedPacketsReceived`:
// `retransmittedPackets` stays 0.
//
// Threads: reports are condensed one at a time by the one thread that
// delivers them (the WebRTC signaling thread); no lock of its own.
class PeerStatsCondenser {
 public:
  struct Records {
    StreamStats remote;  // received from the peer
    StreamStats local;   // sent to the peer
  };

  explicit PeerStatsCondenser(std::string peerId) : peerId_(std::move(peerId)) {}

  // `nowMs` is libwebrtc's millisecond clock; `renderer` the peer's camera
  // renderer, or null.
  Records condense(const webrtc::RTCStatsReport& report, int64_t nowMs,
                   const IVideoRenderer* renderer);

 private:
  // Keeps a text across reports: an empty one takes the cached value, a
  // non-empty one replaces it.
  static void keep(std::string& field, std::string& cache);
  void logUplinkCodecChange(const StreamStats& local);

  const std::string peerId_;
  int64_t lastStatsMs_ = 0;
  const IVideoRenderer* lastRenderer_ = nullptr;  // identity only, never dereferenced
  int64_t lastPresentedCount_ = -1;
  std::string lastLoggedVideoCodec_;
  std::string lastLoggedEncoder_;
  std::string localVideoCodec_, localAudioCodec_, localImplementation_;
  std::string remoteVideoCodec_, remoteAudioCodec_, remoteImplementation_;
  std::string mediaRemoteIP_, mediaTransport_, localCandidateType_, remoteCandidateType_;
  int32_t mediaRemotePort_ = 0;
  uint64_t lastVideoBytesReceived_ = 0;
  uint64_t lastAudioBytesReceived_ = 0;
  uint64_t lastVideoBytesSent_ = 0;
  uint64_t lastAudioBytesSent_ = 0;
};

}  // namespace orvan
