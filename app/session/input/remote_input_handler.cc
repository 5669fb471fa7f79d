#include "session/input/remote_input_handler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "session/input/virtual_key_table.h"

namespace kestov {

namespace {

// The value of "sys:os=" a Windows host sends.
constexpr char kWindowsSystem[] = "win";
constexpr int kWheelDetent = 120;
// Pixels per line and lines per detent of a precise (pixel) scroll: the
// host's defaults.
constexpr double kPixelsPerLine = 10;
constexpr double kLinesPerDetent = 5;

constexpr int kXButtonWheelUp = 4;
constexpr int kXButtonWheelDown = 5;
constexpr int kXButtonWheelLeft = 6;
constexpr int kXButtonWheelRight = 7;

// Wire button (1 left, 2 middle, 3 right, 4 X1, 5 X2) to X button.
int XButtonOfWire(int wire) {
  switch (wire) {
    case 1:
      return 1;
    case 2:
      return 2;
    case 3:
      return 3;
    case 4:
      return 8;
    case 5:
      return 9;
    default:
      return 0;
  }
}

// The keysym each wire modifier bit is pressed with when the controller
// did not send the modifier key itself.
constexpr std::pair<uint8_t, uint16_t> kModifierKeys[] = {
    {kWireShift, 160}, {kWireCtrl, 162}, {kWireAlt, 164}, {kWireSuper, 91}};

uint8_t WireBitOfKeysym(uint32_t keysym) {
  const std::optional<uint16_t> vk = VirtualKeyForKeysym(keysym);
  return vk ? WireBitOfVirtualKey(*vk) : 0;
}

void Log(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace

RemoteInputHandler::RemoteInputHandler(IInputInjector* injector, GeometrySource geometry)
    : injector_(injector), geometry_(std::move(geometry)) {}

RemoteInputHandler::RemoteInputHandler(IRemoteInputSender* sender) : sender_(sender) {}

RemoteInputHandler::~RemoteInputHandler() {
  if (injector_ != nullptr) releaseAllInput("teardown");
}

CaptureGeometry RemoteInputHandler::currentGeometry(bool* fromCapture) {
  if (geometry_) {
    const std::optional<CaptureGeometry> g = geometry_();
    if (g && g->screenWidth >= 1 && g->screenHeight >= 1 && g->encodedWidth >= 1 && g->encodedHeight >= 1) {
      *fromCapture = true;
      return *g;
    }
  }
  *fromCapture = false;
  const RectF screen = injector_->screenBounds();
  return {screen.x, screen.y, screen.width, screen.height, 0, 0};
}

bool RemoteInputHandler::handleInputEvent(const std::string& fromUserId, int type, const orvan::MouseMoveEvent& move,
                                          const orvan::MouseButtonEvent& button,
                                          const orvan::MouseScrollEvent& scroll, const orvan::KeyboardEvent& key) {
  if (injector_ == nullptr || authorizedPeer_.empty() || fromUserId != authorizedPeer_) return false;
  switch (type) {
    case orvan::kInputEventMouseMove:
      return handleMouseMove(move);
    case orvan::kInputEventMouseButton:
      return handleMouseButton(button);
    case orvan::kInputEventMouseScroll:
      return handleMouseScroll(scroll);
    case orvan::kInputEventKeyboard:
      return handleKeyboard(key);
    default:
      return false;
  }
}

bool RemoteInputHandler::handleMouseMove(const orvan::MouseMoveEvent& event) {
  if (!inputEnabled_ || injector_ == nullptr) return false;
  bool fromCapture = false;
  const CaptureGeometry geometry = currentGeometry(&fromCapture);
  const std::optional<PointF> target = HostPointForRemote(event.x, event.y, event.width, event.height, geometry);
  if (!target) return false;
  if (hasInjectPos_ && std::abs(target->x - injectPos_.x) < 0.5 && std::abs(target->y - injectPos_.y) < 0.5) {
    return false;
  }
  injectPos_ = *target;
  hasInjectPos_ = true;
  return injector_->moveTo(*target);
}

bool RemoteInputHandler::handleMouseButton(const orvan::MouseButtonEvent& event) {
  if (!inputEnabled_ || injector_ == nullptr) return false;
  const int xButton = XButtonOfWire(event.button);
  if (xButton == 0) {
    Log("[注入] 丢弃:未知鼠标键 button=" + std::to_string(event.button));
    return false;
  }
  const uint32_t bit = 1u << xButton;
  if (!event.pressed) {
    if ((buttonsDown_ & bit) == 0) return false;  // never pressed by us
    buttonsDown_ &= ~bit;
    return injector_->button(xButton, false);
  }
  PointF at = hasInjectPos_ ? injectPos_ : injector_->pointerPosition().value_or(PointF{});
  bool fromCapture = false;
  const CaptureGeometry geometry = currentGeometry(&fromCapture);
  if (fromCapture) {
    at.x = std::clamp(at.x, geometry.left, geometry.left + geometry.screenWidth - 1);
    at.y = std::clamp(at.y, geometry.top, geometry.top + geometry.screenHeight - 1);
  }
  injector_->moveTo(at);
  injectPos_ = at;
  hasInjectPos_ = true;
  buttonsDown_ |= bit;
  return injector_->button(xButton, true);
}

bool RemoteInputHandler::handleMouseScroll(const orvan::MouseScrollEvent& event) {
  if (!inputEnabled_ || injector_ == nullptr) return false;
  // X has wheel clicks only: one per detent, the remainder waits for more.
  wheelRemainderX_ += event.deltaX;
  wheelRemainderY_ += event.deltaY;
  const int clicksX = wheelRemainderX_ / kWheelDetent;
  const int clicksY = wheelRemainderY_ / kWheelDetent;
  wheelRemainderX_ -= clicksX * kWheelDetent;
  wheelRemainderY_ -= clicksY * kWheelDetent;
  if (clicksX == 0 && clicksY == 0) return false;
  bool ok = true;
  auto click = [&](int xButton, int count) {
    for (int i = 0; i < count; ++i) ok = injector_->button(xButton, true) && injector_->button(xButton, false) && ok;
  };
  // Positive deltas scroll up and left (the wheel turned away, tilted left).
  click(clicksY > 0 ? kXButtonWheelUp : kXButtonWheelDown, std::abs(clicksY));
  click(clicksX > 0 ? kXButtonWheelLeft : kXButtonWheelRight, std::abs(clicksX));
  return ok;
}

bool RemoteInputHandler::handleKeyboard(const orvan::KeyboardEvent& event) {
  if (!inputEnabled_ || injector_ == nullptr) return false;
  const uint16_t vk = event.keyCode;
  if (vk == kVirtualKeyProcessKey) {
    Log("[注入] 键盘: 收到 VK_PROCESSKEY(229),控制端输入法吃掉了真实键码");
    return false;
  }
  if (vk == kVirtualKeyCapsLock) {
    if (!event.pressed) return false;
    return injector_->toggleCapsLock();
  }
  const std::optional<uint32_t> keysym = KeysymForVirtualKey(vk);
  if (!keysym) {
    // The code itself is not logged: key codes are what a person types.
    Log("[注入] 键盘: 键码不在映射表里,丢弃");
    return false;
  }
  return pressKey(vk, *keysym, event.pressed != 0, event.modifiers);
}

bool RemoteInputHandler::pressKey(uint16_t vk, uint32_t keysym, bool pressed, uint8_t wireModifiers) {
  if (!pressed) {
    if (keysDown_.erase(keysym) == 0) return false;
    return injector_->key(keysym, false);
  }
  // Modifiers the record names but the controller does not hold as keys
  // (a peer that sends only the modifier bits) are held around this key.
  std::vector<uint32_t> added;
  if (!IsModifierVirtualKey(vk)) {
    uint8_t held = 0;
    for (uint32_t down : keysDown_) held |= WireBitOfKeysym(down);
    for (const auto& [bit, modifierVk] : kModifierKeys) {
      if ((wireModifiers & bit) == 0 || (held & bit) != 0) continue;
      const uint32_t modifierKeysym = *KeysymForVirtualKey(modifierVk);
      if (injector_->key(modifierKeysym, true)) added.push_back(modifierKeysym);
    }
  }
  const bool ok = injector_->key(keysym, true);
  if (ok) keysDown_.insert(keysym);
  for (auto it = added.rbegin(); it != added.rend(); ++it) injector_->key(*it, false);
  return ok;
}

bool RemoteInputHandler::handleText(const std::string& fromUserId, const std::string& utf8) {
  if (injector_ == nullptr || !inputEnabled_ || authorizedPeer_.empty() || fromUserId != authorizedPeer_) return false;
  if (utf8.empty()) return false;
  if (utf8.size() > kMaxTypedTextBytes) {
    Log("[注入] 对端发来的文字太长(" + std::to_string(utf8.size()) + " 字节,上限 " +
        std::to_string(kMaxTypedTextBytes) + "),不打");
    return false;
  }
  return injector_->typeText(utf8);
}

void RemoteInputHandler::releaseAllInput(const std::string& reason) {
  if (injector_ == nullptr || !holdsInput()) return;
  char line[160];
  std::snprintf(line, sizeof line, "[注入] 补抬起所有按着的键/鼠标键 (%s) buttons=0x%x", reason.c_str(), buttonsDown_);
  Log(line);
  for (int b = 0; b < 32; ++b) {
    if ((buttonsDown_ & (1u << b)) != 0) injector_->button(b, false);
  }
  for (uint32_t keysym : keysDown_) injector_->key(keysym, false);
  buttonsDown_ = 0;
  keysDown_.clear();
}

void RemoteInputHandler::setCapsLock(bool on) {
  if (injector_ == nullptr) return;
  if (injector_->capsLockOn() != on) injector_->setCapsLock(on);
}

// ---- Controller ----

bool RemoteInputHandler::sendMouseMoveToUser(const std::string& userId, PointF normalized, int refWidth,
                                             int refHeight) {
  if (sender_ == nullptr || userId.empty() || !sendMouse_) return false;
  const WirePosition p = WirePositionOf(normalized, refWidth, refHeight);
  return sender_->sendMouseMove(userId, {p.x, p.y, p.refWidth, p.refHeight});
}

bool RemoteInputHandler::sendMouseButtonToUser(const std::string& userId, int wireButton, bool pressed) {
  if (sender_ == nullptr || userId.empty() || !sendMouse_) return false;
  return sender_->sendMouseButton(userId, {static_cast<uint8_t>(wireButton), static_cast<uint8_t>(pressed ? 1 : 0)});
}

bool RemoteInputHandler::sendMouseScrollToUser(const std::string& userId, double deltaX, double deltaY,
                                               bool precise) {
  if (sender_ == nullptr || userId.empty() || !sendMouse_) return false;
  if (precise) {
    scrollAccumX_ += deltaX / kPixelsPerLine / kLinesPerDetent * kWheelDetent;
    scrollAccumY_ += deltaY / kPixelsPerLine / kLinesPerDetent * kWheelDetent;
  } else {
    scrollAccumX_ += std::clamp(deltaX, -1.0, 1.0) * kWheelDetent;
    scrollAccumY_ += std::clamp(deltaY, -1.0, 1.0) * kWheelDetent;
  }
  // A small epsilon keeps ten tenths of a line one whole detent.
  const double kx = std::trunc(scrollAccumX_ / kWheelDetent + (scrollAccumX_ >= 0 ? 1e-9 : -1e-9));
  const double ky = std::trunc(scrollAccumY_ / kWheelDetent + (scrollAccumY_ >= 0 ? 1e-9 : -1e-9));
  if (kx == 0 && ky == 0) return false;
  scrollAccumX_ -= kx * kWheelDetent;
  scrollAccumY_ -= ky * kWheelDetent;
  return sender_->sendMouseScroll(userId, {static_cast<int16_t>(kx * kWheelDetent),
                                           static_cast<int16_t>(ky * kWheelDetent)});
}

bool RemoteInputHandler::sendKeyboardToUser(const std::string& userId, uint16_t virtualKey, bool pressed,
                                            uint8_t wireModifiers) {
  if (sender_ == nullptr || userId.empty() || !sendKeyboard_) return false;
  if (swapCommandControl_) {
    // A Windows host: Command does there what Control does here and back.
    constexpr std::pair<uint16_t, uint16_t> kSwaps[] = {{91, 162}, {92, 163}};
    for (const auto& [a, b] : kSwaps) {
      if (virtualKey == a) {
        virtualKey = b;
        break;
      }
      if (virtualKey == b) {
        virtualKey = a;
        break;
      }
    }
    const bool ctrl = (wireModifiers & kWireCtrl) != 0;
    const bool super = (wireModifiers & kWireSuper) != 0;
    wireModifiers = static_cast<uint8_t>((wireModifiers & ~(kWireCtrl | kWireSuper)) | (super ? kWireCtrl : 0) |
                                         (ctrl ? kWireSuper : 0));
  }
  return sender_->sendKeyboard(userId, {virtualKey, static_cast<uint8_t>(pressed ? 1 : 0), wireModifiers});
}

bool RemoteInputHandler::setPeerSystem(const std::string& os) {
  setSwapCommandControl(os == kWindowsSystem);
  return swapCommandControl_;
}

bool RemoteInputHandler::sendTextToUser(const std::string& userId, const std::string& utf8) {
  if (sender_ == nullptr || userId.empty() || !sendKeyboard_ || utf8.empty()) return false;
  return sender_->sendText(userId, utf8);
}

}  // namespace kestov
