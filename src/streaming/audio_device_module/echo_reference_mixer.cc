#include "streaming/audio_device_module/echo_reference_mixer.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "rtc_base/logging.h"

namespace orvan::streaming {
namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr int64_t kNsPerMs = 1'000'000;
constexpr int64_t kRingFrames = int64_t{kEchoReferenceRateHz} * EchoReferenceMixer::kHistoryMs / 1000;

int64_t FloorDiv(__int128 a, int64_t b) {
  __int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return static_cast<int64_t>(q);
}

size_t RingIndex(int64_t frame) {
  const int64_t slot = ((frame % kRingFrames) + kRingFrames) % kRingFrames;
  return static_cast<size_t>(slot) * kEchoReferenceChannels;
}

}  // namespace

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             EchoReferenceMixer::Clock::now().time_since_epoch())
      .count();
}

int64_t EchoReferenceMixer::FrameAt(int64_t anchorNs, int64_t timeNs) {
  return FloorDiv(static_cast<__int128>(timeNs - anchorNs) * kEchoReferenceRateHz, kNsPerSecond);
}

int64_t EchoReferenceMixer::TimeOf(int64_t anchorNs, int64_t frame) {
  return anchorNs + FloorDiv(static_cast<__int128>(frame) * kNsPerSecond, kEchoReferenceRateHz);
}

void EchoReferenceMixer::write(Source& source, int64_t frame, const int16_t* samples,
                               int64_t frames) {
  for (int64_t i = 0; i < frames; ++i) {
    const size_t at = RingIndex(frame + i);
    for (int c = 0; c < kEchoReferenceChannels; ++c) {
      source.ring[at + static_cast<size_t>(c)] =
          samples ? samples[static_cast<size_t>(i * kEchoReferenceChannels + c)] : int16_t{0};
    }
  }
}

void EchoReferenceMixer::shift(Source& source, int64_t from, int64_t to, int64_t by) {
  // Only what the ring still holds can move, and only as far as it reaches.
  from = std::max(from, to - kRingFrames);
  if (by == 0) return;
  std::vector<int16_t>& moved = source.scratch;
  moved.assign(static_cast<size_t>(std::max<int64_t>(0, to - from)) * kEchoReferenceChannels, 0);
  for (int64_t f = from; f < to; ++f) {
    std::copy_n(&source.ring[RingIndex(f)], kEchoReferenceChannels,
                &moved[static_cast<size_t>(f - from) * kEchoReferenceChannels]);
  }
  // Later: the device played silence from `from` on. Earlier: the moved
  // frames overwrite what the timeline held there.
  if (by > 0) write(source, from, nullptr, std::min(to + by - from, kRingFrames));
  const int64_t start = std::max(from + by, to + by - kRingFrames);
  if (start < to + by) {
    write(source, start,
          moved.data() + static_cast<size_t>(start - from - by) * kEchoReferenceChannels,
          to + by - start);
  }
}

void EchoReferenceMixer::push(const void* key, const EchoReferenceChunk& chunk,
                              int64_t playTimeNs) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [it, inserted] = sources_.try_emplace(key);
  Source& source = it->second;
  bool restart = inserted;
  if (!restart) {
    const int64_t expected = TimeOf(source.anchorNs, source.endFrame);
    // A source back after a pause, or one whose timeline left the history
    // altogether, starts a new timeline.
    restart = playTimeNs - expected > kStaleAfterMs * kNsPerMs ||
              expected - playTimeNs > kHistoryMs * kNsPerMs;
  }
  if (restart) {
    source.ring.assign(static_cast<size_t>(kRingFrames) * kEchoReferenceChannels, 0);
    source.anchorNs = playTimeNs;
    source.endFrame = 0;
    source.follower.reset();
  }
  int64_t frame = source.endFrame;
  const int64_t expected = TimeOf(source.anchorNs, frame);
  if (const int64_t move = source.follower.correction(expected, playTimeNs); move != 0) {
    // Put this chunk where it is heard, with the chunks measured off by the
    // same step: a gap the device played as silence becomes silence, an
    // overlap is overwritten.
    frame = FrameAt(source.anchorNs, expected + move);
    const int64_t misplaced = std::min<int64_t>(
        int64_t{source.follower.movedChunksBefore()} * kEchoReferenceFrames, source.endFrame);
    shift(source, source.endFrame - misplaced, source.endFrame, frame - source.endFrame);
    ++source.resyncs;
    ++totalResyncs_;
    RTC_LOG(LS_INFO) << "EchoReferenceMixer: far end timing moved by " << move / 1000 << " us";
  }
  write(source, frame, chunk.data(), kEchoReferenceFrames);
  source.endFrame = frame + kEchoReferenceFrames;
}

EchoReferenceChunk EchoReferenceMixer::read(int64_t timeNs) {
  std::array<int32_t, std::tuple_size_v<EchoReferenceChunk>> sums{};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = sources_.begin(); it != sources_.end();) {
      Source& source = it->second;
      if (timeNs - TimeOf(source.anchorNs, source.endFrame) > kStaleAfterMs * kNsPerMs) {
        it = sources_.erase(it);
        continue;
      }
      const int64_t oldest = std::max<int64_t>(0, source.endFrame - kRingFrames);
      const int64_t first = FrameAt(source.anchorNs, timeNs);
      for (int64_t i = 0; i < kEchoReferenceFrames; ++i) {
        const int64_t frame = first + i;
        if (frame < oldest || frame >= source.endFrame) continue;
        const size_t at = RingIndex(frame);
        for (int c = 0; c < kEchoReferenceChannels; ++c) {
          sums[static_cast<size_t>(i * kEchoReferenceChannels + c)] +=
              source.ring[at + static_cast<size_t>(c)];
        }
      }
      ++it;
    }
  }
  EchoReferenceChunk out;
  for (size_t i = 0; i < sums.size(); ++i) {
    out[i] = static_cast<int16_t>(std::clamp<int32_t>(sums[i], -32768, 32767));
  }
  return out;
}

void EchoReferenceMixer::releaseSource(const void* key) {
  std::lock_guard<std::mutex> lock(mutex_);
  sources_.erase(key);
}

void EchoReferenceMixer::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  sources_.clear();
}

bool EchoReferenceMixer::coverage(const void* key, int64_t* fromNs, int64_t* toNs) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sources_.find(key);
  if (it == sources_.end()) return false;
  const Source& source = it->second;
  if (fromNs) {
    *fromNs = TimeOf(source.anchorNs, std::max<int64_t>(0, source.endFrame - kRingFrames));
  }
  if (toNs) *toNs = TimeOf(source.anchorNs, source.endFrame);
  return true;
}

int EchoReferenceMixer::totalResyncs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return totalResyncs_;
}

int EchoReferenceMixer::resyncs(const void* key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sources_.find(key);
  return it == sources_.end() ? 0 : it->second.resyncs;
}

}  // namespace orvan::streaming
