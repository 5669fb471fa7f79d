// The publisher the streaming manager and its sessions drive: RTMP (our FLV
// over FFmpeg's rtmp protocol, video encoded here) or WHIP (WebRTC). Both
// take their frames through pushExternalFrame.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "encoder/encoded_frame.h"
#include "orvan/audio_frame.h"
#include "orvan/streaming_types.h"
#include "orvan/video_frame.h"
#include "streaming/live_push/pusher_interfaces.h"

namespace orvan::internal {

// Threads: the owner calls the lifecycle operations from one thread at a
// time; pushExternalFrame, pushEncodedAudioFrame and pushAudioFrame from the
// producer's thread. Reports reach `listener` on the publisher's own threads.
class IPusher {
 public:
  virtual ~IPusher() = default;

  // Set before initialize, cleared before the owner drops the publisher.
  void setListener(IPusherListener* listener) { listener_.store(listener, std::memory_order_release); }

  virtual bool initialize(const StreamConfig& config) = 0;
  virtual void release() = 0;
  // True when the attempt is under way; the outcome arrives as reports.
  virtual bool startPush(const std::string& url, const std::string& tcUrl) = 0;
  virtual void stopPush() = 0;
  virtual bool isStreaming() const = 0;
  virtual bool hasLiveSession() const { return isStreaming(); }
  // One video frame to publish (the owner routes its source here).
  virtual void pushExternalFrame(const std::shared_ptr<IVideoFrame>& frame) = 0;
  virtual void setAudioEnabled(bool enabled) = 0;
  // Audio encoded by the owner (RTMP); a WHIP publisher captures its own.
  virtual void pushEncodedAudioFrame(const EncodedAudioFrame& frame) = 0;
  // What the owner's audio encoder produces (RTMP): announced when the
  // connection opens, also before its first encoded frame.
  virtual void setAudioEncoderFormat(int sampleRate, int channels) {}
  // The application's PCM (AUDIO_SOURCE_CUSTOM) for a publisher that encodes
  // audio itself (WHIP); the RTMP publisher gets it encoded by the owner.
  virtual void pushAudioFrame(const AudioFrame& frame) {}
  virtual void setVideoBitrate(int kbps) = 0;
  virtual void setVideoFps(int fps) {}
  // The published picture becomes width x height from the next frame on; a
  // running push goes on (RTMP reconnects for the new sequence header). The
  // default (WebRTC) follows the frames' own size by itself.
  virtual bool changeResolution(int width, int height) { return true; }
  virtual void updateConfig(const StreamConfig& config) = 0;
  virtual StreamingStats getStats() const = 0;

 protected:
  IPusherListener* listener() const { return listener_.load(std::memory_order_acquire); }

 private:
  std::atomic<IPusherListener*> listener_{nullptr};
};

// "RTMP" for RTMP, "WHIP" for every other value, as log lines print them.
inline const char* ProtocolName(StreamingProtocol protocol) {
  return protocol == StreamingProtocol::RTMP ? "RTMP" : "WHIP";
}

class PusherFactory {
 public:
  static std::shared_ptr<IPusher> createRtmpPusher();
  static std::shared_ptr<IPusher> createWhipPusher();
  // RTMP or RTC; null for any other value.
  static std::shared_ptr<IPusher> create(StreamingProtocol protocol);
};

}  // namespace orvan::internal
