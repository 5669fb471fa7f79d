#include "whip/sender_stats.h"

#include <algorithm>
#include <cmath>

#include "api/stats/rtcstats_objects.h"

namespace orvan::internal {
std::string CodecMimeSubtype(const webrtc::RTCStatsReport& report, const webrtc::RTCStatsMember<std::string>& codecId) {
  if (!codecId.is_defined()) return {};
  const auto* codec = report.GetAs<webrtc::RTCCodecStats>(*codecId);
  if (codec == nullptr || !codec->mime_type.is_defined()) return {};
  const std::string& mime = *codec->mime_type;
  const size_t slash = mime.find('/');
  return slash == std::string::npos ? mime : mime.substr(slash + 1);
}

SelectedCandidatePath SelectCandidatePath(const webrtc::RTCStatsReport& report) {
  SelectedCandidatePath path;
  const webrtc::RTCIceCandidatePairStats* selected = nullptr;
  for (const auto* pair : report.GetStatsOfType<webrtc::RTCIceCandidatePairStats>()) {
    const bool nominated = pair->nominated.is_defined() && *pair->nominated;
    if (selected == nullptr || nominated) selected = pair;
    if (pair->current_round_trip_time.is_defined() && (nominated || path.rttMs < 0)) {
      path.rttMs = *pair->current_round_trip_time * 1000;
    }
  }
  if (selected != nullptr && selected->remote_candidate_id.is_defined()) {
    if (const auto* candidate = report.GetAs<webrtc::RTCRemoteIceCandidateStats>(*selected->remote_candidate_id)) {
      path.haveRemote = true;
      if (candidate->ip.is_defined()) path.remoteIp = *candidate->ip;
      if (candidate->port.is_defined()) path.remotePort = *candidate->port;
      if (candidate->protocol.is_defined()) path.transport = *candidate->protocol;
    }
  }
  return path;
}

void SenderStats::apply(const webrtc::RTCStatsReport& report, int64_t nowMs) {
  int64_t videoBytes = 0, audioBytes = 0, packetSum = 0, framesEncoded = 0, mainPacketsSent = 0;
  uint32_t mainSsrc = 0;
  double encoderFps = -1, targetBps = 0;
  uint32_t width = 0, height = 0;
  std::string videoCodec, audioCodec, encoder, quality;
  bool haveMain = false;
  for (const auto* stream : report.GetStatsOfType<webrtc::RTCOutboundRTPStreamStats>()) {
    if (!stream->kind.is_defined()) continue;
    if (*stream->kind == "video") {
      if (stream->bytes_sent.is_defined()) videoBytes += static_cast<int64_t>(*stream->bytes_sent);
      if (stream->packets_sent.is_defined()) packetSum += *stream->packets_sent;
      if (haveMain) continue;  // the first video stream is the main one
      haveMain = true;
      if (stream->ssrc.is_defined()) mainSsrc = *stream->ssrc;
      if (stream->packets_sent.is_defined()) mainPacketsSent = *stream->packets_sent;
      if (stream->frames_encoded.is_defined()) framesEncoded = *stream->frames_encoded;
      if (stream->frame_width.is_defined()) width = *stream->frame_width;
      if (stream->frame_height.is_defined()) height = *stream->frame_height;
      if (stream->frames_per_second.is_defined()) encoderFps = *stream->frames_per_second;
      if (stream->target_bitrate.is_defined()) targetBps = *stream->target_bitrate;
      if (stream->encoder_implementation.is_defined()) encoder = *stream->encoder_implementation;
      if (stream->quality_limitation_reason.is_defined()) quality = *stream->quality_limitation_reason;
      if (stream->packets_sent.is_defined() && *stream->packets_sent > 0) {
        videoCodec = CodecMimeSubtype(report, stream->codec_id);
      }
    } else if (*stream->kind == "audio") {
      if (stream->bytes_sent.is_defined()) audioBytes = static_cast<int64_t>(*stream->bytes_sent);
      if (stream->packets_sent.is_defined() && *stream->packets_sent > 0) {
        audioCodec = CodecMimeSubtype(report, stream->codec_id);
      }
    }
  }

  const SelectedCandidatePath path = SelectCandidatePath(report);
  double rtt = path.rttMs;
  int64_t lost = -1;
  for (const auto* remote : report.GetStatsOfType<webrtc::RTCRemoteInboundRtpStreamStats>()) {
    if (remote->round_trip_time.is_defined()) rtt = *remote->round_trip_time * 1000;
    const bool mainVideo = (remote->kind.is_defined() && *remote->kind == "video") ||
                           (mainSsrc != 0 && remote->ssrc.is_defined() && *remote->ssrc == mainSsrc);
    if (mainVideo && remote->packets_lost.is_defined()) lost = *remote->packets_lost;
  }

  std::lock_guard<std::mutex> lock(mutex_);
  const double dt = (prevMs_ > 0 && nowMs > prevMs_) ? (nowMs - prevMs_) / 1000.0 : 0;
  int32_t videoKbps = 0, audioKbps = 0, computedFps = -1;
  if (dt > 0) {
    if (videoBytes >= prevVideoBytes_) videoKbps = static_cast<int32_t>((videoBytes - prevVideoBytes_) * 8 / dt / 1000);
    if (audioBytes >= prevAudioBytes_) audioKbps = static_cast<int32_t>((audioBytes - prevAudioBytes_) * 8 / dt / 1000);
    if (framesEncoded >= prevFramesEncoded_) {
      computedFps = static_cast<int32_t>(std::lround((framesEncoded - prevFramesEncoded_) / dt));
    }
  }
  prevMs_ = nowMs;
  prevVideoBytes_ = videoBytes;
  prevAudioBytes_ = audioBytes;
  prevFramesEncoded_ = framesEncoded;

  stats_.videoBitrateKbps = videoKbps;
  stats_.audioBitrateKbps = audioKbps;
  stats_.totalBitrateBps = static_cast<int64_t>(videoKbps + audioKbps) * 1000;
  stats_.fps = computedFps >= 0 ? computedFps : (encoderFps >= 0 ? static_cast<int32_t>(std::lround(encoderFps)) : 0);
  if (width != 0) stats_.width = static_cast<int32_t>(width);
  if (height != 0) stats_.height = static_cast<int32_t>(height);
  if (targetBps > 0) stats_.targetBitrateKbps = static_cast<int32_t>(targetBps / 1000);
  stats_.videoBytesSent = videoBytes;
  stats_.audioBytesSent = audioBytes;
  if (!videoCodec.empty()) stats_.videoCodec = videoCodec;
  if (!audioCodec.empty()) stats_.audioCodec = audioCodec;
  if (!encoder.empty()) stats_.videoEncoder = encoder;
  if (!quality.empty()) stats_.qualityLimitationReason = quality;
  if (rtt >= 0) stats_.rttMs = rtt;
  if (path.haveRemote) {
    if (!path.remoteIp.empty()) stats_.mediaRemoteIP = path.remoteIp;
    if (path.remotePort != 0) stats_.mediaRemotePort = path.remotePort;
    if (!path.transport.empty()) stats_.mediaTransport = path.transport;
  }
  // Loss of the main stream against that stream's own packets.
  if (lost >= 0 && mainPacketsSent > 0) {
    if (prevLossValid_ && mainPacketsSent > prevMainPacketsSent_) {
      stats_.packetLossRate = std::clamp(static_cast<double>(lost - prevLost_) * 100.0 /
                                             static_cast<double>(mainPacketsSent - prevMainPacketsSent_),
                                         0.0, 100.0);
    }
    prevLost_ = lost;
    prevMainPacketsSent_ = mainPacketsSent;
    prevLossValid_ = true;
  }
  if (lost >= 0) stats_.packetsLost = std::max<int64_t>(lost, 0);
  stats_.packetsSent = packetSum;
}

WhipPushStats SenderStats::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

}  // namespace orvan::internal
