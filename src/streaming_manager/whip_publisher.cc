#include "streaming_manager/whip_publisher.h"

#include "rtc/rtc_runtime.h"
#include "streaming/audio_device_module/sdk_audio_device_module.h"

namespace orvan::internal {
namespace {

// The publisher's runtime captures through the SDK's own audio device modules
// (microphone, system audio or both, as the scene and source type say), not
// libwebrtc's stand-in, whose pulsed noise would be published in place of the
// microphone. The application's own PCM needs no capture: its runtime gets no
// module, so nothing but that PCM reaches the send stream.
SdkAudioDevice PublisherAudioDevice(int32_t scene, AudioSourceType sourceType, const std::string& microphoneId) {
  if (sourceType == AUDIO_SOURCE_CUSTOM) return {};
  return CreateSdkAudioDeviceForStack(scene, sourceType, microphoneId);
}

}  // namespace

WhipPublishConfig WhipConfigFor(const StreamConfig& config) {
  WhipPublishConfig out;
  out.width = config.width;
  out.height = config.height;
  out.fps = config.fps > 0 ? config.fps : 30;
  out.videoBitrate = config.videoBitrate > 0 ? config.videoBitrate : config.maxVideoBitrateKbps * 1000;
  out.minVideoBitrateKbps = config.minVideoBitrateKbps;
  out.maxVideoBitrateKbps = config.maxVideoBitrateKbps;
  out.lowStream = config.lowStreamEnabled;
  out.lowStreamReserved = config.lowStreamReserved;
  out.lowWidth = config.lowStreamWidth;
  out.lowHeight = config.lowStreamHeight;
  out.lowFps = config.lowStreamFps;
  out.lowBitrate = config.lowStreamBitrate;
  out.lowMinBitrateKbps = config.lowStreamMinBitrateKbps;
  out.xorKey = config.xorKey;
  out.vhost = config.vhost;
  out.audioSourceType = static_cast<AudioSourceType>(config.audioSourceType);
  out.recordingDeviceId = config.recordingDeviceId;
  out.liveAudioScene = config.liveAudioScene;
  out.conferenceAudioScene = config.conferenceAudioScene;
  return out;
}

WhipPublisher::WhipPublisher() { pusher_.setListener(this); }

WhipPublisher::~WhipPublisher() {
  pusher_.release();
  pusher_.setListener(nullptr);
}

bool WhipPublisher::initialize(const StreamConfig& config) {
  SetSharedRuntimesAudioDevices(PublisherAudioDevice);
  const WhipPublishConfig whip = WhipConfigFor(config);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = whip;
  }
  return pusher_.initialize(whip);
}

void WhipPublisher::updateConfig(const StreamConfig& config) {
  const WhipPublishConfig next = WhipConfigFor(config);
  bool audioChanged = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    audioChanged = next.audioSourceType != running_.audioSourceType ||
                   next.liveAudioScene != running_.liveAudioScene ||
                   next.conferenceAudioScene != running_.conferenceAudioScene;
  }
  if (audioChanged && !pusher_.hasLiveSession()) {
    // The audio source picks the runtime (its scene and capture module) and
    // the track's source when the publisher is made: a new source needs a
    // publisher made anew. Its start-up report is not the owner's business.
    pusher_.release();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = next;
    }
    pusher_.initialize(next);
    pusher_.setListener(this);
    return;
  }
  // The whole configuration is the publisher's from now on: what a running
  // publish can take (size, rates, the low stream, the capture) reaches it,
  // the rest (key, vhost) waits for the next publish.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = next;
  }
  pusher_.updateConfig(next);
}

void WhipPublisher::setVideoBitrate(int kbps) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (kbps > 0) running_.videoBitrate = kbps * 1000;
  }
  pusher_.setVideoBitrate(kbps);
}

void WhipPublisher::setVideoFps(int fps) {
  if (fps < 1) return;
  WhipPublishConfig whip;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_.fps = fps;
    whip = running_;
  }
  pusher_.updateConfig(whip);
}

bool WhipPublisher::changeResolution(int width, int height) {
  WhipPublishConfig whip;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_.width = width;
    running_.height = height;
    whip = running_;
  }
  pusher_.updateConfig(whip);
  return true;
}

StreamingStats WhipPublisher::getStats() const {
  const WhipPushStats in = pusher_.getStats();
  StreamingStats out;
  out.videoBitrateKbps = in.videoBitrateKbps;
  out.audioBitrateKbps = in.audioBitrateKbps;
  out.totalBitrateBps = static_cast<int64_t>(in.videoBitrateKbps + in.audioBitrateKbps) * 1000;
  out.fps = in.fps;
  out.width = in.width;
  out.height = in.height;
  out.rttMs = in.rttMs;
  out.packetLossRate = in.packetLossRate;
  out.packetsLost = in.packetsLost;
  out.packetsReceived = in.packetsSent;
  out.targetBitrateKbps = in.targetBitrateKbps;
  out.videoBytesSent = in.videoBytesSent;
  out.audioBytesSent = in.audioBytesSent;
  out.videoCodec = in.videoCodec;
  out.audioCodec = in.audioCodec;
  out.videoDecoder = in.videoEncoder;
  out.qualityLimitationReason = in.qualityLimitationReason;
  out.mediaRemoteIP = in.mediaRemoteIP;
  out.mediaRemotePort = in.mediaRemotePort;
  out.mediaTransport = in.mediaTransport;
  return out;
}

void WhipPublisher::onStateUpdate(WhipPushReport state, const std::string& message,
                                  const std::map<std::string, std::string>& extra) {
  IPusherListener* owner = listener();
  if (owner == nullptr) return;
  std::map<std::string, std::any> converted;
  for (const auto& [key, value] : extra) converted[key] = value;
  owner->onStateUpdate(static_cast<StreamingState>(state), message, converted);
}

void WhipPublisher::onError(const WhipPushError& error) {
  if (IPusherListener* owner = listener()) {
    owner->onError(StreamingError{error.code, error.message, error.reportedCode, error.detailCode});
  }
}

}  // namespace orvan::internal
