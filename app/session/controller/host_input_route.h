// The host's way for the controller's input events, from the SDK's input
// thread to the injector, played on that thread: a click does not wait for
// the main thread. The main thread names the controller with full access
// and the sink; an event passes only from that controller, and it is played
// under the route's lock, so that once the main thread has changed either
// (access revoked, the session ends, the sink goes), no event let in before
// the change is still being played, and none is played after it.
// A grant belongs to the connection it was made on, not to the user id: the
// SDK tells the input thread of every connection that joins (memberArrived)
// ahead of that connection's input, and the main thread says when it has
// dealt with the same arrival (arrivalHandled, after the pairing revoked what
// the old connection held). Until both have seen it, nothing of that user id
// is played, so a new connection under the paired controller's id is never
// heard while the main thread is busy elsewhere.
// Threads: pass() and memberArrived() on the SDK's input thread, one call at
// a time; the rest on the main thread.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "orvan/orvan_rtc_values.h"
#include "session/protocol/control_channel.h"

namespace kestov {

// Where the paired controller's input goes on the host (the injector).
class IHostInputSink {
 public:
  virtual ~IHostInputSink() = default;
  // On the SDK's input thread (HostInputRoute), or on the thread of a test.
  // Must not wait for the main thread.
  virtual void onRemoteInput(const orvan::OrvanRTCInputEventObjc& event) = 0;
  // Access ended: release every key and button still held. Main thread.
  virtual void releaseAll(const std::string& reason) = 0;
  // Full access granted: from now on a person pressing a key or a button at
  // this machine releases what the controller holds down.
  virtual void startLocalInputGuard() {}
  // Access revoked, or the session ends.
  virtual void stopLocalInputGuard() {}
};

class HostInputRoute {
 public:
  explicit HostInputRoute(SessionLogSink log) : log_(std::move(log)) {}

  // Waits for an event being played.
  void setSink(IHostInputSink* sink);
  // The controller whose input is played (empty: nobody). Waits for an event
  // being played.
  void setPeer(const std::string& peer);
  // Plays `event` through the sink when it comes from the named controller
  // and is of a known type; whether it was played.
  bool pass(const orvan::OrvanRTCInputEventObjc& event);

  // A connection of `user` joined (the SDK's input thread, before any of its
  // input): the named controller's grant ends here when it is that user.
  void memberArrived(const std::string& user);
  // The main thread has handled the same arrival (the user's joining).
  void arrivalHandled(const std::string& user);
  // Forgets every arrival: the engine that reported them is gone.
  void clearArrivals();

 private:
  const SessionLogSink log_;
  std::mutex mutex_;
  IHostInputSink* sink_ = nullptr;
  std::string peer_;
  // Per user id: arrivals the input thread saw less those the main thread
  // handled (either may come first); only ids with a difference are kept.
  std::map<std::string, int> unsettled_;
};

}  // namespace kestov
