#include "platform/linux/pulse_audio_hal.h"

#include <algorithm>

#include "platform/linux/pulse_audio_stream.h"

namespace orvan::internal {
namespace {

constexpr const char* kClientName = "orvan-audio-devices";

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

std::string Text(const char* text) { return text != nullptr ? text : ""; }

// The fields sinks and sources share; false at the end of the list.
template <typename Info>
bool AddCommon(const Info* info, int eol, DeviceQuery* q, bool input) {
  if (eol != 0) {
    q->failed = q->failed || eol < 0;
    q->done = true;
    q->connection->signal();
    return false;
  }
  AudioHalDevice d;
  d.id = Text(info->name);
  d.name = Text(info->description);
  d.input = input;
  d.present = PortPresent(info);
  d.nativeFormat = {static_cast<int32_t>(info->sample_spec.rate), info->sample_spec.channels};
  d.index = info->index;
  q->devices.push_back(std::move(d));
  q->volumes.push_back(AverageVolume(info->volume));
  q->mutes.push_back(info->mute != 0);
  return true;
}

void AddSink(pa_context*, const pa_sink_info* info, int eol, void* opaque) {
  auto* q = static_cast<DeviceQuery*>(opaque);
  if (AddCommon(info, eol, q, false)) q->devices.back().monitorSource = Text(info->monitor_source_name);
}

void AddSource(pa_context*, const pa_source_info* info, int eol, void* opaque) {
  auto* q = static_cast<DeviceQuery*>(opaque);
  if (AddCommon(info, eol, q, true) && info->monitor_of_sink != PA_INVALID_INDEX) {
    q->devices.back().monitorOf = Text(info->monitor_of_sink_name);
  }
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
    q->defaultSink = Text(info->default_sink_name);
    q->defaultSource = Text(info->default_source_name);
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

}  // namespace

PulseAudioHal::PulseAudioHal(std::string server)
    : server_(std::move(server)),
      watchers_(std::make_shared<AudioHalWatchers>()),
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
  return watchers_->add(std::move(onChange));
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
