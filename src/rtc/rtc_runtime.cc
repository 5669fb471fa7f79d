#include "rtc/rtc_runtime.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "internal/webrtc_compat.h"
#include "rtc/call_codecs.h"

namespace orvan::internal {
namespace {

constexpr char kLogPrefix[] = "RtcRuntime: ";

constexpr char kNetworkThreadName[] = "orvan_network";
constexpr char kWorkerThreadName[] = "orvan_worker";
constexpr char kSignalingThreadName[] = "orvan_signaling";

// Audio scenes of the SDK audio device module.
constexpr int32_t kSceneLivePush = 0;
constexpr int32_t kSceneLivePull = 1;
constexpr int32_t kSceneConferencePublish = 3;
constexpr int32_t kSceneConferenceSubscribe = 4;
constexpr int32_t kSceneDesktopShare = 5;

// One slot per (playout, livePushScene, conferenceScene). Publishing
// stacks capture; playout stacks play what players receive, each through an
// audio device module of its own scene (a conference publisher's module
// plays nothing). A stack is built outside g_mutex, so that the stacks of
// other scenes (a call's publisher and its players) are built side by side;
// users of the scene being built wait for it.
struct Slot {
  std::weak_ptr<RtcStack> live;
  bool building = false;
};
std::mutex g_mutex;
std::condition_variable g_built;
std::array<Slot, 8> g_slots;           // guarded by g_mutex
bool g_loopbackOnly = false;           // guarded by g_mutex
SdkAudioDeviceFactory g_audioDevices;  // guarded by g_mutex
// The microphone last pointed at for every live stack, and how many times;
// a stack being built meanwhile takes it once built.
std::string g_microphoneDeviceId;      // guarded by g_mutex
uint64_t g_microphoneChanges = 0;      // guarded by g_mutex

size_t SlotOf(bool playout, bool livePushScene, bool conferenceScene) {
  return 4 * (playout ? 1 : 0) + 2 * (livePushScene ? 1 : 0) + (conferenceScene ? 1 : 0);
}

int32_t SceneOf(bool playout, bool livePushScene, bool conferenceScene) {
  if (playout) return conferenceScene ? kSceneConferenceSubscribe : kSceneLivePull;
  if (conferenceScene) return kSceneConferencePublish;
  if (livePushScene) return kSceneLivePush;
  return kSceneDesktopShare;
}

// Owns a shared stack: tears it down when its last user lets go.
void TearDown(RtcStack* stack) {
  delete stack;
  RTC_LOG(LS_INFO) << kLogPrefix << "shared WebRTC runtime torn down";
}

std::shared_ptr<RtcStack> Acquire(AudioSourceType sourceType, const std::string& microphoneDeviceId,
                                  bool playout, bool livePushScene, bool conferenceScene) {
  std::unique_lock<std::mutex> lock(g_mutex);
  Slot& slot = g_slots[SlotOf(playout, livePushScene, conferenceScene)];
  g_built.wait(lock, [&slot] { return !slot.building; });
  if (std::shared_ptr<RtcStack> live = slot.live.lock()) {
    lock.unlock();
    if (!playout) live->applyAudioConfig(sourceType, microphoneDeviceId);
    return live;
  }
  slot.building = true;
  const uint64_t microphoneChanges = g_microphoneChanges;
  webrtc::LogMessage::LogToDebug(webrtc::LS_ERROR);

  RtcStackOptions options;
  options.networkThreadName = kNetworkThreadName;
  options.workerThreadName = kWorkerThreadName;
  options.signalingThreadName = kSignalingThreadName;
  options.logPrefix = kLogPrefix;
  options.audioScene = SceneOf(playout, livePushScene, conferenceScene);
  options.audioSource = sourceType;
  options.recordingDeviceId = microphoneDeviceId;
  options.sdkAudioDevices = g_audioDevices;
  options.audioProcessing = RtcStackOptions::AudioProcessing::kStreaming;
  // This build has no encoder factory of the SDK's own for publishing yet:
  // the call's, limited to H.264.
  options.videoEncoders = CreateCallVideoEncoderFactory({"H264"});
  options.videoDecoders = webrtc::CreateBuiltinVideoDecoderFactory();
  options.loopbackNetworkOnly = g_loopbackOnly;
  lock.unlock();

  std::shared_ptr<RtcStack> stack(new RtcStack(), TearDown);
  const bool built = stack->build(std::move(options));
  if (built) {
    const char* adm = stack->audioDevice() ? "set" : "null";
    RTC_LOG(LS_INFO) << kLogPrefix << "shared WebRTC runtime ready, adm=" << adm
                     << " loopbackAdm=" << adm << (playout ? " (playout)" : "");
  }
  std::string microphone;
  bool microphoneMoved = false;
  lock.lock();
  slot.building = false;
  if (built) {
    slot.live = stack;
    microphoneMoved = g_microphoneChanges != microphoneChanges;
    microphone = g_microphoneDeviceId;
  }
  lock.unlock();
  g_built.notify_all();
  if (!built) return nullptr;
  if (microphoneMoved) stack->setMicrophoneDeviceId(microphone);
  return stack;
}

}  // namespace

std::shared_ptr<RtcStack> AcquireRtcRuntime(AudioSourceType sourceType,
                                            const std::string& microphoneDeviceId,
                                            bool livePushScene, bool conferenceScene) {
  return Acquire(sourceType, microphoneDeviceId, false, livePushScene, conferenceScene);
}

std::shared_ptr<RtcStack> AcquireRtcRuntimeForPlayout(bool livePushScene, bool conferenceScene) {
  return Acquire(AUDIO_SOURCE_MICROPHONE, "", true, livePushScene, conferenceScene);
}

PlayoutRuntimePreparation::PlayoutRuntimePreparation(bool livePushScene, bool conferenceScene)
    : builder_([this, livePushScene, conferenceScene] {
        stack_ = AcquireRtcRuntimeForPlayout(livePushScene, conferenceScene);
      }) {}

PlayoutRuntimePreparation::~PlayoutRuntimePreparation() {
  builder_.join();
  stack_.reset();
}

void SetSharedRuntimesLoopbackOnly(bool loopbackOnly) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_loopbackOnly = loopbackOnly;
}

void SetSharedRuntimesAudioDevices(SdkAudioDeviceFactory factory) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_audioDevices = std::move(factory);
}

void ApplyMicrophoneDeviceToAllRuntimes(const std::string& microphoneDeviceId) {
  std::vector<std::shared_ptr<RtcStack>> live;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_microphoneDeviceId = microphoneDeviceId;
    ++g_microphoneChanges;
    for (const Slot& slot : g_slots) {
      if (auto stack = slot.live.lock()) live.push_back(std::move(stack));
    }
  }
  for (const auto& stack : live) stack->setMicrophoneDeviceId(microphoneDeviceId);
}

}  // namespace orvan::internal
