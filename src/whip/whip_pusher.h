// The WHIP publisher: sends the SDK's video frames and the audio (the audio
// device module's capture, or the application's PCM) to a media server over WebRTC, the offer and answer exchanged by
// an HTTP POST, the resource ended with a DELETE.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/task_queue/task_queue_base.h"
#include "api/task_queue/task_queue_factory.h"
#include "orvan/audio_frame.h"
#include "orvan/video_frame.h"
#include "streaming/audio_sources/audio_source.h"
#include "streaming/video_source.h"
#include "whip/media_exchange.h"
#include "whip/sender_stats.h"
#include "whip/whip_publish_types.h"

namespace orvan::internal {

// Every state change runs on the serial control queue "orvan-whip-control";
// public methods run their step there and wait for it (inline when already
// on the queue). Results from libwebrtc's threads and the "whip_http" thread
// come back as posted steps stamped with the generation current when they
// started; a stop, a new publish or a release moves the generation on and
// drops them.
//
// The publisher does not reconnect by itself beyond the offer's own
// attempts: a FAILED report leaves the decision to the owner, whose stopPush
// then cleans up (and sends the DELETE).
//
// Threads: public methods from any thread except the control queue's own
// listener callbacks; pushExternalFrame and pushAudioFrame on the producer's
// thread.
class WhipPusher {
 public:
  class WebRTCImpl;

  WhipPusher();
  ~WhipPusher();
  WhipPusher(const WhipPusher&) = delete;
  WhipPusher& operator=(const WhipPusher&) = delete;

  // Set before initialize; null: nothing is reported.
  void setListener(IWhipPusherListener* listener);

  bool initialize(const WhipPublishConfig& config);
  void release();
  // `url` is the WHIP endpoint. True when the offer is under way; the
  // outcome arrives as a report.
  bool startPush(const std::string& url, const std::string& tcUrl = "");
  void stopPush();
  bool isStreaming() const;
  bool isOnPreview() const;
  bool hasLiveSession();
  WhipPusherState state() const { return state_.load(); }

  // Frames handed to the encoder while publishing; false before initialize.
  bool pushExternalFrame(const std::shared_ptr<IVideoFrame>& frame);
  // The application's PCM, published when the source type is
  // AUDIO_SOURCE_CUSTOM (the audio device module captures otherwise); false
  // when no such audio track is publishing. Producer's thread.
  bool pushAudioFrame(const AudioFrame& frame);
  // Frames of `source` are published from now on (it is started when a
  // publish starts or runs); null detaches the current source, which is
  // not stopped. The source must outlive its attachment.
  void setExternalVideoSource(IVideoSource* source);
  void setAudioEnabled(bool enabled);
  // The main encodings' bounds (kbps x 1000, the minimum capped by it) and
  // the bandwidth estimation's (plus the low stream's share); kept for the
  // next publish when not publishing. Below 1: nothing.
  void setVideoBitrate(int32_t kbps);
  // Replaces the configuration. Size, frame rate, bitrates, the low
  // stream's limits, the audio source type and the microphone reach the
  // running publish without renegotiating; the rest (scrambling key, Host
  // header, token, ICE servers, tracks) takes effect at the next publish.
  void updateConfig(const WhipPublishConfig& config);
  // Video tracks attached to their senders (true) or detached: a detached
  // sender sends nothing but keeps its negotiation. Survives publishes.
  void setVideoSendingEnabled(bool enabled);
  // The publish gate: every sender active (open) or inactive, without
  // renegotiating; a video sender that resumes starts with a key frame.
  // Survives publishes.
  void setSendGateOpen(bool open);
  // What the running publish's senders are set to (empty without one).
  WhipSendersSnapshot sendersSnapshot();

  // HTTP status of the last offer attempt (0 before any response).
  int32_t lastWhipHttpStatus() const { return lastWhipHttpStatus_.load(); }
  // Frames that reached libwebrtc during this publish.
  int64_t forwardedFrames() const;
  // The latest sender statistics (refreshed at most every 2 s while frames
  // flow, or on requestStats). Any thread.
  WhipPushStats getStats() const;
  void requestStats();

 private:
  friend class WebRTCImpl;

  template <typename Result>
  Result runOnControl(std::function<Result()> step);
  // Posts `step`; it runs only while the generation is still `generation`.
  void postToControl(uint64_t generation, std::function<void()> step);
  bool onControlQueue() const;

  bool initializeOnControl(const WhipPublishConfig& config);
  void releaseOnControl();
  bool startPushOnControl(const std::string& url);
  bool platformPublish(const std::string& url);
  void stopPushOnControl();
  void platformStopPublishing();
  bool hasLiveSessionOnControl();
  void startOfferExchangeOnControl();
  void onWhipAnswerOnControl(bool ok, const std::string& sdp, const std::string& error);
  void onConnectionStateOnControl(int state);
  void onPushFailed();
  void sendDeleteOnControl();
  void setExternalVideoSourceOnControl(IVideoSource* source);
  void platformSetVideoBitrate(int32_t kbps);
  void updateConfigOnControl(const WhipPublishConfig& config);
  void detachExternalSourceOnControl();

  void reportState(WhipPushReport state, const std::string& message,
                   const std::map<std::string, std::string>& extra = {});
  void reportError(int32_t code, const std::string& message);
  // A failed capture of the audio device module: error category 4 with the
  // application's microphone code. Any thread.
  void reportCaptureFailure(AudioSourceError error, const std::string& text);
  bool pushing() const;
  void setResourceUrl(const std::string& url);
  std::string takeResourceUrl();

  std::unique_ptr<webrtc::TaskQueueFactory> taskQueueFactory_;
  std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> controlQueue_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<WhipPusherState> state_{WhipPusherState::kUninitialized};
  std::atomic<IWhipPusherListener*> listener_{nullptr};

  // Control queue only. updateConfig replaces config_ at any time; what one
  // publish's HTTP requests carry is copied at its start: the "whip_http"
  // thread reads pushUrl_, publishVhost_ and publishBearerToken_, which
  // change only once that thread is joined, and the DELETE of the resource
  // goes with the Host header and token that made it.
  WhipPublishConfig config_;
  std::string pushUrl_;
  std::string publishVhost_;
  std::string publishBearerToken_;
  IVideoSource* externalSource_ = nullptr;
  std::mutex resourceMutex_;
  std::string resourceUrl_;  // guarded by resourceMutex_

  std::atomic<bool> audioEnabled_{true};
  std::atomic<bool> videoSendingEnabled_{true};
  std::atomic<bool> sendGateOpen_{true};
  std::atomic<bool> frameRouteOpen_{false};
  std::atomic<int32_t> lastWhipHttpStatus_{0};
  whip::StopSignal stopRequested_;

  std::unique_ptr<WebRTCImpl> webrtcImpl_;
};

}  // namespace orvan::internal
