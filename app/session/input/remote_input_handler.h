// A session's remote input, both ends.
// Host: plays the paired controller's input records back through an
// IInputInjector (positions mapped onto the captured screen, wheel detents
// of 120 turned into wheel clicks, wire key codes into keysyms), remembers
// what it holds down and releases it again.
// Controller: turns picture positions, buttons, wheel deltas and keys into
// wire records for the host.
// Threads: one thread at a time (the host's side runs under the host's input
// lock, on its main thread or the SDK's input thread; the controller's side on
// its main thread).
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "orvan/input_events.h"
#include "session/input/input_injector.h"
#include "session/input/remote_input_sender.h"
#include "session/input/remote_point_mapping.h"

namespace kestov {

// The longest text a controller may have typed at once (about a second of
// typing); a longer one is refused whole, with a log line.
inline constexpr size_t kMaxTypedTextBytes = 4096;

class RemoteInputHandler {
 public:
  // Host side: `injector` outlives the handler; `geometry` says what is
  // captured (nothing: the injector's screen).
  using GeometrySource = std::function<std::optional<CaptureGeometry>()>;
  RemoteInputHandler(IInputInjector* injector, GeometrySource geometry);
  // Controller side.
  explicit RemoteInputHandler(IRemoteInputSender* sender);
  ~RemoteInputHandler();
  RemoteInputHandler(const RemoteInputHandler&) = delete;
  RemoteInputHandler& operator=(const RemoteInputHandler&) = delete;

  // ---- Host ----
  // Input is played only from this user (empty: from nobody).
  void setAuthorizedPeer(const std::string& userId) { authorizedPeer_ = userId; }
  void setInputEnabled(bool enabled) { inputEnabled_ = enabled; }
  bool inputEnabled() const { return inputEnabled_; }
  // One received input record of `type` (orvan::kInputEvent*); records from
  // anyone but the authorized peer are dropped. Returns whether it was played.
  // Clipboard records are not input: they return false and go elsewhere.
  bool handleInputEvent(const std::string& fromUserId, int type, const orvan::MouseMoveEvent& move,
                        const orvan::MouseButtonEvent& button, const orvan::MouseScrollEvent& scroll,
                        const orvan::KeyboardEvent& key);
  bool handleMouseMove(const orvan::MouseMoveEvent& event);
  bool handleMouseButton(const orvan::MouseButtonEvent& event);
  bool handleMouseScroll(const orvan::MouseScrollEvent& event);
  bool handleKeyboard(const orvan::KeyboardEvent& event);
  // Text from the authorized peer, typed whatever the host's layout; at
  // most kMaxTypedTextBytes.
  bool handleText(const std::string& fromUserId, const std::string& utf8);
  // Releases every button and key this handler holds down; `reason` is for
  // the log. Nothing happens when nothing is held.
  void releaseAllInput(const std::string& reason);
  void setCapsLock(bool on);
  bool holdsInput() const { return buttonsDown_ != 0 || !keysDown_.empty(); }
  // Where this handler last put the pointer; nothing before its first move.
  std::optional<PointF> lastInjectedPoint() const {
    return hasInjectPos_ ? std::optional<PointF>(injectPos_) : std::nullopt;
  }

  // ---- Controller ----
  void setSendMouse(bool on) { sendMouse_ = on; }
  void setSendKeyboard(bool on) { sendKeyboard_ = on; }
  // The host wants Command and Control exchanged (a Windows host).
  void setSwapCommandControl(bool on) { swapCommandControl_ = on; }
  // The host's system as its "sys:os=" names it: "win" (a Windows host)
  // exchanges Command and Control, any other value leaves them. Returns the
  // choice.
  bool setPeerSystem(const std::string& os);
  bool sendMouseMoveToUser(const std::string& userId, PointF normalized, int refWidth, int refHeight);
  bool sendMouseButtonToUser(const std::string& userId, int wireButton, bool pressed);
  // `precise`: pixel deltas (touchpads); else wheel lines (one detent per
  // event and axis at most). Whole detents of 120 are sent, remainders kept.
  bool sendMouseScrollToUser(const std::string& userId, double deltaX, double deltaY, bool precise);
  bool sendKeyboardToUser(const std::string& userId, uint16_t virtualKey, bool pressed, uint8_t wireModifiers);
  bool sendTextToUser(const std::string& userId, const std::string& utf8);

 private:
  CaptureGeometry currentGeometry(bool* fromCapture);
  bool pressKey(uint16_t virtualKey, uint32_t keysym, bool pressed, uint8_t wireModifiers);

  IInputInjector* const injector_ = nullptr;
  const GeometrySource geometry_;
  IRemoteInputSender* const sender_ = nullptr;

  std::string authorizedPeer_;
  bool inputEnabled_ = true;
  bool hasInjectPos_ = false;
  PointF injectPos_;
  uint32_t buttonsDown_ = 0;     // bit n: X button n held by injection
  std::set<uint32_t> keysDown_;  // keysyms held by injection
  uint8_t modifiersDown_ = 0;    // wire bits of modifier keys the controller holds
  int wheelRemainderX_ = 0;
  int wheelRemainderY_ = 0;

  bool sendMouse_ = true;
  bool sendKeyboard_ = true;
  bool swapCommandControl_ = false;
  double scrollAccumX_ = 0;
  double scrollAccumY_ = 0;
};

}  // namespace kestov
