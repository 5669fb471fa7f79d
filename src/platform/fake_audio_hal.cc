#include "platform/fake_audio_hal.h"

#include <algorithm>

#include "platform/audio_hal_watchers.h"

namespace orvan::internal {
namespace {

struct FakeDevice {
  AudioHalDevice info;
  float volume = 1.0f;
  bool muted = false;
  bool hasControls = true;
  bool stalled = false;
};

// One stream's shared part. `callLock` is held while a handler runs and by
// stop(), so that no handler runs once stop() returns; it is recursive so a
// handler may stop its own stream.
struct StreamCore {
  std::recursive_mutex callLock;
  bool input = false;
  bool followsDefault = false;
  // Guarded by the HAL's state lock.
  std::string deviceId;
  AudioStreamFormat format;
  bool started = false;
  bool ended = false;
  AudioCaptureHandlers capture;
  AudioPlaybackHandlers playback;
};

}  // namespace

struct FakeAudioHal::State {
  mutable std::mutex lock;
  std::vector<FakeDevice> devices;
  uint32_t nextIndex = 0;
  std::string defaultOutput;
  std::string defaultInput;
  bool failing = false;
  std::vector<std::weak_ptr<StreamCore>> streams;
  AudioHalWatchers watchers;

  FakeDevice* find(bool input, const std::string& id) {
    for (auto& d : devices) {
      if (d.info.input == input && d.info.id == id) return &d;
    }
    return nullptr;
  }

  std::string& defaultOf(bool input) { return input ? defaultInput : defaultOutput; }

  // Live streams, pruning the dead ones. Call with `lock` held.
  std::vector<std::shared_ptr<StreamCore>> liveStreams() {
    std::vector<std::shared_ptr<StreamCore>> live;
    std::erase_if(streams, [&](const std::weak_ptr<StreamCore>& weak) {
      auto stream = weak.lock();
      if (!stream) return true;
      live.push_back(std::move(stream));
      return false;
    });
    return live;
  }

  void notify() { watchers.notify(); }
};

namespace {

class FakeStream : public IAudioStream {
 public:
  FakeStream(std::shared_ptr<FakeAudioHal::State> state, std::shared_ptr<StreamCore> core)
      : state_(std::move(state)), core_(std::move(core)) {}
  ~FakeStream() override { stop(); }

  AudioHalStatus start() override {
    std::lock_guard<std::mutex> guard(state_->lock);
    if (state_->failing || core_->ended) return AudioHalStatus::kFailed;
    core_->started = true;
    return AudioHalStatus::kOk;
  }
  void stop() override {
    std::lock_guard<std::recursive_mutex> call(core_->callLock);
    std::lock_guard<std::mutex> guard(state_->lock);
    core_->started = false;
  }
  AudioStreamFormat format() const override {
    std::lock_guard<std::mutex> guard(state_->lock);
    return core_->format;
  }
  std::string deviceId() const override {
    std::lock_guard<std::mutex> guard(state_->lock);
    return core_->deviceId;
  }
  int64_t latencyUs() const override { return 0; }

 private:
  std::shared_ptr<FakeAudioHal::State> state_;
  std::shared_ptr<StreamCore> core_;
};

// Runs `fn` under the stream's call lock when it is still started.
template <typename Fn>
bool CallIfStarted(FakeAudioHal::State& state, StreamCore& stream, Fn&& fn) {
  std::lock_guard<std::recursive_mutex> call(stream.callLock);
  {
    std::lock_guard<std::mutex> guard(state.lock);
    if (!stream.started || stream.ended) return false;
  }
  fn();
  return true;
}


// Applies `change` to the device under the state lock; notifies the watches
// when `notify`. False when the device is unknown.
template <typename Change>
bool MutateDevice(FakeAudioHal::State& state, bool input, const std::string& id, bool notify,
                  Change&& change) {
  {
    std::lock_guard<std::mutex> guard(state.lock);
    FakeDevice* d = state.find(input, id);
    if (d == nullptr) return false;
    change(*d);
  }
  if (notify) state.notify();
  return true;
}

}  // namespace

FakeAudioHal::FakeAudioHal() : state_(std::make_shared<State>()) {}
FakeAudioHal::~FakeAudioHal() = default;

void FakeAudioHal::addDevice(AudioHalDevice device) {
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    if (FakeDevice* existing = state_->find(device.input, device.id)) {
      device.index = existing->info.index;
      existing->info = std::move(device);
    } else {
      device.index = state_->nextIndex++;
      state_->devices.push_back(FakeDevice{std::move(device)});
    }
  }
  state_->notify();
}

bool FakeAudioHal::removeDevice(bool input, const std::string& id) {
  std::vector<std::shared_ptr<StreamCore>> failed;
  std::vector<std::pair<std::shared_ptr<StreamCore>, AudioStreamFormat>> moved;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    auto it = std::find_if(state_->devices.begin(), state_->devices.end(),
                           [&](const FakeDevice& d) { return d.info.input == input && d.info.id == id; });
    if (it == state_->devices.end()) return false;
    state_->devices.erase(it);
    if (state_->defaultOf(input) == id) state_->defaultOf(input).clear();
    // Like a server rescuing streams: those following the default move on when
    // there is another default; every other stream on the device ends.
    const FakeDevice* fallback = state_->find(input, state_->defaultOf(input));
    for (auto& stream : state_->liveStreams()) {
      if (stream->input != input || stream->deviceId != id || stream->ended) continue;
      if (stream->followsDefault && fallback != nullptr) {
        stream->deviceId = fallback->info.id;
        if (stream->format != fallback->info.nativeFormat) {
          stream->format = fallback->info.nativeFormat;
          moved.emplace_back(stream, stream->format);
        }
      } else {
        failed.push_back(stream);
      }
    }
  }
  for (auto& stream : failed) {
    std::lock_guard<std::recursive_mutex> call(stream->callLock);
    bool wasStarted;
    {
      std::lock_guard<std::mutex> guard(state_->lock);
      wasStarted = stream->started;
      stream->ended = true;
      stream->started = false;
    }
    if (!wasStarted) continue;
    if (stream->input && stream->capture.onFailed) stream->capture.onFailed(AudioHalStatus::kNotFound);
    if (!stream->input && stream->playback.onFailed) stream->playback.onFailed(AudioHalStatus::kNotFound);
  }
  for (auto& [stream, format] : moved) {
    CallIfStarted(*state_, *stream, [&] {
      if (stream->capture.onFormatChanged) stream->capture.onFormatChanged(format);
    });
  }
  state_->notify();
  return true;
}

bool FakeAudioHal::renameDevice(bool input, const std::string& id, const std::string& name) {
  return MutateDevice(*state_, input, id, true, [&](FakeDevice& d) { d.info.name = name; });
}

bool FakeAudioHal::setPresent(bool input, const std::string& id, bool present) {
  return MutateDevice(*state_, input, id, true, [&](FakeDevice& d) { d.info.present = present; });
}

bool FakeAudioHal::setStalled(bool input, const std::string& id, bool stalled) {
  return MutateDevice(*state_, input, id, false, [&](FakeDevice& d) { d.stalled = stalled; });
}

void FakeAudioHal::setDefault(bool input, const std::string& id) {
  std::vector<std::pair<std::shared_ptr<StreamCore>, AudioStreamFormat>> moved;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->defaultOf(input) = id;
    const FakeDevice* target = state_->find(input, id);
    for (auto& stream : state_->liveStreams()) {
      if (stream->input != input || !stream->followsDefault || target == nullptr) continue;
      stream->deviceId = id;
      if (stream->format != target->info.nativeFormat) {
        stream->format = target->info.nativeFormat;
        moved.emplace_back(stream, stream->format);
      }
    }
  }
  for (auto& [stream, format] : moved) {
    CallIfStarted(*state_, *stream, [&] {
      if (stream->capture.onFormatChanged) stream->capture.onFormatChanged(format);
    });
  }
  state_->notify();
}

bool FakeAudioHal::setVolume(bool input, const std::string& id, float volume) {
  return MutateDevice(*state_, input, id, true, [&](FakeDevice& d) { d.volume = volume; });
}

bool FakeAudioHal::setMuted(bool input, const std::string& id, bool muted) {
  return MutateDevice(*state_, input, id, true, [&](FakeDevice& d) { d.muted = muted; });
}

bool FakeAudioHal::setHasControls(bool input, const std::string& id, bool hasControls) {
  return MutateDevice(*state_, input, id, false, [&](FakeDevice& d) { d.hasControls = hasControls; });
}

void FakeAudioHal::setFailing(bool failing) {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->failing = failing;
}

bool FakeAudioHal::changeFormat(bool input, const std::string& id, const AudioStreamFormat& format) {
  std::vector<std::shared_ptr<StreamCore>> affected;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    FakeDevice* d = state_->find(input, id);
    if (d == nullptr) return false;
    d->info.nativeFormat = format;
    for (auto& stream : state_->liveStreams()) {
      if (stream->input == input && stream->deviceId == id && !stream->ended) {
        stream->format = format;
        affected.push_back(stream);
      }
    }
  }
  for (auto& stream : affected) {
    CallIfStarted(*state_, *stream, [&] {
      if (stream->capture.onFormatChanged) stream->capture.onFormatChanged(format);
    });
  }
  state_->notify();
  return true;
}

namespace {

// Started streams of the direction on `id` (empty: those following the
// default) whose device is present and not stalled.
std::vector<std::shared_ptr<StreamCore>> DeliveringStreams(FakeAudioHal::State& state, bool input,
                                                           const std::string& id) {
  std::vector<std::shared_ptr<StreamCore>> targets;
  std::lock_guard<std::mutex> guard(state.lock);
  for (auto& stream : state.liveStreams()) {
    if (stream->input != input || !stream->started || stream->ended) continue;
    const bool matches = id.empty() ? stream->followsDefault : stream->deviceId == id;
    if (!matches) continue;
    const FakeDevice* d = state.find(input, stream->deviceId);
    if (d == nullptr || !d->info.present || d->stalled) continue;
    targets.push_back(stream);
  }
  return targets;
}

AudioStreamFormat FormatOf(FakeAudioHal::State& state, const StreamCore& stream) {
  std::lock_guard<std::mutex> guard(state.lock);
  return stream.format;
}

}  // namespace

int32_t FakeAudioHal::pushCapture(const std::string& id, const int16_t* pcm, int32_t frames,
                                  int64_t captureTimeNs) {
  int32_t fed = 0;
  for (auto& stream : DeliveringStreams(*state_, true, id)) {
    fed += CallIfStarted(*state_, *stream, [&] {
      const AudioStreamFormat format = FormatOf(*state_, *stream);
      if (stream->capture.onData) stream->capture.onData(pcm, frames, format, captureTimeNs);
    });
  }
  return fed;
}

int32_t FakeAudioHal::pullPlayback(const std::string& id, int32_t frames,
                                   std::vector<int16_t>& out) {
  int32_t pulled = 0;
  for (auto& stream : DeliveringStreams(*state_, false, id)) {
    pulled += CallIfStarted(*state_, *stream, [&] {
      const AudioStreamFormat format = FormatOf(*state_, *stream);
      out.assign(static_cast<size_t>(frames) * format.channels, 0);
      if (stream->playback.onRender) stream->playback.onRender(out.data(), frames, format, 0);
    });
  }
  return pulled;
}

int32_t FakeAudioHal::openStreamCount(bool input) const {
  std::lock_guard<std::mutex> guard(state_->lock);
  int32_t count = 0;
  for (auto& weak : state_->streams) {
    auto stream = weak.lock();
    if (stream && stream->input == input) ++count;
  }
  return count;
}

AudioHalStatus FakeAudioHal::listDevices(std::vector<AudioHalDevice>& out) {
  std::lock_guard<std::mutex> guard(state_->lock);
  if (state_->failing) return AudioHalStatus::kFailed;
  std::vector<AudioHalDevice> list;
  for (const auto& d : state_->devices) list.push_back(d.info);
  out = std::move(list);
  return AudioHalStatus::kOk;
}

AudioHalStatus FakeAudioHal::defaultDevice(bool input, std::string& id) {
  std::lock_guard<std::mutex> guard(state_->lock);
  if (state_->failing) return AudioHalStatus::kFailed;
  const std::string& current = state_->defaultOf(input);
  if (current.empty()) return AudioHalStatus::kNotFound;
  id = current;
  return AudioHalStatus::kOk;
}

AudioHalStatus FakeAudioHal::volume(bool input, const std::string& id, float& volume) {
  std::lock_guard<std::mutex> guard(state_->lock);
  if (state_->failing) return AudioHalStatus::kFailed;
  const FakeDevice* d = state_->find(input, id.empty() ? state_->defaultOf(input) : id);
  if (d == nullptr || !d->info.present) return AudioHalStatus::kNotFound;
  if (!d->hasControls) return AudioHalStatus::kNotSupported;
  volume = d->volume;
  return AudioHalStatus::kOk;
}

AudioHalStatus FakeAudioHal::muted(bool input, const std::string& id, bool& muted) {
  std::lock_guard<std::mutex> guard(state_->lock);
  if (state_->failing) return AudioHalStatus::kFailed;
  const FakeDevice* d = state_->find(input, id.empty() ? state_->defaultOf(input) : id);
  if (d == nullptr || !d->info.present) return AudioHalStatus::kNotFound;
  if (!d->hasControls) return AudioHalStatus::kNotSupported;
  muted = d->muted;
  return AudioHalStatus::kOk;
}

std::unique_ptr<IAudioHalWatch> FakeAudioHal::watch(std::function<void()> onChange) {
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    if (state_->failing) return nullptr;
  }
  return state_->watchers.add(std::move(onChange));
}

namespace {

std::shared_ptr<StreamCore> OpenCore(FakeAudioHal::State& state, bool input, const std::string& id,
                                     AudioHalStatus* status) {
  auto set = [&](AudioHalStatus s) {
    if (status != nullptr) *status = s;
  };
  std::lock_guard<std::mutex> guard(state.lock);
  if (state.failing) {
    set(AudioHalStatus::kFailed);
    return nullptr;
  }
  const std::string target = id.empty() ? state.defaultOf(input) : id;
  const FakeDevice* d = state.find(input, target);
  if (d == nullptr || !d->info.present) {
    set(AudioHalStatus::kNotFound);
    return nullptr;
  }
  auto core = std::make_shared<StreamCore>();
  core->input = input;
  core->followsDefault = id.empty();
  core->deviceId = target;
  core->format = d->info.nativeFormat;
  state.streams.push_back(core);
  set(AudioHalStatus::kOk);
  return core;
}

}  // namespace

std::unique_ptr<IAudioStream> FakeAudioHal::openCapture(const std::string& id,
                                                        const AudioStreamFormat& /*wanted*/,
                                                        AudioCaptureHandlers handlers,
                                                        AudioHalStatus* status) {
  auto core = OpenCore(*state_, true, id, status);
  if (!core) return nullptr;
  core->capture = std::move(handlers);
  return std::make_unique<FakeStream>(state_, std::move(core));
}

std::unique_ptr<IAudioStream> FakeAudioHal::openPlayback(const std::string& id,
                                                         const AudioStreamFormat& /*wanted*/,
                                                         AudioPlaybackHandlers handlers,
                                                         AudioHalStatus* status) {
  auto core = OpenCore(*state_, false, id, status);
  if (!core) return nullptr;
  core->playback = std::move(handlers);
  return std::make_unique<FakeStream>(state_, std::move(core));
}

}  // namespace orvan::internal
