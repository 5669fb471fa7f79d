// The WHEP player: plays one stream from a media server over WebRTC (a
// receive-only offer POSTed, the answer back), or many streams over one
// connection in session mode, where each slot (a pair of audio and video
// receivers) is bound to a remote stream by name through small requests to
// the session's resource URL.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/task_queue/task_queue_base.h"
#include "api/task_queue/task_queue_factory.h"
#include "orvan/audio_frame.h"
#include "orvan/streaming_types.h"
#include "orvan/video_frame.h"
#include "orvan/video_renderer.h"
#include "whep/slot_bindings.h"
#include "whep/whep_pull_types.h"

namespace orvan::internal {

// A supervisor thread "whep_session" per startPull connects, watches and
// reconnects the session; one HTTP thread at a time ("whep_http" for the
// offer, "whep_reneg" for a renegotiation); listener callbacks on the
// callback queue "whep_cb"; decoded media on libwebrtc's threads.
//
// Threads: public operations from any thread except the listener callbacks
// for initialize/startPull/stopPull/release. Frame callbacks and slot render
// targets are called on libwebrtc's decoding and audio threads.
class WhepPuller {
 public:
  class WebRTCImpl;

  using BindOutcome = WhepBindOutcome;
  // (slot, stream, ok, HTTP status or 0, reapplied to a new session).
  using SlotBindResultCallback =
      std::function<void(int slot, const std::string& stream, bool ok, int code, bool reapplied)>;
  // Every decoded frame of every slot, with the frame's rotation.
  using VideoFrameCallback = std::function<void(int slot, const std::shared_ptr<IVideoFrame>& frame, int rotation)>;
  // Slot 0's received audio (16-bit interleaved).
  using AudioFrameCallback = std::function<void(const AudioFrame& frame)>;

  WhepPuller();
  ~WhepPuller();
  WhepPuller(const WhepPuller&) = delete;
  WhepPuller& operator=(const WhepPuller&) = delete;

  // Null: reports go to the error callback only (errors) or nowhere.
  void setListener(IWhepPullerListener* listener);
  void setErrorCallback(std::function<void(const StreamingError&)> callback);
  void setVideoFrameCallback(VideoFrameCallback callback);
  void setAudioFrameCallback(AudioFrameCallback callback);

  // --- Lifecycle ---
  // Builds the WebRTC side; true also when already initialized (the
  // configuration is then kept).
  bool initialize(const WhepPullConfig& config);
  void release();
  // `url` is the WHEP endpoint (in session mode the session URL). True when the
  // supervisor runs; the outcome arrives as reports.
  bool startPull(const std::string& url, const std::string& unused = "");
  void stopPull();
  bool isPlaying() const;
  WhepPullState getState() const;
  // Blocks until the first connect attempt of the running startPull is up or
  // failed, at most `wait`.
  WhepConnectOutcome waitForConnectOutcome(std::chrono::milliseconds wait);

  // Render target of slot 0.
  void setPreviewPlayer(std::shared_ptr<IVideoFrameSink> player);
  // Stored (0..1); playout volume is the audio device's.
  void setVolume(float volume);
  void setMuted(bool muted);
  bool isMuted() const { return muted_.load(); }
  // 0 when applied (or kept for the next initialize), -1 for an unknown device.
  int setPlaybackDevice(const std::string& deviceId);
  bool ownsPlaybackDevice() const { return true; }
  std::string playbackDeviceId() const;

  // Tears the running session down and connects again without spending
  // the reconnect budget (only while playing).
  void debugTriggerRebuild();
  // maxAttempts 0..30; intervalMs 3000..30000 (<= 0: 4000).
  void setReconnectPolicy(int maxAttempts, long long intervalMs);
  int reconnectCount() const;
  long long reconnectIntervalMs() const;
  // Asks the sender of slot `slot`'s video for a key frame (PLI).
  void requestKeyFrame(int slot = 0);

  StreamingStats getStats() const;
  // HTTP status of the last offer POST (0 before a response).
  int lastHttpStatus() const { return lastHttpStatus_.load(); }
  // DELETE of the session's resource, when there is one.
  void deleteWhepResource();
  std::string resourceUrl() const;

  // --- Session mode (slots) ---
  // Records the binding of `slot` and sends it (queued until a session is up).
  bool bindSlot(int slot, const std::string& stream, const std::string& args, BindOutcome* out = nullptr,
                bool watchSource = true);
  // Sends an empty binding; on success drops the slot's render target.
  bool unbindSlot(int slot);
  void setSlotBindResultCallback(SlotBindResultCallback callback);
  // slot <= 0: the preview player; 1..33: the slot's render target.
  void setSlotPlayer(int slot, std::shared_ptr<IVideoFrameSink> player);
  std::shared_ptr<IVideoFrameSink> playerForSlot(int slot) const;
  // Asks the server to forward (or stop) the slot's audio / video; a partner
  // slot's video stops when this one's starts (-1: none).
  bool setSlotAudioActive(int slot, bool active);
  bool setSlotVideoActive(int slot, bool active, int partner = -1);
  // Local receive switches (nothing is sent to the server).
  void setSlotMediaEnabled(int slot, bool audio, bool video);
  std::vector<StreamingStats> getSlotStats() const;
  // Adds `n` slots to the running session by renegotiation (blocks up to 8 s).
  bool growSlots(int n);
  int64_t slotRxBytes(int slot) const;
  int slotCount() const { return slotCount_.load(); }
  // A bind was answered "no slot interface" (405) since the last startPull.
  bool slotApiRejected() const { return slotApiRejected_.load(); }
  // The recorded binding of `slot` (empty stream when unbound).
  WhepSlotBinding slotBinding(int slot) const;

  // Timing of the watchdogs and waits; tests shorten them.
  struct Timings {
    std::chrono::milliseconds sessionUpWait{15000};
    std::chrono::milliseconds monitorTick{250};
    std::chrono::milliseconds iceDisconnectedLimit{5000};
    std::chrono::milliseconds noMediaLimit{10000};
    std::chrono::milliseconds upLongEnough{30000};
    std::chrono::milliseconds persistentWindow{1200000};
    std::chrono::milliseconds sourceRecheckFirst{10000};
    std::chrono::milliseconds sourceRecheckSecond{5000};
    std::chrono::milliseconds renegotiationWait{8000};
    // Multiplies the reconnect interval and the persistent backoff.
    double reconnectWaitScale = 1.0;
  };
  // Before startPull.
  void setTimings(const Timings& timings);

 private:
  friend class WebRTCImpl;

  // --- callback queue "whep_cb" ---
  void ensureCallbackQueue();
  void postCallback(std::function<void()> task);
  void postDelayed(std::chrono::milliseconds delay, std::function<void()> task);
  void postStateUpdate(WhepPullState state, const std::string& message);
  void postError(const StreamingError& error);
  void postFirstVideoFrame(int width, int height);
  void postVideoSizeChanged(int width, int height, int rotation, int displayWidth, int displayHeight);
  void postFirstAudioFrame(int sampleRate, int channels);
  void dispatchReconnectState(bool entering, int attempt, int maxAttempts, const std::string& detail);
  void dispatchStall(bool stalled, const std::string& reason);
  bool videoSizeChanged(int width, int height, int rotation, int& displayWidth, int& displayHeight);

  // --- session signals (WebRTC threads) ---
  void signalSessionUp();
  void signalSessionFailure(const std::string& reason);
  void notifySession();

  // --- supervisor "whep_session" ---
  void supervisorLoop();
  bool waitForSessionUp();
  std::string monitorSession();
  void closeStallIfOpen(const std::string& reason);
  void teardownSessionForRetry();
  // Waits on the session condition; true when not stopped.
  bool waitSession(std::chrono::milliseconds wait);
  void reportConnectOutcome(WhepConnectOutcome outcome);

  // --- slots ---
  bool bindSlotOnce(int slot, const std::string& stream, const std::string& args, BindOutcome* out, bool record);
  void flushSlotBindings();
  bool waitForSlotSource(int slot, int timeoutMs);
  void scheduleSourceRecheck(int slot, const std::string& stream);
  void recheckSlotSource(int slot, const std::string& stream, int64_t bytesBefore);
  // POSTs `query` on the resource URL; the answer's status and headers.
  struct SlotAnswer;
  SlotAnswer postSlotRequest(const std::string& resourceUrl, const std::string& query);
  void applySlotAudioEnabled(int slot);
  int applyPlaybackDevice();
  WhepPullConfig configCopy() const;
  std::string currentUrl() const;
  void setResourceUrl(const std::string& url);
  bool slotVideoOff(int slot) const;

  std::atomic<IWhepPullerListener*> listener_{nullptr};

  // Guards config_, webrtc_, url_, resourceUrl_, bindings_, bindResult_, the callbacks, sessionStream_/Query_.
  mutable std::mutex mutex_;
  WhepPullConfig config_;
  std::unique_ptr<WebRTCImpl> webrtc_;
  std::string url_;
  std::string resourceUrl_;
  std::vector<WhepSlotBinding> bindings_;
  SlotBindResultCallback bindResult_;
  std::function<void(const StreamingError&)> errorCallback_;
  std::shared_ptr<VideoFrameCallback> videoCallback_;
  std::shared_ptr<AudioFrameCallback> audioCallback_;
  std::string sessionStream_;
  std::string sessionQuery_;
  Timings timings_;

  std::atomic<WhepPullState> state_{WhepPullState::kIdle};
  std::atomic<bool> shouldStop_{false};
  std::atomic<bool> initialized_{false};
  std::atomic<int> slotCount_{1};
  std::atomic<int> lastHttpStatus_{0};
  std::atomic<bool> muted_{false};
  std::atomic<float> volume_{1.0f};
  std::atomic<int64_t> decodedVideoFrames_{0};
  std::atomic<int64_t> audioDataCallbacks_{0};
  std::atomic<bool> videoAvailable_{true};
  std::atomic<bool> rebuildRequested_{false};
  std::atomic<bool> stallOpen_{false};
  std::atomic<bool> playingReported_{false};
  std::atomic<bool> callbackQueueRunning_{false};
  std::atomic<bool> firstVideoSeen_{false};
  std::atomic<bool> firstAudioSeen_{false};
  std::atomic<bool> slotApiRejected_{false};
  std::atomic<bool> iceDisconnected_{false};
  std::shared_ptr<IVideoFrameSink> previewPlayer_;  // atomic access (std::atomic_load)
  std::array<std::shared_ptr<IVideoFrameSink>, kWhepMaxSlots> slotPlayers_;  // atomic access
  std::array<std::atomic<bool>, kWhepMaxSlots> slotLive_{};
  std::array<std::atomic<bool>, kWhepMaxSlots> slotAudioOff_{};
  std::array<std::atomic<bool>, kWhepMaxSlots> slotVideoOff_{};
  std::recursive_mutex slotOperationMutex_;

  // Session signals and the supervisor's waits.
  std::mutex sessionMutex_;
  std::condition_variable sessionChanged_;
  bool sessionUp_ = false;        // guarded by sessionMutex_
  bool sessionFailed_ = false;    // guarded by sessionMutex_
  std::string lastFailureReason_;  // guarded by sessionMutex_
  // The first connect of the running startPull, for waitForConnectOutcome.
  bool connectOutcomeSet_ = false;                              // guarded by sessionMutex_
  WhepConnectOutcome connectOutcome_ = WhepConnectOutcome::kStopped;  // guarded by sessionMutex_

  mutable std::mutex deviceMutex_;
  std::string wantedPlayoutDevice_;
  std::string appliedPlayoutDevice_;
  bool appliedPlayoutValid_ = false;

  // Reported-state memory of the reconnect and size reports ("whep_cb" and
  // the decoding thread).
  std::atomic<int> lastReconnectEntering_{-1};
  std::atomic<int> lastReconnectAttempt_{0};
  std::mutex sizeMutex_;
  int64_t lastSizeKey_ = 0;  // guarded by sizeMutex_

  // Reconnect policy; -1 while not set.
  std::atomic<int> policyAttempts_{-1};
  std::atomic<long long> policyIntervalMs_{-1};

  std::thread negotiationThread_;
  std::unique_ptr<webrtc::TaskQueueFactory> taskQueueFactory_;
  std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> callbackQueue_;
};

}  // namespace orvan::internal
