// What the mixed source needs of a microphone echo canceller: a stage that
// cleans each 10 ms microphone chunk in place before it is mixed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace orvan::internal {

// Called on the mix thread only (reset on the owner's thread while the mix
// thread is not running).
class IEchoProcessor {
 public:
  virtual ~IEchoProcessor() = default;
  // Forgets all state; called when the mix starts or resumes.
  virtual void reset() = 0;
  // Processes one chunk in place; a chunk it cannot handle is left unchanged.
  // `capturedNs`: when its first frame was captured, on the steady clock
  // (0: unknown).
  virtual void process(int16_t* mic, int frames, int channels, int sampleRate,
                       int64_t capturedNs) = 0;
};

// Makes the echo processor of a source that asks for echo cancellation.
using EchoProcessorFactory = std::function<std::unique_ptr<IEchoProcessor>()>;

}  // namespace orvan::internal
