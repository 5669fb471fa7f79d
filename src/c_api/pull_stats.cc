#include "c_api/pull_stats.h"

#include <chrono>

namespace orvan::capi {
namespace {

constexpr uint32_t kPullStatsSize = 184;
constexpr uint32_t kVodStatsSize = 128;

int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The fields both records share.
template <typename Record>
void FillShared(const StreamingStats& s, const qoe::QoeProcessMetrics& m, Record& out) {
  out.timestamp_ms = WallClockMs();
  out.fps = s.fps;
  out.width = s.width;
  out.height = s.height;
  out.is_loading = s.isLoading;
  out.buffering_ms_total = s.bufferingMsTotal;
  out.buffering_count_total = s.bufferingCount;
  out.app_cpu = m.appCpu;
  out.system_cpu = m.systemCpu;
  out.memory_mb = m.memoryMb;
  out.video_codec = s.videoCodec.c_str();
  out.audio_codec = s.audioCodec.c_str();
  out.video_decoder = s.videoDecoder.c_str();
}

}  // namespace

OrvanPullStatsEx MakePullStats(const StreamingStats& s, bool whep, const qoe::QoeProcessMetrics& m) {
  OrvanPullStatsEx out{};
  out.struct_size = kPullStatsSize;
  FillShared(s, m, out);
  out.protocol = whep ? "WHEP" : "RTMP";
  out.render_fps = s.renderFps;
  out.video_bitrate_kbps = s.videoBitrateKbps;
  out.audio_bitrate_kbps = s.audioBitrateKbps;
  out.net_speed_kbps = s.netSpeedKbps;
  out.rtt_ms = s.rttMs;
  out.packet_loss_rate = s.packetLossRate;
  out.jitter_ms = s.jitterMs;
  out.video_freeze_ms_total = s.videoFreezeMsTotal;
  out.audio_freeze_ms_total = s.audioFreezeMsTotal;
  out.media_remote_ip = s.mediaRemoteIP.c_str();
  out.media_remote_port = s.mediaRemotePort;
  out.media_transport = s.mediaTransport.c_str();
  return out;
}

void VodBitrateMeans::reset() {
  video_ = audio_ = 0;
  videoCount_ = audioCount_ = 0;
}

// A negative rate is no measurement (a counter that went back): it is left
// out of its own kind's mean instead of pulling it down.
void VodBitrateMeans::add(const StreamingStats& s) {
  if (s.videoBitrateKbps <= 0 && s.audioBitrateKbps < 1) return;
  if (s.videoBitrateKbps >= 0) {
    video_ += s.videoBitrateKbps;
    ++videoCount_;
  }
  if (s.audioBitrateKbps >= 0) {
    audio_ += s.audioBitrateKbps;
    ++audioCount_;
  }
}

int32_t VodBitrateMeans::videoKbps() const {
  return videoCount_ == 0 ? -1 : static_cast<int32_t>(video_ / static_cast<double>(videoCount_) + 0.5);
}

int32_t VodBitrateMeans::audioKbps() const {
  return audioCount_ == 0 ? -1 : static_cast<int32_t>(audio_ / static_cast<double>(audioCount_) + 0.5);
}

OrvanPullVodStats MakeVodStats(const StreamingStats& s, const char* kind, const VodBitrateMeans& means,
                               const qoe::QoeProcessMetrics& m) {
  OrvanPullVodStats out{};
  out.struct_size = kVodStatsSize;
  FillShared(s, m, out);
  out.kind = kind;
  out.avg_video_bitrate_kbps = means.videoKbps();
  out.avg_audio_bitrate_kbps = means.audioKbps();
  out.buffered_ms = s.bufferedMs;
  out.decoder_fallback_reason = s.decoderFallbackReason.c_str();
  return out;
}

void SessionTask::off() {
  active_.store(false);
  std::lock_guard<std::mutex> lock(mutex_);
  if (handle_) handle_->cancel();
  handle_.reset();
}

void SessionTask::keep(std::shared_ptr<qoe::QoeScheduledHandle> handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  handle_ = std::move(handle);
}

}  // namespace orvan::capi
