#include "rtc/rtc_stack.h"

#include <utility>

#include "api/create_peerconnection_factory.h"
#include "api/call/call_factory_interface.h"
#include "api/rtc_event_log/rtc_event_log_factory.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/transport/field_trial_based_config.h"
#include "media/engine/webrtc_media_engine.h"
#include "internal/thread_signal_stack.h"
#include "rtc/audio_devices.h"
#include "rtc/audio_processing_configs.h"
#include "rtc/call_codecs.h"
#include "rtc/network_socket_server.h"
#include "rtc/network_thread.h"
#include "rtc/proxy_packet_socket_factory.h"
#include "rtc/srtp_crypto.h"
#include "rtc/transport_controller_send_factory.h"
#include "rtc_base/checks.h"
#include "rtc_base/network.h"
#include "rtc_base/network_constants.h"
#include "rtc_base/ssl_adapter.h"

namespace orvan::internal {
namespace {

// A started thread, or null when it could not start.
std::unique_ptr<webrtc::Thread> Started(std::unique_ptr<webrtc::Thread> thread,
                                        const std::string& name) {
  thread->SetName(name, nullptr);
  if (!thread->Start()) return nullptr;
  GiveSignalStack(*thread);
  return thread;
}

// Drops a module that never became the one in use on the thread it was
// initialised on.
void DropOn(webrtc::Thread& thread, rtc::scoped_refptr<webrtc::AudioDeviceModule> module) {
  thread.BlockingCall([module = std::move(module)]() mutable { module = nullptr; });
}

}  // namespace

RtcStack::~RtcStack() {
  releaseFactory();
  releaseAudioDevice();
  stopThreads();
}

// A thread enters the stack only once it runs: teardown makes blocking calls
// on every thread the stack holds.
bool RtcStack::startThreads(const RtcStackOptions& options) {
  std::unique_ptr<webrtc::Thread> network =
      options.networkSocketServer
          ? std::make_unique<webrtc::Thread>(options.networkSocketServer())
          : std::make_unique<NetworkThread>(std::make_unique<NetworkSocketServer>(options.networkSendSpan));
  networkThread_ = Started(std::move(network), options.networkThreadName);
  if (networkThread_) {
    workerThread_ = Started(options.workerThread ? options.workerThread() : webrtc::Thread::Create(),
                            options.workerThreadName);
  }
  if (workerThread_) {
    signalingThread_ = Started(webrtc::Thread::Create(), options.signalingThreadName);
  }
  return signalingThread_ != nullptr;
}

void RtcStack::chooseAudioDevice(const RtcStackOptions& options) {
  webrtc::Thread& worker = *workerThread_;
  SdkAudioDevice sdkDevice = worker.BlockingCall([&] {
    if (options.sdkAudioDevices) {
      return options.sdkAudioDevices(options.audioScene, options.audioSource,
                                     options.recordingDeviceId);
    }
    return CreateSdkAudioDevice(options.audioScene, options.audioSource, options.recordingDeviceId);
  });
  if (sdkDevice.module) {
    const int32_t result = worker.BlockingCall([&] { return sdkDevice.module->Init(); });
    if (result != 0) {
      RTC_LOG(LS_ERROR) << logPrefix_ << "Loopback ADM Init failed: " << result
                        << (options.platformAudioFallback ? ", falling back to platform default"
                                                          : "");
      sdkDevice.controls = nullptr;  // it may hold the module too
      DropOn(worker, std::move(sdkDevice.module));
    } else {
      // Held as the module in use right away, so that a failed build still
      // terminates it on the worker thread.
      sdkAudioDevice_ = sdkDevice.module;
      sdkAudioDeviceProcessesAudio_ = sdkDevice.processesAudio;
      audioDevice_ = std::move(sdkDevice.module);
      {
        std::lock_guard<std::mutex> lock(audioMutex_);
        hasSdkAudioDevice_ = true;
        sdkAudioControls_ = std::move(sdkDevice.controls);
      }
      applyAudioConfig(options.audioSource, options.recordingDeviceId);
    }
  }
  if (audioDevice_ || !options.platformAudioFallback ||
      options.audioSource != AUDIO_SOURCE_MICROPHONE) {
    return;
  }
  auto platform = worker.BlockingCall([] { return CreatePlatformDefaultAudioDevice(); });
  if (!platform) {
    RTC_LOG(LS_ERROR) << logPrefix_
                      << "CreateAudioDeviceModule(kPlatformDefaultAudio) returned null — "
                         "falling back to WebRTC's internal ADM";
  } else if (const int32_t result = worker.BlockingCall([&] { return platform->Init(); });
             result != 0) {
    RTC_LOG(LS_ERROR) << logPrefix_ << "Platform default ADM Init failed: " << result
                      << " — falling back to WebRTC's internal ADM (playout device selection "
                         "unavailable)";
    DropOn(worker, std::move(platform));
  } else {
    audioDevice_ = std::move(platform);
    RTC_LOG(LS_INFO) << logPrefix_
                     << "Audio source is MICROPHONE — platform default ADM created (owned by "
                        "the engine so the playout device can be selected)";
  }
}

bool RtcStack::onOwnThread() const {
  for (const auto* thread : {&signalingThread_, &workerThread_, &networkThread_}) {
    if (*thread && (*thread)->IsCurrent()) return true;
  }
  return false;
}

webrtc::PeerConnectionFactoryDependencies RtcStack::factoryDependencies(RtcStackOptions& options) {
  webrtc::PeerConnectionFactoryDependencies dependencies;
  dependencies.network_thread = networkThread_.get();
  dependencies.worker_thread = workerThread_.get();
  dependencies.signaling_thread = signalingThread_.get();
  dependencies.socket_factory = networkThread_->socketserver();
  dependencies.packet_socket_factory =
      std::make_unique<ProxyPacketSocketFactory>(networkThread_->socketserver(), options.mediaProxy);
  packetSocketFactory_ = dependencies.packet_socket_factory.get();
  dependencies.task_queue_factory =
      options.taskQueues ? std::move(options.taskQueues) : webrtc::CreateDefaultTaskQueueFactory();
  dependencies.call_factory = webrtc::CreateCallFactory();
  dependencies.event_log_factory =
      std::make_unique<webrtc::RtcEventLogFactory>(dependencies.task_queue_factory.get());
  dependencies.trials = std::make_unique<webrtc::FieldTrialBasedConfig>();
  fieldTrials_ = dependencies.trials.get();
  // The one the factory would make itself, kept at hand.
  auto networkManager =
      std::make_unique<rtc::BasicNetworkManager>(networkThread_->socketserver(), dependencies.trials.get());
  networkManager_ = networkManager.get();
  dependencies.network_manager = std::move(networkManager);
  dependencies.transport_controller_send_factory = std::make_unique<TransportControllerSendFactory>();
  cricket::MediaEngineDependencies media;
  media.task_queue_factory = dependencies.task_queue_factory.get();
  media.adm = audioDevice_;
  media.audio_encoder_factory =
      options.audioEncoders ? std::move(options.audioEncoders) : CreateCallAudioEncoderFactory();
  media.audio_decoder_factory =
      options.audioDecoders ? std::move(options.audioDecoders) : CreateCallAudioDecoderFactory();
  media.audio_processing = audioProcessing_;
  // A peer connection of this stack sends only what its own descriptions list.
  CallVideoFactories video =
      SendOnlyReceivableFormats(std::move(options.videoEncoders), std::move(options.videoDecoders));
  media.video_encoder_factory = std::move(video.encoders);
  media.video_decoder_factory = std::move(video.decoders);
  media.trials = dependencies.trials.get();
  dependencies.media_engine = cricket::CreateMediaEngine(std::move(media));
  return dependencies;
}

bool RtcStack::build(RtcStackOptions options) {
  RTC_DCHECK(!networkThread_) << "a stack is built once";
  logPrefix_ = options.logPrefix;
  audioScene_ = options.audioScene;
  rtc::InitializeSSL();
  KeepSrtpCryptoLoaded();
  if (!startThreads(options)) {
    RTC_LOG(LS_ERROR) << logPrefix_ << "Failed to start WebRTC threads";
    return false;
  }
  chooseAudioDevice(options);

  webrtc::AudioProcessing::Config processingConfig;
  if (options.audioProcessing == RtcStackOptions::AudioProcessing::kCall) {
    const bool echoDoneInAdm = sdkAudioDevice_ && sdkAudioDeviceProcessesAudio_;
    audioProcessing_ = CreateCallAudioProcessing(options.audioSource, echoDoneInAdm);
    processingConfig = audioProcessing_->GetConfig();
  } else {
    processingConfig = StreamingProcessingConfig();
    audioProcessing_ = webrtc::AudioProcessingBuilder().SetConfig(processingConfig).Create();
  }
  factory_ = webrtc::CreateModularPeerConnectionFactory(factoryDependencies(options));
  if (!factory_) {
    RTC_LOG(LS_ERROR) << logPrefix_ << "Failed to create PeerConnectionFactory";
    return false;
  }
  if (options.loopbackNetworkOnly) {
    webrtc::PeerConnectionFactoryInterface::Options factoryOptions;
    factoryOptions.network_ignore_mask = rtc::ADAPTER_TYPE_ETHERNET | rtc::ADAPTER_TYPE_WIFI |
                                         rtc::ADAPTER_TYPE_CELLULAR | rtc::ADAPTER_TYPE_VPN |
                                         rtc::ADAPTER_TYPE_ANY;
    factory_->SetOptions(factoryOptions);
    RTC_LOG(LS_INFO) << logPrefix_ << "Peer connections use the loopback interface only";
  }
  // The voice engine's start-up writes its default audio options (strong
  // noise suppression, the old gain controller) over the configuration; put
  // the stack's own back. Tracks' explicit options still apply on top.
  if (audioProcessing_) audioProcessing_->ApplyConfig(processingConfig);
  // Set once the factory's own start-up calls are over: nothing of the
  // signaling thread's waits in the network thread's queue.
  if (options.signalingAheadOnNetwork && !options.networkSocketServer) {
    static_cast<NetworkThread*>(networkThread_.get())->runAheadFrom(signalingThread_.get());
  }
  return true;
}

void RtcStack::applyAudioConfig(AudioSourceType sourceType,
                                const std::string& microphoneDeviceId) {
  std::shared_ptr<ISdkAudioControls> controls;
  {
    std::lock_guard<std::mutex> lock(audioMutex_);
    if (!hasSdkAudioDevice_) return;
    audioConfig_.sourceType = sourceType;
    audioConfig_.microphoneDeviceId = microphoneDeviceId;
    controls = sdkAudioControls_;
  }
  if (controls) controls->applyAudioConfig(sourceType, microphoneDeviceId);
}

void RtcStack::setMicrophoneDeviceId(const std::string& microphoneDeviceId) {
  std::shared_ptr<ISdkAudioControls> controls;
  {
    std::lock_guard<std::mutex> lock(audioMutex_);
    if (!hasSdkAudioDevice_) return;
    audioConfig_.microphoneDeviceId = microphoneDeviceId;
    controls = sdkAudioControls_;
  }
  if (controls) controls->setMicrophoneDeviceId(microphoneDeviceId);
}

std::shared_ptr<ISdkAudioControls> RtcStack::sdkAudioControls() const {
  std::lock_guard<std::mutex> lock(audioMutex_);
  return sdkAudioControls_;
}

RtcStack::AudioConfig RtcStack::audioConfig() const {
  std::lock_guard<std::mutex> lock(audioMutex_);
  return audioConfig_;
}

void RtcStack::releaseFactory(const std::function<void()>& dropFirst) {
  sdkAudioDevice_ = nullptr;
  auto drop = [&] {
    if (dropFirst) dropFirst();
    factory_ = nullptr;
    audioProcessing_ = nullptr;
  };
  if (signalingThread_) {
    signalingThread_->BlockingCall(drop);
  } else {
    drop();
  }
}

void RtcStack::releaseAudioDevice() {
  if (!workerThread_ || !audioDevice_) return;
  std::shared_ptr<ISdkAudioControls> controls;
  {
    std::lock_guard<std::mutex> lock(audioMutex_);
    controls = std::move(sdkAudioControls_);
    sdkAudioControls_ = nullptr;
  }
  // The controls hold the module: both go on the worker thread.
  workerThread_->BlockingCall(
      [module = std::move(audioDevice_), controls = std::move(controls)]() mutable {
        module->Terminate();
        controls = nullptr;
        module = nullptr;
      });
}

void RtcStack::stopThreads() {
  // A thread cannot stop itself.
  RTC_DCHECK(!onOwnThread());
  if (workerThread_) workerThread_->BlockingCall([] {});
  if (networkThread_) networkThread_->BlockingCall([] {});
  for (auto* thread : {&signalingThread_, &workerThread_, &networkThread_}) {
    if (*thread) (*thread)->Stop();
    thread->reset();
  }
}

}  // namespace orvan::internal
