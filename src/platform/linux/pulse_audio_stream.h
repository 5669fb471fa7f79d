// A PulseAudio record or playback stream with a connection and loop thread of
// its own.
#pragma once

#include <memory>
#include <string>

#include "platform/audio_hal.h"
#include "platform/linux/pulse_connection.h"
#include "platform/linux/stream_position_clock.h"

namespace orvan::internal {

// Handlers run on the stream's loop thread. The server converts to the format
// asked for, so format() never changes. A named device is held
// (PA_STREAM_DONT_MOVE): its removal kills the stream, reported as
// onFailed(kNotFound); an empty id follows the default device.
class PulseAudioStream : public IAudioStream {
 public:
  static std::unique_ptr<IAudioStream> openCapture(const std::string& server, const std::string& id,
                                                   const AudioStreamFormat& wanted,
                                                   AudioCaptureHandlers handlers,
                                                   AudioHalStatus* status);
  static std::unique_ptr<IAudioStream> openPlayback(const std::string& server,
                                                    const std::string& id,
                                                    const AudioStreamFormat& wanted,
                                                    AudioPlaybackHandlers handlers,
                                                    AudioHalStatus* status);
  ~PulseAudioStream() override;

  AudioHalStatus start() override;
  void stop() override;
  AudioStreamFormat format() const override { return format_; }
  std::string deviceId() const override;
  int64_t latencyUs() const override;

 private:
  PulseAudioStream(const std::string& server, bool input, const AudioStreamFormat& format);
  AudioHalStatus connect(const std::string& id);
  AudioHalStatus cork(bool corked);
  void fail();

  static void onState(pa_stream* stream, void* self);
  static void onRead(pa_stream* stream, size_t bytes, void* self);
  static void onWrite(pa_stream* stream, size_t bytes, void* self);
  static void onUnderflow(pa_stream* stream, void* self);
  static void onTiming(pa_stream* stream, int success, void* self);
  // Asks the server where the stream stands against its device, one
  // request at a time. Loop thread.
  void requestTiming();
  // When the frame at byte `index` of the stream meets the device (heard, or
  // captured), from the device clock; 0 when not known yet. Loop thread.
  int64_t deviceTimeOf(int64_t index) const;
  // Playback: asks the server to keep `chunks` fragments queued. Loop thread.
  void setPlaybackTarget(int32_t chunks);
  // Loop thread: real-time scheduling for it, asked once.
  void raisePriorityOnce();

  const bool input_;
  const AudioStreamFormat format_;
  std::unique_ptr<PulseConnection> connection_;
  pa_stream* stream_ = nullptr;  // touched with the loop locked
  bool running_ = false;         // with the loop locked: handlers may run
  bool failed_ = false;
  bool priorityRaised_ = false;  // loop thread only
  // Playback buffering, touched on the loop thread (connect holds the loop).
  uint32_t chunkBytes_ = 0;
  int32_t targetChunks_ = 0;
  int64_t targetChangedNs_ = 0;
  // Where the stream's frames meet the device, from the server's timing
  // readings; loop thread (start() and stop() hold the loop).
  StreamPositionClock clock_;
  bool timingPending_ = false;
  int staleTimings_ = 0;        // replies still due to requests sent before a start
  int64_t deviceHoldsNs_ = 0;   // playback: what the device held at the last reading
  AudioCaptureHandlers capture_;
  AudioPlaybackHandlers playback_;
};

}  // namespace orvan::internal
