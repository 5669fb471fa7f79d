// A published stream's audio track and the viewer slots fed from it. The
// publisher's encoded audio frames are taken by a frame transformer on its
// receiver (and not decoded). A viewer slot's sender is fed a 10 ms piece of
// silence per forwarded frame, only to get a packet of its own timing; a
// sender frame transformer puts the forwarded payload into it: libwebrtc
// sends audio only as its own encoder's output. The placeholder encoder
// (placeholder_audio_encoder.h) moves the packets' timestamps on by what each
// payload lasts: a packet whose timestamp moves on by less or more than its
// payload lasts is played stretched or cut (lower or higher in pitch).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "api/array_view.h"
#include "api/frame_transformer_interface.h"
#include "api/media_stream_interface.h"
#include "api/scoped_refptr.h"
#include "api/notifier.h"

namespace orvan::media {

// Opus's RTP clock is 48 kHz whatever it codes; a packet lasts 2.5 to 120 ms.
constexpr uint32_t kOpusTicksPerMs = 48;
constexpr uint32_t kOpusShortestTicks = kOpusTicksPerMs * 5 / 2;
constexpr uint32_t kOpusLongestTicks = kOpusTicksPerMs * 120;

struct ForwardedAudio {
  std::vector<uint8_t> payload;  // as received: scrambled payloads stay scrambled
  // What the payload lasts, in RTP ticks (kOpusShortestTicks..kOpusLongestTicks).
  uint32_t ticks = kOpusTicksPerMs * 20;
};

// What a slot's 10 ms piece of silence tells its placeholder encoder: what
// the forwarded frame lasts and which frame it is. The encoder's packet
// carries the number on to the slot's transformer, which fills it with that
// frame's payload: libwebrtc drops pieces (until the viewer's transport first
// connects) and the slot drops frames (a backlog), so pieces and frames are
// matched by number, not by their order.
struct PieceLabel {
  uint32_t ticks = 0;
  uint32_t number = 0;
};
// Writes `label` into `piece`'s first samples (one channel).
void WritePieceLabel(const PieceLabel& label, std::vector<int16_t>& piece);
// The label of a piece of `channels` interleaved channels; nullopt for a
// piece without one (its duration out of range).
std::optional<PieceLabel> ReadPieceLabel(rtc::ArrayView<const int16_t> audio, size_t channels);
// The placeholder packet for a piece's number, and the number back.
constexpr size_t kPlaceholderSize = 4;
void WritePlaceholder(uint32_t number, uint8_t* placeholder);
std::optional<uint32_t> ReadPlaceholder(rtc::ArrayView<const uint8_t> packet);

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

  // The frame whose piece numbered `number` the sender encoded; null when it
  // was dropped. Frames fed before it are dropped: their pieces never were.
  std::shared_ptr<const ForwardedAudio> take(uint32_t number);

 private:
  rtc::scoped_refptr<webrtc::FrameTransformerInterface> transformer_;
  std::atomic<bool> muted_{false};
  std::mutex mutex_;
  std::set<webrtc::AudioTrackSinkInterface*> sinks_;
  struct Waiting {
    uint32_t number;
    std::shared_ptr<const ForwardedAudio> frame;
  };
  std::deque<Waiting> waiting_;
  uint32_t nextNumber_ = 0;
  std::vector<int16_t> silence_;
};

// What an Opus packet lasts in RTP ticks, read from its TOC byte (RFC 6716
// section 3.1: the configuration's frame size times the frame count); 0 for
// a packet that does not read as Opus (empty, no frame count, over 120 ms).
uint32_t OpusPacketTicks(rtc::ArrayView<const uint8_t> packet);

// What each packet of one publisher's audio lasts. Its TOC byte tells, but
// a scrambled payload's TOC byte is noise: while the timestamp step to a
// packet differs from what the packet before read as, the steps tell (the
// last one that is an Opus duration). A payload that does not read as Opus
// lasts the last step too, or 20 ms before any (the usual Opus packet).
//
// Threads: one at a time.
class ForwardedDurations {
 public:
  uint32_t next(uint32_t timestamp, rtc::ArrayView<const uint8_t> payload);

 private:
  bool haveTimestamp_ = false;
  uint32_t lastTimestamp_ = 0;
  uint32_t lastRead_ = 0;  // what the last payload read as; 0 for nothing
  uint32_t lastStep_ = kOpusTicksPerMs * 20;
  bool readsTrue_ = true;
};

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
  ForwardedDurations durations_;  // under mutex_
  std::atomic<uint64_t> framesIn_{0};
};

}  // namespace orvan::media
