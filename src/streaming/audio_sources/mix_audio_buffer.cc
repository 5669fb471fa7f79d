#include "streaming/audio_sources/mix_audio_buffer.h"

#include <algorithm>

namespace orvan::internal {

void MixAudioBuffer::configure(int channels, int sampleRate) {
  std::lock_guard<std::mutex> lock(mutex_);
  channels_ = std::max(channels, 1);
  sampleRate_ = std::max(sampleRate, 1);
}

void MixAudioBuffer::push(const int16_t* samples, size_t count, int64_t timestampNs) {
  if (samples == nullptr || count == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (timestampNs != 0) marks_.push_back({consumed_ + samples_.size(), timestampNs});
  samples_.insert(samples_.end(), samples, samples + count);
  lastTimestampNs_ = timestampNs;
  pushed_ += count;
  const size_t channels = static_cast<size_t>(channels_);
  const size_t limit = channels * static_cast<size_t>(sampleRate_) / 2;
  if (samples_.size() <= limit) return;
  const size_t keep = channels * static_cast<size_t>(sampleRate_) / 4;
  size_t drop = samples_.size() - keep;
  drop -= drop % channels;  // whole frames only
  consumeLocked(drop);
  ++overflows_;
  dropped_ += drop;
}

void MixAudioBuffer::consumeLocked(size_t count) {
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(count));
  consumed_ += count;
  // Keep the mark the new front belongs to.
  while (marks_.size() > 1 && marks_[1].firstSample <= consumed_) marks_.pop_front();
  if (samples_.empty()) marks_.clear();
}

size_t MixAudioBuffer::pop(int16_t* dest, size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t n = std::min(count, samples_.size());
  std::copy(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(n), dest);
  consumeLocked(n);
  std::fill(dest + n, dest + count, int16_t{0});
  return n;
}

size_t MixAudioBuffer::available() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return samples_.size();
}

void MixAudioBuffer::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  consumeLocked(samples_.size());
}

int64_t MixAudioBuffer::frontTimestampNs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (samples_.empty() || marks_.empty() || marks_.front().firstSample > consumed_) return 0;
  const Mark& mark = marks_.front();
  const uint64_t frames = (consumed_ - mark.firstSample) / static_cast<uint64_t>(channels_);
  return mark.timestampNs + static_cast<int64_t>(frames * 1'000'000'000ULL /
                                                 static_cast<uint64_t>(sampleRate_));
}

int64_t MixAudioBuffer::lastTimestampNs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastTimestampNs_;
}

}  // namespace orvan::internal
