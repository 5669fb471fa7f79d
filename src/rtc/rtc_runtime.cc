#include "rtc/rtc_runtime.h"

#include <array>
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

// One weak slot per (playout, livePushScene, conferenceScene). Publishing
// stacks capture; playout stacks play what players receive, each through an
// audio device module of its own scene (a conference publisher's module
// plays nothing).
std::mutex g_mutex;
std::array<std::weak_ptr<RtcStack>, 8> g_cache;
bool g_loopbackOnly = false;           // guarded by g_mutex
SdkAudioDeviceFactory g_audioDevices;  // guarded by g_mutex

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
  std::lock_guard<std::mutex> lock(g_mutex);
  std::weak_ptr<RtcStack>& slot = g_cache[SlotOf(playout, livePushScene, conferenceScene)];
  if (std::shared_ptr<RtcStack> live = slot.lock()) {
    if (!playout) live->applyAudioConfig(sourceType, microphoneDeviceId);
    return live;
  }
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

  std::shared_ptr<RtcStack> stack(new RtcStack(), TearDown);
  if (!stack->build(std::move(options))) return nullptr;
  const char* adm = stack->audioDevice() ? "set" : "null";
  RTC_LOG(LS_INFO) << kLogPrefix << "shared WebRTC runtime ready, adm=" << adm
                   << " loopbackAdm=" << adm << (playout ? " (playout)" : "");
  slot = stack;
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
    for (const std::weak_ptr<RtcStack>& slot : g_cache) {
      if (auto stack = slot.lock()) live.push_back(std::move(stack));
    }
  }
  for (const auto& stack : live) stack->setMicrophoneDeviceId(microphoneDeviceId);
}

}  // namespace orvan::internal
