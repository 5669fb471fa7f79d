// The video relay on its own: what a viewer slot is handed when it is bound
// to a stream, and in which buffer each frame travels.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "api/frame_transformer_interface.h"
#include "api/video/video_frame_metadata.h"
#include "forwarded_frame.h"
#include "modules/rtp_rtcp/source/rtp_video_header.h"
#include "stream_relay.h"

namespace orvan::test {
namespace {

using media::ForwardedFrame;
using media::SlotVideoSource;
using media::VideoRelay;

class PublishedFrame : public webrtc::TransformableVideoFrameInterface {
 public:
  explicit PublishedFrame(bool key) : key_(key), metadata_(Header()) {}
  rtc::ArrayView<const uint8_t> GetData() const override { return data_; }
  void SetData(rtc::ArrayView<const uint8_t> data) override { data_.assign(data.begin(), data.end()); }
  uint8_t GetPayloadType() const override { return 102; }
  uint32_t GetSsrc() const override { return 1; }
  uint32_t GetTimestamp() const override { return 0; }
  bool IsKeyFrame() const override { return key_; }
  std::vector<uint8_t> GetAdditionalData() const override { return {}; }
  const webrtc::VideoFrameMetadata& GetMetadata() const override { return metadata_; }

 private:
  static webrtc::RTPVideoHeader Header() {
    webrtc::RTPVideoHeader header;
    header.width = 320;
    header.height = 180;
    return header;
  }

  bool key_;
  std::vector<uint8_t> data_{0, 0, 0, 1, 0x65};
  webrtc::VideoFrameMetadata metadata_;
};

// What a slot's sender would be handed.
class SlotSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(frame.video_frame_buffer());
  }
  std::vector<rtc::scoped_refptr<webrtc::VideoFrameBuffer>> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::vector<rtc::scoped_refptr<webrtc::VideoFrameBuffer>> frames_;
};

struct Slot {
  Slot() { source->AddOrUpdateSink(&sink, {}); }
  ~Slot() { source->RemoveSink(&sink); }
  SlotSink sink;
  rtc::scoped_refptr<SlotVideoSource> source = rtc::make_ref_counted<SlotVideoSource>();
};

// A slot bound while the stream's latest frame is its key frame starts from
// it at once; after a delta frame it waits for the stream's next key frame,
// as does a paused slot. Key frames travel in a buffer a sender whose
// connection is not up yet keeps (not native), delta frames in native ones.
TEST(MediaVideoRelayTest, ASlotBoundRightAfterAKeyFrameStartsFromIt) {
  auto relay = VideoRelay::Create([] {});
  Slot early;
  EXPECT_FALSE(relay->subscribe(early.source)) << "nothing published yet";
  relay->onFrame(PublishedFrame(/*key=*/true));

  Slot bound;
  EXPECT_TRUE(relay->subscribe(bound.source));
  Slot paused;
  paused.source->setPaused(true);
  EXPECT_FALSE(relay->subscribe(paused.source));
  for (Slot* slot : {&early, &bound}) {
    const auto frames = slot->sink.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_NE(frames[0]->type(), webrtc::VideoFrameBuffer::Type::kNative);
    const ForwardedFrame* key = media::ForwardedFrameIn(*frames[0]);
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(key->keyFrame);
    EXPECT_EQ(key->sequence, 1u);
    EXPECT_EQ(key->width, 320);
  }
  EXPECT_TRUE(paused.sink.frames().empty());

  relay->onFrame(PublishedFrame(/*key=*/false));
  const auto frames = bound.sink.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1]->type(), webrtc::VideoFrameBuffer::Type::kNative);
  ASSERT_NE(media::ForwardedFrameIn(*frames[1]), nullptr);
  EXPECT_EQ(media::ForwardedFrameIn(*frames[1])->sequence, 2u);

  Slot late;
  EXPECT_FALSE(relay->subscribe(late.source));
  EXPECT_TRUE(late.sink.frames().empty());
  for (Slot* slot : {&early, &bound, &paused, &late}) relay->unsubscribe(slot->source);
}

}  // namespace
}  // namespace orvan::test
