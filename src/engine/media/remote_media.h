// What each channel session receives: per-user mutes over the session's
// subscribe switches, GROUP stream types and dual stream, the subscribe-state
// and local-receive events, the participant list and the media intent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvan/interactive_engine.h"

namespace orvan {

class ChannelSession;

// The low stream GROUP sessions joined afterwards ask their publisher for.
struct DualStreamSettings {
  bool enabled = false;
  int32_t width = 0;   // even
  int32_t height = 0;  // even
  int32_t fps = 0;
  int32_t bitrateKbps = 0;  // 0: the publisher's default
};

// Threads: the public operations and the queries run on the caller's thread
// (work that changes a session is posted to "engine_ctrl");
// applyRemoteMediaOptions runs on "engine_ctrl"; setSubscribeState is
// free-threaded.
class IRemoteMedia {
 public:
  using SessionPtr = std::shared_ptr<ChannelSession>;

  virtual ~IRemoteMedia() = default;

  virtual ErrorCode muteRemoteVideoStream(const std::string& userId, bool mute,
                                          const std::string& connectionId) = 0;
  virtual ErrorCode muteRemoteAudioStream(const std::string& userId, bool mute,
                                          const std::string& connectionId) = 0;
  virtual ErrorCode enableDualStreamMode(bool enabled, int32_t lowWidth, int32_t lowHeight,
                                         int32_t lowFps, int32_t lowBitrateKbps) = 0;
  virtual DualStreamSettings dualStream() const = 0;
  virtual ErrorCode setRemoteVideoStreamType(const std::string& userId, VideoStreamType type,
                                             const std::string& connectionId) = 0;
  virtual ErrorCode setRemoteDefaultVideoStreamType(VideoStreamType type,
                                                    const std::string& connectionId) = 0;
  virtual std::vector<IInteractiveEngine::ParticipantState> participants(
      const std::string& connectionId) const = 0;
  virtual QoeMediaIntent qoeMediaIntent(const std::string& connectionId) const = 0;

  // Whether `session` receives the user's audio or video: the session's
  // switch, then the user's mute when there is one, else auto-subscribe.
  virtual bool receivesAudio(const ChannelSession& session, const std::string& userId) const = 0;
  virtual bool receivesVideo(const ChannelSession& session, const std::string& userId) const = 0;
  // Hands the decisions to the GROUP controller or the peers, and reports
  // changed local receive decisions. "engine_ctrl".
  virtual void applyRemoteMediaOptions(const SessionPtr& session) = 0;
  // Stores and reports a user's subscribe state; a repeat is silent unless
  // the reason is SUBSCRIBE_REASON_SLOT_BOUND.
  virtual void setSubscribeState(const SessionPtr& session, const std::string& userId,
                                 SubscribeState state, SubscribeStateReason reason) = 0;
};

}  // namespace orvan
