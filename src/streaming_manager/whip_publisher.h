// The WHIP form of a publisher: the WebRTC publisher of src/whip, its
// reports turned into the streaming states. It encodes the frames and the
// audio itself: the audio device module's capture, or with AUDIO_SOURCE_CUSTOM
// the application's PCM.
#pragma once

#include <mutex>

#include "streaming_manager/pusher.h"
#include "whip/whip_pusher.h"

namespace orvan::internal {

// The publisher's settings taken from a stream configuration.
WhipPublishConfig WhipConfigFor(const StreamConfig& config);

class WhipPublisher : public IPusher, private IWhipPusherListener {
 public:
  WhipPublisher();
  ~WhipPublisher() override;

  bool initialize(const StreamConfig& config) override;
  void release() override { pusher_.release(); }
  bool startPush(const std::string& url, const std::string& tcUrl) override { return pusher_.startPush(url, tcUrl); }
  void stopPush() override { pusher_.stopPush(); }
  bool isStreaming() const override { return pusher_.isStreaming(); }
  bool hasLiveSession() const override { return const_cast<WhipPusher&>(pusher_).hasLiveSession(); }
  void pushExternalFrame(const std::shared_ptr<IVideoFrame>& frame) override { pusher_.pushExternalFrame(frame); }
  void setAudioEnabled(bool enabled) override { pusher_.setAudioEnabled(enabled); }
  void pushEncodedAudioFrame(const EncodedAudioFrame&) override {}
  void pushAudioFrame(const AudioFrame& frame) override { pusher_.pushAudioFrame(frame); }
  void setVideoBitrate(int kbps) override;
  // Caps the running encoding at `fps` (the frames come at the source's
  // rate); below 1: nothing.
  void setVideoFps(int fps) override;
  // The new size limits the picture from the next frame on (frames are
  // scaled down to it); the session goes on.
  bool changeResolution(int width, int height) override;
  void updateConfig(const StreamConfig& config) override;
  StreamingStats getStats() const override;

 private:
  void onStateUpdate(WhipPushReport state, const std::string& message,
                     const std::map<std::string, std::string>& extra) override;
  void onError(const WhipPushError& error) override;

  // The configuration in force: single changes (fps, size, bitrate) are
  // made to it and handed on whole, so that one does not undo another.
  std::mutex mutex_;
  WhipPublishConfig running_;  // mutex_
  WhipPusher pusher_;
};

}  // namespace orvan::internal
