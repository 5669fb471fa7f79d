// Hands captured PCM to libwebrtc off the capture thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "api/task_queue/task_queue_base.h"
#include "api/task_queue/task_queue_factory.h"
#include "modules/audio_device/audio_device_buffer.h"
#include "modules/audio_device/fine_audio_buffer.h"
#include "modules/audio_device/include/audio_device_defines.h"

namespace orvan::internal {

class DenoiseProcessor;

// Deliver() copies each chunk and posts it to the queue "orvan-audio-deliver",
// where libwebrtc's device buffers cut it into 10 ms blocks for the registered
// transport, so audio processing and encoding never run on the real-time
// capture thread.
// Threads: construction, destruction and the control methods on one thread
// (libwebrtc's worker thread in the recording module); Deliver on the
// capture thread.
class WebRtcRecordedAudioSink {
 public:
  WebRtcRecordedAudioSink(int sampleRate, int channels);
  // Drops the queue first (queued chunks are freed, none delivered), then the
  // buffers.
  ~WebRtcRecordedAudioSink();
  WebRtcRecordedAudioSink(const WebRtcRecordedAudioSink&) = delete;
  WebRtcRecordedAudioSink& operator=(const WebRtcRecordedAudioSink&) = delete;

  int32_t RegisterAudioCallback(webrtc::AudioTransport* transport);
  void StartRecording();
  void StopRecording();
  // A denoise stage is kept only when it loads.
  void SetDenoiseEnabled(bool enabled);
  bool DenoiseEnabled() const;

  // Measures the level and posts a copy; invalid chunks are dropped.
  void Deliver(const int16_t* samples, int frames, int channels, int sampleRate);
  // Peak meter, 0..1, decaying by 0.8 per chunk.
  float MeasuredLevel() const;

 private:
  void deliverOnQueue(const int16_t* samples, int frames, int channels, int sampleRate);

  std::unique_ptr<webrtc::TaskQueueFactory> taskQueueFactory_;
  std::unique_ptr<webrtc::AudioDeviceBuffer> deviceBuffer_;
  // Owned by the queue's work (its format follows the chunks).
  std::unique_ptr<webrtc::FineAudioBuffer> fineBuffer_;
  // Used by the queue's work only.
  std::unique_ptr<DenoiseProcessor> denoise_;
  const int configuredRate_;
  // The format the buffers expect; the queue's work changes it.
  int sampleRate_;
  int channels_;
  bool recording_ = false;
  std::atomic<bool> denoiseEnabled_{false};
  std::atomic<float> level_{0.f};
  std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> queue_;
};

}  // namespace orvan::internal
