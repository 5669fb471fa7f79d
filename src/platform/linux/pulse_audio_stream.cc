#include "platform/linux/pulse_audio_stream.h"

#include <time.h>

#include <algorithm>

#include "platform/realtime_thread.h"
#include "rtc_base/logging.h"

namespace orvan::internal {
namespace {

constexpr int32_t kChunksPerSecond = 100;        // 10 ms fragments
// Playback keeps this much queued on the server: 30 ms, asked for 10 ms at a
// time. The device runs in blocks that shrink with it: on a null sink 10 ms
// blocks with 40 ms queued, 5 ms with 30 ms, a few frames with 20 ms, where
// every client of the device (a reader of its monitor too) wakes thousands of
// times a second. Each underflow (the render thread was held up longer than
// the queue lasts) raises it by one fragment up to the maximum (once a
// second at most, and not in the first second after a start); thirty seconds
// without underflow lower it again by one fragment. Every underflow is a gap
// the listener hears: on a busy machine the queue stays at what held rather
// than probing down every few seconds.
//
// The stream never waits for its queue to refill (no pre-buffering): the
// device goes on through a gap as a sound card does, so every frame keeps
// the time its position gives it, and what the player writes too late for
// its place is skipped rather than heard late. A refill would shift every
// later frame by the length of the gap, with nothing but the server's
// readings, noisy under the load that caused the gap, to tell by how much;
// an echo canceller fed those times sees its reference move against the echo.
constexpr int32_t kPlaybackTargetChunks = 3;
constexpr int32_t kPlaybackMaxTargetChunks = 8;
constexpr int64_t kPlaybackSteadyNs = 30'000'000'000;
constexpr int64_t kPlaybackRaiseSpacingNs = 1'000'000'000;

int64_t SteadyNowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The server stamps its timing readings with the system clock.
int64_t SteadyNsOf(const timeval& systemTime) {
  timespec real{};
  clock_gettime(CLOCK_REALTIME, &real);
  const int64_t steadyNow = SteadyNowNs();
  const int64_t realNow = static_cast<int64_t>(real.tv_sec) * 1000000000 + real.tv_nsec;
  const int64_t stamp = static_cast<int64_t>(systemTime.tv_sec) * 1000000000 +
                        static_cast<int64_t>(systemTime.tv_usec) * 1000;
  return stamp - (realNow - steadyNow);
}

}  // namespace

PulseAudioStream::PulseAudioStream(const std::string& server, bool input,
                                   const AudioStreamFormat& format)
    : input_(input),
      format_(format),
      connection_(std::make_unique<PulseConnection>(
          server, input ? "orvan-audio-capture" : "orvan-audio-playback")),
      clock_(format.sampleRate) {}

PulseAudioStream::~PulseAudioStream() {
  {
    PulseConnection::Lock lock(connection_->loop());
    running_ = false;
    if (stream_ != nullptr) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
  }
  connection_.reset();  // stops the loop thread
}

std::unique_ptr<IAudioStream> PulseAudioStream::openCapture(const std::string& server,
                                                            const std::string& id,
                                                            const AudioStreamFormat& wanted,
                                                            AudioCaptureHandlers handlers,
                                                            AudioHalStatus* status) {
  std::unique_ptr<PulseAudioStream> stream(new PulseAudioStream(server, true, wanted));
  stream->capture_ = std::move(handlers);
  const AudioHalStatus result = stream->connect(id);
  if (status != nullptr) *status = result;
  if (result != AudioHalStatus::kOk) return nullptr;
  return stream;
}

std::unique_ptr<IAudioStream> PulseAudioStream::openPlayback(const std::string& server,
                                                             const std::string& id,
                                                             const AudioStreamFormat& wanted,
                                                             AudioPlaybackHandlers handlers,
                                                             AudioHalStatus* status) {
  std::unique_ptr<PulseAudioStream> stream(new PulseAudioStream(server, false, wanted));
  stream->playback_ = std::move(handlers);
  const AudioHalStatus result = stream->connect(id);
  if (status != nullptr) *status = result;
  if (result != AudioHalStatus::kOk) return nullptr;
  return stream;
}

AudioHalStatus PulseAudioStream::connect(const std::string& id) {
  PulseConnection::Lock lock(connection_->loop());
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_S16LE;
  spec.rate = static_cast<uint32_t>(format_.sampleRate);
  spec.channels = static_cast<uint8_t>(format_.channels);
  if (format_.sampleRate <= 0 || format_.channels <= 0 || format_.channels > static_cast<int32_t>(PA_CHANNELS_MAX) ||
      !pa_sample_spec_valid(&spec)) {
    return AudioHalStatus::kFailed;
  }
  if (!connection_->ensureConnected()) return AudioHalStatus::kFailed;
  stream_ = pa_stream_new(connection_->context(), input_ ? "capture" : "playback", &spec, nullptr);
  if (stream_ == nullptr) return AudioHalStatus::kFailed;
  pa_stream_set_state_callback(stream_, &PulseAudioStream::onState, this);

  const uint32_t chunkBytes =
      static_cast<uint32_t>(format_.sampleRate / kChunksPerSecond) * pa_frame_size(&spec);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = input_ ? static_cast<uint32_t>(-1) : 0;
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(-1);
  int flags = PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED | PA_STREAM_AUTO_TIMING_UPDATE |
              PA_STREAM_INTERPOLATE_TIMING;
  if (!id.empty()) flags |= PA_STREAM_DONT_MOVE;
  const char* device = id.empty() ? nullptr : id.c_str();
  int rc;
  if (input_) {
    attr.fragsize = chunkBytes;
    pa_stream_set_read_callback(stream_, &PulseAudioStream::onRead, this);
    rc = pa_stream_connect_record(stream_, device, &attr, static_cast<pa_stream_flags_t>(flags));
  } else {
    chunkBytes_ = chunkBytes;
    targetChunks_ = kPlaybackTargetChunks;
    attr.tlength = chunkBytes * kPlaybackTargetChunks;
    attr.minreq = chunkBytes;
    pa_stream_set_write_callback(stream_, &PulseAudioStream::onWrite, this);
    pa_stream_set_underflow_callback(stream_, &PulseAudioStream::onUnderflow, this);
    rc = pa_stream_connect_playback(stream_, device, &attr, static_cast<pa_stream_flags_t>(flags),
                                    nullptr, nullptr);
  }
  if (rc < 0) return AudioHalStatus::kFailed;
  const bool settled = connection_->waitUntil([this] {
    return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) ||
           pa_stream_get_state(stream_) == PA_STREAM_READY;
  });
  if (settled && pa_stream_get_state(stream_) == PA_STREAM_READY) return AudioHalStatus::kOk;
  const int error = connection_->context() != nullptr ? pa_context_errno(connection_->context())
                                                      : PA_ERR_CONNECTIONTERMINATED;
  return error == PA_ERR_NOENTITY ? AudioHalStatus::kNotFound : AudioHalStatus::kFailed;
}

AudioHalStatus PulseAudioStream::cork(bool corked) {
  pa_operation* op = pa_stream_cork(
      stream_, corked ? 1 : 0,
      [](pa_stream*, int, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
      },
      connection_->loop());
  if (op == nullptr) return AudioHalStatus::kFailed;
  if (connection_->onLoopThread()) {
    pa_operation_unref(op);
    return AudioHalStatus::kOk;
  }
  return connection_->wait(op) ? AudioHalStatus::kOk : AudioHalStatus::kFailed;
}

AudioHalStatus PulseAudioStream::start() {
  PulseConnection::Lock lock(connection_->loop());
  if (stream_ == nullptr || failed_ || pa_stream_get_state(stream_) != PA_STREAM_READY) {
    return AudioHalStatus::kFailed;
  }
  if (running_) return AudioHalStatus::kOk;
  if (input_) {
    if (pa_operation* op = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(op);
  }
  running_ = true;
  targetChangedNs_ = SteadyNowNs();  // a start is not a stretch of underflows
  // While corked the stream's frames stood still against the device: what
  // was read before says nothing about them now.
  clock_.reset();
  staleTimings_ = timingPending_ ? 1 : 0;
  if (cork(false) != AudioHalStatus::kOk) {
    running_ = false;
    return AudioHalStatus::kFailed;
  }
  if (!input_) {
    // What the server asked for while corked is still owed; fill it on the
    // loop thread, where the render handler always runs.
    pa_mainloop_api_once(
        pa_threaded_mainloop_get_api(connection_->loop()),
        [](pa_mainloop_api*, void* opaque) {
          auto* self = static_cast<PulseAudioStream*>(opaque);
          if (self->stream_ == nullptr) return;
          const size_t writable = pa_stream_writable_size(self->stream_);
          if (writable != static_cast<size_t>(-1) && writable > 0) onWrite(self->stream_, writable, self);
        },
        this);
  }
  return AudioHalStatus::kOk;
}

void PulseAudioStream::stop() {
  PulseConnection::Lock lock(connection_->loop());
  if (!running_) return;
  running_ = false;
  if (stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY) cork(true);
}

std::string PulseAudioStream::deviceId() const {
  PulseConnection::Lock lock(connection_->loop());
  if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY) return "";
  const char* name = pa_stream_get_device_name(stream_);
  return name != nullptr ? name : "";
}

int64_t PulseAudioStream::latencyUs() const {
  PulseConnection::Lock lock(connection_->loop());
  if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY) return 0;
  pa_usec_t usec = 0;
  int negative = 0;
  if (pa_stream_get_latency(stream_, &usec, &negative) == 0 && negative == 0 && usec > 0) {
    return static_cast<int64_t>(usec);
  }
  // No timing information yet (a stream not started, or one that has not
  // played): the buffering the server was asked to keep for this stream.
  const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream_);
  if (attr == nullptr) return 0;
  const uint32_t bytes = input_ ? attr->fragsize : attr->tlength;
  if (bytes == static_cast<uint32_t>(-1)) return 0;
  return static_cast<int64_t>(pa_bytes_to_usec(bytes, pa_stream_get_sample_spec(stream_)));
}

void PulseAudioStream::fail() {
  if (failed_) return;
  failed_ = true;
  const bool wasRunning = running_;
  running_ = false;
  if (!wasRunning) return;
  // A live connection with a dead stream means the server killed it: its
  // device went away.
  const AudioHalStatus reason =
      connection_->context() != nullptr ? AudioHalStatus::kNotFound : AudioHalStatus::kFailed;
  if (input_ && capture_.onFailed) capture_.onFailed(reason);
  if (!input_ && playback_.onFailed) playback_.onFailed(reason);
}

void PulseAudioStream::onState(pa_stream* stream, void* opaque) {
  auto* self = static_cast<PulseAudioStream*>(opaque);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) self->fail();
  self->connection_->signal();
}

void PulseAudioStream::onRead(pa_stream* stream, size_t, void* opaque) {
  auto* self = static_cast<PulseAudioStream*>(opaque);
  self->raisePriorityOnce();
  if (self->running_) self->requestTiming();
  const size_t frameBytes = sizeof(int16_t) * static_cast<size_t>(self->format_.channels);
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    if (data != nullptr && self->running_ && self->capture_.onData) {
      const pa_timing_info* timing = pa_stream_get_timing_info(stream);
      int64_t captured = timing != nullptr && !timing->read_index_corrupt
                             ? self->deviceTimeOf(timing->read_index)
                             : 0;
      if (captured == 0) {
        // No reading of the device yet (the first milliseconds after a
        // start): the server's estimate of the delay, now.
        pa_usec_t latency = 0;
        int negative = 0;
        captured = SteadyNowNs();
        if (pa_stream_get_latency(stream, &latency, &negative) == 0 && negative == 0) {
          captured -= static_cast<int64_t>(latency) * 1000;
        }
      }
      self->capture_.onData(static_cast<const int16_t*>(data),
                            static_cast<int32_t>(bytes / frameBytes), self->format_, captured);
    }
    pa_stream_drop(stream);
  }
}

void PulseAudioStream::setPlaybackTarget(int32_t chunks) {
  RTC_LOG(LS_INFO) << "PulseAudioStream: playback buffering " << targetChunks_ * 1000 / kChunksPerSecond
                   << " -> " << chunks * 1000 / kChunksPerSecond << " ms";
  targetChunks_ = chunks;
  targetChangedNs_ = SteadyNowNs();
  const pa_buffer_attr* current = pa_stream_get_buffer_attr(stream_);
  if (current == nullptr) return;
  pa_buffer_attr attr = *current;
  attr.tlength = chunkBytes_ * static_cast<uint32_t>(chunks);
  attr.prebuf = 0;
  if (pa_operation* op = pa_stream_set_buffer_attr(stream_, &attr, nullptr, nullptr)) {
    pa_operation_unref(op);
  }
}

void PulseAudioStream::raisePriorityOnce() {
  if (priorityRaised_) return;
  priorityRaised_ = true;
  // The loop thread runs the handlers, which must keep up with the device.
  RequestRealTimeScheduling(input_ ? "PulseAudioStream capture" : "PulseAudioStream playback");
}

void PulseAudioStream::onUnderflow(pa_stream*, void* opaque) {
  auto* self = static_cast<PulseAudioStream*>(opaque);
  // The device plays silence through the gap and frames keep their times
  // (no pre-buffering). The server reports the same starved stretch again
  // while the queue refills (and when a new target is set): one raise per
  // stretch.
  if (!self->running_ || self->targetChunks_ >= kPlaybackMaxTargetChunks ||
      SteadyNowNs() - self->targetChangedNs_ < kPlaybackRaiseSpacingNs) {
    return;
  }
  self->setPlaybackTarget(self->targetChunks_ + 1);
}

void PulseAudioStream::requestTiming() {
  if (timingPending_) return;
  if (pa_operation* op = pa_stream_update_timing_info(stream_, &PulseAudioStream::onTiming, this)) {
    timingPending_ = true;
    pa_operation_unref(op);
  }
}

void PulseAudioStream::onTiming(pa_stream* stream, int success, void* opaque) {
  auto* self = static_cast<PulseAudioStream*>(opaque);
  self->timingPending_ = false;
  if (self->staleTimings_ > 0) {
    --self->staleTimings_;  // read while corked
    return;
  }
  const pa_timing_info* timing = pa_stream_get_timing_info(stream);
  // While not playing (filling the queue before playback, run dry, corked)
  // the stream's frames stand still against the device.
  if (!success || !self->running_ || timing == nullptr || !timing->playing) return;
  const int64_t frameBytes = static_cast<int64_t>(pa_frame_size(pa_stream_get_sample_spec(stream)));
  const int64_t stampNs = SteadyNsOf(timing->timestamp);
  if (self->input_) {
    if (timing->write_index_corrupt) return;
    // The newest frame in the server's queue was captured source_usec
    // before the reading; a monitor's frames are the sink's, heard
    // sink_usec after they were handed to it.
    self->clock_.add(timing->write_index / frameBytes,
                     stampNs + (static_cast<int64_t>(timing->sink_usec) -
                                static_cast<int64_t>(timing->source_usec)) * 1000);
    return;
  }
  if (timing->read_index_corrupt) return;
  // The next frame the device takes from the queue is heard once what the
  // device holds has played.
  self->deviceHoldsNs_ = static_cast<int64_t>(timing->sink_usec) * 1000;
  self->clock_.add(timing->read_index / frameBytes,
                   stampNs + static_cast<int64_t>(timing->sink_usec) * 1000);
}

int64_t PulseAudioStream::deviceTimeOf(int64_t index) const {
  if (!clock_.known()) return 0;
  const int64_t frameBytes = static_cast<int64_t>(pa_frame_size(pa_stream_get_sample_spec(stream_)));
  return clock_.timeOf(index / frameBytes);
}

void PulseAudioStream::onWrite(pa_stream* stream, size_t bytes, void* opaque) {
  auto* self = static_cast<PulseAudioStream*>(opaque);
  if (!self->running_) return;
  self->raisePriorityOnce();
  self->requestTiming();
  if (self->targetChunks_ > kPlaybackTargetChunks &&
      SteadyNowNs() - self->targetChangedNs_ >= kPlaybackSteadyNs) {
    self->setPlaybackTarget(self->targetChunks_ - 1);
  }
  const size_t frameBytes = sizeof(int16_t) * static_cast<size_t>(self->format_.channels);
  size_t remaining = bytes - bytes % frameBytes;
  // What is written next is heard once everything queued before it has
  // played: its position against the device's clock.
  const pa_timing_info* timing = pa_stream_get_timing_info(stream);
  int64_t playTimeNs =
      timing != nullptr && !timing->write_index_corrupt ? self->deviceTimeOf(timing->write_index) : 0;
  // Places the device has already taken (it ran past what was written)
  // were played as silence: whole fragments of them are skipped rather than
  // rendered for the server to drop. Less than a fragment is written and
  // dropped: the times of what follows then stay on the timeline, where a
  // skip of a few ms would move it by too little for a follower of noisy
  // times to tell.
  size_t skip = 0;
  if (playTimeNs != 0) {
    const int64_t behindNs = SteadyNowNs() + self->deviceHoldsNs_ - playTimeNs;
    const int64_t chunks = behindNs / (1'000'000'000 / kChunksPerSecond);
    if (chunks > 0) {
      const int64_t frames = chunks * self->format_.sampleRate / kChunksPerSecond;
      skip = static_cast<size_t>(frames) * frameBytes;
      playTimeNs += frames * 1'000'000'000 / self->format_.sampleRate;
      RTC_LOG(LS_INFO) << "PulseAudioStream: playback ran dry, " << chunks * 1000 / kChunksPerSecond
                       << " ms the device passed skipped";
    }
  }
  pa_usec_t latency = 0;
  int negative = 0;
  // No reading of the device yet: the stream's latency, now, counts the
  // queue and the device. A negative latency (the device has run past what
  // was written) does not tell when this will be heard.
  if (playTimeNs == 0 && pa_stream_get_latency(stream, &latency, &negative) == 0 && negative == 0) {
    playTimeNs = SteadyNowNs() + static_cast<int64_t>(latency) * 1000;
  }
  while (remaining > 0) {
    void* buffer = nullptr;
    size_t size = remaining;
    if (pa_stream_begin_write(stream, &buffer, &size) < 0 || buffer == nullptr) return;
    size -= size % frameBytes;
    if (size == 0) {
      pa_stream_cancel_write(stream);
      return;
    }
    const int32_t frames = static_cast<int32_t>(size / frameBytes);
    auto* pcm = static_cast<int16_t*>(buffer);
    int32_t written = 0;
    if (self->playback_.onRender) {
      written = self->playback_.onRender(pcm, frames, self->format_, playTimeNs);
    }
    if (written < 0) written = 0;
    if (written < frames) {
      std::fill(pcm + static_cast<size_t>(written) * self->format_.channels,
                pcm + static_cast<size_t>(frames) * self->format_.channels, int16_t{0});
    }
    if (pa_stream_write(stream, buffer, size, nullptr, static_cast<int64_t>(skip), PA_SEEK_RELATIVE) < 0) return;
    skip = 0;
    remaining -= size;
    if (playTimeNs != 0) {
      playTimeNs += static_cast<int64_t>(frames) * 1'000'000'000 / self->format_.sampleRate;
    }
  }
}

}  // namespace orvan::internal
