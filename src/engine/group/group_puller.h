// What the group controller needs of one WHEP receive connection: a
// connection whose video/audio pairs are slots bound to streams on the
// server (or, for a plain pull, one stream in slot 0). The WHEP player
// provides it (group_whep_puller.h); tests give fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "orvan/streaming_types.h"
#include "orvan/video_frame.h"

namespace orvan::group {

struct GroupPullConfig {
  // Slots offered; 1 for a plain pull of one stream.
  int32_t slotCount = 1;
  // The offer goes to a stream-less session URL.
  bool sessionOnly = false;
  bool receiveAudio = true;
  bool receiveVideo = true;
  // Host header of the requests; empty: none.
  std::string vhost;
  // Where the connection plays its audio; empty: the system default.
  std::string playbackDeviceId;
  // Hex XOR key that restores scrambled frames; empty: none.
  std::string xorKey;
};

// Connection states the puller reports.
enum class GroupPullState : int32_t { kPlaying = 1, kReconnecting = 2, kFailed = 3, kStopped = 4 };

// Decoded video of one slot, on the decoding thread.
using GroupFrameSink = std::function<void(const std::shared_ptr<IVideoFrame>& frame)>;

// Threads: the operations from the controller (under its lock); the
// callbacks from the puller's own threads, without any controller lock.
class IGroupPuller {
 public:
  using StateCallback = std::function<void(GroupPullState state, int32_t reason)>;
  // A bind's outcome arriving later (a pending bind, a re-bind after a
  // reconnect): slot, stream, ok, HTTP status, re-applied.
  using BindResultCallback =
      std::function<void(int32_t slot, const std::string& stream, bool ok, int32_t status,
                         bool reapplied)>;

  virtual ~IGroupPuller() = default;

  virtual void setStateCallback(StateCallback callback) = 0;
  virtual void setBindResultCallback(BindResultCallback callback) = 0;
  // False when the connection cannot be started (offer refused, ...).
  virtual bool start(const std::string& url, const GroupPullConfig& config) = 0;
  virtual void stop() = 0;

  // Slot requests; false when the server refused them.
  virtual bool bindSlot(int32_t slot, const std::string& stream, const std::string& args) = 0;
  virtual void unbindSlot(int32_t slot) = 0;
  virtual bool setSlotVideoActive(int32_t slot, bool active, int32_t partner) = 0;
  virtual bool setSlotAudioActive(int32_t slot, bool active) = 0;
  // Local switches: what arrives on the slot is dropped (video) or muted (audio).
  virtual void setSlotMediaEnabled(int32_t slot, bool audio, bool video) = 0;
  // Where the slot's decoded video goes; empty: nowhere.
  virtual void setSlotSink(int32_t slot, GroupFrameSink sink) = 0;
  // The server answered a slot request with "no slot interface" since start.
  virtual bool slotApiRejected() const = 0;
  // Moves the connection's audio to the playout device; 0 on success.
  virtual int32_t setPlaybackDevice(const std::string& deviceId) = 0;
  // Receive figures of one slot; false when unknown.
  virtual bool slotStats(int32_t slot, StreamingStats& out) = 0;
};

using GroupPullerFactory = std::function<std::unique_ptr<IGroupPuller>()>;

}  // namespace orvan::group
