#include "bare_audio_call.h"

#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "api/task_queue/default_task_queue_factory.h"
#include "modules/audio_device/include/test_audio_device.h"
#include "rtc/call_codecs.h"
#include "rtc/rtc_stack.h"
#include "rtc_base/logging.h"
#include "rtc_base/physical_socket_server.h"
#include "support/loopback_peers.h"

namespace orvan::bench {
namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr uint32_t kFrameBytes = kChannels * sizeof(int16_t);
constexpr uint32_t kCaptureFragmentBytes = kRate / 100 * kFrameBytes;  // 10 ms
constexpr uint32_t kPlayoutTargetBytes = kRate / 50 * kFrameBytes;     // 20 ms
constexpr uint32_t kPlayoutRequestBytes = kRate / 100 * kFrameBytes;   // 10 ms
// Capture queued beyond this is dropped (see PulseCapturer), at most a second.
constexpr pa_usec_t kQueuedLimitUs = 20000;
constexpr int kMaxDroppedFragments = 100;

// The test modules run on task queues of this factory; it outlives them.
webrtc::TaskQueueFactory& ModuleTaskQueues() {
  static webrtc::TaskQueueFactory* const factory =
      webrtc::CreateDefaultTaskQueueFactory().release();
  return *factory;
}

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

// 10 ms per call, waiting for the device when none is there yet. The module
// asks on a 10 ms timer of its own: what the server kept meanwhile (from
// before the call started, or after a late tick) would stay queued for the
// whole call, so the oldest is dropped down to one fragment.
class PulseCapturer : public webrtc::TestAudioDeviceModule::Capturer {
 public:
  explicit PulseCapturer(PulseStream stream) : stream_(std::move(stream)) {}
  int SamplingFrequency() const override { return kRate; }
  int NumChannels() const override { return kChannels; }
  bool Capture(rtc::BufferT<int16_t>* buffer) override {
    const size_t samples = webrtc::TestAudioDeviceModule::SamplesPerFrame(kRate) * kChannels;
    buffer->SetData(samples, [&](rtc::ArrayView<int16_t> data) {
      const size_t bytes = data.size() * sizeof(int16_t);
      int error = 0;
      for (int dropped = 0; dropped < kMaxDroppedFragments; ++dropped) {
        const pa_usec_t queued = pa_simple_get_latency(stream_.get(), &error);
        if (queued == static_cast<pa_usec_t>(-1) || queued <= kQueuedLimitUs) break;
        if (pa_simple_read(stream_.get(), data.data(), bytes, &error) < 0) break;
      }
      if (pa_simple_read(stream_.get(), data.data(), bytes, &error) < 0) {
        std::fill(data.begin(), data.end(), int16_t{0});
      }
      return data.size();
    });
    return true;
  }

 private:
  PulseStream stream_;
};

// Writes each 10 ms block, waiting while the server holds its target.
class PulseRenderer : public webrtc::TestAudioDeviceModule::Renderer {
 public:
  explicit PulseRenderer(PulseStream stream) : stream_(std::move(stream)) {}
  int SamplingFrequency() const override { return kRate; }
  int NumChannels() const override { return kChannels; }
  bool Render(rtc::ArrayView<const int16_t> data) override {
    int error = 0;
    pa_simple_write(stream_.get(), data.data(), data.size() * sizeof(int16_t), &error);
    return true;
  }

 private:
  PulseStream stream_;
};

// One side: a stack whose audio device is the test module on `server`.
std::unique_ptr<internal::RtcStack> SideStack(const std::string& tag, const std::string& server,
                                              const BareAudioCallOptions& options) {
  PulseStream microphone = OpenStream(server, PA_STREAM_RECORD, options.microphone);
  PulseStream speaker = OpenStream(server, PA_STREAM_PLAYBACK, options.speaker);
  if (!microphone || !speaker) return nullptr;
  auto module = webrtc::TestAudioDeviceModule::Create(
      &ModuleTaskQueues(), std::make_unique<PulseCapturer>(std::move(microphone)),
      std::make_unique<PulseRenderer>(std::move(speaker)));
  internal::RtcStackOptions stack;
  stack.networkThreadName = "bare_net_" + tag;
  stack.workerThreadName = "bare_work_" + tag;
  stack.signalingThreadName = "bare_sig_" + tag;
  stack.sdkAudioDevices = [module](int32_t, AudioSourceType, const std::string&) {
    internal::SdkAudioDevice device;
    device.module = module;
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
  int signal = 0;
  sigwait(&stopSignals, &signal);
  caller->pc->Close();
  callee->pc->Close();
  return 0;
}

}  // namespace orvan::bench
