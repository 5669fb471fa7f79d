// The worker behind the audio-device family of the C API: runs the family's
// calls one at a time on its own thread, watches the devices, turns their
// changes into events for the application's callback, and runs and
// supervises the recording and playback device tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/sdk_runtime.h"
#include "platform/audio_hal.h"
#include "streaming/audio_devices/audio_device_events.h"
#include "streaming/audio_devices/audio_endpoints.h"

namespace orvan::internal {

// What the status export reports of one device test.
struct AudioDeviceTestStatus {
  bool running = false;
  float peak = 0.0f;
  float rms = 0.0f;
  uint64_t frames = 0;
  int32_t error = 0;
};

// The worker's periods; tests shorten them.
struct AudioDeviceControlTiming {
  std::chrono::milliseconds passInterval{1000};  // snapshot pass while anything needs one
  std::chrono::milliseconds testSilenceLimit{5000};  // a test without audio this long fails
};

// Threads: callers of `call` and the wrappers block until their task ran on
// the worker thread; tasks, snapshot passes and event deliveries never
// overlap. The meter runs on the capture stream's thread and the tone on the
// playback stream's thread; they touch only atomics.
class AudioDeviceControl {
 public:
  // Receives each event on the worker thread; exceptions are swallowed.
  using EventCallback = std::function<void(const OwnedAudioDeviceEvent&)>;

  // The process's control on ProcessAudioHal(), created on first use with its
  // stop hook on SdkRuntime::instance(); never destroyed.
  static AudioDeviceControl& instance();
  // For tests that replace the process's HAL: stops the process's control,
  // and the next instance() makes one on the HAL of then. The stopped one
  // stays allocated (a caller or the runtime's hook may still hold it) and
  // refuses every call.
  static void restartInstanceForTesting();

  // Starts the worker on `hal` and registers the stop hook with `runtime` (a
  // runtime already stopping stops the control at once). Throws when the
  // thread cannot start.
  AudioDeviceControl(std::shared_ptr<IAudioHal> hal, SdkRuntime& runtime,
                     AudioDeviceControlTiming timing = {});
  // Stops as the hook does. For controls made by tests.
  ~AudioDeviceControl();
  AudioDeviceControl(const AudioDeviceControl&) = delete;
  AudioDeviceControl& operator=(const AudioDeviceControl&) = delete;

  // Runs `task` on the worker and returns its result: inline when called on
  // the worker (from an event callback); 6 once stopped (also for a task
  // dropped by the stop); 900 when the task throws.
  int32_t call(std::function<int32_t()> task);

  // Marshalled operations; results are the C API's codes.
  // Installs (and lists the present devices to) or, with an empty callback,
  // clears the event callback.
  int32_t setEventCallback(EventCallback callback);
  int32_t startTest(bool input, const std::string& deviceId, float gain);
  int32_t stopTest(bool input);
  int32_t testStatus(bool input, AudioDeviceTestStatus* status);

  // The stop hook: drops queued tasks, ends the worker (which clears the
  // callback and stops both tests) and joins it. Idempotent.
  void stop();

  IAudioHal& hal() { return *hal_; }
  bool onWorkerThread() const { return std::this_thread::get_id() == workerId_; }

  struct TestState;

 private:
  void run();
  void pass();
  void deliver(const std::vector<OwnedAudioDeviceEvent>& events, uint64_t epoch);
  void wake();

  int32_t startTestOnWorker(bool input, const std::string& deviceId, float gain);
  void stopTestOnWorker(bool input);
  void inspectTest(bool input, const AudioEndpointSnapshot* snapshot);
  int32_t startRecording(TestState& state);
  int32_t startPlayback(TestState& state, float gain);
  TestState& test(bool input) { return input ? *recording_ : *playback_; }

  const std::shared_ptr<IAudioHal> hal_;
  const AudioDeviceControlTiming timing_;

  std::mutex mutex_;
  std::condition_variable wakeup_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  bool stopFlag_ = false;                    // guarded by mutex_
  bool changed_ = false;                     // guarded by mutex_

  // Worker thread only.
  EventCallback callback_;
  uint64_t epoch_ = 0;
  AudioEndpointSnapshot last_;
  std::unique_ptr<TestState> recording_;
  std::unique_ptr<TestState> playback_;
  std::unique_ptr<IAudioStream> testSource_;
  std::unique_ptr<IAudioStream> testOutput_;
  double tonePhase_ = 0.0;        // render thread while the tone plays
  int32_t toneSampleRate_ = 48000;

  std::thread worker_;
  std::thread::id workerId_;
  std::once_flag stopOnce_;
};

}  // namespace orvan::internal
