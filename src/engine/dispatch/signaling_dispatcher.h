// Inbound signaling: one envelope in, one handler called.
#pragma once

#include <memory>
#include <string>

namespace orvan {

class ChannelSession;

// Decodes each envelope once, checks who sent it and for whom, does the work
// common to its type and calls the type's handler.
//
// Threads: runs on "engine_ctrl" (the signaling client's callbacks).
class ISignalingDispatcher {
 public:
  using SessionPtr = std::shared_ptr<ChannelSession>;

  virtual ~ISignalingDispatcher() = default;

  // Decodes one inbound envelope and routes it by `type`; never throws.
  virtual void onSignalingMessage(const SessionPtr& session, const std::string& type,
                                  const std::string& text) = 0;
};

}  // namespace orvan
