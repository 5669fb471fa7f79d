// One channel connection of the interactive engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "api/peer_connection_interface.h"
#include "engine/core/atomic_shared_ptr.h"
#include "engine/calls/call_session.h"
#include "engine/calls/call_state_machine.h"
#include "engine/calls/callback_slot.h"
#include "engine/core/control_thread.h"
#include "engine/roomsync/room_sync_state.h"
#include "engine/stats/monitor_state.h"
#include "orvan/interactive_engine.h"
#include "signaling/signaling_client.h"

namespace orvan {

class GroupSessionController;

// Created only by the engine and held by shared pointer in its session map;
// everything that runs later holds it by weak pointer.
//
// Threads: the session owns its state and its locks. Three kinds of state:
// - records other threads read without a lock (identity, options, statistics
//   snapshot, the flags) behind atomics;
// - the media state (remote media table, remote mutes, local video and uplink
//   state, publish permissions) behind the media lock: `withMedia` runs a
//   function under it; the statistics behind the statistics lock;
// - the join state (identity strings, signaling client, call registry, MESH
//   roster, room synchronisation, READY peer), written on "engine_ctrl" only
//   (and by release once "engine_ctrl" is shut down). The accessors of the
//   pure "engine_ctrl" records assert it.
class ChannelSession {
 public:
  using PeerState = webrtc::PeerConnectionInterface::PeerConnectionState;

  // A session's channel and local user as other threads read them.
  struct Identity {
    std::string channelId;
    std::string userId;
  };

  // The call's latest statistics, immutable once published.
  struct CallStatsSnapshot {
    StreamStats uplink;
    StreamStats downlink;  // GROUP calls only
    std::map<std::string, StreamStats> remotes;  // received, by remote user
  };

  // What the snapshot is made from, behind the statistics lock.
  struct StatsStores {
    StreamStats uplink;
    StreamStats downlink;
    std::map<std::string, StreamStats> remotes;
    std::map<std::string, StreamStats> meshUplinks;  // MESH: sent, by peer
  };

  // What one remote user of a session last announced about its media, and
  // the states last reported for it. Lives in the session's remote media
  // table from the first news of the user until it leaves.
  struct RemoteMediaState {
    bool videoEnabled = true;
    bool videoAnnounced = false;
    bool audioEnabled = true;
    bool audioAnnounced = false;
    bool screenSource = false;
    RemoteMediaStateReason videoOffReason = REMOTE_REASON_REMOTE_STOPPED;
    RemoteVideoState videoState = REMOTE_VIDEO_STATE_STOPPED;
    RemoteAudioState audioState = REMOTE_AUDIO_STATE_STOPPED;
    int64_t createdMs = 0;  // the engine's steady clock
    // Kept by the call monitor.
    RemoteMediaSampling sampling;
  };

  // Guarded by the session's media lock; reached only through withMedia.
  struct MediaState {
    std::map<std::string, RemoteMediaState> remoteMedia;
    std::map<std::string, bool> remoteAudioMuted;
    std::map<std::string, bool> remoteVideoMuted;
    // Last subscribe state reported per user; users not subscribed are absent.
    std::map<std::string, SubscribeState> subscribeStates;
    // What the local receive events last said, for audio [0] and video [1]:
    // the default (users without a mute) and each user reported on its own.
    struct ReceiveReports {
      bool defaultReported = false;
      bool defaultValue = false;
      std::map<std::string, bool> users;
    };
    ReceiveReports receiveReports[2];
    LocalVideoState localVideoState = LOCAL_VIDEO_STATE_STOPPED;
    LocalVideoStateReason localVideoReason = LOCAL_VIDEO_REASON_OK;
    ConnectionState localConnectionState = CONNECTION_STATE_DISCONNECTED;
    bool audioAllowed = true;
    bool videoAllowed = true;
    std::string adminRevision;
    // The call monitor's fields; reset at every join.
    SessionMonitorState monitor;

    // The user's record, made (stamped `nowMs`) when missing.
    RemoteMediaState& remoteMediaFor(const std::string& userId, int64_t nowMs);
  };

  // Room synchronisation (reset at every JOIN_OK).
  using RoomSync = RoomSyncState;

  // `ctrl` is the engine's control-thread rule; it outlives the session.
  ChannelSession(std::string id, const internal::ControlThread& ctrl);
  ~ChannelSession();
  ChannelSession(const ChannelSession&) = delete;
  ChannelSession& operator=(const ChannelSession&) = delete;

  const std::string& connectionId() const { return connectionId_; }

  // ---- lock-free records (free-threaded) ----
  // A copy of the current options; never a half-written record.
  ChannelMediaOptions options() const;
  void setOptions(const ChannelMediaOptions& options);
  // Empty strings until a channel identity is published.
  Identity identity() const;
  // Publishes the current channel and user id to other threads. "engine_ctrl"
  // (or the releasing thread).
  void publishIdentity();
  std::shared_ptr<const CallStatsSnapshot> statsSnapshot() const;

  std::shared_ptr<GroupSessionController> group() const;
  void setGroup(std::shared_ptr<GroupSessionController> controller);
  // Clears the pointer and returns what it held.
  std::shared_ptr<GroupSessionController> takeGroup();

  internal::CallbackSlot<IEngineEventHandler>& slot() { return slot_; }
  const internal::CallbackSlot<IEngineEventHandler>& slot() const { return slot_; }

  CallType callType() const { return callType_.load(); }
  void setCallType(CallType type) { callType_.store(type); }
  bool inChannel() const { return inChannel_.load(); }
  // Returns the previous value.
  bool exchangeInChannel(bool inChannel) { return inChannel_.exchange(inChannel); }
  bool publishAudio() const { return publishAudio_.load(); }
  void setPublishAudio(bool on) { publishAudio_.store(on); }
  bool publishVideo() const { return publishVideo_.load(); }
  void setPublishVideo(bool on) { publishVideo_.store(on); }
  bool publishStream() const { return publishStream_.load(); }
  void setPublishStream(bool on) { publishStream_.store(on); }
  bool exchangePublishStream(bool on) { return publishStream_.exchange(on); }
  int32_t publishState() const { return publishState_.load(); }
  void setPublishState(int32_t state) { publishState_.store(state); }
  int32_t exchangePublishState(int32_t state) { return publishState_.exchange(state); }
  int32_t publishLimit() const { return publishLimit_.load(); }
  void setPublishLimit(int32_t limit) { publishLimit_.store(limit); }
  bool joinedAsPublisher() const { return joinedAsPublisher_.load(); }
  void setJoinedAsPublisher(bool on) { joinedAsPublisher_.store(on); }
  bool publishRefusedAtFirstJoin() const { return publishRefusedAtFirstJoin_.load(); }
  void setPublishRefusedAtFirstJoin(bool on) { publishRefusedAtFirstJoin_.store(on); }
  bool exchangePublishRefusedAtFirstJoin(bool on) {
    return publishRefusedAtFirstJoin_.exchange(on);
  }
  bool lowStream() const { return lowStream_.load(); }
  void setLowStream(bool on) { lowStream_.store(on); }
  bool remoteVideoOffByDefault() const { return remoteVideoOffByDefault_.load(); }
  void setRemoteVideoOffByDefault(bool off) { remoteVideoOffByDefault_.store(off); }
  bool remoteAudioOffByDefault() const { return remoteAudioOffByDefault_.load(); }
  void setRemoteAudioOffByDefault(bool off) { remoteAudioOffByDefault_.store(off); }
  int64_t secondsInChannel() const { return secondsInChannel_.load(); }
  void setSecondsInChannel(int64_t seconds) { secondsInChannel_.store(seconds); }
  // Returns the previous count.
  int64_t countSecondInChannel() { return secondsInChannel_.fetch_add(1); }
  bool kicked() const { return kicked_.load(); }
  void setKicked(bool kicked) { kicked_.store(kicked); }
  bool exchangeKicked(bool kicked) { return kicked_.exchange(kicked); }

  // ---- media state (free-threaded; the media lock is held while `work` runs,
  // so `work` must not call back into this session's media state) ----
  template <typename Work>
  decltype(auto) withMedia(Work&& work) {
    std::lock_guard<std::mutex> lock(mediaLock_);
    return work(media_);
  }
  template <typename Work>
  decltype(auto) withMedia(Work&& work) const {
    std::lock_guard<std::mutex> lock(mediaLock_);
    return work(static_cast<const MediaState&>(media_));
  }

  // The publish permissions, each read under the media lock.
  bool audioAllowed() const {
    return withMedia([](const MediaState& media) { return media.audioAllowed; });
  }
  bool videoAllowed() const {
    return withMedia([](const MediaState& media) { return media.videoAllowed; });
  }

  // ---- statistics (free-threaded; each change republishes the snapshot) ----
  // Forgets the local and per-peer figures of the last call.
  void clearCallStats();
  void eraseUserStats(const std::string& userId);
  // Runs `work` on the stores under the statistics lock, then publishes a
  // new snapshot; `work` must not call back into this session's statistics.
  template <typename Work>
  void updateStats(Work&& work) {
    std::lock_guard<std::mutex> lock(statsLock_);
    work(stats_);
    publishStatsSnapshotLocked();
  }

  // ---- join state ("engine_ctrl", and the releasing thread; the signaling
  // client is also used by the data-channel fallbacks through withSignaling,
  // whose lock setSignaling and takeSignaling take too) ----
  const std::string& channelId() const { return channelId_; }
  const std::string& userId() const { return userId_; }
  const std::string& token() const { return token_; }  // never logged
  void setJoinIdentity(const std::string& channelId, const std::string& userId,
                       const std::string& token);
  void setUserId(const std::string& userId);
  // Empties channel id, user id and token (publishIdentity tells the others).
  void clearIdentity();
  const std::string& role() const;
  void setRole(const std::string& role);

  SignalingClient* signaling() const { return signaling_.get(); }
  void setSignaling(std::unique_ptr<SignalingClient> client);
  std::unique_ptr<SignalingClient> takeSignaling();
  // Runs `work` with the client (null when there is none) under the
  // signaling lock: the client cannot be replaced or taken away meanwhile.
  // Free-threaded; `work` must not call back into this session's signaling.
  template <typename Work>
  decltype(auto) withSignaling(Work&& work) const {
    std::lock_guard<std::mutex> lock(signalingLock_);
    return work(signaling_.get());
  }

  CallSession* callSession() const { return callSession_.get(); }
  // The call registry, made on first need.
  CallSession& ensureCallSession();
  void resetCallSession();
  StateMachine& stateMachine() { return *stateMachine_; }

  // The rest asserts "engine_ctrl" (or the releasing thread).
  const std::map<std::string, std::shared_ptr<IVideoRenderer>>& remoteVideoRenderers() const;
  // Stores null too (a detached view stays listed).
  void setRemoteVideoRenderer(const std::string& userId, std::shared_ptr<IVideoRenderer> renderer);
  void eraseRemoteVideoRenderer(const std::string& userId);
  void clearRemoteVideoRenderers();

  // The answer to a publish request counts only for the generation it was made in.
  uint64_t publishGeneration() const;
  uint64_t nextPublishGeneration();

  void setJoinStartMs(int64_t ms);
  int64_t joinStartMs() const;

  const RoomSync& roomSync() const;
  RoomSync& mutableRoomSync();
  void setRoomSync(RoomSync sync);

  // ONE_TO_ONE: the peer the last READY named.
  const std::string& readyPeer() const;
  void setReadyPeer(const std::string& peer);

  // MESH: the members by user id with their signaling connection ids, and
  // the last reported state of each member's peer connection.
  const std::map<std::string, std::string>& meshRoster() const;
  bool isMeshMember(const std::string& userId) const;
  void setMeshMember(const std::string& userId, const std::string& connectionId);
  void eraseMeshMember(const std::string& userId);
  void clearMeshRoster();
  const std::map<std::string, PeerState>& meshPeerStates() const;
  void setMeshPeerState(const std::string& userId, PeerState state);
  void eraseMeshPeerState(const std::string& userId);
  void clearMeshPeerStates();

  // A join runs and has not been accepted or ended yet.
  bool joining() const;
  void setJoining(bool joining);
  // JOIN_OK arrived on the current socket: only then is the session reported connected.
  bool joinAccepted() const;
  void setJoinAccepted(bool accepted);

 private:
  void publishStatsSnapshotLocked();

  const std::string connectionId_;
  const internal::ControlThread& ctrl_;

  internal::AtomicSharedPtr<const ChannelMediaOptions> optionsRecord_;
  internal::AtomicSharedPtr<const Identity> identityRecord_;
  internal::AtomicSharedPtr<const CallStatsSnapshot> statsSnapshot_;
  internal::CallbackSlot<IEngineEventHandler> slot_;

  std::atomic<CallType> callType_{ONE_TO_ONE};
  std::atomic<bool> publishAudio_{true};
  std::atomic<bool> publishVideo_{true};
  std::atomic<bool> publishStream_{true};
  std::atomic<int32_t> publishState_{PUBLISH_STATE_NOT_PUBLISHING};
  std::atomic<int32_t> publishLimit_{0};
  std::atomic<bool> joinedAsPublisher_{false};
  std::atomic<bool> publishRefusedAtFirstJoin_{false};
  std::atomic<bool> lowStream_{false};
  std::atomic<bool> inChannel_{false};
  std::atomic<bool> remoteVideoOffByDefault_{false};
  std::atomic<bool> remoteAudioOffByDefault_{false};
  std::atomic<int64_t> secondsInChannel_{0};
  std::atomic<bool> kicked_{false};

  mutable std::mutex groupLock_;
  std::shared_ptr<GroupSessionController> groupController_;

  mutable std::mutex mediaLock_;
  MediaState media_;

  mutable std::mutex statsLock_;
  StatsStores stats_;

  // Join state: "engine_ctrl" (see above).
  std::string channelId_;
  std::string userId_;
  std::string token_;
  std::string role_;
  std::unique_ptr<StateMachine> stateMachine_;
  std::unique_ptr<CallSession> callSession_;
  // Written under signalingLock_; read without it on "engine_ctrl".
  mutable std::mutex signalingLock_;
  std::unique_ptr<SignalingClient> signaling_;
  std::map<std::string, std::shared_ptr<IVideoRenderer>> remoteVideoRenderers_;
  uint64_t publishGeneration_ = 0;
  int64_t joinStartMs_ = 0;
  RoomSync roomSync_;
  std::string readyPeer_;
  std::map<std::string, std::string> meshRoster_;
  std::map<std::string, PeerState> meshPeerStates_;
  bool joining_ = false;
  bool joinAccepted_ = false;
};

}  // namespace orvan
