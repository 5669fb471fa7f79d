// The telemetry of one pull session of the C interface: a live pull owns a
// QoeLiveSessionObserver, an on-demand playback a QoeVodSessionObserver; the
// session's listener hands every player event here and this maps it onto the
// observer's binder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "orvan/pull_player.h"
#include "orvan/streaming_types.h"
#include "qoe/qoe_executor.h"

namespace orvan::qoe {
class QoeLiveSessionObserver;
class QoeVodSessionObserver;
}  // namespace orvan::qoe

namespace orvan::capi {

// The stream id telemetry reports for a source address: a "stream" or
// "streamid" query value, else the last path element without extension.
std::string QoeStreamIdFromUrl(const std::string& url);
// "VOD_HTTP", "VOD_LOCAL" or "VOD" (rtmp) for an on-demand source address.
std::string VodKindFromUrl(const std::string& url);

// Free-threaded: start/stop come from the application's threads, the events
// from the player's; no event call blocks longer than a mutex. start and stop
// end the previous observer, which sends its last records without waiting.
class PullQoe {
 public:
  struct Source {
    bool vod = false;
    bool whep = false;
    std::string url;  // the address played (argument or configured)
    std::string streamName;
    std::string vhost;
  };
  // Reads the player's statistics; called on the telemetry thread.
  explicit PullQoe(std::function<StreamingStats()> stats);
  ~PullQoe();
  PullQoe(const PullQoe&) = delete;
  PullQoe& operator=(const PullQoe&) = delete;

  void start(const Source& source);
  // Ends the session's telemetry ("USER_STOP"); position and duration of an
  // on-demand source, -1 when unknown.
  void stop(int64_t positionMs, int64_t durationMs);

  void onState(PullStreamingState state);
  void onError(int32_t code, const std::string& message);
  void onFirstVideoFrame(int width, int height);
  void onFirstAudioFrame();
  void onBuffering(bool buffering);
  void onLoopComplete(int64_t round, int64_t durationMs);
  void onSeek(int64_t fromMs, int64_t toMs);
  void onPlaybackFinished(int64_t positionMs, int64_t durationMs);

  // The running session's telemetry thread, where the statistics callbacks
  // run: `task` after `delayMs`; empty when no session runs.
  std::shared_ptr<qoe::QoeScheduledHandle> schedule(int64_t delayMs, std::function<void()> task);
  // The telemetry's sample interval (5000 ms when telemetry is off).
  int64_t sampleIntervalMs() const;

 private:
  std::shared_ptr<qoe::QoeLiveSessionObserver> live() const;
  std::shared_ptr<qoe::QoeVodSessionObserver> vod() const;

  const std::function<StreamingStats()> stats_;
  mutable std::mutex mutex_;
  std::shared_ptr<qoe::QoeLiveSessionObserver> live_;
  std::shared_ptr<qoe::QoeVodSessionObserver> vod_;
};

}  // namespace orvan::capi
