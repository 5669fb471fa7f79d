// What the decode threads ask of the puller that runs them. The puller
// implements it; tests may too.
#pragma once

#include <memory>
#include <string>

#include "orvan/audio_frame.h"
#include "streaming/playback/preview_player.h"

namespace orvan::internal {

// Free-threaded unless a method says otherwise.
class IDecodeHost {
 public:
  virtual ~IDecodeHost() = default;
  virtual bool stopRequested() const = 0;
  // Display rotation of the video stream (degrees).
  virtual int rotation() const = 0;
  // The video decode thread opened a decoder named `name`: a platform
  // (hardware) one or not, and why the platform decoder is not used (empty
  // when it is, or when nothing was said).
  virtual void onVideoDecoderOpened(const std::string& name, bool platform, const std::string& fallbackNote) = 0;
  // One decoded picture (for the stall watch).
  virtual void onVideoFrameDecoded() = 0;
  // Audio decode thread: returns when playback is not paused (or on a stop or seek).
  virtual void waitWhilePaused() = 0;
  // Audio decode thread, for every decoded frame handed on.
  virtual void onAudioDecoded(int sampleRate, int channels) = 0;
  virtual std::shared_ptr<IPreviewPlayer> previewPlayer() const = 0;
  // The rate media plays at (the application's, or live catch-up's).
  virtual double playbackRate() const = 0;
  // Without an audio output: media time of the master clock (NaN unknown),
  // whether video plays, and the media time of the picture on screen (-1 none).
  virtual double masterClock() const = 0;
  virtual bool hasVideo() const = 0;
  // The audio clock while the audio output drives it; NaN otherwise.
  virtual double audioClock() const = 0;
  virtual double presentedPts() const = 0;
  // Starts the external clock at `pts` unless it runs.
  virtual void startExternalClock(double pts, int serial) = 0;
  // The decoded audio, for the application's audio callback.
  virtual void deliverAudio(const AudioFrame& frame) = 0;
};

}  // namespace orvan::internal
