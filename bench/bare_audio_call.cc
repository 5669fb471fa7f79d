#include "bare_audio_call.h"

#include <pthread.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sched.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/make_ref_counted.h"
#include "api/stats/rtcstats_objects.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "modules/audio_device/audio_device_buffer.h"
#include "modules/audio_device/include/audio_device.h"
#include "rtc/call_codecs.h"
#include "rtc/rtc_stack.h"
#include "rtc_base/logging.h"
#include "rtc_base/physical_socket_server.h"
#include "streaming/audio_device_module/no_volume_audio_device_module.h"
#include "support/loopback_peers.h"

namespace orvan::bench {
namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr size_t kBlockFrames = kRate / 100;  // 10 ms, libwebrtc's block
constexpr uint32_t kFrameBytes = kChannels * sizeof(int16_t);
constexpr uint32_t kCaptureFragmentBytes = kBlockFrames * kFrameBytes;
// 30 ms queued, as the SDK's playback keeps: with 20 ms a null sink runs in
// blocks of a few frames (src/platform/linux/pulse_audio_stream.cc).
constexpr uint32_t kPlayoutTargetBytes = 3 * kBlockFrames * kFrameBytes;
constexpr uint32_t kPlayoutRequestBytes = kBlockFrames * kFrameBytes;

struct PulseStreamDeleter {
  void operator()(pa_simple* stream) const { pa_simple_free(stream); }
};
using PulseStream = std::unique_ptr<pa_simple, PulseStreamDeleter>;

PulseStream OpenStream(const std::string& server, pa_stream_direction_t direction,
                       const std::string& device) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_S16LE;
  spec.rate = kRate;
  spec.channels = kChannels;
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.fragsize = kCaptureFragmentBytes;
  attr.tlength = kPlayoutTargetBytes;
  attr.minreq = kPlayoutRequestBytes;
  int error = 0;
  pa_simple* stream =
      pa_simple_new(server.c_str(), "orvan-bare-call", direction, device.c_str(),
                    direction == PA_STREAM_RECORD ? "capture" : "playback", &spec, nullptr,
                    &attr, &error);
  if (stream == nullptr) {
    std::fprintf(stderr, "bare call: %s on %s: %s\n", device.c_str(), server.c_str(),
                 pa_strerror(error));
  }
  return PulseStream(stream);
}

// An audio device's threads run at real-time priority where allowed.
void RequestRealTime() {
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO);
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

// The least an audio device module is: one thread reading the microphone in
// 10 ms blocks into libwebrtc's device buffer, one writing what the buffer
// renders to the speaker, each paced by its device (blocking reads and
// writes). No processing, no queue, no other thread between device and
// libwebrtc. Device names and the like are refused or empty.
class BareAudioDeviceModule : public orvan::internal::NoVolumeAudioDeviceModule {
 public:
  BareAudioDeviceModule(std::string server, std::string microphone, std::string speaker)
      : server_(std::move(server)),
        microphone_(std::move(microphone)),
        speaker_(std::move(speaker)) {}
  ~BareAudioDeviceModule() override { Terminate(); }

  int32_t ActiveAudioLayer(AudioLayer* layer) const override {
    if (layer) *layer = kPlatformDefaultAudio;
    return 0;
  }
  int32_t RegisterAudioCallback(webrtc::AudioTransport* transport) override {
    return buffer_ ? buffer_->RegisterAudioCallback(transport) : -1;
  }
  int32_t Init() override {
    if (buffer_) return 0;
    buffer_ = std::make_unique<webrtc::AudioDeviceBuffer>(queues_.get());
    buffer_->SetRecordingSampleRate(kRate);
    buffer_->SetRecordingChannels(kChannels);
    buffer_->SetPlayoutSampleRate(kRate);
    buffer_->SetPlayoutChannels(kChannels);
    return 0;
  }
  int32_t Terminate() override {
    StopRecording();
    StopPlayout();
    return 0;
  }
  bool Initialized() const override { return buffer_ != nullptr; }

  int16_t PlayoutDevices() override { return 1; }
  int16_t RecordingDevices() override { return 1; }
  int32_t PlayoutDeviceName(uint16_t, char name[webrtc::kAdmMaxDeviceNameSize],
                            char guid[webrtc::kAdmMaxGuidSize]) override {
    return Name(name, guid);
  }
  int32_t RecordingDeviceName(uint16_t, char name[webrtc::kAdmMaxDeviceNameSize],
                              char guid[webrtc::kAdmMaxGuidSize]) override {
    return Name(name, guid);
  }
  int32_t SetPlayoutDevice(uint16_t) override { return 0; }
  int32_t SetPlayoutDevice(WindowsDeviceType) override { return 0; }
  int32_t SetRecordingDevice(uint16_t) override { return 0; }
  int32_t SetRecordingDevice(WindowsDeviceType) override { return 0; }

  int32_t PlayoutIsAvailable(bool* available) override { return Yes(available); }
  int32_t InitPlayout() override {
    playoutInitialized_ = true;
    return 0;
  }
  bool PlayoutIsInitialized() const override { return playoutInitialized_; }
  int32_t RecordingIsAvailable(bool* available) override { return Yes(available); }
  int32_t InitRecording() override {
    recordingInitialized_ = true;
    return 0;
  }
  bool RecordingIsInitialized() const override { return recordingInitialized_; }

  int32_t StartPlayout() override {
    if (playing_) return 0;
    PulseStream stream = OpenStream(server_, PA_STREAM_PLAYBACK, speaker_);
    if (!stream) return -1;
    buffer_->StartPlayout();
    playing_ = true;
    writer_ = std::thread([this, stream = std::move(stream)]() mutable { writeLoop(stream.get()); });
    return 0;
  }
  int32_t StopPlayout() override {
    if (!playing_.exchange(false)) return 0;
    writer_.join();
    buffer_->StopPlayout();
    return 0;
  }
  bool Playing() const override { return playing_; }
  int32_t StartRecording() override {
    if (recording_) return 0;
    // Opened now, so that nothing recorded earlier waits in the stream.
    PulseStream stream = OpenStream(server_, PA_STREAM_RECORD, microphone_);
    if (!stream) return -1;
    buffer_->StartRecording();
    recording_ = true;
    reader_ = std::thread([this, stream = std::move(stream)]() mutable { readLoop(stream.get()); });
    return 0;
  }
  int32_t StopRecording() override {
    if (!recording_.exchange(false)) return 0;
    reader_.join();
    buffer_->StopRecording();
    return 0;
  }
  bool Recording() const override { return recording_; }

  bool MicrophoneIsInitialized() const override { return true; }
  int32_t StereoPlayoutIsAvailable(bool* available) const override { return Yes(available); }
  int32_t SetStereoPlayout(bool) override { return 0; }
  int32_t StereoPlayout(bool* enabled) const override { return Yes(enabled); }
  int32_t StereoRecordingIsAvailable(bool* available) const override { return Yes(available); }
  int32_t SetStereoRecording(bool) override { return 0; }
  int32_t StereoRecording(bool* enabled) const override { return Yes(enabled); }
  int32_t PlayoutDelay(uint16_t* delayMs) const override {
    if (delayMs) *delayMs = 0;
    return 0;
  }
  bool BuiltInAECIsAvailable() const override { return false; }
  bool BuiltInAGCIsAvailable() const override { return false; }
  bool BuiltInNSIsAvailable() const override { return false; }
  int32_t EnableBuiltInAEC(bool) override { return -1; }
  int32_t EnableBuiltInAGC(bool) override { return -1; }
  int32_t EnableBuiltInNS(bool) override { return -1; }

 private:
  static int32_t Yes(bool* flag) {
    if (flag) *flag = true;
    return 0;
  }
  static int32_t Name(char* name, char* guid) {
    if (name) std::memset(name, 0, webrtc::kAdmMaxDeviceNameSize);
    if (guid) std::memset(guid, 0, webrtc::kAdmMaxGuidSize);
    return 0;
  }

  void readLoop(pa_simple* stream) {
    RequestRealTime();
    std::array<int16_t, kBlockFrames * kChannels> block{};
    while (recording_) {
      int error = 0;
      if (pa_simple_read(stream, block.data(), sizeof block, &error) < 0) break;
      buffer_->SetRecordedBuffer(block.data(), kBlockFrames);
      buffer_->SetVQEData(0, 0);
      buffer_->DeliverRecordedData();
    }
    pa_simple_free(stream);
  }

  void writeLoop(pa_simple* stream) {
    RequestRealTime();
    std::array<int16_t, kBlockFrames * kChannels> block{};
    while (playing_) {
      buffer_->RequestPlayoutData(kBlockFrames);
      buffer_->GetPlayoutData(block.data());
      int error = 0;
      if (pa_simple_write(stream, block.data(), sizeof block, &error) < 0) break;
    }
    pa_simple_free(stream);
  }

  const std::string server_;
  const std::string microphone_;
  const std::string speaker_;
  const std::unique_ptr<webrtc::TaskQueueFactory> queues_ = webrtc::CreateDefaultTaskQueueFactory();
  std::unique_ptr<webrtc::AudioDeviceBuffer> buffer_;
  bool playoutInitialized_ = false;
  bool recordingInitialized_ = false;
  std::atomic<bool> playing_{false};
  std::atomic<bool> recording_{false};
  std::thread reader_;
  std::thread writer_;
};

// One side: a stack whose audio device is the bare module on `server`.
std::unique_ptr<internal::RtcStack> SideStack(const std::string& tag, const std::string& server,
                                              const BareAudioCallOptions& options) {
  internal::RtcStackOptions stack;
  stack.networkThreadName = "bare_net_" + tag;
  stack.workerThreadName = "bare_work_" + tag;
  stack.signalingThreadName = "bare_sig_" + tag;
  stack.sdkAudioDevices = [server, options](int32_t, AudioSourceType, const std::string&) {
    internal::SdkAudioDevice device;
    device.module = rtc::make_ref_counted<BareAudioDeviceModule>(server, options.microphone,
                                                                 options.speaker);
    return device;
  };
  stack.audioProcessing = internal::RtcStackOptions::AudioProcessing::kCall;
  stack.videoEncoders = internal::CreateCallVideoEncoderFactory({"H264"});
  stack.videoDecoders = internal::CreateCallVideoDecoderFactory({"H264"});
  stack.loopbackNetworkOnly = true;
  stack.networkSocketServer = [] { return std::make_unique<rtc::PhysicalSocketServer>(); };
  auto built = std::make_unique<internal::RtcStack>();
  return built->build(std::move(stack)) ? std::move(built) : nullptr;
}

// The receiving side's jitter buffer so far: target delay summed over the
// samples that left it (seconds), and their count.
class JitterTargetReader : public webrtc::RTCStatsCollectorCallback {
 public:
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    double target = 0;
    uint64_t emitted = 0;
    for (const auto* inbound : report->GetStatsOfType<webrtc::RTCInboundRTPStreamStats>()) {
      if (!inbound->kind.is_defined() || *inbound->kind != "audio") continue;
      if (inbound->jitter_buffer_target_delay.is_defined()) target += *inbound->jitter_buffer_target_delay;
      if (inbound->jitter_buffer_emitted_count.is_defined()) emitted += *inbound->jitter_buffer_emitted_count;
    }
    std::printf("jitter %.6f %llu\n", target, static_cast<unsigned long long>(emitted));
    std::fflush(stdout);
  }
};

bool AddMicrophoneTrack(internal::RtcStack& stack, test::LoopbackPeer& peer,
                        const std::string& id) {
  auto source = stack.factory()->CreateAudioSource(cricket::AudioOptions());
  if (!source) return false;
  auto track = stack.factory()->CreateAudioTrack(id, source.get());
  return track && peer.pc->AddTrack(track, {id}).ok();
}

}  // namespace

int RunBareAudioCall(const BareAudioCallOptions& options) {
  // Every thread made from here on inherits the mask: the signals wait for
  // sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);

  const auto alice = SideStack("a", options.aliceServer, options);
  const auto bob = SideStack("b", options.bobServer, options);
  if (!alice || !bob) {
    std::fprintf(stderr, "bare call: no WebRTC stack\n");
    return 1;
  }
  auto caller = test::MakeLoopbackPeer(*alice->factory());
  auto callee = test::MakeLoopbackPeer(*bob->factory());
  if (!caller || !callee || !AddMicrophoneTrack(*alice, *caller, "alice") ||
      !AddMicrophoneTrack(*bob, *callee, "bob") ||
      test::Negotiate(*caller, *alice->signalingThread(), *callee, *bob->signalingThread())
          .empty()) {
    std::fprintf(stderr, "bare call: the call did not connect\n");
    return 1;
  }
  std::printf("connected\n");
  std::fflush(stdout);
  // SIGUSR1 asks for the receiving side's jitter buffer figures.
  int signal = 0;
  while (sigwait(&stopSignals, &signal) == 0 && signal == SIGUSR1) {
    const auto reader = rtc::make_ref_counted<JitterTargetReader>();
    callee->pc->GetStats(reader.get());
  }
  caller->pc->Close();
  callee->pc->Close();
  return 0;
}

}  // namespace orvan::bench
