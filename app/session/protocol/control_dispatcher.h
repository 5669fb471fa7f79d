// Receiving side of the control protocol: every text a peer sends passes
// through ControlDispatcher, which checks who may say it and routes it by
// family to the handlers of the area that owns the family.
//
// Who may speak: a host acts on pairing messages from anyone (pairing decides)
// and on everything else only from its authorized peer; a controller acts only
// on messages from the host it joined (the remote user), and on everything but
// pairing, screen and encoder messages only once paired; a files-only
// session (either side) passes nothing but pairing and files.
//
// Threads: main thread only.
#pragma once

#include <string>

#include "session/protocol/control_channel.h"
#include "session/protocol/log_budget.h"

namespace kestov {

enum class SessionRole { kController, kHost };

// The pairing state the dispatcher's gate reads.
class IPeerGate {
 public:
  virtual ~IPeerGate() = default;
  // Controller: the host answered "pair:ok" in this join.
  virtual bool paired() const = 0;
  // Host: the one controller with access; empty when none.
  virtual std::string authorizedPeer() const = 0;
  // Host: that access is for file transfer only. Controller: the session
  // exists only to send a file (nothing but pairing and files reaches it).
  virtual bool authorizedFilesOnly() const = 0;
  // Host: true when `user` lost its access after a loss and is due another
  // "pair:lost" notice (at most one every 2 s); marks it told.
  virtual bool takeLostPeerNotice(const std::string& user) = 0;
};

// Handlers of the families. Each receives the whole text unless noted; the
// defaults drop the message, so an area overrides only its own families.
class IControlRoutes {
 public:
  virtual ~IControlRoutes() = default;
  virtual void onPairMessage(const std::string& from, const std::string& text) {}
  // The text after "cursor:" (controller only).
  virtual void onCursorMessage(const std::string& rest) {}
  // The text after "cpos:" (controller only).
  virtual void onCursorPositionMessage(const std::string& rest) {}
  virtual void onClipMessage(const std::string& from, const std::string& text) {}
  virtual void onPrivacyMessage(const std::string& from, const std::string& text) {}
  // The value after "sys:os=" (controller only).
  virtual void onPeerSystem(const std::string& os) {}
  // "kbd:caps=1" or another value (host only).
  virtual void onCapsLock(bool on) {}
  // Any other "kbd:" message, such as typed text (host only).
  virtual void onKeyboardMessage(const std::string& from, const std::string& text) {}
  virtual void onInputSourceMessage(const std::string& from, const std::string& text) {}
  virtual void onDialogMessage(const std::string& from, const std::string& text) {}
  virtual void onDockMessage(const std::string& from, const std::string& text) {}
  // The text after "host:name=" (controller only).
  virtual void onHostName(const std::string& name) {}
  virtual void onLockMessage(const std::string& from, const std::string& text) {}
  virtual void onScreenMessage(const std::string& from, const std::string& text) {}
  virtual void onEncoderMessage(const std::string& from, const std::string& text) {}
  virtual void onFileMessage(const std::string& from, const std::string& text) {}
  // A status line for the user (never carries a secret).
  virtual void onStatus(const std::string& text) {}
};

class ControlDispatcher {
 public:
  // Received texts are logged in their loggable form; those of members
  // without standing draw on a small budget of log lines (`clock`: seconds,
  // the steady clock when empty).
  ControlDispatcher(SessionRole role, ControlChannel& channel, IPeerGate& gate,
                    IControlRoutes& routes, SessionLogSink log, LogBudget::Clock clock = {});

  // One received message from `from` (the sender the signaling server or the
  // data channel vouches for).
  void dispatch(const std::string& from, const std::string& text);

  // True while the message of a member without standing is handled whose
  // receive line was not logged (the budget is spent): whatever that handling
  // would log (pairing lines, statuses) should stay quiet too. Replies sent
  // through the control channel meanwhile are not logged.
  bool quiet() const { return quiet_; }

 private:
  // Quiet (the dispatcher and its channel) for one message when `on`.
  class QuietScope {
   public:
    QuietScope(ControlDispatcher& dispatcher, bool on);
    ~QuietScope();

   private:
    ControlDispatcher& dispatcher_;
    const bool was_;
  };

  void dispatchOnController(const std::string& from, const std::string& text);
  void dispatchOnHost(const std::string& from, const std::string& text);
  void refuseOnHost(const std::string& from, const std::string& text);
  void route(const std::string& from, const std::string& text);
  void log(const std::string& line) const;
  // Whether a message of a member without standing may be logged now (a
  // count of the ones that were not is logged first).
  bool mayLogOutsider();

  const SessionRole role_;
  ControlChannel& channel_;
  IPeerGate& gate_;
  IControlRoutes& routes_;
  SessionLogSink log_;
  LogBudget outsiderLog_;
  bool quiet_ = false;
};

}  // namespace kestov
