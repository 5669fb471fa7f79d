#include "streaming/live_push/pattern_sources.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/pixel_buffer.h"

namespace orvan::test {
namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

PatternVideoEncoder::PatternVideoEncoder(internal::RtmpPusher* pusher, int width, int height, int fps, int bitrateBps,
                                         bool hevc)
    : pusher_(pusher), width_(width), height_(height), fps_(fps), bitrate_(bitrateBps), hevc_(hevc) {}

PatternVideoEncoder::~PatternVideoEncoder() { stop(); }

bool PatternVideoEncoder::start() {
  internal::SourceImageAttributes attributes;
  attributes.pixelFormat = internal::kPixelFormat420v;
  attributes.width = width_;
  attributes.height = height_;
  int status = internal::CreateCompressionSession(
      width_, height_, hevc_ ? internal::kCodecTypeHEVC : internal::kCodecTypeH264, attributes,
      [this](int status, uint32_t, const internal::EncodedSample* sample) {
        if (status == internal::kSessionSuccess && sample != nullptr) onSample(*sample);
      },
      session_);
  if (status != internal::kSessionSuccess) return false;
  session_->setProperty(internal::CompressionProperty::kRealTime, true);
  session_->setProperty(internal::CompressionProperty::kAllowFrameReordering, false);
  session_->setProperty(internal::CompressionProperty::kExpectedFrameRate, static_cast<double>(fps_.load()));
  session_->setProperty(internal::CompressionProperty::kMaxKeyFrameInterval, int32_t{fps_.load() * 2});
  session_->setProperty(internal::CompressionProperty::kAverageBitRate, int32_t{bitrate_});
  if (session_->prepareToEncodeFrames() != internal::kSessionSuccess) return false;
  running_.store(true);
  thread_ = std::thread([this] { run(); });
  return true;
}

void PatternVideoEncoder::stop() {
  if (running_.exchange(false) && thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(sessionMutex_);
  if (session_) session_->invalidate();
  session_.reset();
}

void PatternVideoEncoder::setBitrate(int bitsPerSecond) { pendingBitrate_.store(bitsPerSecond); }
void PatternVideoEncoder::setFrameRate(int fps) {
  if (fps >= 1) fps_.store(fps);
}

std::string PatternVideoEncoder::name() const { return session_ ? session_->encoderName() : "pattern"; }

void PatternVideoEncoder::run() {
  const auto start = Clock::now();
  auto next = start;
  int64_t frame = 0;
  internal::PixelBufferRef buffer;
  while (running_.load()) {
    next += std::chrono::nanoseconds(1000000000LL / fps_.load());
    std::this_thread::sleep_until(next);
    if (internal::PixelBuffer::Create(width_, height_, internal::kPixelFormat420v, buffer) != 0) continue;
    buffer->LockBaseAddress(0);
    // A bar moving across a gradient: every frame differs, so the encoder
    // spends its bitrate.
    uint8_t* y = buffer->baseAddressOfPlane(0);
    const size_t yStride = buffer->bytesPerRowOfPlane(0);
    const int bar = static_cast<int>((frame * 8) % width_);
    for (int row = 0; row < height_; ++row) {
      uint8_t* line = y + row * yStride;
      for (int col = 0; col < width_; ++col) {
        line[col] = static_cast<uint8_t>(std::abs(col - bar) < 24 ? 235 : 16 + ((col + row + frame) * 7 % 200));
      }
    }
    uint8_t* uv = buffer->baseAddressOfPlane(1);
    const size_t uvStride = buffer->bytesPerRowOfPlane(1);
    for (int row = 0; row < height_ / 2; ++row) memset(uv + row * uvStride, static_cast<int>(96 + (row + frame) % 64), width_);
    buffer->UnlockBaseAddress(0);
    std::lock_guard<std::mutex> lock(sessionMutex_);
    if (!session_) break;
    if (int rate = pendingBitrate_.exchange(0); rate > 0) {
      session_->setProperty(internal::CompressionProperty::kAverageBitRate, int32_t{rate});
    }
    internal::MediaTime pts{frame * 1000, fps_.load() * 1000};
    internal::MediaTime duration{1000, fps_.load() * 1000};
    session_->encodeFrame(buffer.get(), {std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count(), 1000000},
                          {1000000 / fps_.load(), 1000000}, keyFrameRequested_.exchange(false));
    (void)pts;
    (void)duration;
    ++frame;
  }
}

void PatternVideoEncoder::onSample(const internal::EncodedSample& sample) {
  EncodedVideoFrame frame;
  // Encoded frames are Annex B (EncodedVideoFrame); the session gives
  // length-prefixed units.
  const auto& data = sample.data;
  for (size_t at = 0; at + 4 <= data.size();) {
    size_t length = size_t{data[at]} << 24 | size_t{data[at + 1]} << 16 | size_t{data[at + 2]} << 8 | data[at + 3];
    if (length > data.size() - at - 4) break;
    frame.data.insert(frame.data.end(), {0, 0, 0, 1});
    frame.data.insert(frame.data.end(), data.begin() + static_cast<long>(at + 4), data.begin() + static_cast<long>(at + 4 + length));
    at += 4 + length;
  }
  frame.isKeyFrame = !sample.dependsOnOthers;
  frame.codec = hevc_ ? VideoCodecType::H265 : VideoCodecType::H264;
  frame.width = width_;
  frame.height = height_;
  frame.ptsUs = sample.presentationTime.valid()
                    ? sample.presentationTime.value * 1000000 / sample.presentationTime.timescale
                    : 0;
  frame.dtsUs = frame.ptsUs;
  if (frame.isKeyFrame && sample.format) {
    const auto& sets = sample.format->parameterSets;
    if (hevc_ && sets.size() >= 3) {
      frame.vps = sets[0];
      frame.sps = sets[1];
      frame.pps = sets[2];
    } else if (!hevc_ && sets.size() >= 2) {
      frame.sps = sets[0];
      frame.pps = sets[1];
    }
  }
  pusher_->pushEncodedVideoFrame(frame);
}

ToneAudioSource::ToneAudioSource(internal::RtmpPusher* pusher, bool opus)
    : pusher_(pusher), encoder_(opus ? internal::CreateOpusPushEncoder() : internal::CreateAacPushEncoder()) {}

ToneAudioSource::~ToneAudioSource() { stop(); }

bool ToneAudioSource::start() {
  if (!encoder_->initialize(48000, 2, 128000)) return false;
  running_.store(true);
  thread_ = std::thread([this] {
    constexpr int kChunk = 480;  // 10 ms
    std::vector<int16_t> samples(kChunk * 2);
    int64_t produced = 0;
    const int64_t startNs = NowNs();
    auto next = Clock::now();
    while (running_.load()) {
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
      for (int i = 0; i < kChunk; ++i) {
        const auto value = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * double(produced + i) / 48000.0));
        samples[2 * i] = samples[2 * i + 1] = value;
      }
      AudioFrame pcm;
      pcm.samples = samples.data();
      pcm.frames = kChunk;
      pcm.channels = 2;
      pcm.sampleRate = 48000;
      pcm.timestampNs = startNs + produced * 1000000000 / 48000;
      produced += kChunk;
      std::vector<EncodedAudioFrame> out;
      encoder_->encode(pcm, &out);
      for (const EncodedAudioFrame& frame : out) pusher_->pushEncodedAudioFrame(frame);
    }
  });
  return true;
}

void ToneAudioSource::stop() {
  if (running_.exchange(false) && thread_.joinable()) thread_.join();
}

}  // namespace orvan::test
