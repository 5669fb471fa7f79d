// The audio relay on its own: how long Opus packets last, and the
// timestamps viewers' senders give the publisher's packets.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/audio_codecs/audio_format.h"
#include "audio_relay.h"
#include "internal/webrtc_compat.h"
#include "placeholder_audio_encoder.h"

namespace orvan::test {
namespace {

// An Opus packet lasts its configuration's frame length times its frame
// count (RFC 6716 section 3.1), in 48 kHz ticks; 0 when it does not read.
TEST(MediaAudioRelayTest, OpusPacketsLastWhatTheirTocByteTells) {
  struct Case {
    std::vector<uint8_t> packet;
    uint32_t ticks;
  };
  const Case cases[] = {
      {{16 << 3, 0xAA}, 120},          // CELT 2.5 ms, one frame
      {{17 << 3, 0xAA}, 240},          // CELT 5 ms
      {{8 << 3, 0xAA}, 480},           // SILK 10 ms
      {{31 << 3, 0xAA}, 960},          // CELT 20 ms (browsers)
      {{13 << 3 | 1, 0xAA}, 1920},     // hybrid 20 ms, two frames of one size (code 1)
      {{2 << 3 | 2, 3, 0xAA}, 3840},   // SILK 40 ms, two frames of their own sizes (code 2)
      {{3 << 3 | 3, 2, 0xAA}, 5760},   // SILK 60 ms, two frames counted (code 3): 120 ms, the longest
      {{16 << 3 | 3, 48}, 5760},       // 48 frames of 2.5 ms
      {{16 << 3 | 3, 0xC4}, 480},      // 4 frames of 2.5 ms (the padding and VBR flags set)
      {{3 << 3 | 3, 3}, 0},            // 180 ms: beyond any packet
      {{31 << 3 | 3, 0}, 0},           // no frames
      {{31 << 3 | 3}, 0},              // no frame count
      {{}, 0},                         // empty
  };
  for (const Case& c : cases) {
    EXPECT_EQ(media::OpusPacketTicks(c.packet), c.ticks) << testing::PrintToString(c.packet);
  }
}

// An encoded frame as libwebrtc hands it to a frame transformer.
class TestAudioFrame : public webrtc::TransformableFrameInterface {
 public:
  TestAudioFrame(uint32_t timestamp, std::vector<uint8_t> data) : timestamp_(timestamp), data_(std::move(data)) {}
  rtc::ArrayView<const uint8_t> GetData() const override { return data_; }
  void SetData(rtc::ArrayView<const uint8_t> data) override { data_.assign(data.begin(), data.end()); }
  uint8_t GetPayloadType() const override { return 111; }
  uint32_t GetSsrc() const override { return 1; }
  uint32_t GetTimestamp() const override { return timestamp_; }

 private:
  uint32_t timestamp_;
  std::vector<uint8_t> data_;
};

// A viewer slot's audio sender without the network: what libwebrtc does with
// the pieces the slot's source feeds it, one at a time (its placeholder
// encoder makes a packet of each, the slot's transformer fills it), and the
// packets that leave.
class SlotAudioSender : public webrtc::AudioTrackSinkInterface {
 public:
  struct Packet {
    uint32_t timestamp;
    std::vector<uint8_t> payload;
  };

  explicit SlotAudioSender(const rtc::scoped_refptr<media::SlotAudioSource>& source)
      : source_(source),
        encoder_(media::CreatePlaceholderAudioEncoderFactory(nullptr)->MakeAudioEncoder(
            111, webrtc::SdpAudioFormat("opus", 48000, 2), absl::nullopt)),
        sent_(rtc::make_ref_counted<Sent>()) {
    source_->AddSink(this);
    source_->transformer()->RegisterTransformedFrameCallback(sent_);
  }
  ~SlotAudioSender() override { source_->RemoveSink(this); }

  void OnData(const void* data, int, int, size_t channels, size_t frames) override {
    const auto* samples = static_cast<const int16_t*>(data);
    pieces_.emplace_back(samples, samples + channels * frames);
  }

  // Drops what was fed since the last call, as libwebrtc does until the
  // send stream starts (when the viewer's transport first connects: the slot
  // is fed from negotiation on).
  void drop() { pieces_.clear(); }
  // Encodes and sends what was fed since the last call (libwebrtc does that
  // on its encoder queue, after the source's call).
  void send() {
    for (const auto& piece : pieces_) {
      rtc::Buffer encoded;
      const auto info = encoder_->Encode(inputTimestamp_, piece, &encoded);
      inputTimestamp_ += piece.size();
      source_->transformer()->Transform(std::make_unique<TestAudioFrame>(
          info.encoded_timestamp, std::vector<uint8_t>(encoded.data(), encoded.data() + encoded.size())));
    }
    pieces_.clear();
  }
  const std::vector<Packet>& packets() const { return sent_->packets; }

 private:
  struct Sent : webrtc::TransformedFrameCallback {
    void OnTransformedFrame(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
      const auto data = frame->GetData();
      packets.push_back({frame->GetTimestamp(), std::vector<uint8_t>(data.begin(), data.end())});
    }
    std::vector<Packet> packets;
  };

  rtc::scoped_refptr<media::SlotAudioSource> source_;
  std::unique_ptr<webrtc::AudioEncoder> encoder_;
  rtc::scoped_refptr<Sent> sent_;
  std::vector<std::vector<int16_t>> pieces_;
  uint32_t inputTimestamp_ = kFirstTimestamp;

 public:
  static constexpr uint32_t kFirstTimestamp = 1000;
};

// A viewer's audio packets carry the publisher's payloads, and their
// timestamps step by what each payload lasts: by its TOC byte, or by the
// publisher's timestamps when the payloads do not read as Opus (scrambled).
// Before, a packet moved the timeline on by at least 10 ms: a publisher's
// 2.5 and 5 ms frames reached viewers four and two times too fast.
TEST(MediaAudioRelayTest, ViewersTimestampsStepByWhatEachPayloadLasts) {
  struct Sent {
    uint32_t step;                 // from the packet before, in the publisher's timestamps
    std::vector<uint8_t> payload;  // empty: not forwarded
  };
  struct Case {
    std::string name;
    std::vector<Sent> sent;
    std::vector<uint32_t> steps;  // of the viewer's timestamps, packet to packet
  };
  const std::vector<uint8_t> celt2ms5{16 << 3, 1, 2};
  const std::vector<uint8_t> celt5ms{17 << 3, 3, 4};
  const std::vector<uint8_t> celt20ms{31 << 3, 5, 6};
  const std::vector<uint8_t> silk60ms{3 << 3, 7, 8};
  // celt20ms scrambled with a key starting 0xA1: reads as two 60 ms frames.
  const std::vector<uint8_t> scrambled{31 << 3 ^ 0xA1, 5 ^ 0x3C, 6 ^ 0x77};
  const Case cases[] = {
      {"2.5 ms frames", {{0, celt2ms5}, {120, celt2ms5}, {120, celt2ms5}, {120, celt2ms5}}, {120, 120, 120}},
      {"5 ms frames", {{0, celt5ms}, {240, celt5ms}, {240, celt5ms}}, {240, 240}},
      {"20 ms frames", {{0, celt20ms}, {960, celt20ms}, {960, celt20ms}}, {960, 960}},
      {"60 ms frames", {{0, silk60ms}, {2880, silk60ms}, {2880, silk60ms}}, {2880, 2880}},
      {"20 then 5 ms frames", {{0, celt20ms}, {960, celt20ms}, {960, celt5ms}, {240, celt5ms}}, {960, 960, 240}},
      // The step from a packet that read as noise tells; the first has no step before it.
      {"scrambled 20 ms frames", {{0, scrambled}, {960, scrambled}, {960, scrambled}, {960, scrambled}},
       {5760, 960, 960}},
      // No frame count: 20 ms before a step tells, then the steps.
      {"unreadable 5 ms frames", {{0, {16 << 3 | 3}}, {240, {16 << 3 | 3}}, {240, {16 << 3 | 3}}}, {960, 240}},
      {"an empty packet among 5 ms frames", {{0, celt5ms}, {240, {}}, {0, celt5ms}, {240, celt5ms}}, {240, 240}},
      // A lost packet's time stays in the timeline (after the packet that follows it).
      {"a lost 20 ms frame", {{0, celt20ms}, {960, celt20ms}, {1920, celt20ms}, {960, celt20ms}}, {960, 960, 1920}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    media::AudioRelay relay;
    auto source = rtc::make_ref_counted<media::SlotAudioSource>();
    relay.subscribe(source);
    SlotAudioSender sender(source);
    uint32_t timestamp = 0xFFFFF000u;  // wraps on the way
    std::vector<std::vector<uint8_t>> forwarded;
    for (const Sent& sent : c.sent) {
      timestamp += sent.step;
      relay.onFrame(TestAudioFrame(timestamp, sent.payload));
      if (!sent.payload.empty()) forwarded.push_back(sent.payload);
      sender.send();
    }
    ASSERT_EQ(sender.packets().size(), forwarded.size());
    std::vector<uint32_t> steps;
    for (size_t i = 0; i < forwarded.size(); ++i) {
      EXPECT_EQ(sender.packets()[i].payload, forwarded[i]) << "packet " << i;
      if (i > 0) steps.push_back(sender.packets()[i].timestamp - sender.packets()[i - 1].timestamp);
    }
    EXPECT_EQ(steps, c.steps);
  }
}

// A publisher's audio frames, each lasting what its TOC byte tells (2.5 to
// 60 ms in turn) and each payload its own.
std::vector<std::vector<uint8_t>> VariedOpusFrames(int count) {
  const uint8_t tocs[] = {16 << 3, 17 << 3, 8 << 3, 31 << 3, 3 << 3};
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < count; ++i) frames.push_back({tocs[i % 5], static_cast<uint8_t>(i)});
  return frames;
}

// A publisher's relay feeding one viewer slot, the publisher's frames
// stamped one after another.
struct RelayedSlot {
  RelayedSlot() : sender(source) { relay.subscribe(source); }
  void publish(const std::vector<uint8_t>& frame) {
    relay.onFrame(TestAudioFrame(timestamp, frame));
    timestamp += media::OpusPacketTicks(frame);
  }

  media::AudioRelay relay;
  rtc::scoped_refptr<media::SlotAudioSource> source = rtc::make_ref_counted<media::SlotAudioSource>();
  SlotAudioSender sender;
  uint32_t timestamp = 0;
};

// A viewer's sender that fell behind (more than 25 frames waiting) loses the
// oldest frames whole: every packet that leaves carries a payload with what
// that payload lasts, and the dropped frames' time stays in the timeline.
// Before, the payloads went one packet out of step with the durations (each
// sent with the duration of the frame before) while the backlog lasted.
TEST(MediaAudioRelayTest, FramesDroppedFromABacklogTakeTheirDurationsWithThem) {
  RelayedSlot slot;
  auto& sender = slot.sender;
  const auto frames = VariedOpusFrames(30);
  std::vector<uint32_t> startOf;  // in the viewer's timeline
  uint32_t viewerTime = SlotAudioSender::kFirstTimestamp;
  for (const auto& frame : frames) {
    slot.publish(frame);
    startOf.push_back(viewerTime);
    viewerTime += media::OpusPacketTicks(frame);
  }
  sender.send();
  ASSERT_EQ(sender.packets().size(), 25u);
  for (size_t i = 0; i < sender.packets().size(); ++i) {
    const size_t frame = frames.size() - 25 + i;
    EXPECT_EQ(sender.packets()[i].payload, frames[frame]) << "packet " << i;
    EXPECT_EQ(sender.packets()[i].timestamp, startOf[frame]) << "packet " << i;
  }
  // Once caught up, each frame leaves as it comes.
  slot.publish(frames[0]);
  sender.send();
  ASSERT_EQ(sender.packets().size(), 26u);
  EXPECT_EQ(sender.packets().back().payload, frames[0]);
  EXPECT_EQ(sender.packets().back().timestamp, viewerTime);
}

// Frames fed to a slot before its sender encodes (libwebrtc drops those
// pieces until the viewer's transport first connects) are not sent later:
// each frame after leaves with the packet made for it. Before, every such
// frame stayed queued and delayed the slot's audio by one packet for good
// (a 60 ms stream was seen 240 ms late).
TEST(MediaAudioRelayTest, FramesFedBeforeTheSenderEncodesDoNotDelayTheRest) {
  RelayedSlot slot;
  auto& sender = slot.sender;
  const auto frames = VariedOpusFrames(13);
  for (size_t i = 0; i < frames.size(); ++i) {
    slot.publish(frames[i]);
    if (i < 3) {
      sender.drop();
      continue;
    }
    sender.send();
    ASSERT_EQ(sender.packets().size(), i - 2);
    EXPECT_EQ(sender.packets().back().payload, frames[i]) << "frame " << i;
  }
  for (size_t i = 1; i < sender.packets().size(); ++i) {
    EXPECT_EQ(sender.packets()[i].timestamp - sender.packets()[i - 1].timestamp,
              media::OpusPacketTicks(sender.packets()[i - 1].payload))
        << "packet " << i;
  }
}

}  // namespace
}  // namespace orvan::test
