#include "streaming/audio_render/fixed_buffer_render_device.h"

#include <algorithm>
#include <utility>

#include "rtc_base/logging.h"
#include "streaming/audio_render/paced_audio_render_queue.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "FixedBufferRenderDevice";

}  // namespace

FixedBufferRenderDevice::FixedBufferRenderDevice(std::shared_ptr<IAudioHal> hal)
    : hal_(hal ? std::move(hal) : ProcessAudioHal()) {}

FixedBufferRenderDevice::~FixedBufferRenderDevice() { closeDevice(); }

int FixedBufferRenderDevice::build() {
  const std::string uid = selection_.uid();
  AudioPlaybackHandlers handlers;
  handlers.onRender = [this](int16_t* pcm, int32_t frames, const AudioStreamFormat&, int64_t) {
    return render(pcm, frames);
  };
  AudioHalStatus status = AudioHalStatus::kFailed;
  stream_ = hal_->openPlayback(uid, {kSampleRate, kChannels}, std::move(handlers), &status);
  if (!stream_) {
    RTC_LOG(LS_ERROR) << kTag << ": opening playback on \"" << uid
                      << "\" failed: " << static_cast<int>(status);
    return -1;
  }
  RTC_LOG(LS_INFO) << kTag << ": output device = " << (uid.empty() ? "<system default>" : uid);
  return 0;
}

int32_t FixedBufferRenderDevice::render(int16_t* pcm, int32_t frames) {
  int32_t done = 0;
  int32_t priming = primingFrames_.load();
  if (priming > 0) {
    done = std::min(priming, frames);
    std::fill(pcm, pcm + static_cast<size_t>(done) * kChannels, int16_t{0});
    primingFrames_ = priming - done;
  }
  PacedAudioRenderQueue* queue = queue_.load();
  size_t written = 0;
  if (queue != nullptr && done < frames) {
    written = queue->fillDevice(pcm + static_cast<size_t>(done) * kChannels,
                                static_cast<size_t>(frames - done), false);
  }
  std::fill(pcm + (static_cast<size_t>(done) + written) * kChannels,
            pcm + static_cast<size_t>(frames) * kChannels, int16_t{0});
  return frames;
}

int FixedBufferRenderDevice::openDevice(PacedAudioRenderQueue* queue) {
  if (queue == nullptr) return -1;
  queue_ = queue;
  const int rc = build();
  if (rc != 0) return rc;
  // Integer arithmetic as the buffers are sized: three of 50 ms.
  const double fixedSeconds =
      static_cast<double>(kSampleRate / 20 * kBuffers) / static_cast<double>(kSampleRate);
  queue->configureOutput(kSampleRate, kChannels, fixedSeconds);
  RTC_LOG(LS_INFO) << kTag << ": opened " << kSampleRate << "Hz " << kChannels
                   << "ch bufBytes=" << kBufferFrames * kChannels * 2;
  return 0;
}

int FixedBufferRenderDevice::startDevice() {
  if (!stream_ || queue_.load() == nullptr) return -1;
  if (paused_) {
    if (stream_->start() != AudioHalStatus::kOk) {
      RTC_LOG(LS_ERROR) << kTag << ": resume failed";
      return -1;
    }
    paused_ = false;
    return 0;
  }
  if (started_) return 0;
  started_ = true;
  primingFrames_ = kBufferFrames * kBuffers;
  if (stream_->start() != AudioHalStatus::kOk) {
    RTC_LOG(LS_ERROR) << kTag << ": starting playback failed";
    started_ = false;
    stream_->stop();
    return -1;
  }
  return 0;
}

void FixedBufferRenderDevice::pauseDevice() {
  selection_.cancelResume();
  if (started_ && !paused_ && stream_) {
    stream_->stop();
    paused_ = true;
  }
}

void FixedBufferRenderDevice::stopDevice() {
  selection_.cancelResume();
  if (!started_) return;
  started_ = false;
  if (stream_) stream_->stop();
  paused_ = false;
}

void FixedBufferRenderDevice::closeDevice() {
  selection_.clear();
  started_ = false;
  stream_.reset();
  paused_ = false;
  queue_ = nullptr;
}

int FixedBufferRenderDevice::setRenderDevice(const std::string& deviceUid) {
  if (!selection_.select(deviceUid) || queue_.load() == nullptr) return 0;
  const bool wasRunning = selection_.beginSwitch(started_);
  const bool wasPaused = paused_;
  started_ = false;
  stream_.reset();
  if (build() != 0) {
    RTC_LOG(LS_ERROR) << kTag << ": rebuild after device switch failed";
    return -1;
  }
  if (wasRunning) {
    started_ = true;
    primingFrames_ = kBufferFrames * kBuffers;
    if (stream_->start() != AudioHalStatus::kOk) {
      RTC_LOG(LS_ERROR) << kTag << ": restart after device switch failed";
      started_ = false;
      return -1;
    }
    if (wasPaused) stream_->stop();
  }
  // The queue's format is unchanged: queued audio survives the switch.
  selection_.endSwitch();
  return 0;
}

std::unique_ptr<IAudioRenderDevice> createFixedBufferRenderDevice(std::shared_ptr<IAudioHal> hal) {
  return std::make_unique<FixedBufferRenderDevice>(std::move(hal));
}

}  // namespace orvan::internal
