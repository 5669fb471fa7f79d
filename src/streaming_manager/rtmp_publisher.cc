#include "streaming_manager/rtmp_publisher.h"

#include <algorithm>

#include "rtc_base/logging.h"

namespace orvan::internal {
namespace {

VideoEncoderConfig EncoderConfigFor(const StreamConfig& config) {
  VideoEncoderConfig out;
  out.width = config.width;
  out.height = config.height;
  out.frameRate = config.fps > 0 ? config.fps : 30;
  const int bitrate = config.videoBitrate > 0 ? config.videoBitrate : config.maxVideoBitrateKbps * 1000;
  out.bitrate = bitrate;
  out.minBitrate = std::min(bitrate, config.minVideoBitrateKbps * 1000);
  out.maxBitrate = std::max(bitrate, config.maxVideoBitrateKbps * 1000);
  out.gop = std::max(1, config.iFrameInterval) * out.frameRate;
  return out;
}

}  // namespace

RtmpPublisher::RtmpPublisher() { pusher_.setListener(this); }

RtmpPublisher::~RtmpPublisher() {
  release();
  pusher_.setListener(nullptr);
}

bool RtmpPublisher::initialize(const StreamConfig& config) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = config;
  }
  return pusher_.initialize(config);
}

bool RtmpPublisher::startPush(const std::string& url, const std::string& tcUrl) {
  // Built outside mutex_: the producer's pushExternalFrame takes it and must
  // never wait for an encoder's construction.
  StreamConfig config;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    config = config_;
  }
  installEncoder(config);
  return pusher_.startPush(url, tcUrl);
}

void RtmpPublisher::installEncoder(const StreamConfig& config) {
  std::shared_ptr<WebRTCEncoderAdapter> encoder = CreateWebRTCEncoderAdapter();
  encoder->initializeDeferred(EncoderConfigFor(config));
  // The push never sends more pictures than configured, whatever the source gives.
  encoder->holdToConfiguredRate();
  RtmpPusher* pusher = &pusher_;
  encoder->setEncodedFrameCallback([pusher](const EncodedVideoFrame& frame) { pusher->pushEncodedVideoFrame(frame); });
  pusher_.setVideoEncoder(AsPushVideoEncoder(encoder));
  std::shared_ptr<WebRTCEncoderAdapter> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::move(encoder_);
    encoder_ = std::move(encoder);
  }
  if (old) old->release();
}

bool RtmpPublisher::changeResolution(int width, int height) {
  StreamConfig config;
  bool encoding;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.width = width;
    config_.height = height;
    config = config_;
    encoding = encoder_ != nullptr;
  }
  pusher_.updateConfig(config);
  // The encoder's size is fixed when it is built: a running push gets a new
  // one, whose first key frame carries the new size to the connection.
  if (encoding) installEncoder(config);
  RTC_LOG(LS_INFO) << "RtmpPublisher: Resolution changed to " << width << "x" << height;
  return true;
}

void RtmpPublisher::stopPush() {
  pusher_.stopPush();
  std::shared_ptr<WebRTCEncoderAdapter> encoder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    encoder = std::move(encoder_);
  }
  pusher_.setVideoEncoder(nullptr);
  if (encoder) encoder->release();
}

void RtmpPublisher::release() {
  stopPush();
  pusher_.release();
}

void RtmpPublisher::pushExternalFrame(const std::shared_ptr<IVideoFrame>& frame) {
  std::shared_ptr<WebRTCEncoderAdapter> encoder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    encoder = encoder_;
  }
  if (encoder && pusher_.hasLiveSession()) encoder->onFrame(frame);
}

void RtmpPublisher::pushEncodedAudioFrame(const EncodedAudioFrame& frame) {
  if (audioEnabled_.load()) pusher_.pushEncodedAudioFrame(frame);
}

void RtmpPublisher::updateConfig(const StreamConfig& config) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = config;
  }
  pusher_.updateConfig(config);
}

void RtmpPublisher::onStateUpdate(StreamingState state, const std::string& message,
                                  const std::map<std::string, std::any>& extra) {
  if (IPusherListener* owner = listener()) owner->onStateUpdate(state, message, extra);
}

void RtmpPublisher::onError(const StreamingError& error) {
  if (IPusherListener* owner = listener()) owner->onError(error);
}

}  // namespace orvan::internal
