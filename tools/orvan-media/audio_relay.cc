#include "audio_relay.h"

#include "api/make_ref_counted.h"

namespace orvan::media {
namespace {

// What the slot's encoder is fed per forwarded frame: silence in 10 ms
// pieces, 48 kHz mono (libwebrtc's audio senders take 10 ms pieces), as many
// as the frame lasts.
constexpr int kSampleRate = 48000;
constexpr size_t kSamplesPer10Ms = kSampleRate / 100;
// Opus's RTP clock is 48 kHz whatever it codes; its frames last 10 to 120 ms
// (2.5 and 5 ms frames count as one piece). A timestamp step outside that
// (the first frame, a gap, a reordered packet) keeps the last duration.
constexpr uint32_t kRtpTicksPer10Ms = 480;
constexpr int kMaxPieces = 12;
// A viewer that stopped taking packets does not make the queue grow.
constexpr size_t kMaxWaiting = 25;

// Publisher side: takes the frame and keeps it from the decoder.
class AudioTap : public webrtc::FrameTransformerInterface {
 public:
  explicit AudioTap(AudioRelay* relay) : relay_(relay) {}
  void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (relay_ != nullptr) relay_->onFrame(*frame);
  }
  void detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    relay_ = nullptr;
  }

 private:
  std::mutex mutex_;
  AudioRelay* relay_;
};

// Viewer side: the encoder makes one placeholder packet per 10 ms piece; the
// first packet of a forwarded frame leaves with its payload (and the
// timestamp of its first piece), the frame's other pieces are dropped.
//
// Threads: the sender's encoder queue (Transform), the signaling thread
// (callback registration).
class PayloadSwap : public webrtc::FrameTransformerInterface {
 public:
  explicit PayloadSwap(SlotAudioSource* source) : source_(source) {}
  void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
    rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (skipPieces_ > 0) {
        --skipPieces_;
        return;
      }
      callback = callback_;
    }
    auto next = source_->takeNext();
    if (!next) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      skipPieces_ = next->pieces - 1;
    }
    if (!callback) return;
    frame->SetData(next->payload);
    callback->OnTransformedFrame(std::move(frame));
  }
  void RegisterTransformedFrameCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
  }
  void UnregisterTransformedFrameCallback() override {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = nullptr;
  }

 private:
  // The source owns this transformer; it outlives every call.
  SlotAudioSource* source_;
  std::mutex mutex_;
  rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback_;
  int skipPieces_ = 0;
};

}  // namespace

SlotAudioSource::SlotAudioSource() : silence_(kSamplesPer10Ms, 0) {
  transformer_ = rtc::make_ref_counted<PayloadSwap>(this);
}

void SlotAudioSource::AddSink(webrtc::AudioTrackSinkInterface* sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sinks_.insert(sink);
}

void SlotAudioSource::RemoveSink(webrtc::AudioTrackSinkInterface* sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sinks_.erase(sink);
}

std::shared_ptr<const ForwardedAudio> SlotAudioSource::takeNext() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (waiting_.empty()) return nullptr;
  auto next = std::move(waiting_.front());
  waiting_.pop_front();
  return next;
}

void SlotAudioSource::deliver(const std::shared_ptr<const ForwardedAudio>& frame) {
  if (muted_) return;
  // Held across the sink calls: libwebrtc wants one capturing thread at a
  // time, and a rebound slot may be fed from another publisher's thread.
  std::lock_guard<std::mutex> lock(mutex_);
  if (sinks_.empty()) return;
  if (waiting_.size() >= kMaxWaiting) waiting_.pop_front();
  waiting_.push_back(frame);
  for (int piece = 0; piece < frame->pieces; ++piece) {
    for (auto* sink : sinks_) {
      sink->OnData(silence_.data(), 16, kSampleRate, 1, kSamplesPer10Ms);
    }
  }
}

AudioRelay::AudioRelay() { transformer_ = rtc::make_ref_counted<AudioTap>(this); }

AudioRelay::~AudioRelay() { static_cast<AudioTap*>(transformer_.get())->detach(); }

void AudioRelay::subscribe(const rtc::scoped_refptr<SlotAudioSource>& source) {
  std::lock_guard<std::mutex> lock(mutex_);
  sources_.insert(source);
}

void AudioRelay::unsubscribe(const rtc::scoped_refptr<SlotAudioSource>& source) {
  std::lock_guard<std::mutex> lock(mutex_);
  sources_.erase(source);
}

int ForwardedPieces(uint32_t step, int fallback) {
  if (step == 0 || step > kRtpTicksPer10Ms * kMaxPieces) return fallback;
  const uint32_t pieces = (step + kRtpTicksPer10Ms / 2) / kRtpTicksPer10Ms;
  return pieces == 0 ? 1 : static_cast<int>(pieces);
}

void AudioRelay::onFrame(const webrtc::TransformableFrameInterface& frame) {
  ++framesIn_;
  auto forwarded = std::make_shared<ForwardedAudio>();
  const auto data = frame.GetData();
  forwarded->payload.assign(data.begin(), data.end());
  std::lock_guard<std::mutex> lock(mutex_);
  const uint32_t timestamp = frame.GetTimestamp();
  if (haveTimestamp_) lastPieces_ = ForwardedPieces(timestamp - lastTimestamp_, lastPieces_);
  haveTimestamp_ = true;
  lastTimestamp_ = timestamp;
  forwarded->pieces = lastPieces_;
  std::shared_ptr<const ForwardedAudio> shared = std::move(forwarded);
  for (const auto& source : sources_) source->deliver(shared);
}

}  // namespace orvan::media
