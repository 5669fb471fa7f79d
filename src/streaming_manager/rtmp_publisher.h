// The RTMP form of a publisher: frames go through the SDK's video encoder
// (WebRTCEncoderAdapter) into the RTMP pusher, which owns the connection,
// retries and the FLV timeline; audio arrives encoded from the owner.
#pragma once

#include <memory>
#include <mutex>

#include "streaming/live_push/rtmp_pusher.h"
#include "streaming_manager/pusher.h"
#include "streaming_manager/webrtc_encoder_adapter.h"

namespace orvan::internal {

class RtmpPublisher : public IPusher, private IPusherListener {
 public:
  RtmpPublisher();
  ~RtmpPublisher() override;

  bool initialize(const StreamConfig& config) override;
  void release() override;
  bool startPush(const std::string& url, const std::string& tcUrl) override;
  void stopPush() override;
  bool isStreaming() const override { return pusher_.isStreaming(); }
  bool hasLiveSession() const override { return pusher_.hasLiveSession(); }
  void pushExternalFrame(const std::shared_ptr<IVideoFrame>& frame) override;
  void setAudioEnabled(bool enabled) override { audioEnabled_.store(enabled); }
  void pushEncodedAudioFrame(const EncodedAudioFrame& frame) override;
  void setAudioEncoderFormat(int sampleRate, int channels) override {
    pusher_.setAudioEncoderFormat(sampleRate, channels);
  }
  void setVideoBitrate(int kbps) override { pusher_.setVideoBitrate(kbps); }
  bool changeResolution(int width, int height) override;
  void updateConfig(const StreamConfig& config) override;
  StreamingStats getStats() const override { return pusher_.getStats(); }

 private:
  // IPusherListener: the pusher's reports, passed on to our owner.
  void onStateUpdate(StreamingState state, const std::string& message,
                     const std::map<std::string, std::any>& extra) override;
  void onError(const StreamingError& error) override;
  // A new encoder for `config` in place of the running one (released).
  void installEncoder(const StreamConfig& config);

  RtmpPusher pusher_;
  std::mutex mutex_;  // held only for copies: the frame path takes it
  StreamConfig config_;
  std::shared_ptr<WebRTCEncoderAdapter> encoder_;  // replaced under mutex_
  std::atomic<bool> audioEnabled_{true};
};

}  // namespace orvan::internal
