// The host's side of the scr: and cfg: families: the display list and the
// switch to another display, and the encoder settings the controller asks
// for ("cfg:enc=w,h,fps,kbps", width and height 0 meaning the native size).
// The settings in force outlive engines: they belong to the session window.
// Threads: the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "orvan/orvan_rtc_values.h"

namespace kestov {

struct HostEncoderSettings {
  int width = 1920;
  int height = 1080;
  int fps = 60;
  int kbps = 6000;
};

class HostDisplayResponder {
 public:
  // What the responder works with; each may be missing while no capture runs.
  struct Backend {
    std::function<std::vector<orvan::OrvanScreenInfoObjc>()> screens;
    // The display captured now; 0 when none.
    std::function<uint32_t()> currentScreenId;
    std::function<bool(uint32_t screenId)> switchToScreen;
    // Hands the settings to the engine; false when it refuses them.
    std::function<bool(const HostEncoderSettings&)> applyEncoder;
    // A control message to the authorized controller.
    std::function<void(const std::string&)> send;
    // The host's status line.
    std::function<void(const std::string&)> status;
  };

  explicit HostDisplayResponder(Backend backend) : backend_(std::move(backend)) {}

  // A scr: or cfg: text from the authorized peer (the dispatcher checked who).
  void handleScreenMessage(const std::string& text);
  void handleEncoderMessage(const std::string& text);

  // "scr:list=<id>,<w>,<h>,<primary>,<name>;...|cur=<id>"
  std::string buildScreenListReply() const;
  // "cfg:cur=w,h,fps,kbps"
  std::string buildEncoderReply() const;
  const HostEncoderSettings& settings() const { return settings_; }

 private:
  void send(const std::string& text) const;
  void status(const std::string& text) const;

  Backend backend_;
  HostEncoderSettings settings_;
};

}  // namespace kestov
