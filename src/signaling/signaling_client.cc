#include "signaling/signaling_client.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/webrtc_compat.h"
#include "signaling/ws_transport.h"

namespace orvan {
namespace {

using json = nlohmann::json;

constexpr int64_t kWorkerTickMs = 250;
constexpr int64_t kRetransmitIntervalMs = 3000;
constexpr int64_t kKeepAliveIntervalMs = 6000;
constexpr int32_t kRequestRetries = 3;
constexpr int32_t kDefaultReconnectAllowance = 5;
constexpr int64_t kDefaultReconnectWindowMs = 30000;
// A connection that stayed up this long starts a new reconnect streak...
constexpr int64_t kStreakRestartUptimeMs = 20000;
// ...or this long once the server had accepted the join.
constexpr int64_t kStreakRestartJoinedUptimeMs = 5000;
constexpr int kFirstTerminalCloseCode = 4401;
constexpr int kLastTerminalCloseCode = 4410;
constexpr int kNonTerminalCloseCode = 4406;
constexpr double kReconnectBaseDelaySec = 2.0;
constexpr double kReconnectMaxDelaySec = 4.0;
constexpr double kReconnectMinDelaySec = 1.0;
constexpr int kReconnectMaxExponent = 15;
// Once the server had accepted the client into its room, an outage longer
// than the window does not end the session: the attempts go on, this far
// apart, until the owner disconnects or a close code forbids them.
constexpr double kAdmittedRetryDelaySec = 10.0;
constexpr double kReconnectJitterSec = 0.2;
constexpr int kErrorCodeCallFull = 1001;
constexpr int kErrorCodePublishFull = 1002;
constexpr int kErrorCodeOtherString = 1000;
constexpr char kTimeoutText[] = "signaling timeout: no ACK";
constexpr char kServerErrorText[] = "server error";
constexpr char kConnectionFailedReason[] = "connection failed";

bool isTerminalCloseCode(int code) {
  return code >= kFirstTerminalCloseCode && code <= kLastTerminalCloseCode &&
         code != kNonTerminalCloseCode;
}

// Whether `reply` is the server's answer to a request of type `request`.
bool answersRequest(const std::string& request, const std::string& reply) {
  if (reply == "ERROR") return true;
  if (request == "JOIN") return reply == "JOIN_OK";
  if (request == "AUTH") return reply == "AUTH_OK";
  if (request == "PING") return reply == "PONG";
  if (request == "ROOM_SYNC") return reply == "ROOM_SNAPSHOT";
  return reply == "MESSAGE_ACK";
}

// Code of an ERROR payload member; -1 when it does not fit 32 bits.
int32_t numericErrorCode(const json& code) {
  if (code.is_number_unsigned()) {
    uint64_t v = code.get<uint64_t>();
    return v <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? static_cast<int32_t>(v)
                                                                          : -1;
  }
  double v = code.is_number_integer() ? static_cast<double>(code.get<int64_t>())
                                      : std::trunc(code.get<double>());
  if (!(v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max())) {
    return -1;
  }
  return static_cast<int32_t>(v);
}

std::pair<int, std::string> errorOutcome(const std::string& payload) {
  int code = -1;
  std::string text = kServerErrorText;
  json p = json::parse(payload.empty() ? std::string("{}") : payload, nullptr, false);
  if (!p.is_object()) return {code, text};
  auto message = p.find("message");
  if (message != p.end() && message->is_string()) text = message->get<std::string>();
  auto c = p.find("code");
  if (c != p.end()) {
    if (c->is_number()) {
      code = numericErrorCode(*c);
    } else if (c->is_string()) {
      const std::string s = c->get<std::string>();
      code = s == "call_full"      ? kErrorCodeCallFull
             : s == "publish_full" ? kErrorCodePublishFull
                                   : kErrorCodeOtherString;
      text = s + ": " + text;
    }
  }
  return {code, text};
}

void logTransportLine(internal::WsLogLevel level, const std::string& line) {
  switch (level) {
    case internal::WsLogLevel::kVerbose:
      RTC_LOG(LS_VERBOSE) << line;
      break;
    case internal::WsLogLevel::kInfo:
      RTC_LOG(LS_INFO) << line;
      break;
    case internal::WsLogLevel::kWarning:
      RTC_LOG(LS_WARNING) << line;
      break;
    case internal::WsLogLevel::kError:
      RTC_LOG(LS_ERROR) << line;
      break;
  }
}

}  // namespace

class SignalingClient::Impl : public internal::WsTransport {
 public:
  using WsTransport::WsTransport;
};

SignalingClient::SignalingClient(const std::string& url, Dispatcher dispatcher, double timeSpeed)
    : dispatcher_(std::move(dispatcher)),
      callbackGeneration_(std::make_shared<std::atomic<uint64_t>>(0)),
      url_(url),
      reconnectEnabled_(true),
      reconnectAllowance_(kDefaultReconnectAllowance),
      reconnectWindowMs_(kDefaultReconnectWindowMs),
      timeSpeed_(timeSpeed > 0 ? timeSpeed : 1.0),
      clockOrigin_(std::chrono::steady_clock::now()),
      clockOriginMs_(std::chrono::duration_cast<std::chrono::milliseconds>(
                         clockOrigin_.time_since_epoch())
                         .count() +
                     1) {
  if (!dispatcher_) throw std::invalid_argument("Signaling callback dispatcher is required");
  // libwebrtc makes its logging lock on first use, behind a guard that
  // ThreadSanitizer cannot see through; made here, before the transport's
  // thread can log, every later use is ordered after its making.
  rtc::LogMessage::GetLogToStream(nullptr);
  internal::WsTransportHandlers handlers;
  handlers.onOpen = [this] { handleOpen(); };
  handlers.onClose = [this](int code, const std::string& reason) { handleClose(code, reason); };
  handlers.onError = [this](int code, const std::string& message) { handleError(code, message); };
  handlers.onMessage = [this](const std::string& text) { processMessage(text); };
  handlers.log = logTransportLine;
  impl_ = std::make_unique<Impl>(std::move(handlers));
  RTC_LOG(LS_INFO) << "SignalingClient created with URL: " << url;
}

SignalingClient::~SignalingClient() {
  disconnect();
  callbackGeneration_->fetch_add(1);
}

// Steady milliseconds, never 0, advancing `timeSpeed_` times faster than real time.
int64_t SignalingClient::nowMs() const {
  std::chrono::duration<double, std::milli> real = std::chrono::steady_clock::now() - clockOrigin_;
  return clockOriginMs_ + static_cast<int64_t>(real.count() * timeSpeed_);
}

void SignalingClient::postCallback(Task task) {
  if (!task) return;
  auto generation = callbackGeneration_;
  const uint64_t postedAt = generation->load();
  dispatcher_([generation, postedAt, task = std::move(task)] {
    if (generation->load() == postedAt) task();
  });
}

void SignalingClient::setState(ConnectionState s) {
  StateCallback callback;
  CloseInfo info;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    if (s == state_) return;
    state_ = s;
    callback = onState_;
    info = lastClose_;
  }
  RTC_LOG(LS_INFO) << "Signaling room state -> " << static_cast<int>(s);
  if (callback) postCallback([callback, s, info] { callback(s, info); });
}

int SignalingClient::connect() {
  std::lock_guard<std::mutex> connection(connectionLock_);
  if (connected_.load()) {
    RTC_LOG(LS_WARNING) << "Already connected";
    return 0;
  }
  std::string url;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    url = url_;
  }
  RTC_LOG(LS_INFO) << "Connecting to signaling server: " << url;
  callbackGeneration_->fetch_add(1);
  userClosed_.store(false);
  reconnectAttempt_.store(0);
  admitted_.store(false);
  windowNoticeLogged_.store(false);
  connectedAtMs_.store(0);
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    windowStartMs_ = 0;
  }
  setState(CONNECTION_STATE_CONNECTING);
  startWorker();

  int result = openTransport();
  if (result != 0) RTC_LOG(LS_ERROR) << "Failed to initiate WebSocket connection";
  return result;
}

int SignalingClient::openTransport() {
  std::string url;
  std::string token;
  internal::WsTlsOptions tls;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    url = url_;
    token = authToken_;
    tls.caFile = trustedCaFile_;
  }
  return impl_->connect(url, token, tls);
}

void SignalingClient::disconnect() {
  std::lock_guard<std::mutex> connection(connectionLock_);
  userClosed_.store(true);
  stopWorker();
  impl_->disconnect();
  callbackGeneration_->fetch_add(1);
  connected_.store(false);
  joined_.store(false);
  admitted_.store(false);
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    inflight_.clear();
    reconnectPending_ = false;
  }
  setState(CONNECTION_STATE_DISCONNECTED);
  RTC_LOG(LS_INFO) << "Disconnected from signaling server";
}

bool SignalingClient::isConnected() const { return connected_.load(); }

void SignalingClient::setUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(stateLock_);
  url_ = url;
}

void SignalingClient::setAuthToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(stateLock_);
  authToken_ = token;
}

void SignalingClient::setEnvelopeContext(const EnvelopeContext& context) {
  std::lock_guard<std::mutex> lock(stateLock_);
  envelopeContext_ = context;
}

void SignalingClient::setReconnectPolicy(bool enabled, int32_t allowance) {
  std::lock_guard<std::mutex> lock(stateLock_);
  reconnectEnabled_ = enabled;
  reconnectAllowance_ = allowance;
}

void SignalingClient::setReconnectWindow(int64_t ms) {
  std::lock_guard<std::mutex> lock(stateLock_);
  reconnectWindowMs_ = ms;
}

void SignalingClient::setTrustedCaFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(stateLock_);
  trustedCaFile_ = path;
}

void SignalingClient::setCallbacks(OpenCallback onOpen, CloseCallback onClose,
                                   ErrorCallback onError) {
  std::lock_guard<std::mutex> lock(stateLock_);
  onOpen_ = std::move(onOpen);
  onClose_ = std::move(onClose);
  onError_ = std::move(onError);
}

void SignalingClient::setMessageCallback(MessageCallback onMessage) {
  std::lock_guard<std::mutex> lock(stateLock_);
  onMessage_ = std::move(onMessage);
}

void SignalingClient::setStateCallback(StateCallback onState) {
  std::lock_guard<std::mutex> lock(stateLock_);
  onState_ = std::move(onState);
}

// ---- connection state and reconnect -------------------------------------

void SignalingClient::startWorker() {
  if (workerRunning_.exchange(true)) return;
  nextPingAtMs_ = nowMs() + kKeepAliveIntervalMs;
  worker_ = std::thread([this] { workerLoop(); });
}

void SignalingClient::stopWorker() {
  {
    std::lock_guard<std::mutex> lock(workerLock_);
    workerRunning_.store(false);
  }
  workerWake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void SignalingClient::handleOpen() {
  connected_.store(true);
  connectedAtMs_.store(nowMs());
  OpenCallback callback;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    lastClose_ = CloseInfo{};
    callback = onOpen_;
  }
  setState(CONNECTION_STATE_CONNECTED);
  if (callback) postCallback([callback] { callback(); });
}

void SignalingClient::handleClose(int code, const std::string& reason) {
  const int64_t now = nowMs();
  const int64_t openedAt = connectedAtMs_.exchange(0);
  const int64_t uptime = openedAt > 0 && connected_.load() ? now - openedAt : -1;
  const bool restartStreak = uptime >= kStreakRestartUptimeMs ||
                             (uptime >= kStreakRestartJoinedUptimeMs && joined_.load());
  if (restartStreak) {
    reconnectAttempt_.store(0);
    windowNoticeLogged_.store(false);
  }
  connected_.store(false);
  joined_.store(false);
  const bool terminal = isTerminalCloseCode(code);

  const int32_t n = reconnectAttempt_.load();
  const double jitterSec = ((std::rand() % 201) - 100) * kReconnectJitterSec / 100.0;
  double delaySec = std::min(kReconnectBaseDelaySec +
                                 std::pow(2.0, std::min(n, kReconnectMaxExponent)) / 10.0,
                             kReconnectMaxDelaySec) +
                    jitterSec;
  if (delaySec < kReconnectMinDelaySec) delaySec = kReconnectMinDelaySec;
  int64_t delayMs = static_cast<int64_t>(delaySec * 1000.0);

  const bool userClosed = userClosed_.load();
  const bool admitted = admitted_.load();
  bool willReconnect = false;
  bool beyondWindow = false;
  CloseCallback callback;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    if (restartStreak || windowStartMs_ == 0) windowStartMs_ = now;
    const bool allowed = reconnectEnabled_ && reconnectAllowance_ > 0;
    beyondWindow = now + delayMs - windowStartMs_ > reconnectWindowMs_;
    willReconnect = !terminal && !userClosed && allowed && (!beyondWindow || admitted);
    if (!userClosed) lastClose_ = CloseInfo{code, terminal, !terminal && !willReconnect && allowed};
    callback = onClose_;
  }
  if (willReconnect && beyondWindow) {
    delayMs = static_cast<int64_t>((kAdmittedRetryDelaySec + jitterSec) * 1000.0);
    if (!windowNoticeLogged_.exchange(true)) {
      RTC_LOG(LS_WARNING) << "Signaling reconnect window used up while joined; still "
                             "reconnecting every "
                          << static_cast<int64_t>(kAdmittedRetryDelaySec * 1000.0)
                          << "ms until the session is left";
    }
  }
  if (willReconnect) {
    setState(CONNECTION_STATE_RECONNECTING);
    scheduleReconnect(reason, n + 1, delayMs);
  } else if (!userClosed) {
    setState(CONNECTION_STATE_FAILED);
  }
  if (callback && !userClosed) {
    const bool closedForGood = !willReconnect;
    postCallback([callback, code, reason, closedForGood] { callback(code, reason, closedForGood); });
  }
}

void SignalingClient::handleError(int code, const std::string& message) {
  ErrorCallback callback;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    callback = onError_;
  }
  if (callback) postCallback([callback, code, message] { callback(code, message); });
}

void SignalingClient::scheduleReconnect(const std::string& reason, int32_t attempt,
                                        int64_t delayMs) {
  reconnectAttempt_.store(attempt);
  const int64_t now = nowMs();
  std::lock_guard<std::mutex> lock(stateLock_);
  RTC_LOG(LS_INFO) << "Signaling reconnect #" << attempt << " in " << delayMs << "ms (" << reason
                   << ", " << (now - windowStartMs_) << "ms into a " << reconnectWindowMs_
                   << "ms window)";
  reconnectAtMs_ = now + delayMs;
  reconnectPending_ = true;
}

void SignalingClient::workerLoop() {
  const auto tick = std::chrono::duration<double, std::milli>(kWorkerTickMs / timeSpeed_);
  while (workerRunning_.load()) {
    {
      std::unique_lock<std::mutex> lock(workerLock_);
      workerWake_.wait_for(lock, tick, [this] { return !workerRunning_.load(); });
    }
    if (!workerRunning_.load()) break;

    const int64_t now = nowMs();
    bool reconnectDue = false;
    {
      std::lock_guard<std::mutex> lock(stateLock_);
      if (reconnectPending_ && now >= reconnectAtMs_) {
        reconnectPending_ = false;
        reconnectDue = true;
      }
    }
    if (reconnectDue && !userClosed_.load()) {
      RTC_LOG(LS_INFO) << "Signaling reconnect attempt " << reconnectAttempt_.load();
      setState(CONNECTION_STATE_CONNECTING);
      // An attempt that cannot even start counts as a failed connection, so
      // the policy schedules the next one or gives up instead of staying in
      // "connecting" for good.
      if (openTransport() != 0 && !userClosed_.load()) {
        handleClose(0, kConnectionFailedReason);
      }
      continue;
    }
    if (!connected_.load()) continue;
    keepAlive(now);
    retransmitDue(now);
  }
}

// ---- sending ----------------------------------------------------------------

int SignalingClient::sendOnSocket(const std::string& text) {
  if (!connected_.load()) {
    RTC_LOG(LS_WARNING) << "Cannot send: not connected";
    return -1;
  }
  return impl_->send(text);
}

int SignalingClient::sendTracked(const char* type, int32_t retries, Completion completion,
                                 const Encoder& encode) {
  EnvelopeContext context;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    context = envelopeContext_;
  }
  const int64_t seq = sequenceCounter_.fetch_add(1) + 1;
  std::string text;
  try {
    text = encode(context, seq);
  } catch (const std::exception& e) {
    // Text that is not UTF-8 cannot go on the wire; refusing it beats
    // sending something the caller did not write.
    RTC_LOG(LS_ERROR) << "Signaling " << type << " seq=" << seq << " not sent: " << e.what();
    return -1;
  }
  return sendReliable(text, type, seq, retries, std::move(completion));
}

int SignalingClient::sendReliable(const std::string& text, const std::string& type, int64_t seq,
                                  int32_t retries, Completion completion) {
  const bool passesGate = type == "JOIN" || type == "AUTH";
  std::set<std::string> fields;
  if (type == "CONTROL") {
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_object()) {
      auto payload = parsed.find("payload");
      if (payload != parsed.end() && payload->is_object()) {
        for (auto it = payload->begin(); it != payload->end(); ++it) fields.insert(it.key());
      }
    }
  }
  const bool canSend = connected_.load() && (joined_.load() || passesGate);
  const bool tracked = retries > 0 || static_cast<bool>(completion);
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    if (type == "CONTROL") revokeSupersededControlsLocked(fields);
    if (tracked) {
      Inflight& entry = inflight_[seq];
      entry = Inflight{text, type, std::move(fields), retries, nowMs() + kRetransmitIntervalMs,
                       canSend, std::move(completion)};
    }
  }
  if (canSend) return sendOnSocket(text);
  RTC_LOG(LS_INFO) << "Signaling gate closed (connected=" << (connected_.load() ? 1 : 0)
                   << " joined=" << (joined_.load() ? 1 : 0) << "), queued " << type
                   << " seq=" << seq;
  // An untracked message is dropped here; saying so is the only honest answer.
  return tracked ? 0 : -1;
}

void SignalingClient::revokeSupersededControlsLocked(const std::set<std::string>& fields) {
  if (fields.empty()) return;
  for (auto it = inflight_.begin(); it != inflight_.end();) {
    const Inflight& entry = it->second;
    bool overlaps = entry.type == "CONTROL" &&
                    std::any_of(entry.fields.begin(), entry.fields.end(),
                                [&fields](const std::string& f) { return fields.count(f) > 0; });
    it = overlaps ? inflight_.erase(it) : std::next(it);
  }
}

void SignalingClient::flushPendingLocked(int64_t now) {
  for (auto& [seq, entry] : inflight_) {
    if (entry.armed) continue;
    entry.armed = true;
    entry.nextSendAtMs = now + kRetransmitIntervalMs;
  }
}

int SignalingClient::sendAuth(const std::string& token) {
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    authToken_ = token;
  }
  return sendTracked("AUTH", kRequestRetries, nullptr,
                     [&](const EnvelopeContext& ctx, int64_t seq) {
                       return MessageCodec::encodeAuth(ctx, token, seq);
                     });
}

int SignalingClient::sendJoin(bool reconnect, int lowStream, int publishing,
                              Completion completion) {
  return sendTracked("JOIN", kRequestRetries, std::move(completion),
                     [&](const EnvelopeContext& ctx, int64_t seq) {
                       return MessageCodec::encodeJoin(ctx, reconnect, lowStream, publishing, seq);
                     });
}

int SignalingClient::sendLeave(const std::string& reason, Completion completion) {
  return sendTracked("LEAVE", 0, std::move(completion),
                     [&](const EnvelopeContext& ctx, int64_t seq) {
                       return MessageCodec::encodeLeave(ctx, reason, seq);
                     });
}

int SignalingClient::sendRoomSync(const std::string& roomEpoch, int64_t needVer, bool fresh,
                                  Completion completion) {
  return sendTracked("ROOM_SYNC", 0, std::move(completion),
                     [&](const EnvelopeContext& ctx, int64_t seq) {
                       return MessageCodec::encodeRoomSync(ctx, roomEpoch, needVer, fresh, seq);
                     });
}

int SignalingClient::sendBye(const std::string& targetUser) {
  return sendTracked("BYE", 0, nullptr, [&](const EnvelopeContext& ctx, int64_t seq) {
    return MessageCodec::encodeBye(ctx, targetUser, seq);
  });
}

int SignalingClient::sendKick(const std::string& targetUser, Completion completion) {
  return sendTracked("KICK", kRequestRetries, std::move(completion),
                     [&](const EnvelopeContext& ctx, int64_t seq) {
                       return MessageCodec::encodeKick(ctx, targetUser, seq);
                     });
}

int SignalingClient::sendOffer(const std::string& targetUser, const std::string& sdp,
                               const std::string& mid) {
  return sendTracked("OFFER", kRequestRetries, nullptr,
                     [&](const EnvelopeContext& ctx, int64_t seq) {
                       return MessageCodec::encodeOffer(ctx, targetUser, sdp, mid, seq);
                     });
}

int SignalingClient::sendAnswer(const std::string& targetUser, const std::string& sdp,
                                const std::string& mid) {
  return sendTracked("ANSWER", kRequestRetries, nullptr,
                     [&](const EnvelopeContext& ctx, int64_t seq) {
                       return MessageCodec::encodeAnswer(ctx, targetUser, sdp, mid, seq);
                     });
}

int SignalingClient::sendIceCandidate(const std::string& targetUser, const std::string& candidate,
                                      const std::string& sdpMid, int sdpMLineIndex) {
  return sendTracked("ICE", kRequestRetries, nullptr,
                     [&](const EnvelopeContext& ctx, int64_t seq) {
                       return MessageCodec::encodeIceCandidate(ctx, targetUser, candidate, sdpMid,
                                                               sdpMLineIndex, seq);
                     });
}

int SignalingClient::sendMessage(const std::string& message, const std::string& targetUser,
                                 Completion completion, const std::string& ch, bool reliable) {
  if (!reliable) completion = nullptr;
  return sendTracked("MESSAGE", reliable ? kRequestRetries : 0, std::move(completion),
                     [&](const EnvelopeContext& ctx, int64_t seq) {
                       return MessageCodec::encodeMessage(ctx, message, targetUser, seq, ch);
                     });
}

int SignalingClient::sendControl(bool audio, bool video, const std::string& videoSource,
                                 const std::string& videoOffReason, int lowStream, int publishing,
                                 Completion completion) {
  return sendTracked("CONTROL", kRequestRetries, std::move(completion),
                     [&](const EnvelopeContext& ctx, int64_t seq) {
                       return MessageCodec::encodeControl(ctx, audio, video, videoSource,
                                                          videoOffReason, lowStream, publishing,
                                                          seq);
                     });
}

int SignalingClient::sendAudioControl(bool audio) {
  return sendTracked("CONTROL", kRequestRetries, nullptr,
                     [&](const EnvelopeContext& ctx, int64_t seq) {
                       return MessageCodec::encodeAudioControl(ctx, audio, seq);
                     });
}

int SignalingClient::sendAdminAck(const std::string& commandId, bool publishAudioAllowed,
                                  bool publishVideoAllowed, const std::string& result) {
  return sendTracked("ADMIN_ACK", kRequestRetries, nullptr,
                     [&](const EnvelopeContext& ctx, int64_t seq) {
                       return MessageCodec::encodeAdminAck(ctx, commandId, publishAudioAllowed,
                                                           publishVideoAllowed, result, seq);
                     });
}

int SignalingClient::sendRaw(const std::string& text) {
  if (!connected_.load()) {
    RTC_LOG(LS_WARNING) << "Cannot send: not connected";
    return -1;
  }
  return impl_->send(text);
}

// ---- worker: keep-alive and retransmission -----------------------------------

void SignalingClient::keepAlive(int64_t now) {
  if (now < nextPingAtMs_) return;
  nextPingAtMs_ = now + kKeepAliveIntervalMs;
  EnvelopeContext context;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    context = envelopeContext_;
  }
  const int64_t seq = sequenceCounter_.fetch_add(1) + 1;
  try {
    sendOnSocket(MessageCodec::encodePing(context, seq));
  } catch (const std::exception& e) {
    RTC_LOG(LS_ERROR) << "Signaling PING seq=" << seq << " not sent: " << e.what();
  }
}

void SignalingClient::retransmitDue(int64_t now) {
  std::vector<std::string> resend;
  std::vector<Completion> timedOut;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    for (auto it = inflight_.begin(); it != inflight_.end();) {
      Inflight& entry = it->second;
      if (!entry.armed || entry.nextSendAtMs > now) {
        ++it;
        continue;
      }
      if (entry.retriesLeft >= 1) {
        --entry.retriesLeft;
        entry.nextSendAtMs = now + kRetransmitIntervalMs;
        resend.push_back(entry.text);
        ++it;
      } else {
        if (entry.completion) timedOut.push_back(std::move(entry.completion));
        it = inflight_.erase(it);
      }
    }
  }
  for (const std::string& text : resend) sendOnSocket(text);
  for (Completion& completion : timedOut) {
    postCallback([completion = std::move(completion)] { completion(-1, kTimeoutText); });
  }
}

// ---- inbound ----------------------------------------------------------------

void SignalingClient::processMessage(const std::string& rawText) {
  const DecodedMessage message = MessageCodec::decode(rawText);
  // Bodies carry tokens, SDP and user text: log the envelope's shape only.
  RTC_LOG(LS_VERBOSE) << "Received message: type=" << message.type << " seq=" << message.seq
                      << " length=" << rawText.size();
  if (message.type.empty()) {
    RTC_LOG(LS_WARNING) << "Failed to decode message";
    return;
  }
  // Only the server's own JOIN_OK opens the gate; a relayed copy would carry
  // the sender's id.
  if (message.type == "JOIN_OK" && message.from.empty()) {
    joined_.store(true);
    admitted_.store(true);
    std::vector<std::string> held;
    {
      std::lock_guard<std::mutex> lock(stateLock_);
      for (const auto& [seq, entry] : inflight_) {
        if (!entry.armed) held.push_back(entry.text);
      }
      flushPendingLocked(nowMs());
    }
    for (const std::string& text : held) sendOnSocket(text);
  }

  MessageCallback forward;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    forward = onMessage_;
  }
  auto post = [this, &forward, &message, &rawText] {
    if (!forward) return;
    postCallback([forward, type = message.type, rawText] { forward(type, rawText); });
  };

  if (message.type == "PONG") {
    resolveInflight(message);
    if (message.payload.find("\"roomVer\"") != std::string::npos) post();
    return;
  }
  const bool resolved = resolveInflight(message);
  if (message.type == "MESSAGE_ACK") return;
  if (message.type == "ERROR" && resolved) {
    RTC_LOG(LS_INFO) << "Signaling ERROR seq=" << message.seq
                     << " handled by its request's completion";
    return;
  }
  RTC_LOG(LS_INFO) << "Signaling received: type=" << message.type << " from=" << message.from;
  post();
}

bool SignalingClient::resolveInflight(const DecodedMessage& message) {
  // Replies come from the server itself (empty `from`); a peer's message that
  // happens to carry the same number answers nothing.
  if (message.seq == 0 || !message.from.empty()) return false;
  Completion completion;
  bool isLeave = false;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    auto it = inflight_.find(message.seq);
    if (it == inflight_.end() || !answersRequest(it->second.type, message.type)) return false;
    isLeave = it->second.type == "LEAVE";
    completion = std::move(it->second.completion);
    inflight_.erase(it);
  }
  if (!completion) return false;

  int code = 0;
  std::string text;
  if (message.type == "ERROR") std::tie(code, text) = errorOutcome(message.payload);

  if (isLeave) {
    try {
      completion(code, text);
    } catch (const std::exception& e) {
      RTC_LOG(LS_ERROR) << "LEAVE completion threw: " << e.what();
    }
  } else {
    postCallback([completion = std::move(completion), code, text] { completion(code, text); });
  }
  return true;
}

}  // namespace orvan
