// The handlers not built yet.
#pragma once

#include "engine/core/engine_context.h"
#include "engine/dispatch/pending_handlers.h"

namespace orvan {

// No state. See IPendingHandlers for the thread contract.
class PendingHandlersImpl final : public IPendingHandlers {
 public:
  explicit PendingHandlersImpl(IEngineContext& context);
  PendingHandlersImpl(const PendingHandlersImpl&) = delete;
  PendingHandlersImpl& operator=(const PendingHandlersImpl&) = delete;

  void stopScreenCapture(int32_t displayId) override;

 private:
  [[maybe_unused]] IEngineContext& context_;
};

}  // namespace orvan
