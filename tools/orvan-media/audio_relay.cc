#include "audio_relay.h"

#include "api/make_ref_counted.h"

namespace orvan::media {
namespace {

// What the slot's encoder is fed per forwarded frame: one 10 ms piece of
// silence, 48 kHz mono (libwebrtc's audio senders take 10 ms pieces), whose
// label (PieceLabel) tells the placeholder encoder what the frame lasts and
// which it is.
constexpr int kSampleRate = 48000;
constexpr size_t kSamplesPer10Ms = kSampleRate / 100;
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

// Viewer side: the encoder makes one placeholder packet per piece, which
// leaves with the payload of the frame the piece was fed for.
//
// Threads: the sender's encoder queue (Transform), the signaling thread
// (callback registration).
class PayloadSwap : public webrtc::FrameTransformerInterface {
 public:
  explicit PayloadSwap(SlotAudioSource* source) : source_(source) {}
  void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
    const auto number = ReadPlaceholder(frame->GetData());
    if (!number) return;
    auto next = source_->take(*number);
    if (!next) return;
    rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      callback = callback_;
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

std::shared_ptr<const ForwardedAudio> SlotAudioSource::take(uint32_t number) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Numbers wrap: the queue spans far less than half their range.
  while (!waiting_.empty() && static_cast<int32_t>(waiting_.front().number - number) < 0) waiting_.pop_front();
  if (waiting_.empty() || waiting_.front().number != number) return nullptr;
  auto next = std::move(waiting_.front().frame);
  waiting_.pop_front();
  return next;
}

void SlotAudioSource::deliver(const std::shared_ptr<const ForwardedAudio>& frame) {
  if (muted_) return;
  // Held across the sink calls: libwebrtc wants one capturing thread at a
  // time, and a rebound slot may be fed from another publisher's thread.
  std::lock_guard<std::mutex> lock(mutex_);
  if (sinks_.empty()) return;
  // The dropped frame's piece still becomes a packet: it is not sent, and
  // the viewer's timeline keeps the frame's time as a loss.
  if (waiting_.size() >= kMaxWaiting) waiting_.pop_front();
  const uint32_t number = nextNumber_++;
  waiting_.push_back({number, frame});
  WritePieceLabel({frame->ticks, number}, silence_);
  for (auto* sink : sinks_) sink->OnData(silence_.data(), 16, kSampleRate, 1, kSamplesPer10Ms);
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

void WritePieceLabel(const PieceLabel& label, std::vector<int16_t>& piece) {
  piece[0] = static_cast<int16_t>(label.ticks);
  piece[1] = static_cast<int16_t>(label.number & 0xFFFF);
  piece[2] = static_cast<int16_t>(label.number >> 16);
}

std::optional<PieceLabel> ReadPieceLabel(rtc::ArrayView<const int16_t> audio, size_t channels) {
  // Mono pieces reach a stereo encoder with each sample doubled.
  if (channels == 0 || audio.size() < 3 * channels) return std::nullopt;
  const int ticks = audio[0];
  if (ticks < static_cast<int>(kOpusShortestTicks) || ticks > static_cast<int>(kOpusLongestTicks)) return std::nullopt;
  PieceLabel label;
  label.ticks = static_cast<uint32_t>(ticks);
  label.number = static_cast<uint16_t>(audio[channels]) | static_cast<uint32_t>(static_cast<uint16_t>(audio[2 * channels])) << 16;
  return label;
}

void WritePlaceholder(uint32_t number, uint8_t* placeholder) {
  for (size_t i = 0; i < kPlaceholderSize; ++i) placeholder[i] = static_cast<uint8_t>(number >> (8 * i));
}

std::optional<uint32_t> ReadPlaceholder(rtc::ArrayView<const uint8_t> packet) {
  if (packet.size() != kPlaceholderSize) return std::nullopt;
  uint32_t number = 0;
  for (size_t i = 0; i < kPlaceholderSize; ++i) number |= static_cast<uint32_t>(packet[i]) << (8 * i);
  return number;
}

uint32_t OpusPacketTicks(rtc::ArrayView<const uint8_t> packet) {
  if (packet.empty()) return 0;
  // Frame lengths by configuration (the TOC byte's top 5 bits), in 2.5 ms:
  // SILK 10/20/40/60 ms, hybrid 10/20 ms, CELT 2.5/5/10/20 ms.
  static constexpr uint8_t kFrameLengths[32] = {4, 8, 16, 24, 4, 8, 16, 24, 4, 8, 16, 24, 4, 8, 4, 8,
                                                 1, 2, 4, 8,  1, 2, 4, 8,  1, 2, 4, 8,  1, 2, 4, 8};
  const uint32_t frameTicks = kFrameLengths[packet[0] >> 3] * kOpusShortestTicks;
  uint32_t frames = 1;
  switch (packet[0] & 3) {
    case 0:
      break;
    case 1:
    case 2:
      frames = 2;
      break;
    default:
      // The frame count is the second byte's low 6 bits.
      if (packet.size() < 2) return 0;
      frames = packet[1] & 0x3F;
      break;
  }
  const uint32_t ticks = frames * frameTicks;
  return ticks == 0 || ticks > kOpusLongestTicks ? 0 : ticks;
}

uint32_t ForwardedDurations::next(uint32_t timestamp, rtc::ArrayView<const uint8_t> payload) {
  // A step between neighbours is what the packet before lasted (and any
  // lost after it); one that is no Opus duration (a reordered packet, a gap
  // of silence left out, a repeated timestamp) tells nothing.
  const uint32_t step = timestamp - lastTimestamp_;
  if (haveTimestamp_ && step >= kOpusShortestTicks && step <= kOpusLongestTicks) {
    lastStep_ = step;
    if (lastRead_ != 0) readsTrue_ = step == lastRead_;
  }
  haveTimestamp_ = true;
  lastTimestamp_ = timestamp;
  lastRead_ = OpusPacketTicks(payload);
  return lastRead_ != 0 && readsTrue_ ? lastRead_ : lastStep_;
}

void AudioRelay::onFrame(const webrtc::TransformableFrameInterface& frame) {
  ++framesIn_;
  const auto data = frame.GetData();
  // An empty packet plays nothing, and a sender would send nothing for it.
  if (data.empty()) return;
  auto forwarded = std::make_shared<ForwardedAudio>();
  forwarded->payload.assign(data.begin(), data.end());
  std::lock_guard<std::mutex> lock(mutex_);
  forwarded->ticks = durations_.next(frame.GetTimestamp(), data);
  std::shared_ptr<const ForwardedAudio> shared = std::move(forwarded);
  for (const auto& source : sources_) source->deliver(shared);
}

}  // namespace orvan::media
