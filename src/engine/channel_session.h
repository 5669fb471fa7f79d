// One channel connection of the interactive engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/atomic_shared_ptr.h"
#include "engine/call_session.h"
#include "engine/call_state_machine.h"
#include "engine/callback_slot.h"
#include "engine/interactive_engine_impl.h"
#include "signaling/signaling_client.h"

namespace orvan {

// Created only by the engine and held by shared pointer in its session map;
// everything that runs later holds it by weak pointer. A record: the engine
// works on its fields directly.
//
// Threads: the plain strings (channel id, user id, token, role) and the
// owning pointers are written on "engine_ctrl" only (and by initialize and
// release); other threads read the identity record. Fields marked with a lock
// are guarded by that engine lock.
struct InteractiveEngineImpl::ChannelSession {
  explicit ChannelSession(std::string id);
  ~ChannelSession();
  ChannelSession(const ChannelSession&) = delete;
  ChannelSession& operator=(const ChannelSession&) = delete;

  // A copy of the current options; never a half-written record.
  ChannelMediaOptions options() const;
  void setOptions(const ChannelMediaOptions& options);

  std::shared_ptr<GroupSessionController> group() const;
  void setGroup(std::shared_ptr<GroupSessionController> controller);
  // Clears the pointer and returns what it held.
  std::shared_ptr<GroupSessionController> takeGroup();

  // Empty strings until a channel identity is published.
  Identity identity() const;

  const std::string connectionId;
  std::string channelId;
  std::string userId;
  std::string token;  // as the caller passed it; never logged
  std::string role;
  std::atomic<CallType> callType{ONE_TO_ONE};

  internal::AtomicSharedPtr<const ChannelMediaOptions> optionsRecord;
  std::atomic<bool> publishAudio{true};
  std::atomic<bool> publishVideo{true};
  std::atomic<bool> publishStream{true};
  std::atomic<int32_t> publishState{PUBLISH_STATE_NOT_PUBLISHING};
  std::atomic<int32_t> publishLimit{0};
  std::atomic<bool> joinedAsPublisher{false};
  std::atomic<bool> publishRefusedAtFirstJoin{false};
  uint64_t publishGeneration = 0;
  std::atomic<bool> lowStream{false};
  std::atomic<bool> inChannel{false};
  std::atomic<bool> remoteVideoOffByDefault{false};
  std::atomic<bool> remoteAudioOffByDefault{false};

  std::unique_ptr<StateMachine> stateMachine;
  std::unique_ptr<CallSession> callSession;
  std::unique_ptr<SignalingClient> signaling;

  std::map<std::string, std::shared_ptr<IVideoRenderer>> remoteVideoRenderers;
  // remoteStateLock_
  std::map<std::string, RemoteMediaState> remoteMedia;
  std::map<std::string, bool> remoteAudioMuted;
  std::map<std::string, bool> remoteVideoMuted;
  LocalVideoState localVideoState = LOCAL_VIDEO_STATE_STOPPED;
  LocalVideoStateReason localVideoReason = LOCAL_VIDEO_REASON_OK;
  ConnectionState localConnectionState = CONNECTION_STATE_DISCONNECTED;
  bool audioAllowed = true;
  bool videoAllowed = true;
  std::string adminRevision;

  internal::AtomicSharedPtr<const Identity> identityRecord;
  internal::AtomicSharedPtr<const CallStatsSnapshot> statsSnapshot;
  internal::CallbackSlot<IEngineEventHandler> slot;

  int64_t joinStartMs = 0;
  // statsLock_
  StreamStats localStats;
  StreamStats downlinkStats;
  std::map<std::string, StreamStats> peerStats;
  std::map<std::string, StreamStats> peerUplinkStats;

  std::atomic<int64_t> secondsInChannel{0};
  std::atomic<bool> kicked{false};

  // Room synchronisation (reset at every JOIN_OK); "engine_ctrl" only.
  struct RoomSync {
    bool active = false;
    std::string epoch;
    int64_t version = 0;
    std::map<std::string, std::string> members;  // user id -> descriptor as compact JSON
  };
  RoomSync roomSync;
  // ONE_TO_ONE: the peer the last READY named. MESH: the members by user id
  // with their signaling connection ids, and the last reported state of each
  // member's peer connection. "engine_ctrl" only.
  std::string readyPeer;
  std::map<std::string, std::string> meshRoster;
  std::map<std::string, webrtc::PeerConnectionInterface::PeerConnectionState> meshPeerStates;
  // A join runs and has not been accepted or ended yet; "engine_ctrl" only.
  bool joining = false;
  // JOIN_OK arrived on the current socket: only then is the session reported
  // connected. "engine_ctrl" only.
  bool joinAccepted = false;

 private:
  mutable std::mutex sessionLock_;
  std::shared_ptr<GroupSessionController> groupController_;
};

}  // namespace orvan
