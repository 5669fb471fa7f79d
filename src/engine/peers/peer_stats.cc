#include "engine/peers/peer_stats.h"

#include <algorithm>
#include <vector>

#include "api/stats/rtcstats_objects.h"
#include "internal/webrtc_compat.h"

namespace orvan {
namespace {

constexpr char kVideo[] = "video";
constexpr char kAudio[] = "audio";
constexpr double kMsPerSecond = 1000.0;

template <typename T>
std::optional<T> Opt(const webrtc::RTCStatsMember<T>& member) {
  if (!member.is_defined()) return std::nullopt;
  return *member;
}

std::optional<std::string> KindOf(const webrtc::RTCRTPStreamStats& stream) {
  return Opt(stream.kind);
}

const char* OrNone(const std::string& text) { return text.empty() ? "<none>" : text.c_str(); }

// Bytes seen in a report, summed or replaced per stream.
struct ByteTotal {
  uint64_t bytes = 0;
  bool seen = false;
};

// (new - previous) * 8 / interval kbps; no rate for a counter that went back.
int32_t RateKbps(const ByteTotal& total, uint64_t previous, int64_t intervalMs) {
  if (!total.seen || total.bytes < previous || intervalMs < 1) return 0;
  return static_cast<int32_t>((total.bytes - previous) * 8 / static_cast<uint64_t>(intervalMs));
}

}  // namespace

namespace internal {

std::string codecMimeSubtype(const webrtc::RTCStatsReport& report,
                             const std::optional<std::string>& codecId) {
  if (!codecId) return {};
  const auto* codec = report.GetAs<webrtc::RTCCodecStats>(*codecId);
  if (codec == nullptr || !codec->mime_type.is_defined()) return {};
  const std::string& mime = *codec->mime_type;
  const size_t slash = mime.find('/');
  return slash == std::string::npos ? mime : mime.substr(slash + 1);
}

}  // namespace internal

void PeerStatsCondenser::keep(std::string& field, std::string& cache) {
  if (field.empty()) {
    field = cache;
  } else {
    cache = field;
  }
}

PeerStatsCondenser::Records PeerStatsCondenser::condense(const webrtc::RTCStatsReport& report,
                                                         int64_t nowMs,
                                                         const IVideoRenderer* renderer) {
  const int64_t interval = nowMs - lastStatsMs_;
  const int64_t elapsed = lastStatsMs_ == 0 ? 0 : interval;
  Records records;
  StreamStats& remote = records.remote;
  StreamStats& local = records.local;
  remote.userId = peerId_;

  // Inbound: what the peer sends us.
  ByteTotal videoReceived;
  ByteTotal audioReceived;
  double maxJitter = -1;
  bool lossCounters = false;
  int64_t lostSum = 0;
  int64_t receivedSum = 0;
  uint64_t nackSum = 0;
  for (const auto* in : report.GetStatsOfType<webrtc::RTCInboundRTPStreamStats>()) {
    const std::optional<std::string> kind = KindOf(*in);
    if (!kind) continue;
    // A stream that has carried nothing yet (a negotiated screen stream
    // nobody shares) lends none of its per-stream fields: its zero frame
    // count would hide the camera's progress.
    const bool carried = Opt(in->bytes_received).value_or(0) > 0;
    if (*kind == kVideo && !carried) {
      videoReceived.seen |= in->bytes_received.is_defined();
    } else if (*kind == kVideo) {
      if (auto v = Opt(in->frames_per_second)) remote.fps = *v;
      if (auto v = Opt(in->frame_width)) remote.width = static_cast<int32_t>(*v);
      if (auto v = Opt(in->frame_height)) remote.height = static_cast<int32_t>(*v);
      if (auto v = Opt(in->bytes_received)) {
        videoReceived.bytes += *v;
        videoReceived.seen = true;
      }
      if (auto v = Opt(in->frames_decoded)) remote.framesDecoded = *v;
      if (auto v = Opt(in->total_freezes_duration)) remote.videoFreezeMs = *v * kMsPerSecond;
      if (auto v = Opt(in->decoder_implementation); v && !v->empty()) {
        remote.codecImplementation = *v;
      }
      if (auto c = internal::codecMimeSubtype(report, Opt(in->codec_id)); !c.empty()) {
        remote.videoCodec = c;
      }
    } else if (*kind == kAudio) {
      if (auto v = Opt(in->bytes_received)) audioReceived = {*v, true};
      if (auto v = Opt(in->packets_received)) remote.audioPacketsReceived = *v;
      if (auto v = Opt(in->audio_level)) remote.audioLevel = *v;
      if (auto v = Opt(in->total_interruption_duration)) {
        remote.audioInterruptionMs = *v * kMsPerSecond;
      }
      if (auto c = internal::codecMimeSubtype(report, Opt(in->codec_id)); !c.empty()) {
        remote.audioCodec = c;
      }
    }
    if (auto v = Opt(in->jitter)) maxJitter = std::max(maxJitter, *v * kMsPerSecond);
    if (auto v = Opt(in->packets_lost)) {
      lostSum += *v;
      lossCounters = true;
    }
    if (auto v = Opt(in->packets_received)) {
      receivedSum += *v;
      lossCounters = true;
    }
    if (auto v = Opt(in->nack_count)) nackSum += *v;
  }
  remote.jitterMs = maxJitter;
  if (lossCounters) {
    remote.packetsLost = std::max<int64_t>(lostSum, 0);
    remote.packets = receivedSum;
  }
  remote.nackCount = nackSum;

  // Outbound: what we send the peer.
  ByteTotal videoSent;
  ByteTotal audioSent;
  bool sentCounted = false;
  int64_t sentSum = 0;
  for (const auto* out : report.GetStatsOfType<webrtc::RTCOutboundRTPStreamStats>()) {
    const std::optional<std::string> kind = KindOf(*out);
    if (!kind) continue;
    const bool carried = Opt(out->bytes_sent).value_or(0) > 0;
    if (*kind == kVideo && !carried) {
      videoSent.seen |= out->bytes_sent.is_defined();
    } else if (*kind == kVideo) {
      if (auto v = Opt(out->frames_per_second)) local.fps = *v;
      if (auto v = Opt(out->frame_width)) local.width = static_cast<int32_t>(*v);
      if (auto v = Opt(out->frame_height)) local.height = static_cast<int32_t>(*v);
      if (auto v = Opt(out->bytes_sent)) {
        videoSent.bytes += *v;
        videoSent.seen = true;
      }
      if (auto v = Opt(out->target_bitrate)) {
        local.targetBitrateKbps = static_cast<int32_t>(*v / 1000);
      }
      if (auto v = Opt(out->encoder_implementation); v && !v->empty()) {
        local.codecImplementation = *v;
      }
      if (auto c = internal::codecMimeSubtype(report, Opt(out->codec_id)); !c.empty()) {
        local.videoCodec = c;
      }
    } else if (*kind == kAudio) {
      if (auto v = Opt(out->bytes_sent)) audioSent = {*v, true};
      if (auto c = internal::codecMimeSubtype(report, Opt(out->codec_id)); !c.empty()) {
        local.audioCodec = c;
      }
    }
    if (auto v = Opt(out->packets_sent)) {
      sentSum += *v;
      sentCounted = true;
    }
  }

  keep(local.videoCodec, localVideoCodec_);
  keep(local.audioCodec, localAudioCodec_);
  keep(local.codecImplementation, localImplementation_);
  keep(remote.videoCodec, remoteVideoCodec_);
  keep(remote.audioCodec, remoteAudioCodec_);
  keep(remote.codecImplementation, remoteImplementation_);
  logUplinkCodecChange(local);

  // The peer's receiver reports on what we send.
  bool remoteLostCounted = false;
  int64_t remoteLostSum = 0;
  double newestReportMs = -1;
  for (const auto* in : report.GetStatsOfType<webrtc::RTCRemoteInboundRtpStreamStats>()) {
    if (auto v = Opt(in->round_trip_time)) local.rttMs = std::max(local.rttMs, *v * kMsPerSecond);
    if (auto v = Opt(in->fraction_lost); v && *v >= 0) {
      local.packetLossRate = std::max(local.packetLossRate, *v);
    }
    if (auto v = Opt(in->packets_lost)) {
      remoteLostSum += std::max<int64_t>(*v, 0);
      remoteLostCounted = true;
    }
    newestReportMs = std::max(newestReportMs, static_cast<double>(in->timestamp_us()) / 1000.0);
  }
  local.remoteReportTimeMs = newestReportMs;
  if (remoteLostCounted) local.packetsLost = remoteLostSum;
  if (sentCounted) local.packets = sentSum;

  for (const auto* source : report.GetStatsOfType<webrtc::RTCAudioSourceStats>()) {
    if (Opt(source->kind) != std::optional<std::string>(kAudio)) continue;
    if (auto v = Opt(source->audio_level)) local.audioLevel = std::max(local.audioLevel, *v);
  }

  // The selected (nominated) candidate pair and the round-trip time.
  const webrtc::RTCIceCandidatePairStats* selected = nullptr;
  std::optional<double> pairRtt;
  for (const auto* pair : report.GetStatsOfType<webrtc::RTCIceCandidatePairStats>()) {
    const bool nominated = Opt(pair->nominated).value_or(false);
    if (nominated) selected = pair;
    const std::optional<double> rtt = Opt(pair->current_round_trip_time);
    if (!rtt) continue;
    if (nominated || !pairRtt) pairRtt = *rtt * kMsPerSecond;
  }
  if (pairRtt) {
    remote.rttMs = *pairRtt;
    if (local.rttMs <= 0) local.rttMs = *pairRtt;
  }
  if (selected != nullptr) {
    if (auto id = Opt(selected->remote_candidate_id)) {
      if (const auto* candidate = report.GetAs<webrtc::RTCRemoteIceCandidateStats>(*id)) {
        if (auto v = Opt(candidate->address)) local.mediaRemoteIP = *v;
        if (auto v = Opt(candidate->port)) local.mediaRemotePort = *v;
        if (auto v = Opt(candidate->protocol)) local.mediaTransport = *v;
        if (auto v = Opt(candidate->candidate_type)) local.remoteCandidateType = *v;
      }
    }
    if (auto id = Opt(selected->local_candidate_id)) {
      if (const auto* candidate = report.GetAs<webrtc::RTCLocalIceCandidateStats>(*id)) {
        if (auto v = Opt(candidate->candidate_type)) local.localCandidateType = *v;
      }
    }
  }
  keep(local.mediaRemoteIP, mediaRemoteIP_);
  keep(local.mediaTransport, mediaTransport_);
  keep(local.localCandidateType, localCandidateType_);
  keep(local.remoteCandidateType, remoteCandidateType_);
  if (local.mediaRemotePort <= 0) {
    local.mediaRemotePort = mediaRemotePort_;
  } else {
    mediaRemotePort_ = local.mediaRemotePort;
  }
  remote.mediaRemoteIP = local.mediaRemoteIP;
  remote.mediaRemotePort = local.mediaRemotePort;
  remote.mediaTransport = local.mediaTransport;
  remote.localCandidateType = local.localCandidateType;
  remote.remoteCandidateType = local.remoteCandidateType;

  if (elapsed >= 1) {
    remote.videoBitrateKbps = RateKbps(videoReceived, lastVideoBytesReceived_, interval);
    remote.audioBitrateKbps = RateKbps(audioReceived, lastAudioBytesReceived_, interval);
    local.videoBitrateKbps = RateKbps(videoSent, lastVideoBytesSent_, interval);
    local.audioBitrateKbps = RateKbps(audioSent, lastAudioBytesSent_, interval);
  }

  // Frames the camera renderer presented since the previous report.
  if (renderer != nullptr) {
    const int64_t presented = renderer->presentedFrameCount();
    if (presented >= 0 && renderer == lastRenderer_ && lastPresentedCount_ >= 0 && elapsed >= 1 &&
        presented >= lastPresentedCount_) {
      remote.renderFps = static_cast<double>(presented - lastPresentedCount_) * kMsPerSecond /
                         static_cast<double>(elapsed);
    }
    lastRenderer_ = renderer;
    lastPresentedCount_ = presented;
  } else {
    lastRenderer_ = nullptr;
    lastPresentedCount_ = -1;
  }

  if (videoReceived.seen) lastVideoBytesReceived_ = videoReceived.bytes;
  if (audioReceived.seen) lastAudioBytesReceived_ = audioReceived.bytes;
  if (videoSent.seen) lastVideoBytesSent_ = videoSent.bytes;
  if (audioSent.seen) lastAudioBytesSent_ = audioSent.bytes;
  lastStatsMs_ = nowMs;
  remote.videoBytesReceived = videoReceived.seen ? videoReceived.bytes : 0;
  remote.audioBytesReceived = audioReceived.seen ? audioReceived.bytes : 0;
  local.videoBytesSent = videoSent.seen ? videoSent.bytes : 0;
  local.audioBytesSent = audioSent.seen ? audioSent.bytes : 0;
  return records;
}

void PeerStatsCondenser::logUplinkCodecChange(const StreamStats& local) {
  if (local.videoCodec == lastLoggedVideoCodec_ &&
      local.codecImplementation == lastLoggedEncoder_) {
    return;
  }
  lastLoggedVideoCodec_ = local.videoCodec;
  lastLoggedEncoder_ = local.codecImplementation;
  RTC_LOG(LS_WARNING) << "PeerHolder [" << peerId_ << "]: uplink codec="
                      << OrNone(local.videoCodec) << " encoder="
                      << OrNone(local.codecImplementation)
                      << " audio=" << OrNone(local.audioCodec);
}

}  // namespace orvan
