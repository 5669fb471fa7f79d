// The engine's shared WebRTC stack: building it on first need, its ICE
// servers, its audio processing, and tearing it down.
#include <chrono>
#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "encoder/aac_audio_codec_factories.h"
#include "encoder/webrtc_video_encoder_factory.h"
#include "engine/sessions/channel_session.h"
#include "engine/interactive_engine_impl.h"
#include "engine/core/engine_webrtc_context.h"
#include "internal/executor_checks.h"
#include "internal/internal_config.h"
#include "internal/webrtc_compat.h"
#include "platform/codec_support.h"
#include "rtc/call_codecs.h"
#include "rtc/audio_processing_configs.h"
#include "rtc/ice_servers.h"
#include "rtc/orvan_video_track_source.h"
#include "rtc/rtc_stack.h"
#include "rtc_base/ssl_adapter.h"
#include "streaming/video_decoder_factory.h"

namespace orvan {
namespace {

constexpr char kNetworkThreadName[] = "ie_net";
constexpr char kWorkerThreadName[] = "ie_work";
constexpr char kSignalingThreadName[] = "ie_sig";

constexpr char kIceSection[] = "ice";
constexpr char kTransportPolicyKey[] = "transport_policy";
constexpr char kRelayPolicy[] = "relay";
constexpr char kLoopbackOnlyKey[] = "loopback_only";

// [audio] codec "aac": calls prefer AAC (MPEG4-GENERIC); otherwise Opus, with
// AAC offered after it.
constexpr char kAudioSection[] = "audio";
constexpr char kAudioCodecKey[] = "codec";
constexpr char kAacCodec[] = "aac";

constexpr char kCameraTrackId[] = "video0";
constexpr char kScreenTrackId[] = "screen0";
constexpr char kAudioTrackId[] = "audio0";

// Audio scenes of the SDK audio device module.
constexpr int32_t kAudioSceneCall = 2;
constexpr int32_t kAudioSceneDesktopShare = 5;

// Screen content is sent at what the encoder makes of it, without padding.
constexpr int kScreencastMinBitrateKbps = 0;

// The microphone call cancels echo and plays the peers' audio; system audio
// (alone or mixed) is captured for sharing and plays nothing.
int32_t AudioSceneFor(AudioSourceType type) {
  return type == AUDIO_SOURCE_MICROPHONE ? kAudioSceneCall : kAudioSceneDesktopShare;
}

// The codecs peers are offered, in order of preference. H.265 is offered only
// where it can be encoded and decoded here, and preferred only when encoded in
// hardware: software H.265 cannot keep a live call's frame rate at 1080p.
const std::vector<std::string>& P2pVideoCodecs() {
  static const std::vector<std::string> codecs = [] {
    if (!internal::PlatformSupportsH265()) return std::vector<std::string>{"H264"};
    if (internal::PlatformHasHardwareH265Encoder()) return std::vector<std::string>{"H265", "H264"};
    return std::vector<std::string>{"H264", "H265"};
  }();
  return codecs;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ",";
    text += name;
  }
  return text;
}

// The longest releaseWebRTC waits for disposed holders that a sending
// thread still holds.
constexpr auto kDisposedHolderWait = std::chrono::seconds(2);
constexpr auto kDisposedHolderPoll = std::chrono::milliseconds(2);

// Waits until every holder disposed on `ctx` is destroyed: their destruction
// tasks run on the signaling thread, and a data-channel send holds one only
// for the send. Returns how many are still alive at the deadline.
size_t AwaitDisposedHolders(internal::EngineWebRtcContext& ctx) {
  auto& disposed = ctx.disposedHolders;
  const auto deadline = std::chrono::steady_clock::now() + kDisposedHolderWait;
  while (true) {
    if (webrtc::Thread* signaling = ctx.stack.signalingThread()) signaling->BlockingCall([] {});
    std::erase_if(disposed, [](const std::weak_ptr<PeerHolder>& entry) { return entry.expired(); });
    // An expired holder may still be inside its destructor on a sending
    // thread; the token is let go only when that destructor has finished.
    const size_t alive =
        std::max(disposed.size(), static_cast<size_t>(ctx.holderToken.use_count() - 1));
    if (alive == 0 || std::chrono::steady_clock::now() >= deadline) return alive;
    std::this_thread::sleep_for(kDisposedHolderPoll);
  }
}

// Bundled, RTCP-muxed, unified-plan peer connections that keep gathering.
void ConfigurePeerConnections(webrtc::PeerConnectionInterface::RTCConfiguration& config,
                              double iceTimeSpeed) {
  config.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
  config.rtcp_mux_policy = webrtc::PeerConnectionInterface::kRtcpMuxPolicyRequire;
  config.continual_gathering_policy =
      webrtc::PeerConnectionInterface::GATHER_CONTINUALLY;
  config.set_prerenderer_smoothing(false);
  // libwebrtc pads screen content up to 100 kbit/s by default: a still screen
  // (a few tens of kbit/s) then costs some 60 RTX padding packets a second,
  // each waking the pacer, network and transport threads. The estimate does
  // not need them: screen content probes it in the application-limited
  // region (WebRTC-ProbingScreenshareBwe).
  config.screencast_min_bitrate = kScreencastMinBitrateKbps;
  config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  internal::ScaleIceTiming(config, iceTimeSpeed);
}

}  // namespace

bool InteractiveEngineImpl::initializeWebRTC() {
  if (webrtc_ && webrtc_->initialized) {
    RTC_LOG(LS_WARNING) << "WebRTC already initialized";
    return true;
  }
  RTC_LOG(LS_INFO) << "Initializing WebRTC for interactive calls";
  webrtc_.reset();
  webrtc_ = std::make_unique<internal::EngineWebRtcContext>();
  internal::EngineWebRtcContext& ctx = *webrtc_;

  // What local audio follows from now on is what this stack captures.
  const auto sourceType = static_cast<AudioSourceType>(audioSourceType_.load());
  stackAudioSource_.store(sourceType);
  if (!ctx.stack.build(rtcStackOptions(sourceType))) return false;
  const bool echoDoneInAdm = ctx.stack.sdkAudioDevice() && ctx.stack.sdkAudioDeviceProcessesAudio();
  if (ctx.stack.sdkAudioDevice()) {
    if (std::shared_ptr<internal::ISdkAudioControls> controls = ctx.stack.sdkAudioControls()) {
      // Reports come on the module's threads (a standing failure at once):
      // they only post.
      captureFailures_ = std::make_unique<internal::CaptureFailureObservation>(
          std::move(controls), this, [this](int32_t error, const std::string& message) {
            postControl([this, error, message] { broadcastLocalAudioState(error, message); });
          });
    }
    RTC_LOG(LS_INFO) << "Using loopback-capable ADM, audio source = "
                     << audioSourceTypeToString(sourceType);
  }

  if (const std::string id = audioSelection().playbackDevice(); !id.empty()) {
    applyPlaybackDevice(id);
  }
  if (const std::string id = audioSelection().recordingDevice(); !id.empty()) {
    applyRecordingDevice(id);
  }

  if (!createLocalTracks(ctx, sourceType, echoDoneInAdm)) return false;
  ConfigurePeerConnections(ctx.rtcConfig, services_.iceTimeSpeed);
  applyIceServers();

  ctx.initialized = true;
  RTC_LOG(LS_INFO) << "WebRTC initialized successfully for interactive calls";
  media().wireLocalVideoCallback();
  screenShare_->refreshTrackSources();
  return true;
}

internal::RtcStackOptions InteractiveEngineImpl::rtcStackOptions(AudioSourceType sourceType) {
  internal::RtcStackOptions options;
  options.networkThreadName = kNetworkThreadName;
  options.workerThreadName = kWorkerThreadName;
  options.signalingThreadName = kSignalingThreadName;
  options.audioScene = AudioSceneFor(sourceType);
  options.audioSource = sourceType;
  options.recordingDeviceId = audioSelection().recordingDevice();
  options.platformAudioFallback = true;
  options.sdkAudioDevices = services_.createSdkAudioDevice;
  options.audioProcessing = internal::RtcStackOptions::AudioProcessing::kCall;
  const std::vector<std::string>& codecs = P2pVideoCodecs();
  options.videoEncoders = internal::CreateWebRTCVideoEncoderFactory(codecs);
  options.videoDecoders = internal::CreatePlatformVideoDecoderFactory(codecs);
  const bool preferAac =
      absl::EqualsIgnoreCase(internalConfig().getString(kAudioSection, kAudioCodecKey).value_or(""), kAacCodec);
  const auto aacPlacement = preferAac ? internal::AacPlacement::kFirst : internal::AacPlacement::kAfterOpus;
  options.audioEncoders = internal::WithAacEncoder(internal::CreateCallAudioEncoderFactory(), aacPlacement);
  options.audioDecoders = internal::WithAacDecoder(internal::CreateCallAudioDecoderFactory(), aacPlacement);
  RTC_LOG(LS_WARNING) << "P2P audio codecs: " << (preferAac ? "AAC first" : "Opus first");
  RTC_LOG(LS_WARNING) << "P2P video codecs: " << Joined(codecs);
  // Tests and single-machine setups: peer connections on the loopback
  // interface only ([ice] loopback_only true).
  options.networkSocketServer = services_.createNetworkSocketServer;
  options.mediaProxy = internal::CurrentMediaProxy();
  options.loopbackNetworkOnly =
      services_.loopbackNetworkOnly ||
      internalConfig().getBool(kIceSection, kLoopbackOnlyKey).value_or(false);
  return options;
}

bool InteractiveEngineImpl::createLocalTracks(internal::EngineWebRtcContext& ctx,
                                              AudioSourceType sourceType, bool echoDoneInAdm) {
  webrtc::PeerConnectionFactoryInterface& factory = *ctx.stack.factory();
  ctx.cameraSource = rtc::make_ref_counted<OrvanVideoTrackSource>();
  // For each peer connection's new stream (PeerHolder::setLastPictureSource).
  ctx.cameraSource->keepLastFrame(true);
  {
    std::lock_guard<std::mutex> lock(encoderLock_);
    if (videoEncoderConfig_.width >= 1 && videoEncoderConfig_.height >= 1) {
      ctx.cameraSource->setMaxEncodeResolution(videoEncoderConfig_.width,
                                               videoEncoderConfig_.height);
    }
  }
  ctx.videoTrack = factory.CreateVideoTrack(kCameraTrackId, ctx.cameraSource.get());
  if (!ctx.videoTrack) {
    RTC_LOG(LS_ERROR) << "Failed to create local video track";
    return false;
  }
  ctx.videoTrack->set_enabled(true);

  ctx.screenSource = rtc::make_ref_counted<OrvanVideoTrackSource>();
  ctx.screenSource->setScreencast(true);
  ctx.screenTrack = factory.CreateVideoTrack(kScreenTrackId, ctx.screenSource.get());
  if (!ctx.screenTrack) {
    RTC_LOG(LS_ERROR) << "Failed to create local screen track; mesh screen sharing unavailable";
  } else {
    ctx.screenTrack->set_content_hint(webrtc::VideoTrackInterface::ContentHint::kDetailed);
  }

  // Captured audio is processed at most once: not by the track when the
  // source is not the microphone or the module already processed it.
  cricket::AudioOptions audioOptions;
  if (sourceType != AUDIO_SOURCE_MICROPHONE || echoDoneInAdm) {
    audioOptions.echo_cancellation = false;
    audioOptions.auto_gain_control = false;
    audioOptions.noise_suppression = false;
    audioOptions.highpass_filter = false;
  }
  ctx.audioSource = factory.CreateAudioSource(audioOptions);
  if (ctx.audioSource) {
    ctx.audioTrack = factory.CreateAudioTrack(kAudioTrackId, ctx.audioSource.get());
  }
  if (!ctx.audioTrack) {
    RTC_LOG(LS_ERROR) << "Failed to create local audio track";
    return false;
  }
  // Off until the call's session decides (microphone, publish flag, permission).
  ctx.audioTrack->set_enabled(localAudio_->audioOut(media().oneToOneSession()));

  return true;
}

void InteractiveEngineImpl::applyIceServers() {
  if (!webrtc_) return;
  const std::vector<EngineConfig::IceServerInfo> configured = config().iceServers;
  const internal::TurnCredentials turn = turnStore().turnCredentials();
  std::vector<internal::ConfiguredIceServer> servers;
  for (const EngineConfig::IceServerInfo& entry : configured) {
    servers.push_back({entry.url, entry.username, entry.credential});
  }
  webrtc_->rtcConfig.servers =
      internal::BuildIceServers(servers, {turn.uris, turn.username, turn.credential});
  const size_t count = webrtc_->rtcConfig.servers.size();
  RTC_LOG(LS_INFO) << "ICE servers configured: " << count << " (client=" << configured.size()
                   << ", signaling_turn=" << (turn.uris.empty() ? 0 : 1) << ")";
  if (count == 0) {
    RTC_LOG(LS_WARNING) << "No ICE servers configured; cross-NAT ICE may fail without STUN/TURN";
  }
  // A deployment that must not reveal its hosts' addresses (or a TURN test)
  // sets [ice] transport_policy "relay".
  const bool relayOnly =
      internalConfig().getString(kIceSection, kTransportPolicyKey) == kRelayPolicy;
  webrtc_->rtcConfig.type = relayOnly ? webrtc::PeerConnectionInterface::kRelay
                                      : webrtc::PeerConnectionInterface::kAll;
  if (relayOnly) RTC_LOG(LS_INFO) << "ICE transport policy: relay only";
}

rtc::scoped_refptr<webrtc::AudioProcessing> InteractiveEngineImpl::buildAudioProcessing(
    bool aecDoneInAdm) {
  return internal::CreateCallAudioProcessing(audioSourceType(), aecDoneInAdm);
}

void InteractiveEngineImpl::applyAudioSourceToStack(AudioSourceType type) {
  ORVAN_DCHECK_RUN_ON(controlThread());
  if (!webrtc_ || !webrtc_->stack.factory()) return;  // the next build takes it
  const AudioSourceType captured = audioSourceType();
  if (captured == type) return;
  // The scene decides echo cancellation, playout and the call's audio
  // processing, all fixed when the stack was built.
  if (AudioSceneFor(type) != webrtc_->stack.audioScene()) {
    RTC_LOG(LS_WARNING)
        << "setAudioSourceType called after initialize(); it only takes effect before the engine "
           "is initialized";
    return;
  }
  webrtc_->stack.applyAudioConfig(type, webrtc_->stack.audioConfig().microphoneDeviceId);
  stackAudioSource_.store(type);
  RTC_LOG(LS_INFO) << "Audio source switched in the running call: "
                   << audioSourceTypeToString(captured) << " -> " << audioSourceTypeToString(type);
  for (const SessionPtr& session : sessions().sessionsSnapshot()) {
    localAudio_->applyEffectiveLocalAudio(session);
  }
}

void InteractiveEngineImpl::releaseWebRTC() {
  if (!webrtc_) return;
  RTC_LOG(LS_INFO) << "Releasing WebRTC context";
  internal::EngineWebRtcContext& ctx = *webrtc_;
  if (const size_t alive = AwaitDisposedHolders(ctx); alive > 0) {
    RTC_LOG(LS_ERROR) << "Releasing WebRTC while " << alive
                      << " disposed PeerHolder(s) are still referenced";
  }
  ctx.releaseMedia();
  captureFailures_.reset();
  ctx.stack.releaseAudioDevice();
  {
    std::lock_guard<std::mutex> lock(playbackDeviceLock_);
    playbackDeviceApplied_ = false;
    appliedPlaybackDevice_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(recordingDeviceLock_);
    recordingDeviceApplied_ = false;
    appliedRecordingDevice_.clear();
  }
  ctx.stack.stopThreads();
  rtc::CleanupSSL();
  webrtc_.reset();
  stackAudioSource_.store(kNoStackAudioSource);
  // Camera and screen frames go nowhere until the next stack is built.
  media().wireLocalVideoCallback();
  screenShare_->refreshTrackSources();
  RTC_LOG(LS_INFO) << "WebRTC context released";
}

}  // namespace orvan
