// The host's session on this machine's X server: the paired controller's
// input, typed text and Caps Lock played through XTest on a thread of its own
// (InjectionQueue: a long text never holds up the main thread; revoke, kick
// and leave drop what is left of it), a click with nothing queued ahead of it
// played at once on the SDK's input thread, the local input guard (a person pressing
// a key or a button here releases what the controller holds), the screen
// captured for it (with privacy shields on request), the host's cursor shape
// and position sent to it beside the picture (captured without the cursor),
// and the emergency key at the host that switches privacy off again.
// Threads: the main thread (the shield watcher and the local input guard post
// back to it), except onRemoteInput on the SDK's input thread; the input
// handler and its queue are used under inputMutex_ by either.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "session/controller/main_window_controller.h"
#include "session/protocol/control_dispatcher.h"

namespace kestov {

class HostCursorReporter;
class HostFocusReporter;
class HostInputSourceResponder;
class HostDockResponder;
class HostDockReader;
class HostLockResponder;
class X11AppWindows;
class IScreenLocker;
class LoginPasswordStore;
class RemoteUnlock;
class HostDisplayResponder;
class HostPrivacyResponder;
class InjectionQueue;
class RemoteInputHandler;
class ScreenCaptureManager;
class VirtualDisplayManager;
class X11CursorSource;
class X11DisplayChangeWatch;
class X11FocusWatch;
class X11InputSources;
class X11LocalInputGuard;

class HostSessionBackends : public IHostInputSink, public IHostScreenCapture, public IControlRoutes {
 public:
  struct Hooks {
    // The controller that may drive this machine now (empty: none).
    std::function<std::string()> authorizedPeer;
    // The same controller when its access is full (not files only); else empty.
    std::function<std::string()> fullAccessPeer;
    // Sends a control message to the authorized controller.
    std::function<void(const std::string&)> sendToPeer;
    // The same for the cursor families, unlogged; false when the engine did
    // not take it.
    std::function<bool(const std::string&)> sendCursorToPeer;
    // A status line for the host's window and log.
    std::function<void(const std::string&)> status;
    // Clipboard text from the engine's input event of `from` (not input: it
    // goes to the clipboard sync).
    std::function<void(const std::string& from, const std::string& text)> clipboardText;
  };

  // `virtualDisplay` (may be null) and `scheduler` outlive the backends.
  HostSessionBackends(Hooks hooks, ISessionScheduler& scheduler, VirtualDisplayManager* virtualDisplay);
  ~HostSessionBackends() override;

  // IHostInputSink
  // The SDK's input thread (or any one thread at a time), for an event the
  // route let through (the controller with full access); never waits for
  // the main thread nor for a stopped X server on a pointer command.
  void onRemoteInput(const orvan::OrvanRTCInputEventObjc& event) override;
  // Also drops what is left of a text being typed.
  void releaseAll(const std::string& reason) override;
  void startLocalInputGuard() override;
  void stopLocalInputGuard() override;
  // IHostScreenCapture
  void startCapture(orvan::OrvanRTCEngine& engine) override;
  void stopCapture() override;
  void onLocalVideoState(int state) override;
  // IControlRoutes: the families the host's X11 side answers.
  void onPrivacyMessage(const std::string& from, const std::string& text) override;
  void onCapsLock(bool on) override;
  void onKeyboardMessage(const std::string& from, const std::string& text) override;
  void onScreenMessage(const std::string& from, const std::string& text) override;
  void onEncoderMessage(const std::string& from, const std::string& text) override;
  void onInputSourceMessage(const std::string& from, const std::string& text) override;
  void onLockMessage(const std::string& from, const std::string& text) override;
  void onDockMessage(const std::string& from, const std::string& text) override;

  // The remote-unlock setting changed (the GUI stored or removed the
  // password): the controller learns the capability again.
  void onLockSettingChanged();

  bool privacyEnabled() const;
  // The login session was switched away: privacy goes off.
  void loginSessionResignedActive();
  // The cursor's reporter while a capture runs; null otherwise.
  HostCursorReporter* cursorReporter() { return cursor_.get(); }

 private:
  // The injector on the current display, opened on first use; under
  // inputMutex_.
  RemoteInputHandler* inputHandlerLocked();
  // The engine reports no state for the screen capture: while capturing is
  // requested, a running capture confirms it (first start, privacy switch).
  void watchCapture();
  void startCursor();
  void watchDisplays();
  void pushScreenListIfAuthorized();
  // The host's input sources, opened on first use (null when unreadable).
  HostInputSourceResponder* inputSources();
  void startFocusWatch();
  // The lock family, its screen locker looked for on first use.
  HostLockResponder* lock();
  // The dock family, its window list opened on first use.
  HostDockResponder* dock();

  Hooks hooks_;
  ISessionScheduler& scheduler_;
  VirtualDisplayManager* virtualDisplay_;
  std::shared_ptr<bool> alive_;
  orvan::OrvanRTCEngine* engine_ = nullptr;
  // Guards the input handler, its queue and what it maps positions with,
  // which the main thread and the SDK's input thread both use.
  std::mutex inputMutex_;
  // The X11 injector behind its queue; the handler plays into the queue.
  std::unique_ptr<InjectionQueue> injection_;
  std::unique_ptr<RemoteInputHandler> handler_;
  bool injectorFailed_ = false;
  // The engine while it captures for this session (its capture geometry).
  orvan::OrvanRTCEngine* geometryEngine_ = nullptr;
  std::unique_ptr<X11LocalInputGuard> localGuard_;
  bool captureConfirmed_ = false;
  uint64_t watchTask_ = 0;
  std::unique_ptr<ScreenCaptureManager> capture_;
  std::unique_ptr<HostPrivacyResponder> privacy_;
  // Display list and encoder settings; kept across captures.
  std::unique_ptr<HostDisplayResponder> display_;
  std::unique_ptr<X11CursorSource> cursorSource_;
  bool cursorSourceFailed_ = false;
  std::unique_ptr<HostCursorReporter> cursor_;
  std::unique_ptr<X11DisplayChangeWatch> displayWatch_;
  uint64_t screenPushTask_ = 0;
  std::unique_ptr<X11InputSources> inputSourcesBackend_;
  bool inputSourcesFailed_ = false;
  std::unique_ptr<HostInputSourceResponder> inputSources_;
  // Where the foreground window is, while a controller has full access.
  std::unique_ptr<HostFocusReporter> focus_;
  std::unique_ptr<X11FocusWatch> focusWatch_;
  std::unique_ptr<LoginPasswordStore> loginPasswords_;
  std::unique_ptr<IScreenLocker> locker_;
  std::unique_ptr<RemoteUnlock> unlock_;
  std::unique_ptr<HostLockResponder> lock_;
  std::unique_ptr<X11AppWindows> appWindows_;
  std::unique_ptr<HostDockReader> dockReader_;
  std::unique_ptr<HostDockResponder> dock_;
};

}  // namespace kestov
