#include "engine/sessions/channel_session.h"

#include <utility>

#include "engine/stats/stream_stats_sum.h"
#include "internal/executor_checks.h"

namespace orvan {

ChannelSession::RemoteMediaState& ChannelSession::MediaState::remoteMediaFor(
    const std::string& userId, int64_t nowMs) {
  const auto [it, made] = remoteMedia.try_emplace(userId);
  if (made) it->second.createdMs = nowMs;
  return it->second;
}

ChannelSession::ChannelSession(std::string id, const internal::ControlThread& ctrl)
    : connectionId_(std::move(id)),
      ctrl_(ctrl),
      optionsRecord_(std::make_shared<const ChannelMediaOptions>()),
      identityRecord_(std::make_shared<const Identity>()),
      stateMachine_(std::make_unique<StateMachine>()) {}

ChannelSession::~ChannelSession() = default;

// ---- lock-free records ----

ChannelMediaOptions ChannelSession::options() const { return *optionsRecord_.load(); }

void ChannelSession::setOptions(const ChannelMediaOptions& options) {
  optionsRecord_.store(std::make_shared<const ChannelMediaOptions>(options));
}

ChannelSession::Identity ChannelSession::identity() const { return *identityRecord_.load(); }

void ChannelSession::publishIdentity() {
  ORVAN_DCHECK_RUN_ON(ctrl_.orReleasing());
  identityRecord_.store(std::make_shared<const Identity>(Identity{channelId_, userId_}));
}

std::shared_ptr<const ChannelSession::CallStatsSnapshot> ChannelSession::statsSnapshot() const {
  return statsSnapshot_.load();
}

std::shared_ptr<GroupSessionController> ChannelSession::group() const {
  std::lock_guard<std::mutex> lock(groupLock_);
  return groupController_;
}

void ChannelSession::setGroup(std::shared_ptr<GroupSessionController> controller) {
  std::lock_guard<std::mutex> lock(groupLock_);
  groupController_ = std::move(controller);
}

std::shared_ptr<GroupSessionController> ChannelSession::takeGroup() {
  std::lock_guard<std::mutex> lock(groupLock_);
  return std::exchange(groupController_, nullptr);
}

// ---- statistics ----

void ChannelSession::clearCallStats() {
  updateStats([](StatsStores& stores) {
    stores.uplink = StreamStats{};
    stores.downlink = StreamStats{};
    stores.remotes.clear();
    stores.meshUplinks.clear();
  });
}

void ChannelSession::eraseUserStats(const std::string& userId) {
  const bool oneToOne = callType() == ONE_TO_ONE;
  updateStats([&](StatsStores& stores) {
    const bool hadPeer = stores.remotes.erase(userId) != 0;
    // MESH: the uplink is the sum over the peers still there.
    if (stores.meshUplinks.erase(userId) != 0) {
      stores.uplink = sumMeshUplinks(stores.meshUplinks);
    } else if (hadPeer && oneToOne) {
      // ONE_TO_ONE: the uplink was that peer's; kept, it would read as a
      // call still sending.
      stores.uplink = StreamStats{};
    }
  });
}

void ChannelSession::publishStatsSnapshotLocked() {
  statsSnapshot_.store(std::make_shared<const CallStatsSnapshot>(
      CallStatsSnapshot{stats_.uplink, stats_.downlink, stats_.remotes}));
}

// ---- join state ----

void ChannelSession::setJoinIdentity(const std::string& channelId, const std::string& userId,
                                     const std::string& token) {
  ORVAN_DCHECK_RUN_ON(ctrl_);
  channelId_ = channelId;
  userId_ = userId;
  token_ = token;
}

void ChannelSession::setUserId(const std::string& userId) {
  ORVAN_DCHECK_RUN_ON(ctrl_);
  userId_ = userId;
}

void ChannelSession::clearIdentity() {
  ORVAN_DCHECK_RUN_ON(ctrl_.orReleasing());
  channelId_.clear();
  userId_.clear();
  token_.clear();
}

const std::string& ChannelSession::role() const {
  ORVAN_DCHECK_RUN_ON(ctrl_.orReleasing());
  return role_;
}

void ChannelSession::setRole(const std::string& role) {
  ORVAN_DCHECK_RUN_ON(ctrl_);
  role_ = role;
}

void ChannelSession::setSignaling(std::unique_ptr<SignalingClient> client) {
  ORVAN_DCHECK_RUN_ON(ctrl_);
  std::unique_ptr<SignalingClient> previous;
  {
    std::lock_guard<std::mutex> lock(signalingLock_);
    previous = std::exchange(signaling_, std::move(client));
  }
}

std::unique_ptr<SignalingClient> ChannelSession::takeSignaling() {
  ORVAN_DCHECK_RUN_ON(ctrl_.orReleasing());
  std::lock_guard<std::mutex> lock(signalingLock_);
  return std::move(signaling_);
}

CallSession& ChannelSession::ensureCallSession() {
  ORVAN_DCHECK_RUN_ON(ctrl_);
  if (!callSession_) callSession_ = std::make_unique<CallSession>();
  return *callSession_;
}

void ChannelSession::resetCallSession() {
  ORVAN_DCHECK_RUN_ON(ctrl_.orReleasing());
  callSession_.reset();
}

const std::map<std::string, std::shared_ptr<IVideoRenderer>>&
ChannelSession::remoteVideoRenderers() const {
  ORVAN_DCHECK_RUN_ON(ctrl_.orReleasing());
  return remoteVideoRenderers_;
}

void ChannelSession::setRemoteVideoRenderer(const std::string& userId,
                                            std::shared_ptr<IVideoRenderer> renderer) {
  ORVAN_DCHECK_RUN_ON(ctrl_);
  remoteVideoRenderers_[userId] = std::move(renderer);
}

void ChannelSession::eraseRemoteVideoRenderer(const std::string& userId) {
  ORVAN_DCHECK_RUN_ON(ctrl_.orReleasing());
  remoteVideoRenderers_.erase(userId);
}

void ChannelSession::clearRemoteVideoRenderers() {
  ORVAN_DCHECK_RUN_ON(ctrl_.orReleasing());
  remoteVideoRenderers_.clear();
}

uint64_t ChannelSession::publishGeneration() const {
  ORVAN_DCHECK_RUN_ON(ctrl_);
  return publishGeneration_;
}

uint64_t ChannelSession::nextPublishGeneration() {
  ORVAN_DCHECK_RUN_ON(ctrl_);
  return ++publishGeneration_;
}

void ChannelSession::setJoinStartMs(int64_t ms) {
  ORVAN_DCHECK_RUN_ON(ctrl_);
  joinStartMs_ = ms;
}

int64_t ChannelSession::joinStartMs() const {
  ORVAN_DCHECK_RUN_ON(ctrl_);
  return joinStartMs_;
}

const ChannelSession::RoomSync& ChannelSession::roomSync() const {
  ORVAN_DCHECK_RUN_ON(ctrl_);
  return roomSync_;
}

ChannelSession::RoomSync& ChannelSession::mutableRoomSync() {
  ORVAN_DCHECK_RUN_ON(ctrl_);
  return roomSync_;
}

void ChannelSession::setRoomSync(RoomSync sync) {
  ORVAN_DCHECK_RUN_ON(ctrl_);
  roomSync_ = std::move(sync);
}

const std::string& ChannelSession::readyPeer() const {
  ORVAN_DCHECK_RUN_ON(ctrl_);
  return readyPeer_;
}

void ChannelSession::setReadyPeer(const std::string& peer) {
  ORVAN_DCHECK_RUN_ON(ctrl_);
  readyPeer_ = peer;
}

const std::map<std::string, std::string>& ChannelSession::meshRoster() const {
  ORVAN_DCHECK_RUN_ON(ctrl_);
  return meshRoster_;
}

bool ChannelSession::isMeshMember(const std::string& userId) const {
  ORVAN_DCHECK_RUN_ON(ctrl_);
  return meshRoster_.count(userId) != 0;
}

void ChannelSession::setMeshMember(const std::string& userId, const std::string& connectionId) {
  ORVAN_DCHECK_RUN_ON(ctrl_);
  meshRoster_[userId] = connectionId;
}

void ChannelSession::eraseMeshMember(const std::string& userId) {
  ORVAN_DCHECK_RUN_ON(ctrl_);
  meshRoster_.erase(userId);
}

void ChannelSession::clearMeshRoster() {
  ORVAN_DCHECK_RUN_ON(ctrl_);
  meshRoster_.clear();
}

const std::map<std::string, ChannelSession::PeerState>& ChannelSession::meshPeerStates() const {
  ORVAN_DCHECK_RUN_ON(ctrl_);
  return meshPeerStates_;
}

void ChannelSession::setMeshPeerState(const std::string& userId, PeerState state) {
  ORVAN_DCHECK_RUN_ON(ctrl_);
  meshPeerStates_[userId] = state;
}

void ChannelSession::eraseMeshPeerState(const std::string& userId) {
  ORVAN_DCHECK_RUN_ON(ctrl_);
  meshPeerStates_.erase(userId);
}

void ChannelSession::clearMeshPeerStates() {
  ORVAN_DCHECK_RUN_ON(ctrl_);
  meshPeerStates_.clear();
}

bool ChannelSession::joining() const {
  ORVAN_DCHECK_RUN_ON(ctrl_.orReleasing());
  return joining_;
}

void ChannelSession::setJoining(bool joining) {
  ORVAN_DCHECK_RUN_ON(ctrl_.orReleasing());
  joining_ = joining;
}

bool ChannelSession::joinAccepted() const {
  ORVAN_DCHECK_RUN_ON(ctrl_.orReleasing());
  return joinAccepted_;
}

void ChannelSession::setJoinAccepted(bool accepted) {
  ORVAN_DCHECK_RUN_ON(ctrl_.orReleasing());
  joinAccepted_ = accepted;
}

}  // namespace orvan
