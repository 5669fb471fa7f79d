// The video and audio frame broadcasters: one entry per sink, weak sinks that
// drop out when their owner destroys them, sinks that are not ready get
// nothing, the video one scales to its target size (box filter, I420) and
// writes its diagnostics line on frames 1, 101, ...; audio sinks run outside
// the broadcaster's lock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/video_frame.h"
#include "streaming_manager/audio_frame_broadcaster.h"
#include "streaming_manager/video_frame_broadcaster.h"
#include "support/log_capture.h"

namespace orvan::internal {
namespace {

class RecordingVideoSink : public IVideoFrameSink {
 public:
  void onFrame(const std::shared_ptr<IVideoFrame>& frame) override { frames.push_back(frame); }
  std::string sinkName() const override { return "recording"; }
  bool isReady() const override { return ready; }

  bool ready = true;
  std::vector<std::shared_ptr<IVideoFrame>> frames;
};

// A frame over a platform buffer: the broadcaster must hand it on as it is.
class NativeBufferFrame : public IVideoFrame {
 public:
  explicit NativeBufferFrame(std::shared_ptr<IVideoFrame> inner) : inner_(std::move(inner)) {}
  VideoFrameType type() const override { return inner_->type(); }
  int32_t width() const override { return inner_->width(); }
  int32_t height() const override { return inner_->height(); }
  int32_t rotation() const override { return inner_->rotation(); }
  int64_t timestampNs() const override { return inner_->timestampNs(); }
  const uint8_t* dataY() const override { return inner_->dataY(); }
  const uint8_t* dataU() const override { return inner_->dataU(); }
  const uint8_t* dataV() const override { return inner_->dataV(); }
  const uint8_t* dataUV() const override { return inner_->dataUV(); }
  int32_t strideY() const override { return inner_->strideY(); }
  int32_t strideU() const override { return inner_->strideU(); }
  int32_t strideV() const override { return inner_->strideV(); }
  int32_t strideUV() const override { return inner_->strideUV(); }
  uint32_t textureId() const override { return 0; }
  const float* textureMatrix() const override { return nullptr; }
  void* gpuContext() const override { return nullptr; }
  void* nativeTexture() const override { return nullptr; }
  void* nativeDevice() const override { return nullptr; }
  void* nativeBuffer() const override { return const_cast<NativeBufferFrame*>(this); }
  void retain() override {}
  void release() override {}
  int32_t refCount() const override { return 1; }
  std::shared_ptr<IVideoFrame> toI420() const override { return inner_->toI420(); }
  std::shared_ptr<IVideoFrame> toRGBA() const override { return inner_->toRGBA(); }

 private:
  std::shared_ptr<IVideoFrame> inner_;
};

constexpr uint8_t kLuma = 100, kCb = 60, kCr = 200;

// A flat NV12 picture of (kLuma, kCb, kCr).
std::shared_ptr<IVideoFrame> FlatNv12(int width, int height, int64_t timestampNs, int rotation) {
  std::vector<uint8_t> y(static_cast<size_t>(width) * height, kLuma);
  std::vector<uint8_t> uv(static_cast<size_t>(width) * ((height + 1) / 2));
  for (size_t i = 0; i + 1 < uv.size(); i += 2) {
    uv[i] = kCb;
    uv[i + 1] = kCr;
  }
  return VideoFrameFactory::createNV12Frame(width, height, y.data(), width, uv.data(), width, timestampNs, rotation);
}

TEST(VideoFrameBroadcaster, ASinkRegisteredTwiceHasOneEntry) {
  VideoFrameBroadcaster broadcaster;
  auto sink = std::make_shared<RecordingVideoSink>();
  broadcaster.addSink(sink, "a");
  broadcaster.addSink(sink, "again");
  broadcaster.addSink(nullptr, "none");
  EXPECT_EQ(broadcaster.sinkCount(), 1u);
  broadcaster.broadcast(FlatNv12(64, 36, 1, 0));
  EXPECT_EQ(sink->frames.size(), 1u);
  broadcaster.removeSink(sink.get());
  EXPECT_EQ(broadcaster.sinkCount(), 0u);
}

// The diagnostics line comes on frames 1, 101, ...; a sink its owner
// destroyed is EXPIRED in the next such line and gone after that broadcast; a
// sink that is not ready gets nothing and stays.
TEST(VideoFrameBroadcaster, DiagnosticsNameEachSinksStateAndExpiredSinksGo) {
  test::LogCapture logs;
  VideoFrameBroadcaster broadcaster;
  auto ready = std::make_shared<RecordingVideoSink>();
  auto idle = std::make_shared<RecordingVideoSink>();
  idle->ready = false;
  auto doomed = std::make_shared<RecordingVideoSink>();
  broadcaster.addSink(ready, "preview-renderer");
  broadcaster.addSink(idle, nullptr);
  broadcaster.addSink(doomed, "rtmp-encoder");
  const std::shared_ptr<IVideoFrame> frame = FlatNv12(64, 36, 1, 0);
  for (int i = 0; i < 100; ++i) broadcaster.broadcast(frame);
  doomed.reset();
  EXPECT_EQ(broadcaster.sinkCount(), 3u) << "a gone sink stays listed until a broadcast finds it";
  broadcaster.broadcast(frame);
  EXPECT_EQ(broadcaster.sinkCount(), 2u);
  broadcaster.broadcast(frame);

  const std::vector<std::string> lines = logs.matching("VideoFrameBroadcaster: frame#");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("frame#1 sinks=3 delivered=2 expired=0 notReady=1 [preview-renderer:ok] [sink:NOT_READY] "
                          "[rtmp-encoder:ok]"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("frame#101 sinks=3 delivered=1 expired=1 notReady=1 [preview-renderer:ok] "
                          "[sink:NOT_READY] [rtmp-encoder:EXPIRED]"),
            std::string::npos)
      << lines[1];
  EXPECT_EQ(ready->frames.size(), 102u);
  EXPECT_TRUE(idle->frames.empty());
  EXPECT_EQ(logs.matching("VideoFrameBroadcaster: addSink(sink)").size(), 1u);
}

TEST(VideoFrameBroadcaster, ScalesToTheTargetSizeOnly) {
  VideoFrameBroadcaster broadcaster;
  auto sink = std::make_shared<RecordingVideoSink>();
  broadcaster.addSink(sink, "rtmp-encoder");
  const std::shared_ptr<IVideoFrame> full = FlatNv12(1920, 1080, 123456789, 90);

  // No target: the frame itself.
  broadcaster.broadcast(full);
  ASSERT_EQ(sink->frames.size(), 1u);
  EXPECT_EQ(sink->frames[0], full);

  // A target: a new I420 frame of that size, time and turn kept, colours kept.
  broadcaster.setTargetSize(1280, 720);
  broadcaster.broadcast(full);
  ASSERT_EQ(sink->frames.size(), 2u);
  const std::shared_ptr<IVideoFrame>& scaled = sink->frames[1];
  EXPECT_EQ(scaled->type(), VideoFrameType::I420);
  EXPECT_EQ(scaled->width(), 1280);
  EXPECT_EQ(scaled->height(), 720);
  EXPECT_EQ(scaled->timestampNs(), 123456789);
  EXPECT_EQ(scaled->rotation(), 90);
  EXPECT_EQ(scaled->dataY()[719 * scaled->strideY() + 1279], kLuma);
  EXPECT_EQ(scaled->dataU()[359 * scaled->strideU() + 639], kCb);
  EXPECT_EQ(scaled->dataV()[359 * scaled->strideV() + 639], kCr);

  // A frame over a platform buffer passes as it is; so does one of the size.
  auto native = std::make_shared<NativeBufferFrame>(full);
  broadcaster.broadcast(native);
  EXPECT_EQ(sink->frames.back(), native);
  const std::shared_ptr<IVideoFrame> fitting = FlatNv12(1280, 720, 5, 0);
  broadcaster.broadcast(fitting);
  EXPECT_EQ(sink->frames.back(), fitting);

  // A side below 1 turns scaling off again.
  broadcaster.setTargetSize(0, 720);
  broadcaster.broadcast(full);
  EXPECT_EQ(sink->frames.back(), full);
}

TEST(VideoFrameBroadcaster, AnOddWidthGetsChromaRoundedUp) {
  VideoFrameBroadcaster broadcaster;
  const std::shared_ptr<IVideoFrame> scaled = broadcaster.scaleFrame(FlatNv12(1280, 720, 7, 0), 641, 361);
  ASSERT_NE(scaled, nullptr);
  EXPECT_EQ(scaled->width(), 641);
  EXPECT_EQ(scaled->height(), 361);
  EXPECT_GE(scaled->strideU(), 321);
  // The last chroma column and row (321st, 181st) are the picture's colour.
  EXPECT_EQ(scaled->dataU()[180 * scaled->strideU() + 320], kCb);
  EXPECT_EQ(scaled->dataV()[180 * scaled->strideV() + 320], kCr);
  EXPECT_EQ(broadcaster.scaleFrame(nullptr, 641, 361), nullptr);
}

class RecordingAudioSink : public IAudioFrameSink {
 public:
  explicit RecordingAudioSink(std::string name, std::vector<std::string>* order = nullptr)
      : name_(std::move(name)), order_(order) {}
  void onAudioFrame(const AudioFrame& frame) override {
    frames += frame.frames;
    if (order_ != nullptr) order_->push_back(name_);
    if (onFrame) onFrame();
  }
  std::string sinkName() const override { return name_; }
  bool isReady() const override { return ready; }

  bool ready = true;
  int frames = 0;
  std::function<void()> onFrame;

 private:
  const std::string name_;
  std::vector<std::string>* const order_;
};

AudioFrame Chunk() {
  static const int16_t samples[960] = {};
  AudioFrame frame;
  frame.samples = samples;
  frame.frames = 480;
  frame.channels = 2;
  frame.sampleRate = 48000;
  return frame;
}

TEST(AudioFrameBroadcaster, SinksInOrderOnceEachWeakAndOnlyWhenReady) {
  AudioFrameBroadcaster broadcaster;
  std::vector<std::string> order;
  auto encoder = std::make_shared<RecordingAudioSink>("rtmp-audio-encoder", &order);
  auto preview = std::make_shared<RecordingAudioSink>("preview-player", &order);
  auto idle = std::make_shared<RecordingAudioSink>("idle", &order);
  idle->ready = false;
  broadcaster.addSink(encoder, "rtmp-audio-encoder");
  broadcaster.addSink(preview, "preview-player");
  broadcaster.addSink(encoder, "rtmp-audio-encoder");
  broadcaster.addSink(idle, nullptr);
  EXPECT_EQ(broadcaster.sinkCount(), 3u);
  broadcaster.broadcast(Chunk());
  EXPECT_EQ(order, (std::vector<std::string>{"rtmp-audio-encoder", "preview-player"}));
  EXPECT_EQ(idle->frames, 0);

  preview.reset();
  broadcaster.broadcast(Chunk());
  EXPECT_EQ(broadcaster.sinkCount(), 2u) << "the destroyed sink is dropped";
  EXPECT_EQ(encoder->frames, 960);
  broadcaster.removeSink(idle.get());
  broadcaster.removeSink(nullptr);
  EXPECT_EQ(broadcaster.sinkCount(), 1u);
}

// A sink called outside the lock may change the sinks from inside its call.
TEST(AudioFrameBroadcaster, ASinkMayRemoveItselfAndAddAnother) {
  AudioFrameBroadcaster broadcaster;
  auto first = std::make_shared<RecordingAudioSink>("first");
  auto second = std::make_shared<RecordingAudioSink>("second");
  first->onFrame = [&] {
    broadcaster.removeSink(first.get());
    broadcaster.addSink(second, "second");
  };
  broadcaster.addSink(first, "first");
  broadcaster.broadcast(Chunk());
  broadcaster.broadcast(Chunk());
  EXPECT_EQ(first->frames, 480);
  EXPECT_EQ(second->frames, 480);
  EXPECT_EQ(broadcaster.sinkCount(), 1u);
}

}  // namespace
}  // namespace orvan::internal
