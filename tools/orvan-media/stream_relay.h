// One published video track of a stream and the viewer slots fed from it:
// the publisher's receiver hands each encoded frame to the relay (through a
// frame transformer), the relay hands it to every slot source subscribed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "api/frame_transformer_interface.h"
#include "api/scoped_refptr.h"
#include "forwarded_frame.h"
#include "media/base/video_broadcaster.h"
#include "pc/video_track_source.h"

namespace orvan::media {

class VideoRelay;

// A viewer slot's video source: what its sender's track shows. Fed by at
// most one relay at a time; paused slots are fed nothing.
//
// Threads: free-threaded (the relay feeds it on libwebrtc's receive thread).
class SlotVideoSource : public webrtc::VideoTrackSource {
 public:
  SlotVideoSource() : webrtc::VideoTrackSource(/*remote=*/false) { SetState(kLive); }

  void deliver(const std::shared_ptr<const ForwardedFrame>& frame);
  void setPaused(bool paused) { paused_ = paused; }
  bool paused() const { return paused_; }

 protected:
  rtc::VideoSourceInterface<webrtc::VideoFrame>* source() override { return &broadcaster_; }

 private:
  rtc::VideoBroadcaster broadcaster_;
  std::atomic<bool> paused_{false};
  std::mutex clockMutex_;
  int64_t lastTimestampUs_ = 0;
};

// Threads: free-threaded. `askKeyFrame` runs on the thread of whichever
// viewer's encoder asked, and must only post.
class VideoRelay : public std::enable_shared_from_this<VideoRelay> {
 public:
  static std::shared_ptr<VideoRelay> Create(std::function<void()> askKeyFrame);
  ~VideoRelay();

  // Set on the publisher's video receiver.
  rtc::scoped_refptr<webrtc::FrameTransformerInterface> transformer() const { return transformer_; }

  // `source` gets every frame from now on, until unsubscribed (before it dies).
  // When the stream's latest frame is a key frame, an unpaused source gets it
  // at once, and true is returned: its viewer starts from it, the current
  // picture, instead of waiting for the publisher's next key frame.
  bool subscribe(const rtc::scoped_refptr<SlotVideoSource>& source);
  void unsubscribe(const rtc::scoped_refptr<SlotVideoSource>& source);
  size_t subscribers() const;
  // Asks the publisher for a key frame, within the rate of its asks.
  void requestKeyFrame();
  // Ends key-frame requests (the publisher is gone).
  void close();
  // The codec the publisher negotiated; stamped on every frame.
  void setCodec(webrtc::VideoCodecType codec) { codec_ = codec; }
  webrtc::VideoCodecType codec() const { return codec_; }
  // A frame arrived within the last few seconds.
  bool live() const;
  uint64_t framesIn() const { return framesIn_; }

  // From the transformer.
  void onFrame(const webrtc::TransformableVideoFrameInterface& frame);

 private:
  class KeyFrameAsk;
  VideoRelay() = default;

  rtc::scoped_refptr<webrtc::FrameTransformerInterface> transformer_;
  std::shared_ptr<KeyFrameAsk> keyFrames_;
  mutable std::mutex mutex_;
  std::set<rtc::scoped_refptr<SlotVideoSource>> sources_;
  int width_ = 0;
  int height_ = 0;
  uint64_t sequence_ = 0;
  // The latest frame while it is a key frame.
  std::shared_ptr<const ForwardedFrame> latestKey_;
  std::atomic<webrtc::VideoCodecType> codec_{webrtc::kVideoCodecGeneric};
  std::atomic<uint64_t> framesIn_{0};
  std::atomic<int64_t> lastFrameMs_{0};
};

}  // namespace orvan::media
