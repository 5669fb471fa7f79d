#include "c_api/streaming_qoe.h"

#include <optional>

#include "c_api/orvan_token.h"
#include "qoe/qoe_platform.h"

namespace orvan::capi {
namespace {

constexpr int32_t kRtcProtocol = 1;
constexpr int32_t kTokenRefused = 300;
constexpr int32_t kConnectionFailed = 104;

std::optional<int32_t> Positive(int32_t value) {
  return value > 0 ? std::optional<int32_t>(value) : std::nullopt;
}

}  // namespace

qoe::QoeLiveBinder::StartInfo PushQoeStartInfo(const StreamConfig& config) {
  qoe::QoeLiveBinder::StartInfo info;
  info.push = true;
  info.rtc = config.protocol == kRtcProtocol;
  info.streamId = config.streamName;
  info.businessVhost = internal::OrvanExtractVhost(config.token);
  info.mediaHost = config.host;
  info.networkType = qoe::qoeCurrentNetworkType();
  if (config.width >= 1 && config.height >= 1) {
    info.targetVideoWidth = Positive(config.width);
    info.targetVideoHeight = Positive(config.height);
    info.targetVideoFps = Positive(config.fps);
    // The configuration holds bits per second; the telemetry kbps.
    info.targetVideoBitrateKbps = Positive(config.videoBitrate / 1000);
  } else {
    info.noVideoTargets = true;
  }
  info.targetAudioBitrateKbps = Positive(config.audioBitrate / 1000);
  return info;
}

int32_t PushFailureCode(const std::string& failureText) {
  // The texts of the RTMP publisher's refusals: the publish hook turned the
  // stream name or token down, or the server asked for other credentials.
  for (const char* refusal : {"Invalid stream name", "Authentication failed", "Access forbidden"}) {
    if (failureText.find(refusal) != std::string::npos) return kTokenRefused;
  }
  return kConnectionFailed;
}

void FillLiveQoeSample(const StreamingStats& stats, qoe::QoeLiveBinder::SampleInput& sample) {
  sample.fps = Positive(stats.fps);
  sample.width = Positive(stats.width);
  sample.height = Positive(stats.height);
  sample.videoBitrateKbps = Positive(stats.videoBitrateKbps);
  sample.audioBitrateKbps = Positive(stats.audioBitrateKbps);
  if (stats.rttMs > 0) sample.rttMs = stats.rttMs;
  if (stats.packetLossRate >= 0) sample.lossPct = stats.packetLossRate;
  if (stats.videoFreezeMsTotal >= 0) sample.videoFreezeMsCumulative = stats.videoFreezeMsTotal;
  if (stats.audioFreezeMsTotal >= 0) sample.audioFreezeMsCumulative = stats.audioFreezeMsTotal;
  if (stats.jitterMs >= 0) sample.jitterMs = stats.jitterMs;
  sample.mediaRemoteIp = stats.mediaRemoteIP;
  sample.mediaRemotePort = Positive(stats.mediaRemotePort);
  sample.mediaTransport = stats.mediaTransport;
  sample.decoderName = stats.videoDecoder;
  sample.videoCodec = stats.videoCodec;
  sample.audioCodec = stats.audioCodec;
}

}  // namespace orvan::capi
