// TURN credentials handed out by signaling.
#include "engine/dispatch/turn_credential_store_impl.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/core/control_thread.h"
#include "internal/executor_checks.h"
#include "internal/webrtc_compat.h"

namespace orvan {
namespace {

constexpr char kTurnMember[] = "turn";

std::string StringMember(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

TurnCredentialStoreImpl::TurnCredentialStoreImpl(IEngineContext& context) : context_(context) {}

void TurnCredentialStoreImpl::parseTurnCredentials(const nlohmann::json& payload) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (!payload.is_object()) return;
  const auto turn = payload.find(kTurnMember);
  if (turn == payload.end() || !turn->is_object()) return;

  internal::TurnCredentials fresh;
  if (const auto uris = turn->find("uris"); uris != turn->end() && uris->is_array()) {
    for (const nlohmann::json& uri : *uris) {
      if (uri.is_string()) fresh.uris.push_back(uri.get<std::string>());
    }
  }
  fresh.username = StringMember(*turn, "username");
  fresh.credential = StringMember(*turn, "credential");
  RTC_LOG(LS_INFO) << "TURN credentials received: " << fresh.uris.size()
                   << " URIs, username=" << fresh.username;
  std::lock_guard<std::mutex> lock(lock_);
  credentials_ = std::move(fresh);
}

internal::TurnCredentials TurnCredentialStoreImpl::turnCredentials() const {
  std::lock_guard<std::mutex> lock(lock_);
  return credentials_;
}

}  // namespace orvan
