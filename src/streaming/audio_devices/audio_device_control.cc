#include "streaming/audio_devices/audio_device_control.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <utility>

#include "orvan/orvan_types.h"
#include "streaming/audio_devices/audio_output_devices.h"

namespace orvan::internal {
namespace {

constexpr int32_t kTestSampleRate = 48000;
constexpr int32_t kRecordingTestChannels = 1;
constexpr int32_t kPlaybackTestChannels = 2;
constexpr double kToneRadiansPerSecond = 2764.601535159018;  // 2π × 440 Hz
constexpr double kTwoPi = 6.283185307179586;
constexpr float kSineRmsFactor = 0.70710677f;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int32_t NotFound(bool input) { return input ? ERR_MICROPHONE_NOT_FOUND : ERR_SPEAKER_NOT_FOUND; }

}  // namespace

struct AudioDeviceControl::TestState {
  std::atomic<float> peak{0.0f};
  std::atomic<float> rms{0.0f};
  std::atomic<uint64_t> frames{0};
  std::atomic<int64_t> lastActivityMs{0};
  std::atomic<int32_t> error{0};
  bool running = false;  // worker only
  std::string deviceId;  // worker only

  void reset(const std::string& id) {
    deviceId = id;
    peak = 0.0f;
    rms = 0.0f;
    frames = 0;
    error = 0;
    lastActivityMs = SteadyMs();
  }
};

namespace {

std::mutex g_instanceMutex;
AudioDeviceControl* g_instance = nullptr;  // guarded by g_instanceMutex; never freed

}  // namespace

AudioDeviceControl& AudioDeviceControl::instance() {
  const std::lock_guard<std::mutex> lock(g_instanceMutex);
  if (g_instance == nullptr) g_instance = new AudioDeviceControl(ProcessAudioHal(), SdkRuntime::instance());
  return *g_instance;
}

void AudioDeviceControl::restartInstanceForTesting() {
  AudioDeviceControl* stopping = nullptr;
  {
    const std::lock_guard<std::mutex> lock(g_instanceMutex);
    stopping = std::exchange(g_instance, nullptr);
  }
  if (stopping != nullptr) stopping->stop();
}

AudioDeviceControl::AudioDeviceControl(std::shared_ptr<IAudioHal> hal, SdkRuntime& runtime,
                                       AudioDeviceControlTiming timing)
    : hal_(std::move(hal)),
      timing_(timing),
      recording_(std::make_unique<TestState>()),
      playback_(std::make_unique<TestState>()) {
  worker_ = std::thread([this] { run(); });
  workerId_ = worker_.get_id();
  runtime.onStop([this] { stop(); });
}

AudioDeviceControl::~AudioDeviceControl() { stop(); }

void AudioDeviceControl::stop() {
  std::call_once(stopOnce_, [this] {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopFlag_ = true;
      dropped.swap(queue_);
    }
    dropped.clear();  // their callers see a broken promise and return 6
    wakeup_.notify_all();
    if (worker_.joinable()) {
      if (onWorkerThread()) {
        worker_.detach();  // stopped from a callback: the loop ends after it
      } else {
        worker_.join();
      }
    }
  });
}

void AudioDeviceControl::wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_ = true;
  }
  wakeup_.notify_one();
}

int32_t AudioDeviceControl::call(std::function<int32_t()> task) {
  try {
    if (onWorkerThread()) return task();
    auto packaged = std::make_shared<std::packaged_task<int32_t()>>(std::move(task));
    std::shared_future<int32_t> result = packaged->get_future().share();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopFlag_) return ERR_INVALID_STATE;
      queue_.push_back([packaged] { (*packaged)(); });
    }
    wakeup_.notify_one();
    try {
      return result.get();
    } catch (const std::future_error&) {
      return ERR_INVALID_STATE;  // dropped by the stop
    }
  } catch (...) {
    return ERR_INTERNAL_ERROR;
  }
}

void AudioDeviceControl::run() {
  auto watch = WatchAudioEndpoints(*hal_, [this] { wake(); });
  for (;;) {
    std::deque<std::function<void()>> tasks;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const auto deadline = std::chrono::steady_clock::now() + timing_.passInterval;
      while (!stopFlag_ && !changed_ && queue_.empty()) {
        if (wakeup_.wait_until(lock, deadline) == std::cv_status::timeout) break;
      }
      if (stopFlag_) break;
      tasks.swap(queue_);
      changed_ = false;
    }
    for (auto& task : tasks) task();
    pass();
  }
  callback_ = nullptr;
  stopTestOnWorker(true);
  stopTestOnWorker(false);
  watch.reset();
}

void AudioDeviceControl::pass() {
  if (!callback_ && !recording_->running && !playback_->running) return;
  AudioEndpointSnapshot fresh;
  if (ReadAudioEndpoints(*hal_, fresh) != ERR_OK) {
    inspectTest(true, nullptr);
    inspectTest(false, nullptr);
    return;
  }
  inspectTest(true, &fresh);
  inspectTest(false, &fresh);
  // No communications device exists here, so no direction can follow one.
  auto events = DiffAudioDevices(last_, fresh, false, CommunicationAudioRoleSupported());
  last_ = std::move(fresh);
  deliver(events, epoch_);
}

void AudioDeviceControl::deliver(const std::vector<OwnedAudioDeviceEvent>& events, uint64_t epoch) {
  for (const auto& event : events) {
    if (!callback_ || epoch_ != epoch) return;
    // A copy: the callback may replace or clear the installed one.
    EventCallback callback = callback_;
    try {
      callback(event);
    } catch (...) {
    }
  }
}

int32_t AudioDeviceControl::setEventCallback(EventCallback callback) {
  return call([this, callback = std::move(callback)]() mutable -> int32_t {
    if (!callback) {
      callback_ = nullptr;
      ++epoch_;
      return ERR_OK;
    }
    AudioEndpointSnapshot fresh;
    const int32_t rc = ReadAudioEndpoints(*hal_, fresh);
    if (rc != ERR_OK) return rc;
    callback_ = std::move(callback);
    const uint64_t epoch = ++epoch_;
    last_ = fresh;
    deliver(DiffAudioDevices(AudioEndpointSnapshot{}, fresh, true, CommunicationAudioRoleSupported()),
            epoch);
    return ERR_OK;
  });
}

int32_t AudioDeviceControl::startTest(bool input, const std::string& deviceId, float gain) {
  return call([=, this] { return startTestOnWorker(input, deviceId, gain); });
}

int32_t AudioDeviceControl::stopTest(bool input) {
  return call([=, this] {
    stopTestOnWorker(input);
    return ERR_OK;
  });
}

int32_t AudioDeviceControl::testStatus(bool input, AudioDeviceTestStatus* status) {
  if (status == nullptr) return ERR_INVALID_ARGUMENT;
  return call([=, this] {
    const TestState& s = test(input);
    status->running = s.running;
    status->peak = s.peak;
    status->rms = s.rms;
    status->frames = s.frames;
    status->error = s.error;
    return ERR_OK;
  });
}

int32_t AudioDeviceControl::startTestOnWorker(bool input, const std::string& deviceId, float gain) {
  TestState& state = test(input);
  if (state.running) return ERR_INVALID_STATE;
  std::string id = deviceId;
  if (id.empty()) {
    const int32_t rc = ReadDefaultAudioEndpoint(*hal_, input, false, id);
    if (rc != ERR_OK) {
      state.reset("");
      state.error = rc;
      return rc;
    }
  }
  AudioEndpointSnapshot snapshot;
  if (ReadAudioEndpoints(*hal_, snapshot) != ERR_OK) return ERR_INTERNAL_ERROR;
  state.reset(id);
  const auto endpoint = snapshot.endpoints.find({input, id});
  if (endpoint == snapshot.endpoints.end() || endpoint->second.state != kAudioEndpointActive) {
    state.error = NotFound(input);
    return state.error;
  }
  // Any way out but success leaves an error set and the test torn down.
  int32_t rc = ERR_INTERNAL_ERROR;
  try {
    rc = input ? startRecording(state) : startPlayback(state, gain);
  } catch (...) {
    rc = ERR_INTERNAL_ERROR;
  }
  if (rc != ERR_OK) {
    if (state.error == 0) state.error = rc;
    stopTestOnWorker(input);
  }
  return rc;
}

int32_t AudioDeviceControl::startRecording(TestState& state) {
  testSource_.reset();
  AudioCaptureHandlers handlers;
  handlers.onData = [&state](const int16_t* pcm, int32_t frames, const AudioStreamFormat& format,
                             int64_t) {
    if (pcm == nullptr || frames < 1 || format.channels < 1) return;
    const size_t samples = static_cast<size_t>(frames) * static_cast<size_t>(format.channels);
    float peak = 0.0f;
    double sum = 0.0;
    for (size_t i = 0; i < samples; ++i) {
      const float x = static_cast<float>(pcm[i]) / 32768.0f;
      peak = std::max(peak, std::fabs(x));
      sum += static_cast<double>(x) * x;
    }
    state.peak = peak;
    state.rms = static_cast<float>(std::sqrt(sum / static_cast<double>(samples)));
    state.frames += static_cast<uint64_t>(frames);
    state.lastActivityMs = SteadyMs();
  };
  handlers.onFailed = [this, &state](AudioHalStatus reason) {
    // A device that went away ends the test as its absence would.
    state.error = reason == AudioHalStatus::kNotFound ? ERR_MICROPHONE_NOT_FOUND : ERR_INTERNAL_ERROR;
    wake();
  };
  AudioHalStatus status = AudioHalStatus::kFailed;
  testSource_ = hal_->openCapture(state.deviceId, {kTestSampleRate, kRecordingTestChannels},
                                  std::move(handlers), &status);
  if (testSource_ && testSource_->start() == AudioHalStatus::kOk) {
    state.running = true;
    return ERR_OK;
  }
  // No per-application microphone permission exists here; every failure is internal.
  state.error = status == AudioHalStatus::kNotFound ? ERR_MICROPHONE_NOT_FOUND : ERR_INTERNAL_ERROR;
  return state.error;
}

int32_t AudioDeviceControl::startPlayback(TestState& state, float gain) {
  testOutput_.reset();
  // The device's own index, never the default alias.
  bool indexFound = false;
  const uint32_t count = AudioOutputDeviceCount(*hal_);
  for (uint32_t index = 0; index < count && !indexFound; ++index) {
    bool isDefault = false;
    std::string id;
    if (AudioOutputDeviceForIndex(*hal_, static_cast<int32_t>(index), &isDefault, nullptr, &id) &&
        !isDefault && id == state.deviceId) {
      indexFound = true;
    }
  }
  tonePhase_ = 0.0;
  if (!indexFound) {
    state.error = ERR_SPEAKER_NOT_FOUND;
    return state.error;
  }
  AudioPlaybackHandlers handlers;
  handlers.onRender = [this, &state, gain](int16_t* pcm, int32_t frames,
                                           const AudioStreamFormat& format, int64_t) {
    const double step = kToneRadiansPerSecond / toneSampleRate_;
    double phase = tonePhase_;
    for (int32_t i = 0; i < frames; ++i) {
      const auto v = static_cast<int16_t>(std::trunc(std::sin(phase) * gain * 32767.0));
      for (int32_t c = 0; c < format.channels; ++c) pcm[i * format.channels + c] = v;
      phase += step;
      if (phase >= kTwoPi) phase -= kTwoPi;
    }
    tonePhase_ = phase;
    state.peak = gain;
    state.rms = gain * kSineRmsFactor;
    state.frames += static_cast<uint64_t>(frames);
    state.lastActivityMs = SteadyMs();
    return frames;
  };
  handlers.onFailed = [this, &state](AudioHalStatus reason) {
    state.error = reason == AudioHalStatus::kNotFound ? ERR_SPEAKER_NOT_FOUND : ERR_INTERNAL_ERROR;
    wake();
  };
  AudioHalStatus status = AudioHalStatus::kFailed;
  testOutput_ = hal_->openPlayback(state.deviceId, {kTestSampleRate, kPlaybackTestChannels},
                                   std::move(handlers), &status);
  if (!testOutput_) {
    state.error = ERR_INTERNAL_ERROR;
    return state.error;
  }
  toneSampleRate_ = testOutput_->format().sampleRate;
  if (toneSampleRate_ < 1 || testOutput_->start() != AudioHalStatus::kOk) {
    state.error = ERR_INTERNAL_ERROR;
    return state.error;
  }
  state.running = true;
  return ERR_OK;
}

void AudioDeviceControl::stopTestOnWorker(bool input) {
  std::unique_ptr<IAudioStream>& stream = input ? testSource_ : testOutput_;
  if (stream) {
    stream->stop();
    stream.reset();
  }
  test(input).running = false;
}

void AudioDeviceControl::inspectTest(bool input, const AudioEndpointSnapshot* snapshot) {
  TestState& state = test(input);
  if (!state.running) return;
  if (snapshot != nullptr) {
    const auto endpoint = snapshot->endpoints.find({input, state.deviceId});
    if (endpoint == snapshot->endpoints.end() || endpoint->second.state != kAudioEndpointActive) {
      state.error = NotFound(input);
    }
  }
  if (SteadyMs() - state.lastActivityMs > timing_.testSilenceLimit.count()) state.error = ERR_INTERNAL_ERROR;
  if (state.error != 0) stopTestOnWorker(input);
}

}  // namespace orvan::internal
