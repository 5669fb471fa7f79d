// A published stream's audio track and the viewer slots fed from it. The
// publisher's encoded audio frames are taken by a frame transformer on its
// receiver (and not decoded). A viewer slot's sender is fed as much silence
// as each forwarded frame lasts, only to get packets of its own timing; a
// sender frame transformer puts the forwarded payload into the first of them
// and drops the others: libwebrtc sends audio only as its own encoder's
// output, and a packet whose timestamp moves on by less or more than its
// payload lasts is played stretched or cut (lower or higher in pitch).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "api/frame_transformer_interface.h"
#include "api/media_stream_interface.h"
#include "api/scoped_refptr.h"
#include "api/notifier.h"

namespace orvan::media {

struct ForwardedAudio {
  std::vector<uint8_t> payload;  // as received: scrambled payloads stay scrambled
  // How many 10 ms the payload lasts, told by the publisher's timestamps
  // (a scrambled payload cannot be read).
  int pieces = 2;
};

// A viewer slot's audio source and the transformer on its sender.
//
// Threads: free-threaded; frames arrive on the publisher's receive thread,
// the transformer runs on the sender's encoder queue.
class SlotAudioSource : public webrtc::Notifier<webrtc::AudioSourceInterface> {
 public:
  SlotAudioSource();

  // Set on the slot's audio sender.
  rtc::scoped_refptr<webrtc::FrameTransformerInterface> transformer() const { return transformer_; }
  void deliver(const std::shared_ptr<const ForwardedAudio>& frame);
  void setMuted(bool muted) { muted_ = muted; }

  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  void AddSink(webrtc::AudioTrackSinkInterface* sink) override;
  void RemoveSink(webrtc::AudioTrackSinkInterface* sink) override;

  // The payload for the next packet the sender encoded; null when none waits.
  std::shared_ptr<const ForwardedAudio> takeNext();

 private:
  rtc::scoped_refptr<webrtc::FrameTransformerInterface> transformer_;
  std::atomic<bool> muted_{false};
  std::mutex mutex_;
  std::set<webrtc::AudioTrackSinkInterface*> sinks_;
  std::deque<std::shared_ptr<const ForwardedAudio>> waiting_;
  std::vector<int16_t> silence_;
};

// How many 10 ms pieces a forwarded Opus frame lasts, from the RTP timestamp
// step between it and the frame before; `fallback` when the step tells
// nothing (0, backwards, or longer than the longest Opus frame).
int ForwardedPieces(uint32_t timestampStep, int fallback);

// Threads: free-threaded.
class AudioRelay {
 public:
  AudioRelay();
  ~AudioRelay();
  rtc::scoped_refptr<webrtc::FrameTransformerInterface> transformer() const { return transformer_; }
  void subscribe(const rtc::scoped_refptr<SlotAudioSource>& source);
  void unsubscribe(const rtc::scoped_refptr<SlotAudioSource>& source);
  uint64_t framesIn() const { return framesIn_; }

  void onFrame(const webrtc::TransformableFrameInterface& frame);

 private:
  rtc::scoped_refptr<webrtc::FrameTransformerInterface> transformer_;
  std::mutex mutex_;
  std::set<rtc::scoped_refptr<SlotAudioSource>> sources_;
  // The last frame's RTP timestamp and duration (under mutex_).
  bool haveTimestamp_ = false;
  uint32_t lastTimestamp_ = 0;
  int lastPieces_ = 2;
  std::atomic<uint64_t> framesIn_{0};
};

}  // namespace orvan::media
