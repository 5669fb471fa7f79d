// MediaLossWatch: what a session does when the media connection to its peer
// breaks, on either side.
//
// The engine reports the state of the peer connection (connected,
// reconnecting, failed). Reconnecting gives the connection 15 s to come back;
// failed, those 15 s running out, the engine's error 400 (it discarded the
// peer connection) and the host's "pair:lost" all mean the media is lost:
// - a controller leaves the channel and tells its user the session ended;
// - a host takes the access back from its controller, tells it "pair:lost",
//   remembers it as lost (so that it learns why when it asks again) and stays
//   in its channel, so that the controller can come back and pair again.
//
// Threads: main thread only; the scheduler's tasks run there.
#pragma once

#include <cstdint>
#include <string>

#include "session/pairing/session_scheduler.h"
#include "session/protocol/control_channel.h"

namespace kestov {

// What the watch needs of the session.
class IMediaLossTarget {
 public:
  virtual ~IMediaLossTarget() = default;
  // In the channel and not shutting down: only then does the media count.
  virtual bool watchingMedia() const = 0;
  virtual void showMediaStatus(const std::string& text) = 0;
  // Controller: leave the channel, then show the end notice (`text` has one
  // "%@" for the host's name).
  virtual void leaveAfterMediaLoss() = 0;
  virtual void showMediaLossNotice(const std::string& title, const std::string& text) = 0;
  // Host: the controller that has access; empty when none.
  virtual std::string accessHolder() const = 0;
  // Host: tell `user` "pair:lost", revoke its access and remember it as lost.
  virtual void revokeLostController(const std::string& user) = 0;
  // The media came back after a reconnect.
  virtual void onMediaRecovered() {}
};

class MediaLossWatch {
 public:
  static constexpr double kRecoverySeconds = 15;

  MediaLossWatch(bool isController, ISessionScheduler& scheduler, IMediaLossTarget& target, SessionLogSink log);
  ~MediaLossWatch();
  MediaLossWatch(const MediaLossWatch&) = delete;
  MediaLossWatch& operator=(const MediaLossWatch&) = delete;

  // The engine's local connection state (0 disconnected, 1 connecting,
  // 2 connected, 3 reconnecting, 4 failed).
  void onStateChanged(int state);
  // The media is lost for `reason` (failed, not recovered in time, error
  // 400, "pair:lost" from the host).
  void lost(const std::string& reason);
  // The session left its channel or shuts down: the wait ends.
  void reset();

  bool reconnecting() const { return reconnecting_; }

 private:
  void recoveryTimedOut();
  void log(const std::string& line) const;

  const bool isController_;
  ISessionScheduler& scheduler_;
  IMediaLossTarget& target_;
  SessionLogSink log_;
  bool reconnecting_ = false;
  uint64_t recoveryTimer_ = 0;
};

}  // namespace kestov
