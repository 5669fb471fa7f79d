#include "streaming/audio_device_module/webrtc_recorded_audio_sink.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "api/array_view.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "internal/webrtc_compat.h"
#include "rtc_base/time_utils.h"
#include "streaming/audio_sources/denoise_processor.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "WebRtcRecordedAudioSink";
constexpr char kQueueName[] = "orvan-audio-deliver";
constexpr float kLevelDecayPerChunk = 0.8f;
constexpr int64_t kLevelLogIntervalMs = 5000;
constexpr float kSilentPeak = 0.0005f;

// Shared by every sink: one level line per interval carries the highest peak.
std::atomic<float> gHighestPeak{0.f};
std::atomic<int64_t> gLastLevelLogMs{0};

}  // namespace

WebRtcRecordedAudioSink::WebRtcRecordedAudioSink(int sampleRate, int channels)
    : taskQueueFactory_(webrtc::CreateDefaultTaskQueueFactory()),
      deviceBuffer_(std::make_unique<webrtc::AudioDeviceBuffer>(taskQueueFactory_.get())),
      configuredRate_(sampleRate),
      sampleRate_(sampleRate),
      channels_(channels) {
  deviceBuffer_->SetRecordingSampleRate(sampleRate);
  deviceBuffer_->SetRecordingChannels(channels);
  fineBuffer_ = std::make_unique<webrtc::FineAudioBuffer>(deviceBuffer_.get());
  queue_ = taskQueueFactory_->CreateTaskQueue(kQueueName,
                                              webrtc::TaskQueueFactory::Priority::HIGH);
  RTC_LOG(LS_INFO) << kTag << ": ready (" << sampleRate << "Hz " << channels << "ch)";
}

WebRtcRecordedAudioSink::~WebRtcRecordedAudioSink() {
  queue_ = nullptr;  // waits for a running delivery; queued ones are dropped
  if (recording_) deviceBuffer_->StopRecording();
  deviceBuffer_->RegisterAudioCallback(nullptr);
  fineBuffer_ = nullptr;
  deviceBuffer_ = nullptr;
}

int32_t WebRtcRecordedAudioSink::RegisterAudioCallback(webrtc::AudioTransport* transport) {
  return deviceBuffer_ ? deviceBuffer_->RegisterAudioCallback(transport) : 0;
}

void WebRtcRecordedAudioSink::StartRecording() {
  deviceBuffer_->StartRecording();
  recording_ = true;
  // The fine buffer belongs to the queue's work: reset it there.
  queue_->PostTask([this] {
    if (fineBuffer_) fineBuffer_->ResetRecord();
  });
}

void WebRtcRecordedAudioSink::StopRecording() {
  recording_ = false;
  deviceBuffer_->StopRecording();
}

void WebRtcRecordedAudioSink::SetDenoiseEnabled(bool enabled) {
  // The stage is used by the queue's work: changed there, in order with the chunks.
  std::unique_ptr<DenoiseProcessor> denoise;
  if (enabled) {
    denoise = std::make_unique<DenoiseProcessor>();
    if (!denoise->initializeFromConfig(configuredRate_)) denoise = nullptr;
  }
  denoiseEnabled_ = denoise != nullptr;
  queue_->PostTask([this, enabled, denoise = std::move(denoise)]() mutable {
    if (!enabled || !denoise_) denoise_ = std::move(denoise);
  });
}

bool WebRtcRecordedAudioSink::DenoiseEnabled() const { return denoiseEnabled_; }

float WebRtcRecordedAudioSink::MeasuredLevel() const {
  return level_.load(std::memory_order_relaxed);
}

void WebRtcRecordedAudioSink::Deliver(const int16_t* samples, int frames, int channels,
                                      int sampleRate) {
  if (channels < 1 || frames < 1 || !samples || !queue_) return;
  const size_t count = static_cast<size_t>(frames) * channels;
  int peakSample = 0;
  for (size_t i = 0; i < count; ++i) peakSample = std::max(peakSample, std::abs(samples[i]));
  const float peak = static_cast<float>(peakSample) / 32768.f;
  const float level = level_.load(std::memory_order_relaxed);
  level_.store(peak > level ? peak : level * kLevelDecayPerChunk, std::memory_order_relaxed);

  if (peak > gHighestPeak.load(std::memory_order_relaxed)) {
    gHighestPeak.store(peak, std::memory_order_relaxed);
  }
  const int64_t now = rtc::TimeMillis();
  int64_t last = gLastLevelLogMs.load();
  if (now - last >= kLevelLogIntervalMs && gLastLevelLogMs.compare_exchange_strong(last, now)) {
    const float highest = gHighestPeak.exchange(0.f);
    RTC_LOG(LS_INFO) << kTag << ": [audio-level] peak=" << highest
                     << (highest < kSilentPeak ? "  (无声 —— 采集端没拿到声音)" : "")
                     << " rate=" << sampleRate << " ch=" << channels;
  }

  auto copy = std::make_unique<std::vector<int16_t>>(samples, samples + count);
  queue_->PostTask([this, copy = std::move(copy), frames, channels, sampleRate] {
    deliverOnQueue(copy->data(), frames, channels, sampleRate);
  });
}

void WebRtcRecordedAudioSink::deliverOnQueue(const int16_t* samples, int frames, int channels,
                                             int sampleRate) {
  if (sampleRate != sampleRate_ || channels != channels_) {
    sampleRate_ = sampleRate;
    channels_ = channels;
    deviceBuffer_->SetRecordingSampleRate(sampleRate);
    deviceBuffer_->SetRecordingChannels(channels);
    // This libwebrtc's fine buffer fixes its block size when it is made.
    fineBuffer_ = std::make_unique<webrtc::FineAudioBuffer>(deviceBuffer_.get());
  }
  const size_t count = static_cast<size_t>(frames) * channels;
  if (denoise_) {
    std::vector<int16_t> scratch(samples, samples + count);
    denoise_->process(scratch.data(), frames, channels, sampleRate);
    fineBuffer_->DeliverRecordedData(rtc::ArrayView<const int16_t>(scratch.data(), count), 0);
    return;
  }
  fineBuffer_->DeliverRecordedData(rtc::ArrayView<const int16_t>(samples, count), 0);
}

}  // namespace orvan::internal
