// The controller's way to the host: input records addressed to a user, as
// the engine's default connection sends them.
// Threads: called on the main thread.
#pragma once

#include <string>

#include "orvan/input_events.h"

namespace kestov {

class IRemoteInputSender {
 public:
  virtual ~IRemoteInputSender() = default;
  virtual bool sendMouseMove(const std::string& userId, const orvan::MouseMoveEvent& event) = 0;
  virtual bool sendMouseButton(const std::string& userId, const orvan::MouseButtonEvent& event) = 0;
  virtual bool sendMouseScroll(const std::string& userId, const orvan::MouseScrollEvent& event) = 0;
  virtual bool sendKeyboard(const std::string& userId, const orvan::KeyboardEvent& event) = 0;
  // Characters no key code carries (letters outside the key table).
  virtual bool sendText(const std::string& userId, const std::string& utf8) = 0;
};

}  // namespace kestov
