// Sending side of the control protocol: one text to one user of the joined
// channel, logged in its loggable form.
//
// Threads: main thread only.
#pragma once

#include <functional>
#include <string>

namespace kestov {

// One line of the session log (the application decides where it goes).
using SessionLogSink = std::function<void(const std::string& line)>;

// The engine's text path, as the control channel needs it.
class IControlTransport {
 public:
  virtual ~IControlTransport() = default;
  // Whether a join succeeded and no leave was seen since.
  virtual bool inChannel() const = 0;
  // Hands one text to the engine for `toUser`; the engine's result code.
  virtual int sendText(const std::string& toUser, const std::string& text) = 0;
};

class ControlChannel {
 public:
  ControlChannel(IControlTransport& transport, SessionLogSink log);

  // The other participant of the channel (the host for a controller, the
  // controller that spoke last for a host); empty when none.
  void setRemoteUserId(std::string user) { remoteUserId_ = std::move(user); }
  const std::string& remoteUserId() const { return remoteUserId_; }

  // Sends `text` to `user`; nothing outside the channel or with an empty user
  // or text. Cursor traffic is not logged.
  void sendTo(const std::string& user, const std::string& text);
  // Sends `text` to the remote user.
  void send(const std::string& text);
  // While quiet, sent texts are not logged (replies to a flood, see
  // ControlDispatcher::quiet).
  void setQuiet(bool quiet) { quiet_ = quiet; }

 private:
  IControlTransport& transport_;
  SessionLogSink log_;
  std::string remoteUserId_;
  bool quiet_ = false;
};

}  // namespace kestov
