#include "account_api.h"

#include "account_rules.h"
#include "account_secrets.h"
#include "cover_image.h"
#include "wire/base64.h"
#include "wire/join_token.h"
#include "wire/json_limits.h"

namespace orvan::internal {
namespace {

constexpr size_t kVerificationCodeDigits = 6;
constexpr int kCodeAttempts = 5;
constexpr size_t kTokenBytes = 32;
constexpr size_t kPairKeyBytes = 32;
// A cover is a 256 x 144 JPEG of at most 5800 bytes; room to spare, no more.
constexpr size_t kMaxPreviewBytes = kMaxCoverBytes;
// Verification codes: 6 digits, so one guess finds a given code with a
// chance of 1 in 1,000,000. A code belongs to the source that asked for it
// (an IPv4 address, an IPv6 /64) and is checked only for that source: who
// guesses from elsewhere never spends nor replaces the owner's code. Each
// code takes kCodeAttempts wrong guesses; a source's wrong guesses at one
// e-mail are capped at kCodeTriesPerSourcePerDay across its codes, so a new
// code brings no new guesses. One source thus finds an account's code with a
// chance of at most 20 / 1,000,000 = 1 in 50,000 a day, under the 1 in 10,000
// we allow. The e-mail's total over every source is not a limit (strangers
// would spend it for the owner): past kCodeTriesAlarmPerDay, the 1 in 10,000
// line, it is logged as a guessing attack from many sources.
constexpr int kCodesPerSourcePerHour = 20;
constexpr int kCodesPerSourcePerDay = 10;
constexpr int kCodeTriesPerSourcePerDay = 20;
constexpr int kCodeTriesAlarmPerDay = 100;
constexpr int kCodesAlarmPerDay = 50;
// Keeps a refused sign-in as slow as a real one, so that timing does not
// tell which e-mails have an account.
constexpr const char* kDummyPassword = "orvan-account-no-such-user";

HttpResponse Fail(int status, const std::string& key) { return HttpResponse::Json(status, {{"message", key}}); }
HttpResponse Ok(const nlohmann::json& body = nlohmann::json::object()) { return HttpResponse::Json(200, body); }

// A string member, or nullopt when absent or not a string.
std::optional<std::string> Text(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string TextOr(const nlohmann::json& body, const char* key) { return Text(body, key).value_or(""); }

std::string BearerOf(const std::string& authorization) {
  constexpr std::string_view kBearer = "Bearer ";
  if (authorization.size() <= kBearer.size() || authorization.compare(0, kBearer.size(), kBearer) != 0) return {};
  return authorization.substr(kBearer.size());
}

std::string LoginFailureKey(const std::string& email, const std::string& address) { return email + '\n' + address; }

}  // namespace

AccountApi::AccountApi(AccountStore& store, LiveHub& live, PasswordHasher& hasher, AccountApiSettings settings,
                       std::function<void(const std::string&)> log)
    : store_(store),
      live_(live),
      hasher_(hasher),
      settings_(std::move(settings)),
      log_(std::move(log)),
      openRequests_(settings_.openRequestsPerMinute, std::chrono::minutes(1)),
      codeRequests_(kCodesPerSourcePerHour, std::chrono::hours(1)),
      loginFailures_(settings_.loginFailures, settings_.loginLockWindow),
      addressFailures_(settings_.loginFailuresPerAddress, settings_.loginLockWindow),
      dummyHash_(HashPassword(kDummyPassword)) {}

void AccountApi::handle(const HttpRequest& request, HttpReply reply) {
  const std::string prefix = std::string(kApiPrefix) + "/";
  if (request.path.compare(0, prefix.size(), prefix) != 0) return reply(Fail(404, "vexi_not_found"));
  const std::string route = request.path.substr(prefix.size());
  Json body = Json::object();
  if (!request.body.empty()) {
    body = wire::ParseJsonBounded(request.body);
    if (!body.is_object()) return reply(Fail(400, "vexi_bad_request"));
  }
  const bool openRoute = route.rfind("auth/", 0) == 0 && route != "auth/logout";
  if (request.method == "POST" && (openRoute || route == "device-codes")) return open(route, request, body, reply);
  std::optional<SessionRecord> session = authenticate(request.header("Authorization"));
  if (!session) return reply(Fail(401, "vexi_token_invalid"));
  reply(authed(request.method, route, *session, body));
}

std::optional<SessionRecord> AccountApi::authenticate(const std::string& authorization) {
  const std::string token = BearerOf(authorization);
  if (token.empty() || token.size() > 256) return std::nullopt;
  return store_.sessionByAccess(SecretDigest(token), wire::UnixSecondsNow());
}

void AccountApi::open(const std::string& route, const HttpRequest& request, const Json& body, HttpReply& reply) {
  if (!openRequests_.take(ClientSource(request.remoteAddress), WindowCounter::Clock::now())) {
    return reply(Fail(429, "vexi_too_many_requests"));
  }
  if (route != "auth/refresh" && TextOr(body, "vhost") != settings_.vhost) return reply(Fail(400, "vexi_unknown_vhost"));
  if (route == "auth/register") return registerUser(body, reply);
  if (route == "auth/login") return login(request, body, reply);
  if (route == "auth/reset-password") return resetPassword(request, body, reply);
  if (route == "auth/code") return reply(sendCode(request, body));
  if (route == "auth/verify-code") return reply(verifyCode(request, body));
  if (route == "device-codes") return reply(claimDeviceCode(body));
  if (route == "auth/refresh") return reply(refresh(body));
  reply(Fail(404, "vexi_not_found"));
}

HttpResponse AccountApi::authed(const std::string& method, const std::string& route, const SessionRecord& session,
                                const Json& body) {
  if (route == "auth/logout" && method == "POST") return logout(session, body);
  if (route == "me" && method == "GET") return me(session);
  if (route == "devices") {
    if (method == "GET") return Ok(live_.deviceList(session.userId));
    if (method == "POST") return saveDevice(session, body);
    return Fail(405, "vexi_bad_request");
  }
  if (route == "host/preview" && method == "POST") return hostPreview(session, body);
  if (route == "host/offline" && method == "POST") return hostOffline(session, body);
  constexpr std::string_view kDevices = "devices/";
  if (route.compare(0, kDevices.size(), kDevices) == 0) {
    const std::string rest = route.substr(kDevices.size());
    const size_t slash = rest.find('/');
    const std::string deviceId = rest.substr(0, slash);
    const std::string action = slash == std::string::npos ? "" : rest.substr(slash + 1);
    if (!IsPlainId(deviceId)) return Fail(400, "vexi_invalid_device");
    if (action.empty() && method == "DELETE") return removeDevice(session, deviceId);
    if (action == "takeover" && method == "POST") return takeover(session, deviceId);
    if (action == "token" && method == "POST") return signalingToken(session, deviceId, body);
    if (action == "preview" && method == "GET") return devicePreview(session, deviceId);
  }
  return Fail(404, "vexi_not_found");
}

HttpResponse AccountApi::sendCode(const HttpRequest& request, const Json& body) {
  const std::string email = NormalizedEmail(TextOr(body, "email"));
  const std::string purpose = TextOr(body, "purpose");
  if (!IsEmail(email)) return Fail(400, "vexi_invalid_email");
  if (purpose != "register" && purpose != "reset") return Fail(400, "vexi_bad_request");
  const std::string source = ClientSource(request.remoteAddress);
  const int64_t now = wire::UnixSecondsNow();
  std::optional<int64_t> sentAt = store_.codeSentAt(email, purpose, source);
  const int64_t interval = settings_.codeInterval.count() / 1000;
  if (sentAt && now - *sentAt < interval) return Fail(429, "vexi_code_too_frequent");
  if (store_.codeQuota(email, source, now).sent >= kCodesPerSourcePerDay) return Fail(429, "vexi_too_many_requests");
  if (!codeRequests_.take(source, WindowCounter::Clock::now())) return Fail(429, "vexi_too_many_requests");
  const bool exists = store_.userByEmail(email).has_value();
  const std::string code = RandomDigits(kVerificationCodeDigits);
  store_.putCode(email, purpose, source, SecretDigest(code), now + settings_.codeTtl, now);
  store_.countCodeUse(email, source, now, 1, 0);
  if (store_.codeQuota(email, "", now).sent == kCodesAlarmPerDay) {
    log_("alarm: " + std::to_string(kCodesAlarmPerDay) + " codes asked for one e-mail today, from several sources");
  }
  // Whether an e-mail has an account is told only to its mailbox: a reset
  // for an unknown e-mail and a sign-up for a known one answer as any other
  // (a code is kept, and spaced, all the same) and mail nothing.
  if (purpose == "reset" && !exists) {
    log_("reset code asked for an e-mail without an account; nothing sent");
  } else if (purpose == "register" && exists) {
    log_("sign-up code asked for an e-mail that has an account; nothing sent");
  } else if (settings_.deliverCode) {
    settings_.deliverCode(email, purpose, code);
  }
  return Ok();
}

HttpResponse AccountApi::verifyCode(const HttpRequest& request, const Json& body) {
  const std::string email = NormalizedEmail(TextOr(body, "email"));
  const std::string purpose = TextOr(body, "purpose");
  const std::string code = TextOr(body, "code");
  if (!IsEmail(email)) return Fail(400, "vexi_invalid_email");
  const int64_t now = wire::UnixSecondsNow();
  if (code.empty() || code.size() > 16) return Fail(400, "vexi_code_invalid");
  const CodeCheck check = store_.checkCode(email, purpose, ClientSource(request.remoteAddress), SecretDigest(code),
                                           now, kCodeAttempts, kCodeTriesPerSourcePerDay);
  if (check == CodeCheck::kTooMany) return Fail(429, "vexi_too_many_requests");
  if (check == CodeCheck::kWrong && store_.codeQuota(email, "", now).tries == kCodeTriesAlarmPerDay) {
    log_("alarm: " + std::to_string(kCodeTriesAlarmPerDay) +
         " wrong codes for one e-mail today, from several sources: its codes are being guessed at");
  }
  if (check != CodeCheck::kOk) return Fail(400, "vexi_code_invalid");
  const std::string ticket = RandomHex(kTokenBytes);
  store_.putTicket(SecretDigest(ticket), email, purpose, now + settings_.ticketTtl);
  return Ok({{"ticket", ticket}});
}

HttpResponse AccountApi::claimDeviceCode(const Json& body) {
  const std::string installId = TextOr(body, "installId");
  if (!IsPlainId(installId)) return Fail(400, "vexi_invalid_device");
  return Ok({{"code", store_.claimDeviceCode(installId, [] { return RandomDigits(9); })}});
}

void AccountApi::registerUser(const Json& body, HttpReply& reply) {
  const std::string email = NormalizedEmail(TextOr(body, "email"));
  std::string password = TextOr(body, "password");
  const std::string clientDeviceId = TextOr(body, "clientDeviceId");
  const std::string ticketDigest = SecretDigest(TextOr(body, "ticket"));
  if (!IsEmail(email)) return reply(Fail(400, "vexi_invalid_email"));
  // Checked before the ticket is spent, so that the user may try another password.
  if (!IsAcceptablePassword(password)) return reply(Fail(400, "vexi_weak_password"));
  if (!clientDeviceId.empty() && !IsPlainId(clientDeviceId)) return reply(Fail(400, "vexi_invalid_device"));
  // The ticket first: only the mailbox's holder learns that the e-mail is taken.
  if (!store_.ticketValid(ticketDigest, email, "register", wire::UnixSecondsNow())) {
    return reply(Fail(400, "vexi_ticket_invalid"));
  }
  if (store_.userByEmail(email)) return reply(Fail(409, "vexi_email_taken"));
  auto done = [this, email, clientDeviceId, ticketDigest, reply](std::string hash) {
    finishSafely(reply, [&] {
      const int64_t now = wire::UnixSecondsNow();
      if (hash.empty()) return reply(Fail(503, "vexi_busy"));
      // The ticket is spent only now: another request may have spent it meanwhile.
      if (!store_.takeTicket(ticketDigest, email, "register", now)) return reply(Fail(400, "vexi_ticket_invalid"));
      std::optional<int64_t> id = store_.addUser(email, hash, RandomHex(kPairKeyBytes), now);
      if (!id) return reply(Fail(409, "vexi_email_taken"));
      log_("account #" + std::to_string(*id) + " registered");
      reply(issueSession(*store_.userById(*id), clientDeviceId));
    });
  };
  if (!hasher_.hash(std::move(password), done)) reply(Fail(503, "vexi_busy"));
}

void AccountApi::login(const HttpRequest& request, const Json& body, HttpReply& reply) {
  const std::string email = NormalizedEmail(TextOr(body, "email"));
  std::string password = TextOr(body, "password");
  const std::string clientDeviceId = TextOr(body, "clientDeviceId");
  if (!IsEmail(email)) return reply(Fail(400, "vexi_invalid_email"));
  if (!clientDeviceId.empty() && !IsPlainId(clientDeviceId)) return reply(Fail(400, "vexi_invalid_device"));
  // Failures are counted per e-mail and address, and per address: whoever
  // guesses slows down only themselves, never the owner signing in from
  // somewhere that has not failed.
  const std::string address = ClientSource(request.remoteAddress);
  const std::string pair = LoginFailureKey(email, address);
  if (loginFailures_.exhausted(pair, WindowCounter::Clock::now()) ||
      addressFailures_.exhausted(address, WindowCounter::Clock::now())) {
    return reply(Fail(429, "vexi_login_locked"));
  }
  std::optional<UserRecord> user = store_.userByEmail(email);
  // An e-mail without an account is checked against a hash all the same, so
  // that the time taken does not tell which e-mails have one.
  const std::string stored = user ? user->passwordHash : dummyHash_;
  if (password.size() > kMaxPasswordBytes * 4) password.clear();
  const int64_t userId = user ? user->id : 0;
  // Counted as a failure until it proves right: attempts in flight count
  // towards the lock, so a burst of guesses cannot outrun it.
  loginFailures_.note(pair, WindowCounter::Clock::now());
  addressFailures_.note(address, WindowCounter::Clock::now());
  auto done = [this, pair, address, userId, clientDeviceId, reply](bool matches) {
    finishSafely(reply, [&] {
      const auto now = WindowCounter::Clock::now();
      std::optional<UserRecord> current = userId != 0 ? store_.userById(userId) : std::nullopt;
      if (!matches || !current) {
        if (loginFailures_.exhausted(pair, now) || addressFailures_.exhausted(address, now)) {
          log_("sign-in slowed down for " + address + " after repeated failures");
          return reply(Fail(429, "vexi_login_locked"));
        }
        return reply(Fail(401, "vexi_bad_credentials"));
      }
      addressFailures_.undo(address);
      if (current->disabled) return reply(Fail(403, "vexi_account_disabled"));
      loginFailures_.forget(pair);
      reply(issueSession(*current, clientDeviceId));
    });
  };
  if (!hasher_.verify(std::move(password), stored, done)) reply(Fail(503, "vexi_busy"));
}

void AccountApi::resetPassword(const HttpRequest& request, const Json& body, HttpReply& reply) {
  const std::string email = NormalizedEmail(TextOr(body, "email"));
  std::string password = TextOr(body, "password");
  const std::string ticketDigest = SecretDigest(TextOr(body, "ticket"));
  if (!IsEmail(email)) return reply(Fail(400, "vexi_invalid_email"));
  if (!IsAcceptablePassword(password)) return reply(Fail(400, "vexi_weak_password"));
  std::optional<UserRecord> user = store_.userByEmail(email);
  if (!user || !store_.ticketValid(ticketDigest, email, "reset", wire::UnixSecondsNow())) {
    return reply(Fail(400, "vexi_ticket_invalid"));
  }
  auto done = [this, email, address = ClientSource(request.remoteAddress), userId = user->id, ticketDigest, reply](std::string hash) {
    finishSafely(reply, [&] {
      if (hash.empty()) return reply(Fail(503, "vexi_busy"));
      if (!store_.takeTicket(ticketDigest, email, "reset", wire::UnixSecondsNow())) {
        return reply(Fail(400, "vexi_ticket_invalid"));
      }
      store_.setPassword(userId, hash);
      // Whoever knew the old password is signed out everywhere.
      live_.endSessions(store_.deleteUserSessions(userId));
      loginFailures_.forget(LoginFailureKey(email, address));
      log_("account #" + std::to_string(userId) + " reset its password; its sessions ended");
      reply(Ok());
    });
  };
  if (!hasher_.hash(std::move(password), done)) reply(Fail(503, "vexi_busy"));
}

HttpResponse AccountApi::refresh(const Json& body) {
  const std::string token = TextOr(body, "refreshToken");
  if (token.empty() || token.size() > 256) return Fail(401, "vexi_session_invalid");
  const int64_t now = wire::UnixSecondsNow();
  const std::string digest = SecretDigest(token);
  bool reused = false;
  std::optional<SessionRecord> session = store_.sessionByRefresh(digest, now, &reused);
  if (reused) {
    // A rotated-away token came back: someone else holds a copy. The session ends.
    log_("session #" + std::to_string(session->id) + " ended: an old refresh token was used again");
    store_.deleteSession(session->id);
    live_.endSessions({session->id});
    return Fail(401, "vexi_session_invalid");
  }
  if (!session) return Fail(401, "vexi_session_invalid");
  std::optional<UserRecord> user = store_.userById(session->userId);
  if (!user || user->disabled) return Fail(401, "vexi_session_invalid");
  const std::string refreshToken = RandomHex(kTokenBytes);
  const std::string accessToken = RandomHex(kTokenBytes);
  const int64_t accessExpires = now + settings_.accessTtl;
  store_.rotateSession(session->id, digest, SecretDigest(refreshToken), SecretDigest(accessToken), accessExpires,
                       now + settings_.refreshTtl);
  return Ok({{"accessToken", accessToken},
             {"refreshToken", refreshToken},
             {"email", user->email},
             {"accessExpiresAt", accessExpires}});
}

HttpResponse AccountApi::issueSession(const UserRecord& user, const std::string& clientDeviceId) {
  const int64_t now = wire::UnixSecondsNow();
  const std::string refreshToken = RandomHex(kTokenBytes);
  const std::string accessToken = RandomHex(kTokenBytes);
  const int64_t accessExpires = now + settings_.accessTtl;
  store_.addSession(user.id, SecretDigest(refreshToken), SecretDigest(accessToken), accessExpires,
                    now + settings_.refreshTtl, clientDeviceId);
  return Ok({{"accessToken", accessToken},
             {"refreshToken", refreshToken},
             {"email", user.email},
             {"accessExpiresAt", accessExpires}});
}

HttpResponse AccountApi::logout(const SessionRecord& session, const Json& body) {
  // The bearer's session ends; a refresh token given along ends its own
  // session too when it is one of the same account's.
  std::vector<int64_t> ended{session.id};
  const std::string token = TextOr(body, "refreshToken");
  if (!token.empty() && token.size() <= 256) {
    bool reused = false;
    std::optional<SessionRecord> other = store_.sessionByRefresh(SecretDigest(token), wire::UnixSecondsNow(), &reused);
    if (other && !reused && other->userId == session.userId && other->id != session.id) ended.push_back(other->id);
  }
  for (int64_t id : ended) store_.deleteSession(id);
  live_.endSessions(ended);
  return Ok();
}

bool AccountApi::ownsDevice(int64_t userId, const std::string& deviceId) {
  std::optional<DeviceRecord> device = store_.device(deviceId);
  // An owner recorded before devices proved their keys counts again once its host has proven one.
  return device && device->ownerId == userId && store_.deviceKey(deviceId).has_value();
}

HttpResponse AccountApi::saveDevice(const SessionRecord& session, const Json& body) {
  const std::string deviceId = TextOr(body, "deviceId");
  const std::string name = TextOr(body, "name");
  const std::string platform = TextOr(body, "platform");
  if (!IsPlainId(deviceId)) return Fail(400, "vexi_invalid_device");
  if (!IsDisplayText(name, kMaxNameBytes) || !IsDisplayText(platform, kMaxPlatformBytes)) {
    return Fail(400, "vexi_bad_request");
  }
  std::optional<DeviceRecord> device = store_.device(deviceId);
  if (device && device->ownerId == session.userId) {
    // The account's own device: a name given renames it.
    if (!name.empty()) store_.renameDevice(deviceId, name, platform.empty() ? device->platform : platform);
  } else {
    // Ownership comes only from the device's signed-in host; anything else is a bookmark.
    if (store_.savedCount(session.userId) >= kMaxSavedDevices) return Fail(409, "vexi_device_limit");
    store_.saveDevice(session.userId, deviceId, name, platform);
  }
  live_.pushDevices(session.userId);
  return Ok();
}

HttpResponse AccountApi::removeDevice(const SessionRecord& session, const std::string& deviceId) {
  store_.unsaveDevice(session.userId, deviceId);
  // Releasing needs no proven key: an owner recorded before keys existed
  // lets another account's host claim the device this way.
  if (std::optional<DeviceRecord> device = store_.device(deviceId); device && device->ownerId == session.userId) {
    store_.disownDevice(deviceId);
  }
  live_.pushDevices(session.userId);
  return Ok();
}

HttpResponse AccountApi::takeover(const SessionRecord& session, const std::string& deviceId) {
  if (!ownsDevice(session.userId, deviceId)) return Fail(403, "vexi_not_my_device");
  const std::string reqId = live_.requestTakeover(session.userId, deviceId);
  if (reqId.empty()) return Fail(429, "vexi_too_many_requests");
  log_("takeover " + reqId + " of device " + deviceId + " asked by account #" + std::to_string(session.userId));
  return Ok({{"reqId", reqId}});
}

HttpResponse AccountApi::signalingToken(const SessionRecord& session, const std::string& deviceId, const Json& body) {
  const std::string userId = TextOr(body, "userId");
  if (!IsPlainId(userId)) return Fail(400, "vexi_invalid_user");
  // Only the account's own devices: another's channel needs that device's own consent (PIN).
  if (!ownsDevice(session.userId, deviceId)) return Fail(403, "vexi_not_my_device");
  if (settings_.signalTokenKey.empty()) return Fail(503, "vexi_upstream_unavailable");
  wire::JoinToken token;
  token.vhost = settings_.vhost;
  token.channel = deviceId;
  token.user = userId;
  token.expire = wire::UnixSecondsNow() + settings_.signalTokenTtl;
  token.interactive = true;
  return Ok({{"token", wire::MintJoinToken(token, settings_.signalTokenKey)}, {"expiresAt", token.expire}});
}

HttpResponse AccountApi::me(const SessionRecord& session) {
  std::optional<UserRecord> user = store_.userById(session.userId);
  if (!user) return Fail(401, "vexi_token_invalid");
  return Ok({{"email", user->email}, {"pairKey", user->pairKey}});
}

HttpResponse AccountApi::devicePreview(const SessionRecord& session, const std::string& deviceId) {
  if (!ownsDevice(session.userId, deviceId)) return Fail(403, "vexi_not_my_device");
  std::optional<std::string> jpeg = store_.preview(deviceId);
  if (!jpeg || jpeg->empty()) return Fail(404, "vexi_no_preview");
  return Ok({{"image", wire::Base64Encode(*jpeg)}, {"previewAt", store_.device(deviceId)->previewAt}});
}

HttpResponse AccountApi::hostPreview(const SessionRecord& session, const Json& body) {
  const std::string installId = TextOr(body, "installId");
  if (!IsPlainId(installId)) return Fail(400, "vexi_invalid_device");
  std::optional<DeviceRecord> device = store_.deviceOfInstall(installId, session.userId);
  if (!device || !ownsDevice(session.userId, device->deviceId)) return Fail(403, "vexi_not_my_device");
  std::string jpeg;
  const std::string image = TextOr(body, "image");
  if (image.size() > kMaxPreviewBytes * 4 / 3 + 4 || !wire::Base64Decode(image, &jpeg) ||
      jpeg.size() > kMaxPreviewBytes || !IsWholeJpeg(jpeg)) {
    return Fail(400, "vexi_bad_image");
  }
  // Versions only grow, even when two uploads share a millisecond.
  const int64_t stamp = std::max(wire::UnixSecondsNow() * 1000, std::max(lastPreviewStamp_, device->previewAt) + 1);
  lastPreviewStamp_ = stamp;
  store_.setPreview(device->deviceId, jpeg, stamp);
  live_.pushDevices(session.userId);
  return Ok({{"previewAt", stamp}});
}

HttpResponse AccountApi::hostOffline(const SessionRecord& session, const Json& body) {
  const std::string installId = TextOr(body, "installId");
  if (!IsPlainId(installId)) return Fail(400, "vexi_invalid_device");
  live_.hostOffline(session.userId, installId);
  return Ok();
}

void AccountApi::finishSafely(const HttpReply& reply, const std::function<void()>& finish) {
  try {
    finish();
  } catch (const std::exception& e) {
    log_(std::string("error finishing a request: ") + e.what());
    reply(Fail(500, "vexi_internal"));
  }
}

void AccountApi::housekeeping() {
  const auto now = WindowCounter::Clock::now();
  openRequests_.prune(now);
  codeRequests_.prune(now);
  loginFailures_.prune(now);
  addressFailures_.prune(now);
  store_.purgeExpired(wire::UnixSecondsNow());
}

}  // namespace orvan::internal
