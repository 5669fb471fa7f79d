// The JSON API under /vexi/v1: verification codes, registration, sign-in,
// password reset, token refresh and sign-out, devices, device codes,
// signaling tokens, takeover requests, the pair key and covers. Errors are
// {"message": key} with the keys the client knows.
//
// Thread contract: the server's thread only.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "account_store.h"
#include "http_message.h"
#include "live_hub.h"
#include "password_hasher.h"
#include "rate_limits.h"

namespace orvan::internal {

inline constexpr const char* kApiPrefix = "/vexi/v1";
inline constexpr const char* kLivePath = "/vexi/v1/ws";
// A cover upload carries a JPEG of up to kMaxCoverBytes as base64 in its JSON
// body: more than other requests may send, so its route has a body limit of
// its own.
inline constexpr const char* kCoverUploadPath = "/vexi/v1/host/preview";
inline constexpr size_t kMaxCoverBytes = 64 * 1024;
inline constexpr size_t kCoverBodyBytes = (kMaxCoverBytes + 2) / 3 * 4 + 1024;

// Called once with the answer, on the server's thread, now or later.
using HttpReply = std::function<void(HttpResponse)>;

struct AccountApiSettings {
  std::string vhost;
  std::string signalTokenKey;  // empty: no signaling tokens
  int64_t signalTokenTtl = 3600;  // seconds, as every ttl here
  int64_t accessTtl = 900;
  int64_t refreshTtl = 30 * 86400;
  int64_t codeTtl = 600;
  int64_t ticketTtl = 600;
  std::chrono::milliseconds codeInterval{60000};
  // Failed sign-ins of one e-mail from one address, and of any e-mail from
  // one address, that refuse that pair (that address) for the window.
  int loginFailures = 5;
  int loginFailuresPerAddress = 50;
  std::chrono::milliseconds loginLockWindow{std::chrono::minutes(15)};
  int openRequestsPerMinute = 60;
  // Development mail: each code is handed here (log line, code file).
  std::function<void(const std::string& email, const std::string& purpose, const std::string& code)> deliverCode;
};

class AccountApi {
 public:
  AccountApi(AccountStore& store, LiveHub& live, PasswordHasher& hasher, AccountApiSettings settings,
             std::function<void(const std::string&)> log);

  // Answers through `reply`: at once, or once a password was hashed or checked.
  void handle(const HttpRequest& request, HttpReply reply);
  // The session of a valid "Bearer <access token>".
  std::optional<SessionRecord> authenticate(const std::string& authorization);
  // Forgets spent limits and expired rows; call about once a minute.
  void housekeeping();

 private:
  using Json = nlohmann::json;

  void open(const std::string& route, const HttpRequest& request, const Json& body, HttpReply& reply);
  HttpResponse authed(const std::string& method, const std::string& route, const SessionRecord& session,
                      const Json& body);
  HttpResponse sendCode(const HttpRequest& request, const Json& body);
  HttpResponse verifyCode(const HttpRequest& request, const Json& body);
  HttpResponse claimDeviceCode(const Json& body);
  void registerUser(const Json& body, HttpReply& reply);
  void login(const HttpRequest& request, const Json& body, HttpReply& reply);
  void resetPassword(const HttpRequest& request, const Json& body, HttpReply& reply);
  HttpResponse refresh(const Json& body);
  HttpResponse logout(const SessionRecord& session, const Json& body);
  HttpResponse saveDevice(const SessionRecord& session, const Json& body);
  HttpResponse removeDevice(const SessionRecord& session, const std::string& deviceId);
  HttpResponse takeover(const SessionRecord& session, const std::string& deviceId);
  HttpResponse signalingToken(const SessionRecord& session, const std::string& deviceId, const Json& body);
  HttpResponse me(const SessionRecord& session);
  HttpResponse devicePreview(const SessionRecord& session, const std::string& deviceId);
  HttpResponse hostPreview(const SessionRecord& session, const Json& body);
  HttpResponse hostOffline(const SessionRecord& session, const Json& body);

  // The token answer of a new session, or of a rotated one.
  HttpResponse issueSession(const UserRecord& user, const std::string& clientDeviceId);
  bool ownsDevice(int64_t userId, const std::string& deviceId);
  // Runs the end of a request after a password job, on the server's thread;
  // a database failure answers 500 rather than ending the server.
  void finishSafely(const HttpReply& reply, const std::function<void()>& finish);

  AccountStore& store_;
  LiveHub& live_;
  PasswordHasher& hasher_;
  AccountApiSettings settings_;
  std::function<void(const std::string&)> log_;
  WindowCounter openRequests_;
  WindowCounter codeRequests_;
  // Failed sign-ins per e-mail and client address, and per client address.
  WindowCounter loginFailures_;
  WindowCounter addressFailures_;
  int64_t lastPreviewStamp_ = 0;
  // Checked against when the e-mail has no account.
  std::string dummyHash_;
};

}  // namespace orvan::internal
