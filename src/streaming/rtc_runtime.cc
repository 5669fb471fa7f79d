#include "streaming/rtc_runtime.h"

#include <array>
#include <utility>
#include <vector>

#include "api/create_peerconnection_factory.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "engine/webrtc_context.h"
#include "rtc_base/ssl_adapter.h"

namespace orvan::streaming {
namespace {

constexpr char kLogTag[] = "RtcRuntime";

constexpr char kNetworkThreadName[] = "orvan_network";
constexpr char kWorkerThreadName[] = "orvan_worker";
constexpr char kSignalingThreadName[] = "orvan_signaling";

// Audio scenes of the SDK audio device module.
constexpr int32_t kSceneLivePush = 0;
constexpr int32_t kSceneConferencePublish = 3;
constexpr int32_t kSceneDesktopShare = 5;

constexpr int kMaxProcessingRateHz = 48000;

// One weak slot per (livePushScene, conferenceScene): 2 x live + conference.
std::mutex g_mutex;
std::array<std::weak_ptr<RtcRuntime>, 4> g_cache;

size_t SlotOf(bool livePushScene, bool conferenceScene) {
  return 2 * (livePushScene ? 1 : 0) + (conferenceScene ? 1 : 0);
}

int32_t SceneOf(bool livePushScene, bool conferenceScene) {
  if (conferenceScene) return kSceneConferencePublish;
  if (livePushScene) return kSceneLivePush;
  return kSceneDesktopShare;
}

// A started thread, or null when it could not start.
std::unique_ptr<webrtc::Thread> Started(std::unique_ptr<webrtc::Thread> thread, const char* name) {
  thread->SetName(name, nullptr);
  if (!thread->Start()) return nullptr;
  return thread;
}

}  // namespace

RtcRuntime::~RtcRuntime() {
  auto dropFactory = [this] { factory = nullptr; };
  if (signalingThread) {
    signalingThread->BlockingCall(dropFactory);
  } else {
    dropFactory();
  }
  if (workerThread && audioDevice) {
    workerThread->BlockingCall([module = std::move(audioDevice)]() mutable {
      module->Terminate();
      module = nullptr;
    });
  }
  if (networkThread) networkThread->BlockingCall([] {});
  for (auto* thread : {&signalingThread, &workerThread, &networkThread}) {
    if (*thread) (*thread)->Stop();
    thread->reset();
  }
  RTC_LOG(LS_INFO) << kLogTag << ": shared WebRTC runtime torn down";
}

// A thread enters the runtime only once it runs: teardown makes blocking
// calls on every thread the runtime holds.
bool RtcRuntime::startThreads() {
  networkThread = Started(webrtc::Thread::CreateWithSocketServer(), kNetworkThreadName);
  if (networkThread) workerThread = Started(webrtc::Thread::Create(), kWorkerThreadName);
  if (workerThread) signalingThread = Started(webrtc::Thread::Create(), kSignalingThreadName);
  return signalingThread != nullptr;
}

bool RtcRuntime::build(AudioSourceType sourceType, const std::string& microphoneDeviceId,
                       bool livePushScene, bool conferenceScene) {
  rtc::InitializeSSL();
  webrtc::LogMessage::LogToDebug(webrtc::LS_ERROR);
  if (!startThreads()) {
    RTC_LOG(LS_ERROR) << kLogTag << ": Failed to start WebRTC threads";
    return false;
  }

  // This build has no encoder factory of the SDK's own yet: the call's, limited
  // to H.264. The builtin audio factories lack Opus, so the call's too.
  auto videoEncoders = internal::CreateCallVideoEncoderFactory({"H264"});
  auto videoDecoders = webrtc::CreateBuiltinVideoDecoderFactory();

  audioScene = SceneOf(livePushScene, conferenceScene);
  webrtc::Thread& worker = *workerThread;
  auto module = worker.BlockingCall([&] {
    return internal::CreateEngineAudioDevice(audioScene, sourceType, microphoneDeviceId).module;
  });
  if (module) {
    const int32_t result = worker.BlockingCall([&] { return module->Init(); });
    if (result != 0) {
      RTC_LOG(LS_ERROR) << kLogTag << ": Loopback ADM Init failed: " << result;
      worker.BlockingCall([dropped = std::move(module)]() mutable { dropped = nullptr; });
    } else {
      audioDevice = std::move(module);
      applyAudioConfig(sourceType, microphoneDeviceId);
    }
  }

  const webrtc::AudioProcessing::Config apmConfig = streamingApmConfig();
  rtc::scoped_refptr<webrtc::AudioProcessing> apm =
      webrtc::AudioProcessingBuilder().SetConfig(apmConfig).Create();
  factory = webrtc::CreatePeerConnectionFactory(
      networkThread.get(), workerThread.get(), signalingThread.get(), audioDevice,
      internal::CreateCallAudioEncoderFactory(), internal::CreateCallAudioDecoderFactory(),
      std::move(videoEncoders), std::move(videoDecoders), nullptr, apm, nullptr, nullptr);
  if (!factory) {
    RTC_LOG(LS_ERROR) << kLogTag << ": Failed to create PeerConnectionFactory";
    return false;
  }
  // The voice engine's start-up writes its default options (noise
  // suppression, gain control) over the configuration; switch them off again.
  if (apm) apm->ApplyConfig(apmConfig);

  const char* adm = audioDevice ? "set" : "null";
  RTC_LOG(LS_INFO) << kLogTag << ": shared WebRTC runtime ready, adm=" << adm
                   << " loopbackAdm=" << adm;
  return true;
}

void RtcRuntime::applyAudioConfig(AudioSourceType sourceType,
                                  const std::string& microphoneDeviceId) {
  if (!audioDevice) return;
  std::lock_guard<std::mutex> lock(audioMutex_);
  audioConfig_.sourceType = sourceType;
  audioConfig_.microphoneDeviceId = microphoneDeviceId;
}

void RtcRuntime::setMicrophoneDeviceId(const std::string& microphoneDeviceId) {
  if (!audioDevice) return;
  std::lock_guard<std::mutex> lock(audioMutex_);
  audioConfig_.microphoneDeviceId = microphoneDeviceId;
}

RtcRuntime::AudioConfig RtcRuntime::audioConfig() const {
  std::lock_guard<std::mutex> lock(audioMutex_);
  return audioConfig_;
}

webrtc::AudioProcessing::Config RtcRuntime::streamingApmConfig() {
  webrtc::AudioProcessing::Config config;
  config.pipeline.maximum_internal_processing_rate = kMaxProcessingRateHz;
  config.pipeline.multi_channel_capture = true;
  config.pipeline.multi_channel_render = true;
  config.pre_amplifier.enabled = false;
  config.capture_level_adjustment.enabled = false;
  config.high_pass_filter.enabled = false;
  config.echo_canceller.enabled = false;
  config.noise_suppression.enabled = false;
  config.transient_suppression.enabled = false;
  config.gain_controller1.enabled = false;
  config.gain_controller1.analog_gain_controller.enabled = false;
  config.gain_controller2.enabled = false;
  config.gain_controller2.adaptive_digital.enabled = false;
  return config;
}

std::shared_ptr<RtcRuntime> AcquireRtcRuntime(AudioSourceType sourceType,
                                              const std::string& microphoneDeviceId,
                                              bool livePushScene, bool conferenceScene) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::weak_ptr<RtcRuntime>& slot = g_cache[SlotOf(livePushScene, conferenceScene)];
  if (std::shared_ptr<RtcRuntime> live = slot.lock()) {
    live->applyAudioConfig(sourceType, microphoneDeviceId);
    return live;
  }
  auto runtime = std::make_shared<RtcRuntime>();
  if (!runtime->build(sourceType, microphoneDeviceId, livePushScene, conferenceScene)) {
    return nullptr;
  }
  slot = runtime;
  return runtime;
}

void ApplyMicrophoneDeviceToAllRuntimes(const std::string& microphoneDeviceId) {
  std::vector<std::shared_ptr<RtcRuntime>> live;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const std::weak_ptr<RtcRuntime>& slot : g_cache) {
      if (auto runtime = slot.lock()) live.push_back(std::move(runtime));
    }
  }
  for (const auto& runtime : live) runtime->setMicrophoneDeviceId(microphoneDeviceId);
}

}  // namespace orvan::streaming
