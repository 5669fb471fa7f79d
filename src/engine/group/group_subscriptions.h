// The receiving half of a GROUP call: one record per remote participant and
// their media over WHEP. Preferred is one session connection whose slots carry
// everybody (main stream, and a paused low stream when offered); when the
// server refuses sessions, one participant's own stream anchors the connection
// in slot 0; when no shared connection works, each participant gets a pull of
// its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/atomic_shared_ptr.h"
#include "engine/group/group_puller.h"
#include "engine/group_session_controller.h"
#include "internal/executor.h"
#include "orvan/stream_stats.h"
#include "orvan/video_renderer.h"

namespace orvan::group {

// Splits a play URL into the stream name (its last path segment) and its query.
std::pair<std::string, std::string> SplitPlayUrl(const std::string& playUrl);

// Threads: every operation under the one mutex_, from the engine's control
// thread; frames reach the renderers on the pullers' decoding threads without
// it; pull states and bind results arrive on the pullers' threads.
//
// Slot requests (bind, unbind, pause and resume, each an HTTP exchange with
// the media server) and the starts and stops of receive connections run one
// at a time, in the order they were asked for, on the "group-slot-requests"
// queue and without mutex_: a slow server delays only them. The bookkeeping changes at
// once (a slot is taken when its bind is asked for); an answer is applied
// under mutex_ only while its slot and connection are still the ones it was
// asked for, so the answer of a bind that a leave or an unsubscribe overtook
// is dropped (the unbind follows it on the queue). A member's subscription
// is reported (AUTO_SUBSCRIBE_BOUND) once the server accepted the bind.
class GroupSubscriptions {
 public:
  using SubscribeStateCallback = GroupSessionController::SubscribeStateCallback;
  using AutoSubscribeHook = GroupSessionController::AutoSubscribeHook;
  using SlotBindResultHook = GroupSessionController::SlotBindResultHook;
  using RemoteFrameHook = GroupSessionController::RemoteFrameHook;

  static constexpr int32_t kParticipantCapacity = 17;
  static constexpr int32_t kMaxSlots = 34;
  static constexpr int64_t kPullRetryMs = 2000;

  explicit GroupSubscriptions(GroupPullerFactory pullerFactory);
  ~GroupSubscriptions();
  GroupSubscriptions(const GroupSubscriptions&) = delete;
  GroupSubscriptions& operator=(const GroupSubscriptions&) = delete;

  // Ends every connection and waits for the request queue; nothing runs
  // after it. Not on the request queue.
  void dispose();
  // Waits until every slot request and stop asked for so far has run and its
  // answer is applied. Not under mutex_ nor on the request queue.
  void waitForRequests();

  void setSubscribeEdge(const std::string& address);
  // The Host header of requests to the media edge and of members whose play
  // URL came without one (the configuration's [pull] domain); empty: none.
  void setPullDomain(const std::string& domain);
  void setXorKey(const std::string& hexKey);
  void setSubscribeStateCallback(SubscribeStateCallback callback);
  void setAutoSubscribeHook(AutoSubscribeHook hook);
  void setSlotBindResultHook(SlotBindResultHook hook);
  void setRemoteFrameHook(RemoteFrameHook hook);

  void addParticipant(const std::string& userId, const std::string& playUrl,
                      const std::string& hostHeader, int32_t lowStream, bool publishing);
  void removeParticipant(const std::string& userId);
  void setParticipantPublishing(const std::string& userId, bool publishing);
  void setParticipantRenderer(const std::string& userId, std::shared_ptr<IVideoRenderer> renderer);
  std::string applySlotBindResult(int32_t slot, const std::string& stream, bool ok);
  std::vector<std::pair<std::string, int32_t>> participantSnapshot() const;

  void setSubscriptionOptions(bool audio, bool video);
  void setDefaultAudioEnabled(bool enabled);
  void setDefaultVideoEnabled(bool enabled);
  void setParticipantMediaEnabled(const std::string& userId, bool audio, bool video);
  void setParticipantLowStream(const std::string& userId, int32_t lowStream);
  bool setRemoteVideoStreamType(const std::string& userId, bool low);
  void setRemoteDefaultVideoStreamType(bool low);

  // Where every connection plays its audio, now and from now on; 0, or -1
  // when a connection refused it (the others keep the new device).
  int32_t setPlaybackDevice(const std::string& deviceId);

  // One entry per subscribed participant: its figures, with the video ones of
  // the low stream while that is the one carrying frames.
  std::vector<StreamStats> remoteStats();

 private:
  // Where one participant's video goes: the application's renderer and the
  // engine's hook. Shared with the pullers' sinks, so a frame in flight keeps
  // it alive.
  struct RenderTarget {
    std::string userId;
    internal::AtomicSharedPtr<IVideoRenderer> renderer;
    std::shared_ptr<const RemoteFrameHook> hook;
    void onFrame(const std::shared_ptr<IVideoFrame>& frame) const;
  };

  struct Participant {
    std::string userId;
    std::string playUrl;
    std::string hostHeader;
    int32_t mainSlot = -1;
    // The main slot's bind is asked for and not answered yet.
    bool mainPending = false;
    int32_t videoStreamType = -1;  // -1 the default, 0 high, 1 low
    int32_t lowSlot = -1;
    bool lowActive = false;
    int32_t lowStream = 0;
    bool audioWanted = true;
    bool videoWanted = true;
    bool publishing = false;
    int32_t videoForwarding = -1;
    int32_t audioForwarding = -1;
    int64_t lastMainFrames = -1;
    int64_t lastLowFrames = -1;
    bool lowCarriesVideo = false;
    std::shared_ptr<IGroupPuller> pull;
    std::shared_ptr<RenderTarget> render;
    // A pull of its own is being made (its connection comes up off the lock).
    bool pullPending = false;
    uint64_t pullEpoch = 0;
    bool subscribed() const { return mainSlot >= 0 || pull != nullptr || pullPending; }
  };

  // The frame path of one member's render target (keeps it alive).
  static GroupFrameSink SinkOf(const std::shared_ptr<RenderTarget>& target);
  // The connection's late bind results go to the slot-bind hook.
  void forwardBindResults(IGroupPuller& puller);

  bool wantedLocked(const Participant& p) const;
  bool wantLowLocked(const Participant& p) const;
  int32_t firstSlotLocked() const { return sessionMode_ ? 0 : 1; }
  GroupPullConfig pullConfigLocked(int32_t slots, bool sessionOnly, const std::string& vhost) const;
  std::unique_ptr<IGroupPuller> makePuller(const std::string& userId);
  void postTaskLocked(std::function<void()> task);

  // Runs `request` on the shared connection from the request queue, unless
  // that connection was replaced first (or, for a bind, `slot` changed hands
  // first); then `answer` under mutex_ when connection and slot are still
  // the same.
  using SlotRequest = std::function<bool(IGroupPuller& puller)>;
  using SlotAnswer = std::function<void(bool ok)>;
  void postSlotRequestLocked(int32_t slot, bool skipWhenStale, SlotRequest request, SlotAnswer answer);
  bool slotStillLocked(uint64_t connection, int32_t slot, uint64_t epoch) const;
  // Stops and drops `puller` on the request queue.
  void retireLocked(std::shared_ptr<IGroupPuller> puller);
  void postBindLocked(Participant& p, int32_t slot, const std::string& stream, const std::string& args,
                      SlotAnswer answer);
  void onMainBindAnswerLocked(const std::string& userId, int32_t slot, const std::string& stream, bool ok);
  void postUnbindLocked(int32_t slot);
  void postVideoActiveLocked(int32_t slot, bool active, int32_t partner, std::function<void(bool ok)> answer = {});

  std::string sessionUrlLocked(std::string& hostHeader) const;
  // Wanted, with a play URL, and neither bound nor pulled.
  bool waitingLocked(const Participant& p) const;
  // The waiting members, those who asked first first; forgets the asks.
  std::vector<std::string> waitingMembersLocked();
  // Makes the shared connection on the request queue (a session, else one
  // anchored on a waiting member, else a pull of their own for each), then
  // binds the members who asked meanwhile. Nothing while one is being made.
  void connectLocked();
  void connectOffQueue(uint64_t epoch, const std::string& url, const GroupPullConfig& config);
  void installSessionLocked(std::shared_ptr<IGroupPuller> puller, const std::string& anchorId);
  void stopSubscriptionLocked();
  void fallBackToOwnPullsLocked();
  void rebuildSubscriptionLocked();
  bool startOwnPullLocked(Participant& p);
  // A pull refused now (the member's stream not published yet, the server
  // away) is tried again every kPullRetryMs while the member is wanted.
  void retryPullLaterLocked(const std::string& userId);
  void pullRetryLoop();
  void stopOwnPullLocked(Participant& p);

  int32_t allocateSlotLocked(bool forLow) const;
  bool bindParticipantLocked(Participant& p, bool* full);
  void afterBindLocked(Participant& p);
  void autoBindLocked(Participant& p);
  void reconcileLocked(Participant& p, AutoSubscribeEvent event);
  void unbindLocked(Participant& p, AutoSubscribeEvent event);
  void removeLocked(const std::string& userId);
  void freeSlotLocked(int32_t slot);
  // Gives `slot` to `owner` (empty: frees it); every change of hands moves
  // the slot's epoch on.
  void setSlotOwnerLocked(int32_t slot, const std::string& owner);

  std::string mainBindArgsLocked(Participant& p, const std::string& query);
  bool bindLowSlotLocked(Participant& p);
  void prebindLowSlotLocked(Participant& p);
  void releaseLowSlotLocked(Participant& p);
  bool applyVideoStreamTypeLocked(Participant& p);
  void applyMediaEnabledLocked(Participant& p);
  void syncVideoActiveLocked(Participant& p);
  void syncAudioActiveLocked(Participant& p);

  void hook(const Participant& p, AutoSubscribeEvent event);
  void emitState(const std::string& userId, RemoteStreamState state, int32_t reason);

  const GroupPullerFactory pullerFactory_;

  mutable std::recursive_mutex mutex_;
  std::map<std::string, Participant> participants_;
  bool subscribeAudio_ = true;
  bool subscribeVideo_ = true;
  bool defaultAudioWanted_ = true;
  bool defaultVideoWanted_ = true;
  bool defaultLowStream_ = false;
  std::string subscribeEdge_;
  std::string pullDomain_;
  std::string playbackDeviceId_;
  std::string xorKey_;
  std::shared_ptr<IGroupPuller> shared_;
  // A shared connection is being made; connectEpoch_ moves on when what it
  // was made for is stopped.
  bool connecting_ = false;
  uint64_t connectEpoch_ = 0;
  std::vector<std::string> waiting_;
  // Moves on whenever shared_ is replaced or dropped.
  uint64_t sharedGeneration_ = 0;
  std::vector<uint64_t> slotEpochs_;
  bool sessionMode_ = false;
  std::string anchorUserId_;
  std::vector<std::string> slotOwners_;
  AutoSubscribeHook autoSubscribeHook_;
  std::shared_ptr<const RemoteFrameHook> frameHook_;
  bool disposed_ = false;
  // The server refused slot requests: shared connections are not tried again.
  bool slotApiMissing_ = false;
  std::set<std::string> pullRetries_;
  std::thread pullRetryThread_;
  std::condition_variable_any pullRetryWake_;

  std::mutex callbackMutex_;
  SubscribeStateCallback stateCallback_;
  SlotBindResultHook bindResultHook_;

  // Slot requests and connection stops, in order, off the control thread.
  const std::shared_ptr<internal::Executor> requests_;
  // Tasks put on requests_ so far (waitForRequests waits for answers that ask for more).
  std::atomic<uint64_t> posted_{0};
};

}  // namespace orvan::group
