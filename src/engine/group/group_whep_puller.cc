#include "engine/group/group_whep_puller.h"

#include <atomic>
#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include "internal/webrtc_compat.h"
#include "rtc/rtc_runtime.h"
#include "whep/whep_puller.h"

namespace orvan::group {
namespace {

// A connection is kept only when it came up within this wait; the caller
// then tries the next way of receiving.
constexpr auto kConnectWait = std::chrono::seconds(10);
constexpr int kSessionSourceWaitMs = 5000;
constexpr int kAudioJitterMinDelayMs = 150;
// The players play out through the module that feeds the microphone's echo
// canceller: the conference scene's playout stack.
constexpr bool kPlayoutEchoReference = true;

class FunctionSink : public IVideoFrameSink {
 public:
  explicit FunctionSink(GroupFrameSink sink) : sink_(std::move(sink)) {}
  void onFrame(const std::shared_ptr<IVideoFrame>& frame) override { sink_(frame); }
  std::string sinkName() const override { return "group-render"; }
  bool isReady() const override { return true; }

 private:
  const GroupFrameSink sink_;
};

class WhepGroupPuller : public IGroupPuller, private internal::IWhepPullerListener {
 public:
  WhepGroupPuller() { puller_.setListener(this); }
  ~WhepGroupPuller() override {
    stop();
    puller_.setListener(nullptr);
  }

  void setStateCallback(StateCallback callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    stateCallback_ = std::move(callback);
  }
  void setBindResultCallback(BindResultCallback callback) override {
    puller_.setSlotBindResultCallback(std::move(callback));
  }

  bool start(const std::string& url, const GroupPullConfig& config) override {
    internal::WhepPullConfig whep;
    whep.slotCount = config.slotCount;
    whep.sessionOnly = false;
    whep.slotSourceWaitMs = config.slotCount > 1 ? kSessionSourceWaitMs : 0;
    whep.noMediaWatchdog = false;
    whep.receiveAudio = config.receiveAudio;
    whep.receiveVideo = config.receiveVideo;
    whep.xorKey = config.xorKey;
    whep.persistentReconnect = true;
    whep.audioJitterMinDelayMs = kAudioJitterMinDelayMs;
    whep.playoutEchoReference = kPlayoutEchoReference;
    whep.vhost = config.vhost;
    if (!puller_.initialize(whep)) return false;
    started_ = true;
    if (!config.playbackDeviceId.empty() && puller_.setPlaybackDevice(config.playbackDeviceId) != 0) {
      RTC_LOG(LS_WARNING) << "Group receive connection keeps the default playout device";
    }
    if (!puller_.startPull(url)) {
      stop();
      return false;
    }
    const internal::WhepConnectOutcome outcome = puller_.waitForConnectOutcome(kConnectWait);
    if (outcome == internal::WhepConnectOutcome::kUp) return true;
    RTC_LOG(LS_WARNING) << "Group receive connection did not come up (outcome "
                        << static_cast<int>(outcome) << ", HTTP " << puller_.lastHttpStatus() << ")";
    stop();
    return false;
  }

  void stop() override {
    if (!started_) return;
    started_ = false;
    puller_.stopPull();
    puller_.release();
  }

  bool bindSlot(int32_t slot, const std::string& stream, const std::string& args) override {
    return puller_.bindSlot(slot, stream, args, nullptr, true);
  }
  void unbindSlot(int32_t slot) override { puller_.unbindSlot(slot); }
  bool setSlotVideoActive(int32_t slot, bool active, int32_t partner) override {
    return puller_.setSlotVideoActive(slot, active, partner);
  }
  bool setSlotAudioActive(int32_t slot, bool active) override {
    return puller_.setSlotAudioActive(slot, active);
  }
  void setSlotMediaEnabled(int32_t slot, bool audio, bool video) override {
    puller_.setSlotMediaEnabled(slot, audio, video);
  }
  void setSlotSink(int32_t slot, GroupFrameSink sink) override {
    puller_.setSlotPlayer(slot, sink ? std::make_shared<FunctionSink>(std::move(sink)) : nullptr);
  }
  bool slotApiRejected() const override { return puller_.slotApiRejected(); }
  int32_t setPlaybackDevice(const std::string& deviceId) override { return puller_.setPlaybackDevice(deviceId); }
  bool slotStats(int32_t slot, StreamingStats& out) override {
    const std::vector<StreamingStats> slots = puller_.getSlotStats();
    if (slot >= 0 && slot < static_cast<int32_t>(slots.size())) {
      out = slots[static_cast<size_t>(slot)];
      return true;
    }
    if (slot != 0) return false;
    out = puller_.getStats();
    return true;
  }

 private:
  void onPullStateUpdate(internal::WhepPullState state, const std::string&,
                         const std::map<std::string, std::string>&) override {
    switch (state) {
      case internal::WhepPullState::kPlaying:
        report(GroupPullState::kPlaying, 0);
        break;
      case internal::WhepPullState::kReconnecting:
        report(GroupPullState::kReconnecting, 0);
        break;
      case internal::WhepPullState::kFailed:
        failed_.store(true);
        break;
      default:
        break;
    }
  }
  void onPullError(const StreamingError& error) override {
    if (failed_.exchange(false)) report(GroupPullState::kFailed, error.reportedCode);
  }
  void report(GroupPullState state, int32_t reason) {
    StateCallback callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      callback = stateCallback_;
    }
    if (callback) callback(state, reason);
  }

  internal::WhepPuller puller_;
  bool started_ = false;
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  StateCallback stateCallback_;
};

}  // namespace

std::unique_ptr<IGroupPuller> CreateWhepGroupPuller() { return std::make_unique<WhepGroupPuller>(); }

std::shared_ptr<void> PrepareWhepGroupReceiving() {
  // The scene the WHEP player picks for its playout from the same setting.
  return std::make_shared<internal::PlayoutRuntimePreparation>(!kPlayoutEchoReference, kPlayoutEchoReference);
}

}  // namespace orvan::group
