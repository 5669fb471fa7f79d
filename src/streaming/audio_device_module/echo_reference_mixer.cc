#include "streaming/audio_device_module/echo_reference_mixer.h"

#include <algorithm>
#include <array>

namespace orvan::streaming {

void EchoReferenceMixer::push(const void* key, const EchoReferenceChunk& chunk,
                              Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  Source& source = sources_[key];
  // A queue left from before a pause would be played against the wrong time.
  if (now - source.lastPush > kStaleAfter) source.chunks.clear();
  source.lastPush = now;
  if (source.chunks.size() >= kMaxQueuedChunks) source.chunks.pop_front();
  source.chunks.push_back(chunk);
}

EchoReferenceChunk EchoReferenceMixer::read(Clock::time_point now) {
  std::array<int64_t, std::tuple_size_v<EchoReferenceChunk>> sums{};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = sources_.begin(); it != sources_.end();) {
      Source& source = it->second;
      if (now - source.lastPush > kStaleAfter) {
        it = sources_.erase(it);
        continue;
      }
      if (!source.chunks.empty()) {
        const EchoReferenceChunk& oldest = source.chunks.front();
        for (size_t i = 0; i < sums.size(); ++i) sums[i] += oldest[i];
        source.chunks.pop_front();
      }
      ++it;
    }
  }
  EchoReferenceChunk out;
  for (size_t i = 0; i < sums.size(); ++i) {
    out[i] = static_cast<int16_t>(std::clamp<int64_t>(sums[i], -32768, 32767));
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

size_t EchoReferenceMixer::queuedChunks(const void* key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sources_.find(key);
  return it == sources_.end() ? 0 : it->second.chunks.size();
}

}  // namespace orvan::streaming
