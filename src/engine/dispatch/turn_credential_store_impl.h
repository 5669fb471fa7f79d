// The TURN credential record.
#pragma once

#include <mutex>

#include "engine/core/engine_context.h"
#include "engine/dispatch/turn_credential_store.h"

namespace orvan {

// Owns the record behind its lock: "engine_ctrl" writes it, the WebRTC
// stack's builders read it.
class TurnCredentialStoreImpl final : public ITurnCredentialStore {
 public:
  explicit TurnCredentialStoreImpl(IEngineContext& context);
  TurnCredentialStoreImpl(const TurnCredentialStoreImpl&) = delete;
  TurnCredentialStoreImpl& operator=(const TurnCredentialStoreImpl&) = delete;

  void parseTurnCredentials(const nlohmann::json& payload) override;
  internal::TurnCredentials turnCredentials() const override;

 private:
  IEngineContext& context_;
  mutable std::mutex lock_;
  internal::TurnCredentials credentials_;
};

}  // namespace orvan
