// OrvanRTCConnection: one channel connection of an OrvanRTCEngine, the
// default one or a named one (OrvanRTCEngine::connectionWithId).
//
// Threads: meant for the main thread, like the engine. Handlers given to
// setCallbacks run on orvan::MainQueue.
//
// Without a handle (the engine's creation failed, or after its shutdown) a
// call does nothing and answers false, an empty result or 0; sendMessage and
// sendData answer 1.
#ifndef ORVAN_ORVAN_RTC_CONNECTION_H_
#define ORVAN_ORVAN_RTC_CONNECTION_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvan/orvan_c.h"
#include "orvan/orvan_rtc_callbacks.h"
#include "orvan/orvan_rtc_values.h"

namespace orvan {

namespace internal {
class CallbackTarget;
}  // namespace internal

class OrvanRTCEngine;

class OrvanRTCConnection {
 public:
  // Made by the engine: `connectionId` empty for the default connection.
  OrvanRTCConnection(OrvanRTCEngine* engine, std::string connectionId, OrvanEngineHandle handle);
  ~OrvanRTCConnection();
  OrvanRTCConnection(const OrvanRTCConnection&) = delete;
  OrvanRTCConnection& operator=(const OrvanRTCConnection&) = delete;

  // Installs the handlers (null clears them). A named connection that is not
  // in a channel registers them with its next join.
  void setCallbacks(std::shared_ptr<const OrvanRTCCallbacksObjc> callbacks);
  const std::shared_ptr<const OrvanRTCCallbacksObjc>& cbs() const;

  // True when the join was accepted for processing; the outcome arrives
  // through the handlers. Call type 0 one-to-one, 2 mesh, anything else
  // group. Null options: all on except the separate screen track.
  bool joinChannel(const std::string& channelId, const std::string& userId,
                   const std::string& token, int64_t callType,
                   const OrvanRTCChannelOptionsObjc* options);
  bool leave();
  bool updateChannelOptions(const OrvanRTCChannelOptionsObjc* options);
  // Absent while the connection is not in a channel.
  std::optional<OrvanRTCChannelOptionsObjc> currentChannelOptions() const;
  bool renewToken(const std::string& token);
  // Asks the signaling server to remove `userId` from the room (a host
  // giving up a seat held by a member that never paired). True when the
  // request went out; the server decides.
  bool kickUser(const std::string& userId);
  bool isInChannel() const;
  // Absent until joined.
  std::optional<std::string> channelId() const;
  std::optional<std::string> userId() const;
  int32_t publishState() const;
  int32_t conferencePublishLimit() const;
  // The media server's participants of a group call; a one-to-one or mesh
  // call has none (its peers arrive through the join and leave handlers).
  std::vector<OrvanRTCParticipantObjc> participants() const;

  // Views are X11 window ids cast to pointers; null detaches.
  bool setupRemoteVideo(void* view, const std::string& userId);
  bool setupRemoteScreenVideo(void* view, const std::string& userId);
  bool clearRemoteVideoForUser(const std::string& userId);
  bool muteRemoteAudio(bool mute, const std::string& userId);
  bool muteRemoteVideo(bool mute, const std::string& userId);
  // 0 high, 1 low; passed on as 32 bits.
  bool setRemoteVideoStreamType(int64_t type, const std::string& userId);
  bool setRemoteDefaultVideoStreamType(int64_t type);

  // The C interface's code: 0 accepted, 105 send buffer full (retry), 4 no
  // channel session (or, for data, no open data channel), 1 empty input or
  // no handle. Codes other than 0 and 105 are logged. An empty recipient
  // means every peer.
  int sendMessage(const std::string& message, const std::string& toUser);
  int sendData(const std::vector<uint8_t>& data, const std::string& toUser, bool reliable);

  bool sendMouseMoveTo(const std::string& userId, int16_t x, int16_t y, int16_t refWidth,
                       int16_t refHeight);
  // button and modifiers are stored into one byte each.
  bool sendMouseButtonTo(const std::string& userId, int64_t button, bool pressed);
  bool sendMouseScrollTo(const std::string& userId, int16_t deltaX, int16_t deltaY);
  bool sendKeyboardTo(const std::string& userId, uint16_t vkCode, bool pressed,
                      uint64_t modifiers);
  // False for an absent text.
  bool sendClipboardTo(const std::string& userId, const std::optional<std::string>& text);

  std::optional<OrvanRTCCallStatsObjc> localStats() const;
  // Receive statistics with the render rate and the media route.
  std::optional<OrvanRTCCallStatsObjc> remoteStatsForUser(const std::string& userId) const;

  // Leaves the object without a handle for good (sent by the engine's
  // shutdown): its handlers are dropped, queued ones included.
  void invalidate();
  bool isNamed() const;
  const std::string& connectionId() const;
  // Null after invalidate.
  OrvanRTCEngine* engine() const;

 private:
  // The id handed to the _ex functions: "" for the default connection.
  const char* exId() const;
  // The record built from cbs_, registered with the engine.
  OrvanEngineEventCallbacks record() const;
  void logFailure(const char* what, int code) const;

  OrvanRTCEngine* engine_;
  std::string connectionId_;
  OrvanEngineHandle handle_;
  bool callbacksDirty_ = false;
  std::shared_ptr<const OrvanRTCCallbacksObjc> cbs_;
  std::shared_ptr<internal::CallbackTarget> target_;
};

}  // namespace orvan

#endif  // ORVAN_ORVAN_RTC_CONNECTION_H_
