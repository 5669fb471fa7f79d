// The push's audio path: the capture source and how the chosen source type is
// applied to it (microphone, system sound or both, through the mixed
// source's two volumes), the recording device, the capture volume, the audio
// encoder whose frames go to the publisher (RTMP), the application's PCM, and
// the local audio preview. Every captured or application frame goes through
// one broadcaster to the encoder ("rtmp-audio-encoder") and the preview
// ("preview-player").
//
// Threads: the control operations come from the owner, one at a time or from
// any thread (each takes mutex_). Frames arrive on the capture thread or the
// application's; the encoder runs there and hands its frames to `sendEncoded`,
// which must only post. Errors go to `report` on the capture side; it must
// only post.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "encoder/encoded_frame.h"
#include "orvan/streaming_types.h"
#include "streaming/audio_sources/audio_source.h"
#include "streaming/live_push/push_audio_encoder.h"
#include "streaming_manager/audio_frame_broadcaster.h"
#include "streaming_manager/audio_preview.h"

namespace orvan::internal {

// Captured audio is opened at this format; the push encoder runs at it.
inline constexpr int kPushAudioRate = 48000;
inline constexpr int kPushAudioChannels = 2;

// What the push's audio encoder produces, for the publisher to announce.
struct PushAudioFormat {
  AudioCodecType codec = AudioCodecType::AAC;
  int sampleRate = 0;
  int channels = 0;
};

class PushAudioInput {
 public:
  using ErrorReport = std::function<void(const StreamingError&)>;
  using EncodedSink = std::function<void(const EncodedAudioFrame&)>;

  PushAudioInput(ErrorReport report, EncodedSink sendEncoded);
  ~PushAudioInput();
  PushAudioInput(const PushAudioInput&) = delete;
  PushAudioInput& operator=(const PushAudioInput&) = delete;

  // Disabling stops a running source (it stays, stopped, until the next
  // rebuild); enabling does not restart it.
  void setEnabled(bool enabled);
  bool enabled() const { return enabled_.load(); }

  // Applies `type` to a running source: a mixed source takes it through its
  // two volumes without reopening devices; any other source is opened again.
  // False when the type was already the one in force.
  bool setSourceType(AudioSourceType type);
  AudioSourceType sourceType() const;
  // The microphone to capture (empty: the system default); a running source
  // swaps it in place. 0, or the source's answer.
  int applyRecordingDevice(const std::string& deviceId);
  std::string recordingDevice() const;
  // The preview's playback device (empty: the system default). 0, or the
  // preview player's answer.
  int applyPlaybackDevice(const std::string& deviceId);
  // Clamped to 0..1; applied to the running source.
  void setCaptureVolume(float volume);
  float captureVolume() const { return captureVolume_.load(); }

  // Opens and starts the capture source for the type in force unless one
  // runs, the type is the application's PCM or audio is disabled. False when
  // it could not be opened (an error with `failureMessage` is reported).
  bool openSource(const char* purpose, const char* failureMessage);
  // Stops and closes the capture source.
  void closeSource();
  bool hasSource() const;

  // A new encoder (AAC, or Opus when `opus`; mono Opus unless `stereo`)
  // registered with the broadcaster in place of the running one. Returns its
  // generation (advanced even when no encoder could be made) and, in
  // `format`, what it produces (sample rate 0 without an encoder).
  uint64_t startEncoder(bool opus, bool stereo, PushAudioFormat* format);
  // Ends the encoder of `generation`; a newer one is left running. False
  // when there was nothing of that generation to end.
  bool releaseEncoder(uint64_t generation, const char* reason);
  // Ends whatever encoder runs.
  void releaseEncoder();
  bool hasEncoder() const;
  // The generation of the newest encoder (or teardown).
  uint64_t encoderGeneration() const { return encoderGeneration_.load(); }

  // The application's PCM (AUDIO_SOURCE_CUSTOM), to the encoder and preview.
  void pushApplicationFrame(const AudioFrame& frame);

  // The local audio preview: attach makes a player on the playback device
  // in force and registers it; detach drops it.
  bool attachPreview();
  void detachPreview();
  AudioPreview& preview() { return preview_; }
  const AudioPreview& preview() const { return preview_; }
  size_t sinkCount() const { return broadcaster_.sinkCount(); }

 private:
  class EncoderSink;

  std::unique_ptr<IAudioSource> makeSourceLocked(const char* failureMessage);
  // Sets the two volumes of a mixed source for the type; false for any other
  // source.
  bool applyTypeLocked(IAudioSource* source) const;
  void closeSourceLocked();

  const ErrorReport report_;
  const EncodedSink sendEncoded_;
  AudioFrameBroadcaster broadcaster_;
  AudioPreview preview_{&broadcaster_};
  std::atomic<bool> enabled_{true};
  std::atomic<float> captureVolume_{1.0f};
  std::atomic<uint64_t> encoderGeneration_{0};

  mutable std::mutex mutex_;
  AudioSourceType type_ = AUDIO_SOURCE_LOOPBACK;  // mutex_
  std::string recordingDevice_;  // mutex_
  std::string playbackDevice_;  // mutex_
  std::unique_ptr<IAudioSource> source_;  // mutex_
  std::shared_ptr<EncoderSink> encoder_;  // mutex_
};

}  // namespace orvan::internal
