#include "engine/group/group_subscriptions.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/webrtc_compat.h"

namespace orvan::group {
namespace {

constexpr char kLowSuffix[] = "\x1Flow";
constexpr char kRequestQueueName[] = "group-slot-requests";

bool IsLowEntry(const std::string& entry) {
  return entry.size() > 4 && entry.compare(entry.size() - 4, 4, kLowSuffix) == 0;
}

std::string Join(const std::string& args, const std::string& more) {
  return args.empty() ? more : args + "&" + more;
}

StreamStats ToStreamStats(const std::string& userId, const StreamingStats& s) {
  StreamStats out;
  out.userId = userId;
  out.width = s.width;
  out.height = s.height;
  out.fps = s.fps;
  out.renderFps = s.renderFps >= 0 ? s.renderFps : -1.0;
  out.videoBitrateKbps = s.videoBitrateKbps;
  out.audioBitrateKbps = s.audioBitrateKbps;
  out.rttMs = s.rttMs;
  out.packetLossRate = s.packetLossRate;
  out.videoCodec = s.videoCodec;
  out.audioCodec = s.audioCodec;
  out.codecImplementation = s.videoDecoder;
  out.mediaRemoteIP = s.mediaRemoteIP;
  out.mediaRemotePort = s.mediaRemotePort;
  out.mediaTransport = s.mediaTransport;
  out.jitterMs = s.jitterMs >= 1 ? s.jitterMs : -1.0;
  out.packetsLost = s.packetsLost;
  out.packets = s.packetsReceived;
  out.nackCount = static_cast<uint64_t>(std::max<int64_t>(s.nackCount, 0));
  out.framesDecoded = static_cast<uint64_t>(std::max<int64_t>(s.framesDecoded, 0));
  out.audioPacketsReceived = static_cast<uint64_t>(std::max<int64_t>(s.audioPacketsReceived, 0));
  out.audioLevel = s.audioLevel;
  out.videoBytesReceived = static_cast<uint64_t>(std::max<int64_t>(s.videoBytesReceived, 0));
  out.audioBytesReceived = static_cast<uint64_t>(std::max<int64_t>(s.audioBytesReceived, 0));
  out.videoFreezeMs = s.videoFreezeMsTotal;
  return out;
}

}  // namespace

std::pair<std::string, std::string> SplitPlayUrl(const std::string& playUrl) {
  const size_t question = playUrl.find('?');
  std::string rest = playUrl.substr(0, question);
  const std::string query = question == std::string::npos ? "" : playUrl.substr(question + 1);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  const size_t slash = rest.rfind('/');
  return {slash == std::string::npos ? rest : rest.substr(slash + 1), query};
}

void GroupSubscriptions::RenderTarget::onFrame(const std::shared_ptr<IVideoFrame>& frame) const {
  bool draw = true;
  if (hook && *hook) draw = (*hook)(userId, frame);
  if (!draw) return;
  if (const std::shared_ptr<IVideoRenderer> target = renderer.load()) target->renderFrame(frame);
}

GroupFrameSink GroupSubscriptions::SinkOf(const std::shared_ptr<RenderTarget>& target) {
  return [target](const std::shared_ptr<IVideoFrame>& frame) { target->onFrame(frame); };
}

GroupSubscriptions::GroupSubscriptions(GroupPullerFactory pullerFactory)
    : pullerFactory_(std::move(pullerFactory)), requests_(internal::Executor::Create(kRequestQueueName)) {}

GroupSubscriptions::~GroupSubscriptions() { dispose(); }

void GroupSubscriptions::dispose() {
  std::thread retry;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    disposed_ = true;
    retry = std::move(pullRetryThread_);
  }
  pullRetryWake_.notify_all();
  if (retry.joinable()) retry.join();
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    stopSubscriptionLocked();
    for (auto& [userId, p] : participants_) {
      if (p.pull) {
        p.pull->setSlotSink(0, {});
        retireLocked(std::move(p.pull));
      }
    }
    participants_.clear();
  }
  // The stops just asked for run before this returns; requests left on the
  // queue find their connection gone and are skipped.
  waitForRequests();
  if (requests_) requests_->shutdown();
}

void GroupSubscriptions::waitForRequests() {
  if (!requests_ || requests_->isCurrent()) return;
  // An answer may ask for more (a bound member's low stream): wait for those too.
  uint64_t before = 0;
  do {
    before = posted_.load();
    requests_->drain();
  } while (posted_.load() != before);
}

// ---- the request queue ----

bool GroupSubscriptions::slotStillLocked(uint64_t connection, int32_t slot, uint64_t epoch) const {
  return !disposed_ && shared_ && connection == sharedGeneration_ && slot >= 0 &&
         slot < static_cast<int32_t>(slotEpochs_.size()) && slotEpochs_[static_cast<size_t>(slot)] == epoch;
}

void GroupSubscriptions::postSlotRequestLocked(int32_t slot, bool skipWhenStale, SlotRequest request,
                                               SlotAnswer answer) {
  if (!shared_ || slot < 0 || slot >= static_cast<int32_t>(slotEpochs_.size())) return;
  const std::shared_ptr<IGroupPuller> puller = shared_;
  const uint64_t connection = sharedGeneration_;
  const uint64_t epoch = slotEpochs_[static_cast<size_t>(slot)];
  const auto run = [this, puller, connection, slot, epoch, skipWhenStale, request = std::move(request),
                    answer = std::move(answer)] {
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      if (disposed_ || connection != sharedGeneration_) return;
      if (skipWhenStale && !slotStillLocked(connection, slot, epoch)) return;
    }
    const bool ok = request(*puller);
    if (!answer) return;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (slotStillLocked(connection, slot, epoch)) answer(ok);
  };
  posted_.fetch_add(1);
  if (requests_) {
    requests_->post(run);
  } else {
    run();  // no queue could be made: the old, blocking way
  }
}

void GroupSubscriptions::retireLocked(std::shared_ptr<IGroupPuller> puller) {
  if (!puller) return;
  posted_.fetch_add(1);
  // The stop sends the connection's DELETE: off the control thread too, and
  // after the requests already asked of it.
  auto stop = [puller = std::move(puller)]() mutable {
    puller->stop();
    puller.reset();
  };
  // Already on the queue (an answer that gives up the connection): at once,
  // before whatever the answer starts next.
  if (requests_ && !requests_->isCurrent()) {
    requests_->post(std::move(stop));
  } else {
    stop();
  }
}

void GroupSubscriptions::postBindLocked(Participant& p, int32_t slot, const std::string& stream,
                                        const std::string& args, SlotAnswer answer) {
  GroupFrameSink sink = SinkOf(p.render);
  postSlotRequestLocked(
      slot, true,
      [slot, stream, args, sink](IGroupPuller& puller) {
        // The sink goes with the bind, after any unbind of the slot before it.
        puller.setSlotSink(slot, sink);
        if (puller.bindSlot(slot, stream, args)) return true;
        puller.setSlotSink(slot, {});
        return false;
      },
      std::move(answer));
}

void GroupSubscriptions::postUnbindLocked(int32_t slot) {
  postSlotRequestLocked(
      slot, false,
      [slot](IGroupPuller& puller) {
        puller.unbindSlot(slot);
        return true;
      },
      {});
}

void GroupSubscriptions::postVideoActiveLocked(int32_t slot, bool active, int32_t partner, SlotAnswer answer) {
  postSlotRequestLocked(
      slot, false,
      [slot, active, partner](IGroupPuller& puller) { return puller.setSlotVideoActive(slot, active, partner); },
      std::move(answer));
}

// ---- settings and hooks ----

void GroupSubscriptions::setSubscribeEdge(const std::string& address) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  subscribeEdge_ = address;
}

void GroupSubscriptions::setPullDomain(const std::string& domain) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  pullDomain_ = domain;
}

void GroupSubscriptions::setXorKey(const std::string& hexKey) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  xorKey_ = hexKey;
}

void GroupSubscriptions::setSubscribeStateCallback(SubscribeStateCallback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  stateCallback_ = std::move(callback);
}

void GroupSubscriptions::setAutoSubscribeHook(AutoSubscribeHook hook) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  autoSubscribeHook_ = std::move(hook);
}

void GroupSubscriptions::setSlotBindResultHook(SlotBindResultHook hook) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  bindResultHook_ = std::move(hook);
}

void GroupSubscriptions::setRemoteFrameHook(RemoteFrameHook hook) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Participants added before keep the hook they were made with.
  frameHook_ = std::make_shared<const RemoteFrameHook>(std::move(hook));
}

void GroupSubscriptions::hook(const Participant& p, AutoSubscribeEvent event) {
  if (autoSubscribeHook_) autoSubscribeHook_(p.userId, event);
}

void GroupSubscriptions::emitState(const std::string& userId, RemoteStreamState state,
                                   int32_t reason) {
  SubscribeStateCallback callback;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callback = stateCallback_;
  }
  if (callback) callback(userId, state, reason);
}

// ---- wishes ----

bool GroupSubscriptions::wantedLocked(const Participant& p) const {
  return p.publishing &&
         ((subscribeAudio_ && p.audioWanted) || (subscribeVideo_ && p.videoWanted));
}

bool GroupSubscriptions::wantLowLocked(const Participant& p) const {
  return p.lowStream != 0 && (p.videoStreamType == 1 || (p.videoStreamType < 0 && defaultLowStream_));
}

// ---- connections ----

GroupPullConfig GroupSubscriptions::pullConfigLocked(int32_t slots, bool sessionOnly,
                                                     const std::string& vhost) const {
  GroupPullConfig config;
  config.slotCount = slots;
  config.sessionOnly = sessionOnly;
  config.receiveAudio = subscribeAudio_;
  config.receiveVideo = subscribeVideo_;
  config.vhost = vhost;
  config.xorKey = xorKey_;
  config.playbackDeviceId = playbackDeviceId_;
  return config;
}

std::unique_ptr<IGroupPuller> GroupSubscriptions::makePuller(const std::string& userId) {
  std::unique_ptr<IGroupPuller> puller = pullerFactory_ ? pullerFactory_() : nullptr;
  if (!puller) return nullptr;
  puller->setStateCallback([this, userId](GroupPullState state, int32_t reason) {
    switch (state) {
      case GroupPullState::kPlaying: emitState(userId, REMOTE_STREAM_STATE_PLAYING, 0); break;
      case GroupPullState::kReconnecting:
        emitState(userId, REMOTE_STREAM_STATE_RECONNECTING, 0);
        break;
      case GroupPullState::kFailed: emitState(userId, REMOTE_STREAM_STATE_FAILED, reason); break;
      case GroupPullState::kStopped: break;
    }
  });
  return puller;
}

void GroupSubscriptions::forwardBindResults(IGroupPuller& puller) {
  puller.setBindResultCallback(
      [this](int32_t slot, const std::string& stream, bool ok, int32_t status, bool reapplied) {
        SlotBindResultHook hook;
        {
          std::lock_guard<std::mutex> lock(callbackMutex_);
          hook = bindResultHook_;
        }
        if (hook) hook(slot, stream, ok, status, reapplied);
      });
}

std::string GroupSubscriptions::sessionUrlLocked(std::string& hostHeader) const {
  hostHeader.clear();
  if (!subscribeEdge_.empty()) {
    hostHeader = pullDomain_;
    const std::string url = "http://" + subscribeEdge_ + "/whep/live/session?session=1";
    RTC_LOG(LS_INFO) << "subscribe session url=" << url << " vhost=" << hostHeader
                     << "(边缘来自 node-ip 解析)";
    return url;
  }
  for (const auto& [userId, p] : participants_) {
    const size_t scheme = p.playUrl.find("://");
    if (scheme == std::string::npos) continue;
    std::string cut = p.playUrl.substr(0, p.playUrl.find('?'));
    while (!cut.empty() && cut.back() == '/') cut.pop_back();
    const size_t slash = cut.rfind('/');
    if (slash == std::string::npos || slash <= scheme + 2) continue;
    hostHeader = p.hostHeader.empty() ? pullDomain_ : p.hostHeader;
    const std::string url = cut.substr(0, slash + 1) + "session?session=1";
    RTC_LOG(LS_WARNING) << "subscribe session url=" << url << " vhost=" << hostHeader
                        << "(没用上 node-ip 解析的边缘,借了 " << userId << " 的 playUrl 前缀)";
    return url;
  }
  RTC_LOG(LS_WARNING) << "频道里还没有任何带 playUrl 的参与者,建不了无流订阅会话 "
                         "——等第一个人的 playUrl 到了再订一次就行";
  return {};
}

void GroupSubscriptions::postTaskLocked(std::function<void()> task) {
  posted_.fetch_add(1);
  if (requests_) {
    requests_->post(std::move(task));
  } else {
    task();  // no queue could be made: the old, blocking way
  }
}

void GroupSubscriptions::installSessionLocked(std::shared_ptr<IGroupPuller> puller, const std::string& anchorId) {
  const int32_t slots = std::min(2 * kParticipantCapacity, kMaxSlots);
  shared_ = std::move(puller);
  ++sharedGeneration_;
  slotOwners_.assign(static_cast<size_t>(slots), std::string());
  slotEpochs_.assign(static_cast<size_t>(slots), 0);
  anchorUserId_ = anchorId;
  sessionMode_ = anchorId.empty();
  if (sessionMode_) {
    RTC_LOG(LS_INFO) << "Subscription PC up (session mode), 一条连接装 " << kParticipantCapacity
                     << " 人,槽 0.." << (slots - 1) << "(每人大小流两个)";
    return;
  }
  slotOwners_[0] = anchorId;
  participants_.at(anchorId).mainSlot = 0;
  RTC_LOG(LS_INFO) << "Subscription PC up, anchor=" << anchorId << " 一条连接装 " << kParticipantCapacity
                   << " 人 slots=" << slots;
}

bool GroupSubscriptions::waitingLocked(const Participant& p) const {
  return !p.playUrl.empty() && !p.subscribed() && wantedLocked(p);
}

std::vector<std::string> GroupSubscriptions::waitingMembersLocked() {
  // In the order they asked, then anyone else still waiting.
  std::vector<std::string> order;
  const auto take = [&](const std::string& userId) {
    auto it = participants_.find(userId);
    if (it == participants_.end() || !waitingLocked(it->second)) return;
    if (std::find(order.begin(), order.end(), userId) == order.end()) order.push_back(userId);
  };
  for (const std::string& userId : waiting_) take(userId);
  for (const auto& [userId, p] : participants_) take(userId);
  waiting_.clear();
  return order;
}

void GroupSubscriptions::connectLocked() {
  if (shared_ || connecting_ || disposed_ || slotApiMissing_) return;
  std::string vhost;
  const std::string url = sessionUrlLocked(vhost);
  if (url.empty()) return;
  const int32_t slots = std::min(2 * kParticipantCapacity, kMaxSlots);
  // The offer carries the slots of the members known now (main and low each);
  // a bind beyond them grows the session by renegotiation. A full offer costs
  // the server a negotiation of every slot before anyone is received.
  const int32_t offered = std::min(slots, 2 * (static_cast<int32_t>(participants_.size()) + 1));
  connecting_ = true;
  postTaskLocked([this, epoch = connectEpoch_, url, config = pullConfigLocked(offered, true, vhost)] {
    connectOffQueue(epoch, url, config);
  });
}

void GroupSubscriptions::connectOffQueue(uint64_t epoch, const std::string& url, const GroupPullConfig& config) {
  // The connection's offer and its wait run here, without mutex_; what was
  // asked meanwhile is bound once it is up.
  std::shared_ptr<IGroupPuller> session = makePuller("");
  if (session) {
    forwardBindResults(*session);
    if (!session->start(url, config)) {
      RTC_LOG(LS_ERROR) << "Failed to start session-only WHEP subscription(服务端是否支持 ?session=1?)";
      session.reset();
    }
  }
  std::vector<std::string> candidates;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (disposed_ || epoch != connectEpoch_) {
      retireLocked(std::move(session));
      return;
    }
    if (session) {
      connecting_ = false;
      installSessionLocked(std::move(session), "");
      for (const std::string& userId : waitingMembersLocked()) autoBindLocked(participants_.at(userId));
      return;
    }
    candidates = waitingMembersLocked();
  }
  // Sessions refused: one member's own stream anchors the connection.
  for (const std::string& anchorId : candidates) {
    std::string playUrl;
    GroupPullConfig anchorConfig;
    GroupFrameSink sink;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      if (disposed_ || epoch != connectEpoch_) return;
      auto it = participants_.find(anchorId);
      if (it == participants_.end() || !waitingLocked(it->second)) continue;
      playUrl = it->second.playUrl;
      anchorConfig = pullConfigLocked(std::min(2 * kParticipantCapacity, kMaxSlots), false, it->second.hostHeader);
      sink = SinkOf(it->second.render);
    }
    std::shared_ptr<IGroupPuller> puller = makePuller("");
    if (!puller) break;
    forwardBindResults(*puller);
    puller->setSlotSink(0, sink);
    const bool ok = puller->start(playUrl, anchorConfig);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (disposed_ || epoch != connectEpoch_) {
      if (ok) retireLocked(std::move(puller));
      return;
    }
    auto it = participants_.find(anchorId);
    if (!ok || it == participants_.end() || !waitingLocked(it->second)) {
      if (ok) retireLocked(std::move(puller));
      if (!ok) RTC_LOG(LS_ERROR) << "Failed to start WHEP pull on anchor " << anchorId;
      continue;
    }
    connecting_ = false;
    installSessionLocked(std::move(puller), anchorId);
    for (const std::string& userId : candidates) {
      auto other = participants_.find(userId);
      if (other != participants_.end() && waitingLocked(other->second)) autoBindLocked(other->second);
    }
    for (const std::string& userId : waitingMembersLocked()) autoBindLocked(participants_.at(userId));
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (disposed_ || epoch != connectEpoch_) return;
  connecting_ = false;
  RTC_LOG(LS_ERROR) << "订阅通道建不起来:无流会话没建成(服务端不支持 ?session=1?),"
                       "而退回的老路要求频道里至少有一个远端参与者当锚";
  // Nothing shared works: everyone wanted gets a pull of its own.
  for (const std::string& userId : waitingMembersLocked()) startOwnPullLocked(participants_.at(userId));
}

void GroupSubscriptions::stopSubscriptionLocked() {
  // A connection still being made is dropped when it comes up.
  ++connectEpoch_;
  connecting_ = false;
  if (!shared_) return;
  for (size_t slot = 0; slot < slotOwners_.size(); ++slot) {
    shared_->setSlotSink(static_cast<int32_t>(slot), {});
  }
  retireLocked(std::move(shared_));
  shared_.reset();
  ++sharedGeneration_;
  emitState("", REMOTE_STREAM_STATE_STOPPED, 0);
  slotOwners_.clear();
  slotEpochs_.clear();
  anchorUserId_.clear();
  sessionMode_ = false;
  for (auto& [userId, p] : participants_) {
    p.mainSlot = -1;
    p.mainPending = false;
    p.lowSlot = -1;
    p.lowActive = false;
    p.videoForwarding = -1;
    p.audioForwarding = -1;
  }
}

void GroupSubscriptions::rebuildSubscriptionLocked() {
  stopSubscriptionLocked();
  if (!subscribeAudio_ && !subscribeVideo_) return;
  if (slotApiMissing_) {
    for (auto& [userId, p] : participants_) {
      if (waitingLocked(p)) startOwnPullLocked(p);
    }
    return;
  }
  const bool anyone = std::any_of(participants_.begin(), participants_.end(),
                                  [this](const auto& entry) { return waitingLocked(entry.second); });
  if (!anyone) {
    RTC_LOG(LS_INFO) << "Nobody left to receive from, subscription stays down";
    return;
  }
  RTC_LOG(LS_WARNING) << "Rebuilding subscription PC";
  connectLocked();
}

bool GroupSubscriptions::startOwnPullLocked(Participant& p) {
  if (p.pull || p.pullPending) return true;
  int32_t pulls = 0;
  for (const auto& [userId, other] : participants_) pulls += other.pull || other.pullPending ? 1 : 0;
  if (pulls >= kParticipantCapacity) {
    RTC_LOG(LS_WARNING) << "订阅已满(" << kParticipantCapacity << " 人),不订 " << p.userId;
    return false;
  }
  p.pullPending = true;
  const uint64_t epoch = ++p.pullEpoch;
  postTaskLocked([this, userId = p.userId, url = p.playUrl, config = pullConfigLocked(1, false, p.hostHeader),
                  sink = SinkOf(p.render), epoch] {
    // The connection's offer and its wait run here, without mutex_.
    std::shared_ptr<IGroupPuller> puller = makePuller(userId);
    bool ok = false;
    if (puller) {
      puller->setSlotSink(0, sink);
      ok = puller->start(url, config);
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = participants_.find(userId);
    if (disposed_ || it == participants_.end() || !it->second.pullPending || it->second.pullEpoch != epoch) {
      if (ok) retireLocked(std::move(puller));
      return;
    }
    Participant& member = it->second;
    member.pullPending = false;
    if (!ok) {
      RTC_LOG(LS_ERROR) << "Failed to start WHEP pull for " << userId;
      retryPullLaterLocked(userId);
      return;
    }
    pullRetries_.erase(userId);
    puller->setSlotMediaEnabled(0, member.audioWanted, member.videoWanted);
    member.pull = std::move(puller);
    RTC_LOG(LS_INFO) << "WHEP pull started for participant: " << userId;
    hook(member, AUTO_SUBSCRIBE_BOUND);
  });
  return true;
}

void GroupSubscriptions::retryPullLaterLocked(const std::string& userId) {
  if (disposed_) return;
  pullRetries_.insert(userId);
  if (!pullRetryThread_.joinable()) pullRetryThread_ = std::thread([this] { pullRetryLoop(); });
}

void GroupSubscriptions::pullRetryLoop() {
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  while (!disposed_) {
    pullRetryWake_.wait_for(lock, std::chrono::milliseconds(kPullRetryMs));
    if (disposed_) break;
    const std::set<std::string> users = std::exchange(pullRetries_, {});
    for (const std::string& userId : users) {
      auto it = participants_.find(userId);
      if (it == participants_.end()) continue;
      Participant& p = it->second;
      // Wanted, still without a connection, and no shared one to bind to.
      if (!waitingLocked(p) || shared_ || connecting_) continue;
      startOwnPullLocked(p);
    }
  }
}

void GroupSubscriptions::stopOwnPullLocked(Participant& p) {
  if (p.pullPending) {
    // The pull being made is dropped when it comes up.
    p.pullPending = false;
    ++p.pullEpoch;
  }
  if (!p.pull) return;
  p.pull->setSlotSink(0, {});
  retireLocked(std::move(p.pull));
  p.pull.reset();
  emitState(p.userId, REMOTE_STREAM_STATE_STOPPED, 0);
}

void GroupSubscriptions::fallBackToOwnPullsLocked() {
  // A server without slot requests cannot carry several streams on one
  // connection: every wanted participant gets a connection of its own.
  RTC_LOG(LS_WARNING) << "Media server has no slot interface: one pull per participant";
  slotApiMissing_ = true;
  stopSubscriptionLocked();
  for (auto& [userId, p] : participants_) {
    if (waitingLocked(p)) startOwnPullLocked(p);
  }
}

// ---- slots ----

int32_t GroupSubscriptions::allocateSlotLocked(bool forLow) const {
  const int32_t first = firstSlotLocked();
  if (!forLow) {
    int32_t mains = 0;
    for (const std::string& entry : slotOwners_) {
      if (!entry.empty() && !IsLowEntry(entry)) ++mains;
    }
    if (mains >= kParticipantCapacity) return -1;
  }
  for (int32_t slot = first; slot < static_cast<int32_t>(slotOwners_.size()); ++slot) {
    if (slotOwners_[slot].empty()) return slot;
  }
  return -1;
}

void GroupSubscriptions::freeSlotLocked(int32_t slot) { setSlotOwnerLocked(slot, std::string()); }

void GroupSubscriptions::setSlotOwnerLocked(int32_t slot, const std::string& owner) {
  if (slot < 0 || slot >= static_cast<int32_t>(slotOwners_.size())) return;
  slotOwners_[static_cast<size_t>(slot)] = owner;
  if (static_cast<size_t>(slot) < slotEpochs_.size()) ++slotEpochs_[static_cast<size_t>(slot)];
}

bool GroupSubscriptions::bindParticipantLocked(Participant& p, bool* full) {
  if (full) *full = false;
  if (!shared_) return false;
  const int32_t slot = allocateSlotLocked(false);
  if (slot < 0) {
    if (full) *full = true;
    return false;
  }
  const auto [stream, query] = SplitPlayUrl(p.playUrl);
  const std::string args = mainBindArgsLocked(p, query);
  setSlotOwnerLocked(slot, p.userId);
  p.mainSlot = slot;
  p.mainPending = true;
  postBindLocked(p, slot, stream, args, [this, userId = p.userId, slot, stream = stream](bool ok) {
    onMainBindAnswerLocked(userId, slot, stream, ok);
  });
  RTC_LOG(LS_INFO) << "Participant " << p.userId << " -> slot " << slot << " (stream=" << stream
                   << "), bind asked";
  return true;
}

void GroupSubscriptions::onMainBindAnswerLocked(const std::string& userId, int32_t slot,
                                                const std::string& stream, bool ok) {
  auto it = participants_.find(userId);
  if (it == participants_.end() || it->second.mainSlot != slot || !it->second.mainPending) return;
  Participant& p = it->second;
  p.mainPending = false;
  if (ok) {
    RTC_LOG(LS_INFO) << "Participant " << userId << " bound to slot " << slot << " (stream=" << stream << ")";
    afterBindLocked(p);
    return;
  }
  RTC_LOG(LS_WARNING) << "Participant " << userId << " not bound to slot " << slot << " (stream=" << stream
                      << ")";
  freeSlotLocked(slot);
  p.mainSlot = -1;
  p.videoForwarding = -1;
  p.audioForwarding = -1;
  if (shared_ && shared_->slotApiRejected()) fallBackToOwnPullsLocked();
}

void GroupSubscriptions::afterBindLocked(Participant& p) {
  applyMediaEnabledLocked(p);
  prebindLowSlotLocked(p);
  if (p.lowStream != 0 && wantLowLocked(p)) applyVideoStreamTypeLocked(p);
  hook(p, AUTO_SUBSCRIBE_BOUND);
}

void GroupSubscriptions::autoBindLocked(Participant& p) {
  if (p.pull || p.pullPending || p.mainSlot >= 0) return;
  bool full = false;
  if (!bindParticipantLocked(p, &full) && full) {
    RTC_LOG(LS_WARNING) << "订阅已满(" << kParticipantCapacity << " 人),不订 " << p.userId;
  }
}

void GroupSubscriptions::reconcileLocked(Participant& p, AutoSubscribeEvent event) {
  if (p.playUrl.empty()) return;
  if (!wantedLocked(p)) {
    unbindLocked(p, event);
    return;
  }
  if (p.subscribed()) return;
  if (shared_) {
    autoBindLocked(p);
  } else if (slotApiMissing_) {
    startOwnPullLocked(p);
  } else {
    // Bound (or made the anchor) once the connection is up.
    waiting_.push_back(p.userId);
    connectLocked();
  }
}

void GroupSubscriptions::unbindLocked(Participant& p, AutoSubscribeEvent event) {
  if (p.pull || p.pullPending) {
    stopOwnPullLocked(p);
    RTC_LOG(LS_INFO) << "不再收 " << p.userId << " 的音视频,关掉他单独那条订阅连接";
  } else if (p.mainSlot >= 0 && shared_) {
    if (p.mainSlot == 0 && !sessionMode_) {
      p.mainSlot = -1;
      RTC_LOG(LS_INFO) << "不再收锚 " << p.userId << " 的音视频,换锚重建订阅连接";
      hook(p, event);
      rebuildSubscriptionLocked();
      return;
    }
    releaseLowSlotLocked(p);
    const int32_t slot = p.mainSlot;
    shared_->setSlotSink(slot, {});
    postUnbindLocked(slot);
    shared_->setSlotMediaEnabled(slot, true, true);
    freeSlotLocked(slot);
    p.mainSlot = -1;
    p.mainPending = false;
    p.videoForwarding = -1;
    p.audioForwarding = -1;
    RTC_LOG(LS_INFO) << "不再收 " << p.userId << " 的音视频,关闭这一路(内部槽 " << slot << ")";
  } else {
    return;
  }
  hook(p, event);
}

// ---- participants ----

void GroupSubscriptions::addParticipant(const std::string& userId, const std::string& playUrl,
                                        const std::string& hostHeader, int32_t lowStream,
                                        bool publishing) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (disposed_) return;
  const int32_t low = lowStream == 1 ? 1 : 0;
  bool wasSubscribed = false;
  if (auto it = participants_.find(userId); it != participants_.end()) {
    Participant& p = it->second;
    if (p.playUrl == playUrl && p.hostHeader == hostHeader) {
      RTC_LOG(LS_WARNING) << "Participant " << userId << " already exists";
      if (p.lowStream != low) {
        p.lowStream = low;
        prebindLowSlotLocked(p);
        applyVideoStreamTypeLocked(p);
      }
      if (p.publishing != publishing) {
        p.publishing = publishing;
        reconcileLocked(p, AUTO_SUBSCRIBE_PUBLISH_CHANGED);
      }
      return;
    }
    wasSubscribed = p.subscribed();
    // The play URL carries a signed token: only the user is named.
    RTC_LOG(LS_WARNING) << "Participant " << userId << " re-published, resubscribing";
    removeLocked(userId);
  }
  RTC_LOG(LS_INFO) << "Adding group participant: " << userId;
  Participant record;
  record.userId = userId;
  record.playUrl = playUrl;
  record.hostHeader = hostHeader;
  record.lowStream = low;
  record.publishing = publishing;
  record.audioWanted = defaultAudioWanted_;
  record.videoWanted = defaultVideoWanted_;
  record.render = std::make_shared<RenderTarget>();
  record.render->userId = userId;
  record.render->hook = frameHook_;
  Participant& p = participants_.emplace(userId, std::move(record)).first->second;
  if (!wantedLocked(p) || p.playUrl.empty()) {
    if (wasSubscribed) {
      hook(p, p.publishing ? AUTO_SUBSCRIBE_MEDIA_CHANGED : AUTO_SUBSCRIBE_PUBLISH_CHANGED);
    }
    return;
  }
  reconcileLocked(p, AUTO_SUBSCRIBE_BOUND);
}

void GroupSubscriptions::removeParticipant(const std::string& userId) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  removeLocked(userId);
}

void GroupSubscriptions::removeLocked(const std::string& userId) {
  auto it = participants_.find(userId);
  if (it == participants_.end()) {
    RTC_LOG(LS_WARNING) << "Participant " << userId << " not found";
    return;
  }
  RTC_LOG(LS_INFO) << "Removing group participant: " << userId;
  const bool anchor = !anchorUserId_.empty() && userId == anchorUserId_;
  Participant& p = it->second;
  const int32_t mainSlot = p.mainSlot;
  const int32_t lowSlot = p.lowSlot;
  if (shared_) {
    if (mainSlot >= 0) shared_->setSlotSink(mainSlot, {});
    if (lowSlot >= 0) shared_->setSlotSink(lowSlot, {});
  }
  stopOwnPullLocked(p);
  participants_.erase(it);
  if (anchor) {
    rebuildSubscriptionLocked();
  } else if (shared_) {
    for (const int32_t slot : {mainSlot, lowSlot}) {
      if (slot < firstSlotLocked()) continue;
      postUnbindLocked(slot);
      shared_->setSlotMediaEnabled(slot, true, true);
      freeSlotLocked(slot);
    }
  }
  RTC_LOG(LS_INFO) << "Participant removed: " << userId;
}

void GroupSubscriptions::setParticipantPublishing(const std::string& userId, bool publishing) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = participants_.find(userId);
  if (it == participants_.end() || it->second.publishing == publishing) return;
  it->second.publishing = publishing;
  RTC_LOG(LS_INFO) << "参与者 " << userId << (publishing ? " 开始推流,订阅" : " 停止推流,关闭这一路");
  reconcileLocked(it->second, AUTO_SUBSCRIBE_PUBLISH_CHANGED);
}

void GroupSubscriptions::setParticipantRenderer(const std::string& userId,
                                                std::shared_ptr<IVideoRenderer> renderer) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = participants_.find(userId);
  if (it == participants_.end()) {
    RTC_LOG(LS_WARNING) << "setParticipantRenderer: unknown participant " << userId;
    return;
  }
  RTC_LOG(LS_INFO) << "Renderer for " << userId << (renderer ? " attached" : " detached");
  it->second.render->renderer.store(std::move(renderer));
}

std::string GroupSubscriptions::applySlotBindResult(int32_t slot, const std::string& stream,
                                                    bool ok) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (slot < 0 || !shared_ || slot >= static_cast<int32_t>(slotOwners_.size())) return {};
  const std::string owner = slotOwners_[slot];
  if (IsLowEntry(owner)) {
    if (!ok) RTC_LOG(LS_WARNING) << "大小流:重绑小流被拒 slot=" << slot << " stream=" << stream;
    return {};
  }
  auto it = participants_.find(owner);
  if (it == participants_.end()) return {};
  Participant& p = it->second;
  if (p.mainSlot != slot || SplitPlayUrl(p.playUrl).first != stream) return {};
  if (!ok) {
    RTC_LOG(LS_WARNING) << "订阅被服务端拒绝,收回 " << owner << " (内部槽 " << slot
                        << ", stream=" << stream << ")";
    releaseLowSlotLocked(p);
    shared_->setSlotSink(slot, {});
    postUnbindLocked(slot);
    shared_->setSlotMediaEnabled(slot, true, true);
    freeSlotLocked(slot);
    p.mainSlot = -1;
    p.mainPending = false;
  }
  return owner;
}

std::vector<std::pair<std::string, int32_t>> GroupSubscriptions::participantSnapshot() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<std::pair<std::string, int32_t>> out;
  for (const auto& [userId, p] : participants_) {
    // Bit 0: subscribed, bit 1: publishing.
    out.emplace_back(userId, (p.subscribed() ? 1 : 0) | (p.publishing ? 2 : 0));
  }
  return out;
}

// ---- main and low streams, receive switches ----

std::string GroupSubscriptions::mainBindArgsLocked(Participant& p, const std::string& query) {
  std::string args = query;
  if (subscribeVideo_) {
    p.videoForwarding = p.videoWanted ? 1 : 0;
    if (!p.videoWanted) args = Join(args, "paused=1");
  } else {
    p.videoForwarding = -1;
  }
  if (subscribeAudio_) {
    p.audioForwarding = p.audioWanted ? 1 : 0;
    if (!p.audioWanted) args = Join(args, "audio=0");
  } else {
    p.audioForwarding = -1;
  }
  return args;
}

bool GroupSubscriptions::bindLowSlotLocked(Participant& p) {
  const int32_t slot = allocateSlotLocked(true);
  if (slot < 0) {
    RTC_LOG(LS_ERROR) << "大小流:没有空槽给 " << p.userId << " 的小流,保持大流";
    return false;
  }
  const auto [stream, query] = SplitPlayUrl(p.playUrl);
  const std::string args = Join(query, "stream_type=low&paused=1");
  setSlotOwnerLocked(slot, p.userId + kLowSuffix);
  p.lowSlot = slot;
  shared_->setSlotMediaEnabled(slot, p.audioWanted, p.videoWanted);
  postBindLocked(p, slot, stream, args, [this, userId = p.userId, slot](bool ok) {
    if (ok) return;
    RTC_LOG(LS_ERROR) << "大小流:绑小流失败 user=" << userId << " slot=" << slot;
    auto it = participants_.find(userId);
    if (it == participants_.end() || it->second.lowSlot != slot) return;
    freeSlotLocked(slot);
    it->second.lowSlot = -1;
    it->second.lowActive = false;
  });
  return true;
}

void GroupSubscriptions::prebindLowSlotLocked(Participant& p) {
  if (p.lowStream != 1 || p.lowSlot >= 0 || p.mainSlot < 0 || p.mainPending || !subscribeVideo_ ||
      !shared_ || p.playUrl.empty()) {
    return;
  }
  if (bindLowSlotLocked(p)) {
    RTC_LOG(LS_INFO) << "大小流:预绑 " << p.userId << " 的小流 (槽 " << p.lowSlot << ")";
  }
}

void GroupSubscriptions::releaseLowSlotLocked(Participant& p) {
  if (p.lowSlot < 0) return;
  if (shared_) {
    shared_->setSlotSink(p.lowSlot, {});
    postUnbindLocked(p.lowSlot);
    shared_->setSlotMediaEnabled(p.lowSlot, true, true);
  }
  freeSlotLocked(p.lowSlot);
  p.lowSlot = -1;
  p.lowActive = false;
}

bool GroupSubscriptions::applyVideoStreamTypeLocked(Participant& p) {
  // A bind still unanswered takes the choice when it is answered.
  if (p.mainSlot < 0 || p.mainPending || !shared_ || p.playUrl.empty()) return true;
  const bool low = wantLowLocked(p);
  if (low && p.lowSlot < 0 && !bindLowSlotLocked(p)) return false;
  if (!p.videoWanted && subscribeVideo_) {
    p.lowActive = low && p.lowSlot >= 0;
    return true;
  }
  // The switch is taken as made; a refusal puts the choice back.
  const auto revertOnRefusal = [this, userId = p.userId, low](bool ok) {
    if (ok) return;
    auto it = participants_.find(userId);
    if (it == participants_.end() || it->second.lowActive != low) return;
    it->second.lowActive = !low;
    RTC_LOG(LS_WARNING) << "大小流:" << userId << " 切到 " << (low ? "low" : "high") << " 被拒,保持原来的";
  };
  bool switched = false;
  if (low && !p.lowActive) {
    postVideoActiveLocked(p.lowSlot, true, p.mainSlot, revertOnRefusal);
    switched = true;
  } else if (!low && p.lowActive) {
    postVideoActiveLocked(p.mainSlot, true, p.lowSlot, revertOnRefusal);
    switched = true;
  }
  if (switched) {
    p.lowActive = low;
    if (p.lowStream == 0) releaseLowSlotLocked(p);
    RTC_LOG(LS_INFO) << "大小流:" << p.userId << " -> " << (low ? "low" : "high");
    return true;
  }
  if (p.lowStream == 0) releaseLowSlotLocked(p);
  return true;
}

void GroupSubscriptions::applyMediaEnabledLocked(Participant& p) {
  if (p.pull) p.pull->setSlotMediaEnabled(0, p.audioWanted, p.videoWanted);
  if (shared_) {
    for (const int32_t slot : {p.mainSlot, p.lowSlot}) {
      if (slot >= 0) shared_->setSlotMediaEnabled(slot, p.audioWanted, p.videoWanted);
    }
  }
  syncVideoActiveLocked(p);
  syncAudioActiveLocked(p);
}

void GroupSubscriptions::syncVideoActiveLocked(Participant& p) {
  const int32_t wanted = p.videoWanted ? 1 : 0;
  if (!shared_ || p.mainSlot < 0 || p.mainPending || !subscribeVideo_ || p.videoForwarding == wanted) return;
  const auto logRefusal = [userId = p.userId](bool ok) {
    if (!ok) RTC_LOG(LS_WARNING) << "远端视频 " << userId << ":服务端不支持暂停,只在本端丢帧";
  };
  if (!p.videoWanted) {
    postVideoActiveLocked(p.mainSlot, false, -1, logRefusal);
    if (p.lowSlot >= 0) postVideoActiveLocked(p.lowSlot, false, -1, logRefusal);
  } else if (p.lowActive && p.lowSlot >= 0) {
    postVideoActiveLocked(p.lowSlot, true, p.mainSlot, logRefusal);
  } else {
    postVideoActiveLocked(p.mainSlot, true, p.lowSlot, logRefusal);
  }
  p.videoForwarding = wanted;
  RTC_LOG(LS_INFO) << "远端视频 " << p.userId << " -> " << (p.videoWanted ? "收" : "停") << " (槽 "
                   << p.mainSlot << "/" << p.lowSlot << ")";
}

void GroupSubscriptions::syncAudioActiveLocked(Participant& p) {
  const int32_t wanted = p.audioWanted ? 1 : 0;
  if (!shared_ || p.mainSlot < 0 || p.mainPending || !subscribeAudio_ || p.audioForwarding == wanted) return;
  const int32_t slot = p.mainSlot;
  const bool active = p.audioWanted;
  postSlotRequestLocked(
      slot, false, [slot, active](IGroupPuller& puller) { return puller.setSlotAudioActive(slot, active); },
      [userId = p.userId](bool ok) {
        if (!ok) RTC_LOG(LS_WARNING) << "远端音频 " << userId << ":服务端不支持暂停,只在本端静音";
      });
  p.audioForwarding = wanted;
  RTC_LOG(LS_INFO) << "远端音频 " << p.userId << " -> " << (p.audioWanted ? "收" : "停") << " (槽 "
                   << p.mainSlot << ")";
}

void GroupSubscriptions::setSubscriptionOptions(bool audio, bool video) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (audio == subscribeAudio_ && video == subscribeVideo_) return;
  subscribeAudio_ = audio;
  subscribeVideo_ = video;
  stopSubscriptionLocked();
  for (auto& [userId, p] : participants_) stopOwnPullLocked(p);
  if (audio || video) rebuildSubscriptionLocked();
}

void GroupSubscriptions::setDefaultAudioEnabled(bool enabled) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  defaultAudioWanted_ = enabled;
}

void GroupSubscriptions::setDefaultVideoEnabled(bool enabled) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  defaultVideoWanted_ = enabled;
}

void GroupSubscriptions::setParticipantMediaEnabled(const std::string& userId, bool audio,
                                                    bool video) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = participants_.find(userId);
  if (it == participants_.end()) return;
  Participant& p = it->second;
  p.audioWanted = audio;
  p.videoWanted = video;
  applyMediaEnabledLocked(p);
  reconcileLocked(p, AUTO_SUBSCRIBE_MEDIA_CHANGED);
}

void GroupSubscriptions::setParticipantLowStream(const std::string& userId, int32_t lowStream) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = participants_.find(userId);
  const int32_t low = lowStream == 1 ? 1 : 0;
  if (it == participants_.end() || it->second.lowStream == low) return;
  Participant& p = it->second;
  RTC_LOG(LS_INFO) << "大小流:" << userId << " 本场小流 " << p.lowStream << " -> " << low;
  p.lowStream = low;
  prebindLowSlotLocked(p);
  applyVideoStreamTypeLocked(p);
}

bool GroupSubscriptions::setRemoteVideoStreamType(const std::string& userId, bool low) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = participants_.find(userId);
  if (it == participants_.end()) {
    RTC_LOG(LS_ERROR) << "setRemoteVideoStreamType: " << userId << " 不在这条连接的参与者里";
    return false;
  }
  it->second.videoStreamType = low ? 1 : 0;
  return applyVideoStreamTypeLocked(it->second);
}

void GroupSubscriptions::setRemoteDefaultVideoStreamType(bool low) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (defaultLowStream_ == low) return;
  defaultLowStream_ = low;
  RTC_LOG(LS_INFO) << "大小流:默认 -> " << (low ? "low" : "high");
  for (auto& [userId, p] : participants_) {
    if (p.videoStreamType < 0) applyVideoStreamTypeLocked(p);
  }
}

// ---- statistics ----

int32_t GroupSubscriptions::setPlaybackDevice(const std::string& deviceId) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  playbackDeviceId_ = deviceId;
  int ok = 0;
  int failed = 0;
  const auto apply = [&](IGroupPuller& puller) { (puller.setPlaybackDevice(deviceId) == 0 ? ok : failed) += 1; };
  if (shared_) apply(*shared_);
  for (auto& [userId, p] : participants_) {
    if (p.pull) apply(*p.pull);
  }
  if (failed > 0) {
    RTC_LOG(LS_ERROR) << "setPlaybackDevice: " << failed << " 个订阅器换失败(成功 " << ok << " 个)";
    return -1;
  }
  RTC_LOG(LS_INFO) << "Group playback device -> " << (deviceId.empty() ? "<system default>" : deviceId) << " ("
                   << ok << " 个订阅器)";
  return 0;
}

std::vector<StreamStats> GroupSubscriptions::remoteStats() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<StreamStats> out;
  for (auto& [userId, p] : participants_) {
    StreamingStats main;
    bool known = false;
    if (p.pull) {
      known = p.pull->slotStats(0, main);
    } else if (shared_ && p.mainSlot >= 0) {
      known = shared_->slotStats(p.mainSlot, main);
    }
    if (!known) continue;
    StreamingStats low;
    const bool lowKnown = shared_ && p.lowSlot >= 0 && shared_->slotStats(p.lowSlot, low);
    // The stream whose decoded frames moved since the last look carries the video.
    const int64_t mainFrames = main.framesDecoded;
    const int64_t lowFrames = lowKnown ? low.framesDecoded : -1;
    if (lowKnown && p.lastLowFrames >= 0 && p.lastMainFrames >= 0) {
      const bool lowMoved = lowFrames > p.lastLowFrames;
      const bool mainMoved = mainFrames > p.lastMainFrames;
      if (lowMoved != mainMoved) p.lowCarriesVideo = lowMoved;
    } else if (!lowKnown) {
      p.lowCarriesVideo = false;
    }
    p.lastMainFrames = mainFrames;
    p.lastLowFrames = lowFrames;
    StreamStats entry = ToStreamStats(userId, main);
    if (p.lowCarriesVideo && lowKnown) {
      const StreamStats video = ToStreamStats(userId, low);
      entry.width = video.width;
      entry.height = video.height;
      entry.fps = video.fps;
      entry.renderFps = video.renderFps;
      entry.videoBitrateKbps = video.videoBitrateKbps;
      entry.videoCodec = video.videoCodec;
      entry.framesDecoded = video.framesDecoded;
      entry.videoBytesReceived = video.videoBytesReceived;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace orvan::group
