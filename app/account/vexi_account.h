// The account client: every endpoint of the account server's JSON API under
// "/vexi/v1", one blocking method each, returning a VexiAccountResult.
// Authenticated calls refresh the access token when needed and retry once
// when the server calls it invalid; the session itself lives in the shared
// AccountSessionStore.
//
// Threads: every network method blocks its thread (each exchange at most
// 20 s; an authenticated call at most four exchanges) and must not run on the
// main thread. configure() and the accessors are free-threaded.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "account/account_records.h"
#include "account/account_request.h"
#include "account/account_session_store.h"

namespace kestov {

// Device ids put into paths: 1 to 64 ASCII letters or digits.
inline constexpr size_t kMaxDeviceIdLength = 64;
bool IsValidDeviceId(const std::string& id);

class VexiAccount {
 public:
  explicit VexiAccount(std::shared_ptr<AccountSessionStore> store);

  // The process's instance over DefaultAccountStoreParts(), created on first use.
  static VexiAccount& shared();

  // Trailing "/" of the base URL removed; https:// (verified against the
  // system's authorities, plus `caFile` when given) or http://. Reloads the
  // session.
  void configure(const std::string& baseUrl, const std::string& vhost, const std::string& clientDeviceId,
                 const std::string& caFile = "");

  AccountSessionStore& store() { return *store_; }
  std::string baseUrl() const;
  std::string vhost() const;
  std::string clientDeviceId() const;
  std::string caFile() const;
  std::string email() const { return store_->email(); }
  bool loggedIn() const { return store_->loggedIn(); }

  // Unauthenticated.
  VexiAccountResult sendCode(const std::string& email, const std::string& purpose);
  VexiAccountResult verifyCode(const std::string& code, const std::string& email, const std::string& purpose);
  VexiAccountResult claimDeviceCode(const std::string& installId);
  VexiAccountResult registerAccount(const std::string& email, const std::string& ticket,
                                    const std::string& password);
  VexiAccountResult login(const std::string& email, const std::string& password);
  VexiAccountResult resetPassword(const std::string& email, const std::string& ticket,
                                  const std::string& password);

  // Authenticated.
  // Tells the server this install's host is offline, ends the session on the
  // server and here; sends nothing while signed out.
  void logout();
  VexiAccountResult listDevices();
  VexiAccountResult saveDevice(const std::string& deviceId, const std::string& name, const std::string& platform);
  VexiAccountResult removeDevice(const std::string& deviceId);
  VexiAccountResult requestTakeover(const std::string& deviceId);
  VexiAccountResult signalingToken(const std::string& deviceId, const std::string& userId);
  // Served from memory once known (a live channel's "welcome" also sets it).
  VexiAccountResult pairKey();
  VexiAccountResult devicePreview(const std::string& deviceId);
  VexiAccountResult uploadHostPreview(const std::string& installId, const std::string& jpeg);
  VexiAccountResult hostOffline(const std::string& installId);

  // A usable access token, refreshed first when needed; nullopt when signed
  // out or the refresh failed. Blocks.
  std::optional<std::string> freshAccessToken();

  // The request primitive, for the endpoints above.
  VexiAccountResult request(const std::string& method, const std::string& path, const std::string& bearer,
                            const nlohmann::json* body, nlohmann::json* out);
  // With bearer token, refresh and one retry.
  VexiAccountResult authedCall(const std::string& method, const std::string& path, const nlohmann::json* body,
                               nlohmann::json* out);

 private:
  VexiAccountResult openCall(const std::string& path, const nlohmann::json& body, bool adopt,
                             nlohmann::json* out);
  // Store lock held.
  VexiAccountResult refreshLocked();
  // ok with the answer's non-empty string `key` as value, else "unexpected".
  static VexiAccountResult TakeValue(VexiAccountResult result, const nlohmann::json& answer, const char* key);

  const std::shared_ptr<AccountSessionStore> store_;
  mutable std::mutex lock_;
  AccountEndpoint endpoint_;
  std::string vhost_;
  std::string client_device_id_;
};

}  // namespace kestov
