// orvan-test-public-encoders: an application that makes and drives the SDK's
// publisher encoders through orvan/video_encoder.h and orvan/audio_encoder.h
// alone (built with include/orvan as its only include folder), with frames of
// its own IVideoFrame class. Prints one line per failed check; exits 0 when
// none failed.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "orvan/audio_encoder.h"
#include "orvan/video_encoder.h"

namespace {

int failures = 0;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::printf("FAILED: %s\n", what);
    ++failures;
  }
}

// A grey I420 picture owned by the application.
class AppFrame : public orvan::IVideoFrame {
 public:
  AppFrame(int width, int height, int64_t timestampNs, uint8_t luma)
      : width_(width), height_(height), timestampNs_(timestampNs),
        y_(static_cast<size_t>(width) * height, luma),
        u_(static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2), 128),
        v_(u_) {}
  orvan::VideoFrameType type() const override { return orvan::VideoFrameType::I420; }
  int32_t width() const override { return width_; }
  int32_t height() const override { return height_; }
  int32_t rotation() const override { return 0; }
  int64_t timestampNs() const override { return timestampNs_; }
  const uint8_t* dataY() const override { return y_.data(); }
  const uint8_t* dataU() const override { return u_.data(); }
  const uint8_t* dataV() const override { return v_.data(); }
  const uint8_t* dataUV() const override { return nullptr; }
  int32_t strideY() const override { return width_; }
  int32_t strideU() const override { return (width_ + 1) / 2; }
  int32_t strideV() const override { return (width_ + 1) / 2; }
  int32_t strideUV() const override { return 0; }
  uint32_t textureId() const override { return 0; }
  const float* textureMatrix() const override { return nullptr; }
  void* gpuContext() const override { return nullptr; }
  void* nativeTexture() const override { return nullptr; }
  void* nativeDevice() const override { return nullptr; }
  void* nativeBuffer() const override { return nullptr; }
  void retain() override { ++refs_; }
  void release() override { --refs_; }
  int32_t refCount() const override { return refs_.load(); }
  std::shared_ptr<orvan::IVideoFrame> toI420() const override { return nullptr; }
  std::shared_ptr<orvan::IVideoFrame> toRGBA() const override { return nullptr; }

 private:
  int width_, height_;
  int64_t timestampNs_;
  std::vector<uint8_t> y_, u_, v_;
  std::atomic<int32_t> refs_{1};
};

void Video() {
  orvan::VideoEncoderConfig config;
  config.width = 320;
  config.height = 240;
  config.bitrate = 500000;
  config.gop = 10;
  std::unique_ptr<orvan::IVideoEncoder> encoder = orvan::VideoEncoderFactory::create(config);
  Check(encoder != nullptr, "VideoEncoderFactory::create");
  if (!encoder) return;
  std::mutex mutex;
  int frames = 0, keysWithSets = 0;
  encoder->setEncodedFrameCallback([&](const orvan::EncodedVideoFrame& frame) {
    std::lock_guard<std::mutex> lock(mutex);
    ++frames;
    if (frame.isKeyFrame && !frame.sps.empty() && !frame.pps.empty()) ++keysWithSets;
  });
  for (int i = 0; i < 15; ++i) {
    Check(encoder->encode(std::make_shared<AppFrame>(320, 240, int64_t{i} * 33333333, uint8_t(40 + i * 8))) == 0,
          "IVideoEncoder::encode");
  }
  encoder->release();
  std::lock_guard<std::mutex> lock(mutex);
  Check(frames >= 12, "encoded video frames delivered");
  Check(keysWithSets >= 1, "a key frame with SPS and PPS");
}

void Audio(orvan::AudioCodecType codec, int channels) {
  orvan::AudioEncoderConfig config;
  config.codec = codec;
  config.channels = channels;
  std::unique_ptr<orvan::IAudioEncoder> encoder = orvan::AudioEncoderFactory::create(config);
  Check(encoder != nullptr, "AudioEncoderFactory::create");
  if (!encoder) return;
  std::vector<orvan::EncodedAudioFrame> packets;
  encoder->setEncodedFrameCallback([&](const orvan::EncodedAudioFrame& frame) { packets.push_back(frame); });
  Check(encoder->initialize(config) == 0, "IAudioEncoder::initialize");
  // The microphone's stereo, whatever the encoder's channel count.
  std::vector<int16_t> pcm(480 * 2);
  for (int call = 0; call < 50; ++call) {
    for (int i = 0; i < 480; ++i) {
      pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(5000 * std::sin(0.05 * (call * 480 + i)));
    }
    orvan::AudioFrame frame;
    frame.samples = pcm.data();
    frame.frames = 480;
    frame.channels = 2;
    frame.sampleRate = 48000;
    if (codec == orvan::AudioCodecType::AAC && channels != 2) break;
    encoder->onAudioFrame(frame);
  }
  if (codec == orvan::AudioCodecType::AAC && channels != 2) return;
  Check(packets.size() >= 20, "encoded audio packets delivered");
  Check(!packets.empty() && packets[0].codecConfig == encoder->getCodecConfig(), "codec configuration first");
  for (size_t i = 1; i < packets.size(); ++i) {
    Check(packets[i].ptsNs > packets[i - 1].ptsNs, "audio timestamps rise");
    Check(packets[i].codecConfig.empty(), "codec configuration once");
  }
}

}  // namespace

int main() {
  Video();
  Audio(orvan::AudioCodecType::AAC, 2);
  Audio(orvan::AudioCodecType::Opus, 1);
  Audio(orvan::AudioCodecType::Opus, 2);
  std::printf("%d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
