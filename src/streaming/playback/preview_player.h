// The render target of the pullers: draws video on the SDK's renderer for a
// native view and plays audio through the SDK's audio render player.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "orvan/audio_frame.h"
#include "orvan/video_frame.h"

namespace orvan {

enum class PreviewPlayerState : int32_t { IDLE = 0, INITIALIZED = 1, PLAYING = 2, PAUSED = 3 };

struct PreviewPlayerConfig {
  void* view = nullptr;  // NativeX11View*, or null for no video
  bool enableVideo = true;
  bool enableAudio = true;
  bool mirror = false;
  int scaleMode = 0;
  std::string playbackDevice;
};

// Frames and audio may come from any thread (the pullers' refresh and audio
// threads); control calls from the owner.
class IPreviewPlayer {
 public:
  virtual ~IPreviewPlayer() = default;
  // As an audio sink: the frame goes to queueAudioFrame.
  virtual void onAudioFrame(const AudioFrame& frame) { queueAudioFrame(frame); }
  virtual std::string sinkName() const { return "PreviewPlayer"; }
  virtual bool isReady() const { return isInitialized() && isPlaying(); }
  virtual int initialize(const PreviewPlayerConfig& config) = 0;  // 0 or -1
  virtual bool isInitialized() const = 0;
  virtual int start() = 0;                                         // 0 or -1
  virtual int stop() = 0;
  virtual int pause() = 0;
  virtual int resume() = 0;
  virtual void release() = 0;
  virtual bool isPlaying() const = 0;
  virtual PreviewPlayerState getState() const = 0;
  virtual void renderVideoFrame(const std::shared_ptr<IVideoFrame>& frame) = 0;
  // May block briefly while the audio queue is full (pacing the producer).
  virtual void queueAudioFrame(const AudioFrame& frame) = 0;
  // Frames the renderer presented; -1 until a renderer reports a count.
  virtual int64_t presentedFrameCount() const { return -1; }
  virtual void setVideoRotation(int rotation) {}
  virtual void setMirror(bool mirror) = 0;
  virtual bool isMirror() const = 0;
  virtual void setScaleMode(int mode) = 0;
  virtual int getScaleMode() const = 0;
  virtual void clearVideo() = 0;
  // The Direct3D 11 device of a Windows renderer; null everywhere else.
  virtual void* sharedD3D11Device() const { return nullptr; }
  virtual void setVolume(float volume) = 0;
  virtual float getVolume() const = 0;
  virtual void setMuted(bool muted) = 0;
  virtual bool isMuted() const = 0;
  virtual int setPlaybackDevice(const std::string& deviceId) { return -1; }
  virtual void setPlaybackRate(double rate) {}
  virtual void flushAudioForSeek() {}
  // How many times the queued audio was flushed; a frame queued with a count
  // read before the latest flush is dropped (it belongs to what was flushed,
  // such as a source swapped out).
  virtual uint64_t audioFlushes() const { return 0; }
  virtual void queueAudioFrameUnlessFlushed(const AudioFrame& frame, uint64_t flushesSeen) { queueAudioFrame(frame); }
  virtual void resetAudioGate() {}
  virtual void startAudioFromPts(double ptsSeconds) {}
  // Called on the audio render thread with the media time (s) now audible.
  virtual void setAudioClockCallback(std::function<void(double)> callback) {}
  virtual bool hasAudioOutput() const = 0;
  // Called with the new state on the thread that changed it, only on a change.
  virtual void setStateCallback(std::function<void(PreviewPlayerState)> callback) = 0;
  virtual void setErrorCallback(std::function<void(int code, const std::string& message)> callback) = 0;
  virtual void* getVideoWindow() const { return nullptr; }
};

// A new preview player on the process's renderer registry and audio output.
std::shared_ptr<IPreviewPlayer> createPreviewPlayer();

}  // namespace orvan
