#include "live_hub.h"

#include <sodium.h>

#include <algorithm>
#include <utility>

#include "account_rules.h"
#include "account_secrets.h"
#include "wire/device_claim.h"
#include "wire/json_limits.h"
#include "wire/join_token.h"

namespace orvan::internal {
namespace {

// Generous beyond the client's 1-second back-off start: the requester's
// answer to its HTTP request arrives before the failure does.
constexpr std::chrono::milliseconds kNoHostFailure{1500};
constexpr size_t kDeviceCodeDigits = 9;
constexpr size_t kChallengeNonceBytes = 32;

// Shaped as a device id: 32 lower-case hex digits. Installs made before
// device keys went by their device id, which every peer they paired with has
// seen; installs now go by their key's id (wire::DeviceKeyInstallId), of the
// same shape.
bool LooksLikeDeviceId(const std::string& id) {
  constexpr size_t kDeviceIdLength = 32;
  return id.size() == kDeviceIdLength && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A device key must be a point of the curve's prime-order group in its one
// canonical encoding. A small-order key (or a non-canonical encoding of one)
// is accepted by a plain Ed25519 verification with a matching degenerate
// signature over any message: it would prove nothing, yet be bound for good.
bool IsSoundDeviceKey(const std::string& publicKey) {
  return publicKey.size() == crypto_core_ed25519_BYTES &&
         crypto_core_ed25519_is_valid_point(reinterpret_cast<const unsigned char*>(publicKey.data())) == 1;
}

std::string StringField(const nlohmann::json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

LiveHub::LiveHub(AccountStore& store, ILiveOutput& output, LiveHubSettings settings,
                 std::function<void(const std::string&)> log)
    : store_(store), output_(output), settings_(settings), log_(std::move(log)) {}

void LiveHub::onOpen(LiveConnId id, int64_t userId, int64_t sessionId) {
  Conn& conn = conns_[id];
  conn.userId = userId;
  conn.sessionId = sessionId;
  conn.openedAt = conn.lastMessageAt = Clock::now();
  conn.allowance = settings_.messageBurst;
  conn.nonce = RandomHex(kChallengeNonceBytes);
  byUser_[userId].insert(id);
  send(id, wire::LiveChallenge(conn.nonce));
}

void LiveHub::onText(LiveConnId id, const std::string& text) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& conn = it->second;
  if (!withinRate(conn)) {
    log_("live #" + std::to_string(id) + " closed: too many messages");
    output_.closeConnection(id, kLiveClosePolicy, "too many messages");
    return;
  }
  nlohmann::json message = wire::ParseJsonBounded(text);
  if (!message.is_object()) return;
  const std::string type = StringField(message, "type");
  if (type == "ping") {
    send(id, {{"type", "pong"}});
  } else if (type == "hello") {
    hello(id, conn, message);
  } else if (type == "state" && conn.role == Role::kHost) {
    auto controlled = message.find("controlled");
    if (controlled != message.end() && (controlled->is_boolean() || controlled->is_number())) {
      setControlled(conn, controlled->is_boolean() ? controlled->get<bool>() : controlled->get<double>() != 0);
    }
  } else if (type == "released" && conn.role == Role::kHost) {
    released(id, StringField(message, "reqId"));
  }
}

bool LiveHub::withinRate(Conn& conn) {
  const Clock::time_point now = Clock::now();
  const double seconds = std::chrono::duration<double>(now - conn.lastMessageAt).count();
  conn.lastMessageAt = now;
  conn.allowance = std::min(settings_.messageBurst, conn.allowance + seconds * settings_.messagesPerSecond);
  if (conn.allowance < 1) return false;
  conn.allowance -= 1;
  return true;
}

void LiveHub::hello(LiveConnId id, Conn& conn, const nlohmann::json& message) {
  if (conn.role != Role::kNone) return;  // one hello per connection
  const std::string role = StringField(message, "role");
  if (role == "app") {
    conn.role = Role::kApp;
    nlohmann::json list = deviceList(conn.userId);
    list["type"] = "devices";
    send(id, list);
  } else if (role == "host") {
    helloHost(id, conn, message);
  } else {
    send(id, {{"type", "error"}, {"code", "vexi_bad_hello"}});
  }
}

void LiveHub::helloHost(LiveConnId id, Conn& conn, const nlohmann::json& message) {
  const std::string installId = StringField(message, "installId");
  std::string name = StringField(message, "name");
  std::string platform = StringField(message, "platform");
  if (!IsPlainId(installId) || !IsDisplayText(name, kMaxNameBytes) || !IsDisplayText(platform, kMaxPlatformBytes)) {
    send(id, {{"type", "error"}, {"code", "vexi_invalid_device"}});
    output_.closeConnection(id, kLiveClosePolicy, "invalid host hello");
    return;
  }
  // Nothing of the device changes, and its current host stays, until the
  // hello proves the device's key.
  const std::string code = provenDevice(conn, std::exchange(conn.nonce, std::string()), installId, message);
  if (code.empty()) {
    send(id, {{"type", "error"}, {"code", "vexi_device_unproven"}});
    output_.closeConnection(id, kLiveClosePolicy, "device not proven");
    return;
  }
  // The same install connected again: the newer connection is the host.
  if (auto old = hostByDevice_.find(code); old != hostByDevice_.end() && old->second != id) {
    const LiveConnId previous = old->second;
    auto prev = conns_.find(previous);
    const int64_t previousUser = prev != conns_.end() ? prev->second.userId : 0;
    if (prev != conns_.end()) {
      prev->second.role = Role::kNone;
      prev->second.deviceId.clear();
    }
    hostByDevice_.erase(old);
    output_.closeConnection(previous, kLiveCloseReplaced, "replaced by a newer connection");
    if (previousUser != 0 && previousUser != conn.userId) pushDevices(previousUser);
  }
  std::optional<DeviceRecord> before = store_.device(code);
  store_.ownDevice(code, installId, conn.userId, name, platform);
  if (before && before->ownerId != 0 && before->ownerId != conn.userId) {
    log_("device " + code + " now belongs to account #" + std::to_string(conn.userId) + " (was #" +
         std::to_string(before->ownerId) + ")");
    pushDevices(before->ownerId);
  }
  conn.role = Role::kHost;
  conn.installId = installId;
  conn.deviceId = code;
  auto controlled = message.find("controlled");
  conn.controlled = controlled != message.end() &&
                    (controlled->is_boolean() ? controlled->get<bool>() : controlled->is_number() && controlled->get<double>() != 0);
  hostByDevice_[code] = id;
  std::optional<UserRecord> user = store_.userById(conn.userId);
  const bool hasPreview = before && before->previewAt > 0;
  send(id, {{"type", "welcome"},
            {"deviceCode", code},
            {"pairKey", user ? user->pairKey : std::string()},
            {"preview", hasPreview}});
  pushDevices(conn.userId);
}

std::string LiveHub::provenDevice(const Conn& conn, const std::string& nonce, const std::string& installId,
                                  const nlohmann::json& message) {
  const std::string who = "host hello of account #" + std::to_string(conn.userId);
  std::optional<wire::DeviceClaim> claim = wire::ReadDeviceClaim(message);
  if (!claim || !wire::VerifyDeviceClaim(nonce, installId, *claim)) {
    log_(who + " refused: no valid device signature");
    return {};
  }
  if (!IsSoundDeviceKey(claim->publicKey)) {
    log_(who + " refused: its device key is a small-order or non-canonical point");
    return {};
  }
  // A device is known by its key; the install id only finds a device that has none yet.
  if (std::optional<std::string> bound = store_.deviceOfKey(claim->publicKey)) {
    // It may not name another device's install id: covers are uploaded by install id.
    // The install id its device is recorded under is its own, whoever else
    // named it before this device's first claim.
    std::optional<DeviceRecord> own = store_.device(*bound);
    std::optional<DeviceRecord> named =
        own && own->installId == installId ? std::nullopt : store_.deviceOfInstall(installId);
    if (named && named->deviceId != *bound) {
      log_(who + " refused: its key's device " + *bound + " named device " + named->deviceId + "'s install");
      return {};
    }
    return *bound;
  }
  const std::string code = store_.claimDeviceCode(installId, [] { return RandomDigits(kDeviceCodeDigits); });
  if (store_.deviceKey(code)) {
    log_(who + " refused: device " + code + " belongs to another key");
    return {};
  }
  // A device recorded before keys existed may go by an install id that its
  // peers have seen: its first key comes only from its owner's account (the
  // owner releases it for another one by removing it).
  std::optional<DeviceRecord> recorded = store_.device(code);
  if (recorded && recorded->ownerId != 0 && recorded->ownerId != conn.userId) {
    log_(who + " refused: device " + code + " has no key yet and belongs to account #" +
         std::to_string(recorded->ownerId));
    return {};
  }
  // A device id as install id that this key does not derive is such an id
  // whoever owns it or none: anyone it paired with knows it. Only the account
  // that owns its device binds a key to it; an unowned one stays unbound (its
  // install moves to its key's id and a code of its own).
  const bool legacyId = LooksLikeDeviceId(installId) && installId != wire::DeviceKeyInstallId(claim->publicKey);
  if (legacyId && (!recorded || recorded->ownerId != conn.userId)) {
    log_(who + " refused: device " + code + " goes by a device id as install id and is not this account's");
    return {};
  }
  if (!store_.bindDeviceKey(code, claim->publicKey, wire::UnixSecondsNow())) return {};
  log_("device " + code + " bound to its host's key");
  return code;
}

void LiveHub::setControlled(Conn& conn, bool controlled) {
  if (conn.controlled == controlled) return;
  conn.controlled = controlled;
  pushDevices(conn.userId);
}

void LiveHub::released(LiveConnId id, const std::string& reqId) {
  auto it = takeovers_.find(reqId);
  // Only the host the request went to may answer it.
  if (it == takeovers_.end() || it->second.host != id) return;
  finishTakeover(reqId, true);
}

void LiveHub::finishTakeover(const std::string& reqId, bool ready) {
  auto it = takeovers_.find(reqId);
  if (it == takeovers_.end()) return;
  const int64_t userId = it->second.userId;
  takeovers_.erase(it);
  const nlohmann::json message{{"type", ready ? "takeover_ready" : "takeover_failed"}, {"reqId", reqId}};
  const std::string text = message.dump();
  auto conns = byUser_.find(userId);
  if (conns == byUser_.end()) return;
  for (LiveConnId conn : conns->second) {
    auto c = conns_.find(conn);
    if (c != conns_.end() && c->second.role == Role::kApp) output_.sendText(conn, text);
  }
}

void LiveHub::onClosed(LiveConnId id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  const Conn conn = it->second;
  conns_.erase(it);
  auto user = byUser_.find(conn.userId);
  if (user != byUser_.end()) {
    user->second.erase(id);
    if (user->second.empty()) byUser_.erase(user);
  }
  if (conn.role == Role::kHost) {
    auto host = hostByDevice_.find(conn.deviceId);
    if (host != hostByDevice_.end() && host->second == id) hostByDevice_.erase(host);
    std::vector<std::string> failed;
    for (const auto& [reqId, takeover] : takeovers_) {
      if (takeover.host == id) failed.push_back(reqId);
    }
    for (const std::string& reqId : failed) finishTakeover(reqId, false);
    pushDevices(conn.userId);
  }
}

void LiveHub::tick(Clock::time_point now) {
  std::vector<std::string> overdue;
  for (const auto& [reqId, takeover] : takeovers_) {
    if (takeover.deadline <= now) overdue.push_back(reqId);
  }
  for (const std::string& reqId : overdue) finishTakeover(reqId, false);
  for (const auto& [id, conn] : conns_) {
    if (conn.role == Role::kNone && conn.deviceId.empty() && now - conn.openedAt >= settings_.helloTimeout) {
      output_.closeConnection(id, kLiveClosePolicy, "no hello");
    }
  }
}

nlohmann::json LiveHub::deviceList(int64_t userId) const {
  nlohmann::json devices = nlohmann::json::array();
  for (const DeviceRecord& device : store_.ownedDevices(userId)) {
    auto host = hostByDevice_.find(device.deviceId);
    bool online = false;
    bool controlled = false;
    if (host != hostByDevice_.end()) {
      auto conn = conns_.find(host->second);
      online = conn != conns_.end() && conn->second.userId == userId;
      controlled = online && conn->second.controlled;
    }
    devices.push_back({{"deviceId", device.deviceId},
                       {"name", device.name},
                       {"platform", device.platform},
                       {"mine", true},
                       {"online", online},
                       {"controlled", controlled},
                       {"previewAt", device.previewAt}});
  }
  // Saved by hand: another account's device or none; its presence is not this account's business.
  for (const DeviceRecord& device : store_.savedDevices(userId)) {
    devices.push_back({{"deviceId", device.deviceId},
                       {"name", device.name},
                       {"platform", device.platform},
                       {"mine", false},
                       {"online", false},
                       {"controlled", false},
                       {"previewAt", 0}});
  }
  return {{"devices", std::move(devices)}};
}

void LiveHub::pushDevices(int64_t userId) {
  auto conns = byUser_.find(userId);
  if (conns == byUser_.end()) return;
  std::string text;
  for (LiveConnId id : conns->second) {
    auto c = conns_.find(id);
    if (c == conns_.end() || c->second.role != Role::kApp) continue;
    if (text.empty()) {
      nlohmann::json message = deviceList(userId);
      message["type"] = "devices";
      text = message.dump();
    }
    output_.sendText(id, text);
  }
}

std::string LiveHub::requestTakeover(int64_t userId, const std::string& deviceId) {
  size_t open = 0;
  for (const auto& [id, pending] : takeovers_) {
    if (pending.userId != userId) continue;
    if (pending.deviceId == deviceId) return id;
    ++open;
  }
  if (open >= settings_.maxTakeoversPerAccount) return {};
  const std::string reqId = RandomHex(16);
  Takeover& takeover = takeovers_[reqId];
  takeover.userId = userId;
  takeover.deviceId = deviceId;
  auto host = hostByDevice_.find(deviceId);
  auto conn = host != hostByDevice_.end() ? conns_.find(host->second) : conns_.end();
  if (conn == conns_.end() || conn->second.userId != userId) {
    takeover.deadline = Clock::now() + kNoHostFailure;
    return reqId;
  }
  takeover.host = host->second;
  takeover.deadline = Clock::now() + settings_.takeoverTimeout;
  send(host->second, {{"type", "takeover"}, {"reqId", reqId}});
  return reqId;
}

void LiveHub::endSessions(const std::vector<int64_t>& sessionIds) {
  const std::string revoked = nlohmann::json{{"type", "session_revoked"}}.dump();
  for (const auto& [id, conn] : conns_) {
    if (std::find(sessionIds.begin(), sessionIds.end(), conn.sessionId) == sessionIds.end()) continue;
    output_.sendText(id, revoked);
    output_.closeConnection(id, kLiveCloseUnauthorized, "session ended");
  }
}

void LiveHub::hostOffline(int64_t userId, const std::string& installId) {
  for (const auto& [id, conn] : conns_) {
    if (conn.userId == userId && conn.role == Role::kHost && conn.installId == installId) {
      output_.closeConnection(id, 1000, "host signed off");
    }
  }
}

void LiveHub::send(LiveConnId id, const nlohmann::json& message) { output_.sendText(id, message.dump()); }

}  // namespace orvan::internal
