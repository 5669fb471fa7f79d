#include "whep/receiver_stats.h"

#include <algorithm>
#include <cmath>

#include "api/stats/rtcstats_objects.h"
#include "whip/sender_stats.h"

namespace orvan::internal {
namespace {

// Mids 2n and 2n+1 belong to slot n.
constexpr int kMaxMid = 2 * kWhepMaxSlots - 1;

template <typename T>
int64_t Value(const webrtc::RTCStatsMember<T>& member, int64_t fallback = 0) {
  return member.is_defined() ? static_cast<int64_t>(*member) : fallback;
}

}  // namespace

ReceiverStats::ReceiverStats() = default;

void ReceiverStats::resetForNewConnection() {
  std::lock_guard<std::mutex> lock(mutex_);
  decodeValid_ = false;
  prevRendered_ = -1;
  slotHistory_.fill(SlotHistory{});
}

void ReceiverStats::setFirstFrameSize(int width, int height) {
  std::lock_guard<std::mutex> lock(mutex_);
  stream_.width = width;
  stream_.height = height;
}

void ReceiverStats::apply(const webrtc::RTCStatsReport& report, int64_t nowMs, int64_t renderedFrames) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t interval = lastReportMs_ > 0 ? nowMs - lastReportMs_ : 0;
  const webrtc::RTCInboundRTPStreamStats* audio = nullptr;
  const webrtc::RTCInboundRTPStreamStats* video = nullptr;
  for (const auto* in : report.GetStatsOfType<webrtc::RTCInboundRTPStreamStats>()) {
    if (!in->kind.is_defined()) continue;
    if (*in->kind == "audio" && audio == nullptr) audio = in;
    if (*in->kind == "video" && video == nullptr) video = in;
  }
  if (audio != nullptr) {
    if (Value(audio->packets_received) > 0) {
      const std::string codec = CodecMimeSubtype(report, audio->codec_id);
      if (!codec.empty()) stream_.audioCodec = codec;
    }
    stream_.jitterMs = audio->jitter.is_defined() ? static_cast<int32_t>(std::lround(*audio->jitter * 1000)) : 0;
    if (audio->total_interruption_duration.is_defined()) {
      stream_.audioFreezeMsTotal = *audio->total_interruption_duration * 1000;
    }
    const int64_t bytes = Value(audio->bytes_received);
    if (interval >= 1 && bytes >= prevAudioBytes_) {
      stream_.audioBitrateKbps = static_cast<int32_t>((bytes - prevAudioBytes_) * 8 / interval);
    }
    prevAudioBytes_ = bytes;
    if (audio->packets_received.is_defined()) stream_.audioPacketsReceived = *audio->packets_received;
    if (audio->audio_level.is_defined()) stream_.audioLevel = *audio->audio_level;
    stream_.audioBytesReceived = bytes;
  }
  if (video != nullptr) {
    const int64_t bytes = Value(video->bytes_received);
    if (interval >= 1 && bytes >= prevVideoBytes_) {
      stream_.videoBitrateKbps = static_cast<int32_t>((bytes - prevVideoBytes_) * 8 / interval);
    }
    prevVideoBytes_ = bytes;
    if (video->packets_received.is_defined()) {
      const int64_t received = *video->packets_received;
      const int64_t lost = Value(video->packets_lost);
      if (lossValid_) {
        const int64_t dReceived = std::max<int64_t>(0, received - prevReceived_);
        const int64_t dLost = std::max<int64_t>(0, lost - prevLost_);
        if (dReceived + dLost > 0) {
          stream_.packetLossRate = std::min(100.0, dLost * 100.0 / static_cast<double>(dReceived + dLost));
        }
      }
      prevLost_ = lost;
      prevReceived_ = received;
      lossValid_ = true;
      stream_.packetsReceived = received;
    }
    bool decodeRate = false;
    if (video->frames_decoded.is_defined()) {
      const int64_t frames = *video->frames_decoded;
      if (decodeValid_ && nowMs > prevDecodedMs_ && frames >= prevDecoded_) {
        stream_.fps = static_cast<int32_t>((frames - prevDecoded_) * 1000 / (nowMs - prevDecodedMs_));
        decodeRate = true;
      }
      prevDecoded_ = frames;
      prevDecodedMs_ = nowMs;
      decodeValid_ = true;
      stream_.framesDecoded = frames;
    }
    if (!decodeRate && video->frames_per_second.is_defined() && *video->frames_per_second > 0) {
      stream_.fps = static_cast<int32_t>(std::lround(*video->frames_per_second));
    }
    if (renderedFrames >= 0) {
      if (prevRendered_ >= 0 && nowMs > prevRenderedMs_ && renderedFrames >= prevRendered_) {
        stream_.renderFps = static_cast<int32_t>((renderedFrames - prevRendered_) * 1000 / (nowMs - prevRenderedMs_));
      }
      prevRendered_ = renderedFrames;
      prevRenderedMs_ = nowMs;
    }
    if (Value(video->frame_width) != 0) stream_.width = static_cast<int32_t>(*video->frame_width);
    if (Value(video->frame_height) != 0) stream_.height = static_cast<int32_t>(*video->frame_height);
    if (video->total_freezes_duration.is_defined()) stream_.videoFreezeMsTotal = *video->total_freezes_duration * 1000;
    if (video->packets_lost.is_defined()) stream_.packetsLost = std::max<int64_t>(0, *video->packets_lost);
    if (video->nack_count.is_defined()) stream_.nackCount = *video->nack_count;
    stream_.videoBytesReceived = bytes;
    if (video->decoder_implementation.is_defined() && !video->decoder_implementation->empty()) {
      stream_.videoDecoder = *video->decoder_implementation;
    }
    if (bytes != 0 || Value(video->frames_decoded) != 0) {
      const std::string codec = CodecMimeSubtype(report, video->codec_id);
      if (!codec.empty()) stream_.videoCodec = codec;
    }
  }
  stream_.totalBitrateBps = static_cast<int64_t>(stream_.videoBitrateKbps + stream_.audioBitrateKbps) * 1000;
  collectSlotsLocked(report, interval);
  lastReportMs_ = nowMs;

  const SelectedCandidatePath path = SelectCandidatePath(report);
  if (path.rttMs >= 0) stream_.rttMs = path.rttMs;
  if (path.haveRemote) {
    if (!path.remoteIp.empty()) stream_.mediaRemoteIP = path.remoteIp;
    if (path.remotePort != 0) stream_.mediaRemotePort = path.remotePort;
    if (!path.transport.empty()) stream_.mediaTransport = path.transport;
  }
}

void ReceiverStats::collectSlotsLocked(const webrtc::RTCStatsReport& report, int64_t interval) {
  std::array<StreamingStats, kWhepMaxSlots> fresh{};
  std::array<bool, kWhepMaxSlots> seen{};
  std::array<SlotHistory, kWhepMaxSlots> sums{};
  std::array<bool, kWhepMaxSlots> hadFrames{};
  for (const auto* in : report.GetStatsOfType<webrtc::RTCInboundRTPStreamStats>()) {
    if (!in->kind.is_defined() || !in->mid.is_defined()) continue;
    char* end = nullptr;
    const long mid = std::strtol(in->mid->c_str(), &end, 10);
    if (end == in->mid->c_str() || mid < 0 || mid > kMaxMid) continue;
    const size_t slot = static_cast<size_t>(mid / 2);
    StreamingStats& record = fresh[slot];
    if (!seen[slot]) {
      seen[slot] = true;
      record.packetsLost = 0;
      record.packetsReceived = 0;
    }
    record.packetsLost += std::max<int64_t>(0, Value(in->packets_lost));
    record.packetsReceived += Value(in->packets_received);
    if (*in->kind == "video") {
      sums[slot].videoBytes += Value(in->bytes_received);
      if (in->frames_decoded.is_defined()) {
        sums[slot].frames += *in->frames_decoded;
        hadFrames[slot] = true;
      }
      if (Value(in->frame_width) != 0) record.width = static_cast<int32_t>(*in->frame_width);
      if (Value(in->frame_height) != 0) record.height = static_cast<int32_t>(*in->frame_height);
      if (in->total_freezes_duration.is_defined()) {
        record.videoFreezeMsTotal = std::max(0.0, record.videoFreezeMsTotal) + *in->total_freezes_duration * 1000;
      }
      if (in->decoder_implementation.is_defined() && !in->decoder_implementation->empty()) {
        record.videoDecoder = *in->decoder_implementation;
      }
      if (Value(in->bytes_received) != 0) {
        const std::string codec = CodecMimeSubtype(report, in->codec_id);
        if (!codec.empty()) record.videoCodec = codec;
      }
    } else if (*in->kind == "audio") {
      sums[slot].audioBytes += Value(in->bytes_received);
      record.audioPacketsReceived += Value(in->packets_received);
      if (in->audio_level.is_defined()) record.audioLevel = std::max(record.audioLevel, *in->audio_level);
      if (in->total_interruption_duration.is_defined()) {
        record.audioFreezeMsTotal = std::max(0.0, record.audioFreezeMsTotal) + *in->total_interruption_duration * 1000;
      }
      if (Value(in->packets_received) > 0) {
        const std::string codec = CodecMimeSubtype(report, in->codec_id);
        if (!codec.empty()) record.audioCodec = codec;
      }
    }
  }
  for (size_t slot = 0; slot < fresh.size(); ++slot) {
    if (!seen[slot]) continue;
    StreamingStats& record = fresh[slot];
    SlotHistory& history = slotHistory_[slot];
    if (interval >= 1 && history.valid) {
      if (sums[slot].videoBytes >= history.videoBytes) {
        record.videoBitrateKbps = static_cast<int32_t>((sums[slot].videoBytes - history.videoBytes) * 8 / interval);
      }
      if (sums[slot].audioBytes >= history.audioBytes) {
        record.audioBitrateKbps = static_cast<int32_t>((sums[slot].audioBytes - history.audioBytes) * 8 / interval);
      }
      if (hadFrames[slot] && sums[slot].frames >= history.frames) {
        record.fps = static_cast<int32_t>((sums[slot].frames - history.frames) * 1000 / interval);
      }
    }
    history = sums[slot];
    history.valid = true;
    record.videoBytesReceived = sums[slot].videoBytes;
    record.audioBytesReceived = sums[slot].audioBytes;
    record.framesDecoded = sums[slot].frames;
  }
  slotStats_ = fresh;
}

StreamingStats ReceiverStats::stream() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stream_;
}

std::vector<StreamingStats> ReceiverStats::slots(int count) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const int n = std::clamp(count, 0, kWhepMaxSlots);
  return std::vector<StreamingStats>(slotStats_.begin(), slotStats_.begin() + n);
}

int64_t ReceiverStats::slotRxBytes(int slot) const {
  if (slot < 0 || slot >= kWhepMaxSlots) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  const StreamingStats& record = slotStats_[static_cast<size_t>(slot)];
  if (record.packetsReceived < 0) return -1;
  return record.videoBytesReceived + record.audioBytesReceived;
}

}  // namespace orvan::internal
