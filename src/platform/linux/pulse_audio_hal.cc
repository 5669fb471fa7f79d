#include "platform/linux/pulse_audio_hal.h"

#include <algorithm>

#include "platform/linux/pulse_audio_stream.h"

namespace orvan::internal {
namespace {

constexpr const char* kClientName = "orvan-audio-devices";

struct WatchEntry {
  std::mutex callLock;
  std::function<void()> onChange;  // cleared when the watch is destroyed
};

// A device whose active port is marked unavailable is there but unplugged.
template <typename Info>
bool PortPresent(const Info* info) {
  return info->active_port == nullptr || info->active_port->available != PA_PORT_AVAILABLE_NO;
}

float AverageVolume(const pa_cvolume& volume) {
  return static_cast<float>(pa_cvolume_avg(&volume)) / static_cast<float>(PA_VOLUME_NORM);
}

struct DeviceQuery {
  PulseConnection* connection = nullptr;
  std::vector<AudioHalDevice> devices;
  std::vector<float> volumes;
  std::vector<bool> mutes;
  bool failed = false;
  bool done = false;
};

void AddSink(pa_context*, const pa_sink_info* info, int eol, void* opaque) {
  auto* q = static_cast<DeviceQuery*>(opaque);
  if (eol != 0) {
    q->failed = q->failed || eol < 0;
    q->done = true;
    q->connection->signal();
    return;
  }
  AudioHalDevice d;
  d.id = info->name != nullptr ? info->name : "";
  d.name = info->description != nullptr ? info->description : "";
  d.input = false;
  d.present = PortPresent(info);
  d.monitorSource = info->monitor_source_name != nullptr ? info->monitor_source_name : "";
  d.nativeFormat = {static_cast<int32_t>(info->sample_spec.rate), info->sample_spec.channels};
  d.index = info->index;
  q->devices.push_back(std::move(d));
  q->volumes.push_back(AverageVolume(info->volume));
  q->mutes.push_back(info->mute != 0);
}

void AddSource(pa_context*, const pa_source_info* info, int eol, void* opaque) {
  auto* q = static_cast<DeviceQuery*>(opaque);
  if (eol != 0) {
    q->failed = q->failed || eol < 0;
    q->done = true;
    q->connection->signal();
    return;
  }
  AudioHalDevice d;
  d.id = info->name != nullptr ? info->name : "";
  d.name = info->description != nullptr ? info->description : "";
  d.input = true;
  d.present = PortPresent(info);
  if (info->monitor_of_sink != PA_INVALID_INDEX && info->monitor_of_sink_name != nullptr) {
    d.monitorOf = info->monitor_of_sink_name;
  }
  d.nativeFormat = {static_cast<int32_t>(info->sample_spec.rate), info->sample_spec.channels};
  d.index = info->index;
  q->devices.push_back(std::move(d));
  q->volumes.push_back(AverageVolume(info->volume));
  q->mutes.push_back(info->mute != 0);
}

struct ServerQuery {
  PulseConnection* connection = nullptr;
  std::string defaultSink;
  std::string defaultSource;
  bool done = false;
};

void OnServerInfo(pa_context*, const pa_server_info* info, void* opaque) {
  auto* q = static_cast<ServerQuery*>(opaque);
  if (info != nullptr) {
    q->defaultSink = info->default_sink_name != nullptr ? info->default_sink_name : "";
    q->defaultSource = info->default_source_name != nullptr ? info->default_source_name : "";
  }
  q->done = true;
  q->connection->signal();
}

// With the loop locked: the server's default device names.
bool ReadServer(PulseConnection& connection, ServerQuery& q) {
  q.connection = &connection;
  return connection.wait(pa_context_get_server_info(connection.context(), &OnServerInfo, &q)) &&
         q.done;
}

class PulseWatch : public IAudioHalWatch {
 public:
  explicit PulseWatch(std::shared_ptr<WatchEntry> entry) : entry_(std::move(entry)) {}
  ~PulseWatch() override {
    std::lock_guard<std::mutex> call(entry_->callLock);
    entry_->onChange = nullptr;
  }

 private:
  std::shared_ptr<WatchEntry> entry_;
};

}  // namespace

struct PulseAudioHal::Watchers {
  std::mutex lock;
  std::vector<std::weak_ptr<WatchEntry>> entries;

  void notify() {
    std::vector<std::shared_ptr<WatchEntry>> live;
    {
      std::lock_guard<std::mutex> guard(lock);
      std::erase_if(entries, [&](const std::weak_ptr<WatchEntry>& weak) {
        auto entry = weak.lock();
        if (!entry) return true;
        live.push_back(std::move(entry));
        return false;
      });
    }
    for (auto& entry : live) {
      std::lock_guard<std::mutex> call(entry->callLock);
      if (entry->onChange) entry->onChange();
    }
  }
};

PulseAudioHal::PulseAudioHal(std::string server)
    : server_(std::move(server)),
      watchers_(std::make_shared<Watchers>()),
      connection_(std::make_unique<PulseConnection>(server_, kClientName)) {
  connection_->setSubscribe(true);
  connection_->setEventHandler([watchers = watchers_] { watchers->notify(); });
}

PulseAudioHal::~PulseAudioHal() = default;

AudioHalStatus PulseAudioHal::listDevices(std::vector<AudioHalDevice>& out) {
  PulseConnection::Lock lock(connection_->loop());
  if (!connection_->ensureConnected()) return AudioHalStatus::kFailed;
  DeviceQuery q;
  q.connection = connection_.get();
  if (!connection_->wait(pa_context_get_sink_info_list(connection_->context(), &AddSink, &q)) ||
      q.failed) {
    return AudioHalStatus::kFailed;
  }
  q.done = false;
  if (!connection_->wait(pa_context_get_source_info_list(connection_->context(), &AddSource, &q)) ||
      q.failed) {
    return AudioHalStatus::kFailed;
  }
  out = std::move(q.devices);
  return AudioHalStatus::kOk;
}

AudioHalStatus PulseAudioHal::defaultDevice(bool input, std::string& id) {
  PulseConnection::Lock lock(connection_->loop());
  if (!connection_->ensureConnected()) return AudioHalStatus::kFailed;
  ServerQuery q;
  if (!ReadServer(*connection_, q)) return AudioHalStatus::kFailed;
  const std::string& name = input ? q.defaultSource : q.defaultSink;
  // Without any device the server still names a fallback that does not exist.
  if (name.empty() || name == "@DEFAULT_SINK@" || name == "@DEFAULT_SOURCE@") {
    return AudioHalStatus::kNotFound;
  }
  id = name;
  return AudioHalStatus::kOk;
}

AudioHalStatus PulseAudioHal::readDevice(bool input, const std::string& id,
                                         AudioHalDevice* device, float* volume, bool* muted) {
  std::string name = id;
  if (name.empty()) {
    ServerQuery server;
    if (!ReadServer(*connection_, server)) return AudioHalStatus::kFailed;
    name = input ? server.defaultSource : server.defaultSink;
    if (name.empty()) return AudioHalStatus::kNotFound;
  }
  DeviceQuery q;
  q.connection = connection_.get();
  pa_operation* op =
      input ? pa_context_get_source_info_by_name(connection_->context(), name.c_str(), &AddSource, &q)
            : pa_context_get_sink_info_by_name(connection_->context(), name.c_str(), &AddSink, &q);
  // A name the server does not know ends the operation with an error.
  connection_->wait(op);
  if (q.devices.empty()) {
    return connection_->context() != nullptr ? AudioHalStatus::kNotFound : AudioHalStatus::kFailed;
  }
  if (!q.devices[0].present) return AudioHalStatus::kNotFound;
  if (device != nullptr) *device = q.devices[0];
  if (volume != nullptr) *volume = q.volumes[0];
  if (muted != nullptr) *muted = q.mutes[0];
  return AudioHalStatus::kOk;
}

AudioHalStatus PulseAudioHal::volume(bool input, const std::string& id, float& volume) {
  PulseConnection::Lock lock(connection_->loop());
  if (!connection_->ensureConnected()) return AudioHalStatus::kFailed;
  return readDevice(input, id, nullptr, &volume, nullptr);
}

AudioHalStatus PulseAudioHal::muted(bool input, const std::string& id, bool& muted) {
  PulseConnection::Lock lock(connection_->loop());
  if (!connection_->ensureConnected()) return AudioHalStatus::kFailed;
  bool value = false;
  const AudioHalStatus status = readDevice(input, id, nullptr, nullptr, &value);
  if (status == AudioHalStatus::kOk) muted = value;
  return status;
}

std::unique_ptr<IAudioHalWatch> PulseAudioHal::watch(std::function<void()> onChange) {
  {
    PulseConnection::Lock lock(connection_->loop());
    if (!connection_->ensureConnected()) return nullptr;
  }
  auto entry = std::make_shared<WatchEntry>();
  entry->onChange = std::move(onChange);
  std::lock_guard<std::mutex> guard(watchers_->lock);
  watchers_->entries.push_back(entry);
  return std::make_unique<PulseWatch>(entry);
}

std::unique_ptr<IAudioStream> PulseAudioHal::openCapture(const std::string& id,
                                                         const AudioStreamFormat& wanted,
                                                         AudioCaptureHandlers handlers,
                                                         AudioHalStatus* status) {
  return PulseAudioStream::openCapture(server_, id, wanted, std::move(handlers), status);
}

std::unique_ptr<IAudioStream> PulseAudioHal::openPlayback(const std::string& id,
                                                          const AudioStreamFormat& wanted,
                                                          AudioPlaybackHandlers handlers,
                                                          AudioHalStatus* status) {
  return PulseAudioStream::openPlayback(server_, id, wanted, std::move(handlers), status);
}

std::unique_ptr<IAudioHal> CreatePulseAudioHal(const std::string& server) {
  return std::make_unique<PulseAudioHal>(server);
}

}  // namespace orvan::internal
