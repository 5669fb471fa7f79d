#include "streaming/audio_render/paced_audio_render_queue.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "rtc_base/logging.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "PacedAudioRenderQueue";
constexpr double kNsPerSecond = 1e9;
constexpr double kRateEpsilon = 1e-6;

}  // namespace

void PacedAudioRenderQueue::resetLocked() {
  rawFrames_.clear();
  rawSamples_ = 0;
  segments_.clear();
  segmentSamples_ = 0;
  clock_ = std::numeric_limits<double>::quiet_NaN();
  anchored_ = false;
  ++flushes_;
}

void PacedAudioRenderQueue::configureOutput(int sampleRate, int channels,
                                            double fixedBufferSeconds) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outputRate_ = sampleRate;
    outputChannels_ = channels;
    fixedBufferSeconds_ = fixedBufferSeconds;
    resetLocked();
    resampler_.reset();
  }
  RTC_LOG(LS_INFO) << kTag << ": output configured " << sampleRate << "Hz/" << channels
                   << "ch, fixed_buffer=" << fixedBufferSeconds << "s";
  space_.notify_all();
}

void PacedAudioRenderQueue::queueRaw(const int16_t* samples, int frames, int channels,
                                     int sampleRate, int64_t ptsNs, double rate,
                                     uint64_t flushesSeen) {
  if (samples == nullptr || frames < 1 || channels < 1 || sampleRate < 1) return;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBackPressureMs);
  std::unique_lock<std::mutex> lock(mutex_);
  if (flushesSeen == kFlushesAtCall) flushesSeen = flushes_;
  lastInputRate_ = sampleRate;
  lastInputChannels_ = channels;
  rawLimit_ = static_cast<uint64_t>(sampleRate) * static_cast<uint64_t>(channels) / 4;
  space_.wait_until(lock, deadline,
                    [this] { return !running_.load() || rawSamples_ <= rawLimit_; });
  // Flushed since the producer read the count, or while it waited here.
  if (flushes_ != flushesSeen) return;
  if (running_.load() && outputChannels_ >= 1 && outputRate_ >= 1) {
    while (rawSamples_ > rawLimit_ && !rawFrames_.empty()) {
      rawSamples_ -= rawFrames_.front().samples.size();
      rawFrames_.pop_front();
    }
  }
  const size_t count = static_cast<size_t>(frames) * static_cast<size_t>(channels);
  RawFrame frame;
  frame.samples.assign(samples, samples + count);
  frame.channels = channels;
  frame.sampleRate = sampleRate;
  frame.rate = rate > 0 ? rate : rate_;
  frame.pts = ptsNs;
  rawFrames_.push_back(std::move(frame));
  rawSamples_ += count;
}

void PacedAudioRenderQueue::refillLocked(size_t wantedSamples) {
  while (segmentSamples_ < wantedSamples && !rawFrames_.empty()) {
    RawFrame frame = std::move(rawFrames_.front());
    rawFrames_.pop_front();
    rawSamples_ -= frame.samples.size();
    space_.notify_one();

    if (frame.pts >= 1) {
      const double pts = static_cast<double>(frame.pts) / kNsPerSecond;
      if (!anchored_) {
        clock_ = pts;
        anchored_ = true;
      } else if (!std::isnan(clock_) && std::fabs(pts - clock_) > kReanchorSeconds) {
        RTC_LOG(LS_WARNING) << kTag << ": audible clock re-anchored " << clock_ << "s -> " << pts
                            << "s";
        clock_ = pts;
      }
    }

    Segment segment;
    segment.rate = frame.rate;
    segment.pts = frame.pts;
    if (frame.sampleRate == outputRate_ && frame.channels == outputChannels_) {
      segment.samples = std::move(frame.samples);
    } else {
      const int frames = static_cast<int>(frame.samples.size() / frame.channels);
      if (!resampler_.convert(kTag, frame.samples.data(), frames, frame.sampleRate,
                              frame.channels, outputRate_, outputChannels_, converted_)) {
        continue;
      }
      segment.samples.assign(converted_.begin(), converted_.end());
    }
    if (segment.samples.empty()) continue;
    segmentSamples_ += segment.samples.size();
    segments_.push_back(std::move(segment));
  }
}

size_t PacedAudioRenderQueue::fillDevice(void* buffer, size_t frames, bool asFloat) {
  if (frames == 0 || buffer == nullptr || !running_.load()) return 0;
  std::unique_lock<std::mutex> lock(mutex_);
  if (outputChannels_ < 1 || outputRate_ < 1) return 0;
  const size_t channels = static_cast<size_t>(outputChannels_);
  refillLocked(frames * channels);
  const size_t written = std::min<size_t>(frames, segmentSamples_ / channels);
  if (segmentSamples_ < channels) return 0;

  auto* out16 = static_cast<int16_t*>(buffer);
  auto* outFloat = static_cast<float*>(buffer);
  size_t done = 0;  // frames written so far
  double lastRate = rate_;
  while (done < frames && !segments_.empty()) {
    Segment& segment = segments_.front();
    const size_t left = (segment.samples.size() - segment.read) / channels;
    if (left == 0) {
      segmentSamples_ -= segment.samples.size() - segment.read;
      segments_.pop_front();
      continue;
    }
    const size_t n = std::min(left, frames - done);
    const int16_t* in = segment.samples.data() + segment.read;
    const size_t count = n * channels;
    if (asFloat) {
      for (size_t i = 0; i < count; ++i) {
        outFloat[done * channels + i] = static_cast<float>(in[i]) / 32768.0f * gain_;
      }
    } else {
      for (size_t i = 0; i < count; ++i) {
        out16[done * channels + i] = static_cast<int16_t>(gain_ * static_cast<float>(in[i]));
      }
    }
    segment.read += count;
    segmentSamples_ -= count;
    done += n;
    lastRate = segment.rate;
    if (segment.pts >= 0) {
      const double readFrames = static_cast<double>(segment.read / channels);
      clock_ = static_cast<double>(segment.pts) / kNsPerSecond +
               readFrames / outputRate_ * segment.rate;
      anchored_ = true;
    } else if (anchored_) {
      clock_ += static_cast<double>(n) / outputRate_ * segment.rate;
    }
    if (segment.read >= segment.samples.size()) segments_.pop_front();
  }

  if (std::isnan(clock_)) return written;
  const double audible = clock_ - fixedBufferSeconds_ * lastRate;
  std::function<void(double)> callback;
  {
    std::lock_guard<std::mutex> clockLock(clockMutex_);
    callback = clockCallback_;
  }
  lock.unlock();
  if (callback) callback(audible);
  return written;
}

void PacedAudioRenderQueue::setRate(double rate) {
  const double clamped = std::clamp(rate, kMinRate, kMaxRate);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::fabs(clamped - rate_) < kRateEpsilon) return;
    rate_ = clamped;
  }
  RTC_LOG(LS_INFO) << kTag << ": playback rate = " << clamped;
  space_.notify_all();
}

double PacedAudioRenderQueue::rate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rate_;
}

void PacedAudioRenderQueue::setGain(float gain) {
  std::lock_guard<std::mutex> lock(mutex_);
  gain_ = std::clamp(gain, 0.0f, 1.0f);
}

void PacedAudioRenderQueue::setClockCallback(std::function<void(double)> callback) {
  std::lock_guard<std::mutex> lock(clockMutex_);
  clockCallback_ = std::move(callback);
}

void PacedAudioRenderQueue::start() { running_ = true; }

void PacedAudioRenderQueue::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  space_.notify_all();
}

void PacedAudioRenderQueue::clear() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    resetLocked();
  }
  space_.notify_all();
}

void PacedAudioRenderQueue::flushForSeek() { clear(); }

uint64_t PacedAudioRenderQueue::flushes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return flushes_;
}

uint64_t PacedAudioRenderQueue::rawSamples() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rawSamples_;
}

}  // namespace orvan::internal
