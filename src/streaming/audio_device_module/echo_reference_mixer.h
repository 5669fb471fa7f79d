// One echo canceller's view of everything being played: per playing source,
// a timeline of what it plays and when, mixed on read for any moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "streaming/audio_device_module/echo_reference_chunk.h"
#include "streaming/audio_device_module/steady_time_follower.h"

namespace orvan::streaming {

// Aligns sources by the time their audio is heard, not by when it arrives:
// a player hands over audio ahead of time and in bursts (the sound server
// asks for several blocks at once, then for none), so a queue consumed one
// chunk per read would move the reference against the echo. Each push says
// when its first frame will be heard (steady clock); a read asks for the
// 10 ms that were heard from a given moment on. Times are nanoseconds of the
// steady clock. Free-threaded (one mutex); the bus pushes from the playout
// threads, the echo processor reads on the capture mix thread.
class EchoReferenceMixer {
 public:
  using Clock = std::chrono::steady_clock;

  // How much of each source's timeline is kept: reads may reach this far
  // back from its newest audio.
  static constexpr int64_t kHistoryMs = 1000;
  // A source whose audio ended longer than this before a read (or before
  // its next push) stopped playing: it is forgotten (and starts afresh).
  static constexpr int64_t kStaleAfterMs = 100;
  // Each source's pushes follow each other on its timeline; their times
  // move it only when they leave it for good (the player ran dry and the
  // device played silence, or its clock drifted; SteadyTimeFollower), so
  // timing noise never breaks the reference up. A move takes the chunks
  // already pushed since the step with it.

  // Adds `chunk` for `key` (the identity of a playing module), its first
  // frame heard at `playTimeNs`.
  void push(const void* key, const EchoReferenceChunk& chunk, int64_t playTimeNs);
  // The 10 ms heard from `timeNs` on: the sum of every live source, clamped
  // to 16 bits; silence where nothing played.
  EchoReferenceChunk read(int64_t timeNs);
  // Forgets one source, or every source.
  void releaseSource(const void* key);
  void clear();
  // Whether `key` is a live source, and the times its timeline covers
  // (nanoseconds, [from, to)); false for an unknown key.
  bool coverage(const void* key, int64_t* fromNs, int64_t* toNs) const;
  // Times the timeline of `key` was moved to follow its pushes (0 unknown).
  int resyncs(const void* key) const;
  // The same, over every source this mixer ever had.
  int totalResyncs() const;

 private:
  struct Source {
    std::vector<int16_t> ring;  // kHistoryMs of interleaved stereo frames
    int64_t anchorNs = 0;       // when timeline frame 0 is heard
    int64_t endFrame = 0;       // the frame after the newest one
    SteadyTimeFollower follower;
    int resyncs = 0;
    std::vector<int16_t> scratch;  // frames being moved
  };

  static int64_t FrameAt(int64_t anchorNs, int64_t timeNs);
  static int64_t TimeOf(int64_t anchorNs, int64_t frame);
  void write(Source& source, int64_t frame, const int16_t* samples, int64_t frames);
  // Moves timeline frames [from, to) by `by` frames (later when positive),
  // leaving silence where they start later.
  void shift(Source& source, int64_t from, int64_t to, int64_t by);

  mutable std::mutex mutex_;
  std::map<const void*, Source> sources_;
  int totalResyncs_ = 0;
};

// Nanoseconds of the steady clock, as the mixer's times are.
int64_t SteadyNowNs();

}  // namespace orvan::streaming
