// Local monitoring of the pushed audio: while the video preview runs and the
// audio preview is on, every PCM chunk the manager's broadcaster hands out
// also plays through a preview player (audio only) on the selected playback
// device, at the preview's own volume and mute.
//
// Threads: the setters and attach/detach from the manager's threads (any,
// serialised by the manager); the sink runs on the broadcasting thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "streaming/playback/preview_player.h"
#include "streaming_manager/audio_frame_broadcaster.h"

namespace orvan::internal {

inline constexpr char kPreviewPlayerSinkName[] = "preview-player";

class AudioPreview {
 public:
  explicit AudioPreview(AudioFrameBroadcaster* broadcaster) : broadcaster_(broadcaster) {}
  ~AudioPreview() { detach(); }
  AudioPreview(const AudioPreview&) = delete;
  AudioPreview& operator=(const AudioPreview&) = delete;

  // Makes a player on `playbackDevice` (empty: the system default) and
  // registers it with the broadcaster; a player already attached is replaced.
  // False when no player could be made (the video preview goes on).
  bool attach(const std::string& playbackDevice);
  void detach();
  bool attached() const;

  // Enabling starts an attached player, disabling stops it; neither makes one.
  void setEnabled(bool enabled);
  bool enabled() const { return enabled_.load(); }
  void setMuted(bool muted);
  bool muted() const { return muted_.load(); }
  // Clamped to 0..1.
  void setVolume(float volume);
  float volume() const { return volume_.load(); }
  // The attached player's answer, or 0 without one.
  int setPlaybackDevice(const std::string& deviceId);

 private:
  class PlayerSink;
  std::shared_ptr<IPreviewPlayer> player() const;

  AudioFrameBroadcaster* const broadcaster_;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> muted_{false};
  std::atomic<float> volume_{1.0f};
  mutable std::mutex mutex_;
  std::shared_ptr<IPreviewPlayer> player_;  // mutex_
  std::shared_ptr<PlayerSink> sink_;  // mutex_; registered with the broadcaster
};

}  // namespace orvan::internal
