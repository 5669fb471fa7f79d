// The inbound signaling dispatcher.
#pragma once

#include "engine/core/engine_context.h"
#include "engine/dispatch/signaling_dispatcher.h"

namespace orvan {

// No state: the routes are a constant table over the handlers reached
// through the context. See ISignalingDispatcher for the thread contract.
class SignalingDispatcherImpl final : public ISignalingDispatcher {
 public:
  explicit SignalingDispatcherImpl(IEngineContext& context);
  SignalingDispatcherImpl(const SignalingDispatcherImpl&) = delete;
  SignalingDispatcherImpl& operator=(const SignalingDispatcherImpl&) = delete;

  void onSignalingMessage(const SessionPtr& session, const std::string& type,
                          const std::string& text) override;

 private:
  IEngineContext& context_;
};

}  // namespace orvan
