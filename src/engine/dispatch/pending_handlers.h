// Session-end steps whose machinery is not built yet.
#pragma once

#include <cstdint>
#include <memory>

namespace orvan {

class ChannelSession;

// Stopping the screen capture at session end. Logs at verbose level and
// changes nothing; move it out when its work is built.
//
// Threads: stopScreenCapture on any thread.
class IPendingHandlers {
 public:
  using SessionPtr = std::shared_ptr<ChannelSession>;

  virtual ~IPendingHandlers() = default;

  virtual void stopScreenCapture(int32_t displayId) = 0;
};

}  // namespace orvan
