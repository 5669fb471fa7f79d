#include "session/pairing/host_pairing.h"

#include <cstdio>

#include "session/pairing/pairing_proof.h"
#include "session/pairing/secure_random.h"
#include "session/protocol/control_message.h"
#include "wire/hmac_hex.h"

namespace kestov {
namespace {

constexpr std::string_view kHelloPrefix = "pair:hello=";
constexpr std::string_view kPinPrefix = "pair:pin=";
constexpr std::string_view kProofPrefix = "pair:proof=";
constexpr std::string_view kPasswordProofPrefix = "pair:password-proof=";
constexpr std::string_view kPing = "pair:ping";
constexpr std::string_view kResumePrefix = "pair:resume=";
constexpr std::string_view kResumeProofPrefix = "pair:resume-proof=";
constexpr std::string_view kResumeChallengePrefix = "pair:resume-challenge=";
constexpr std::string_view kResumeKeyPrefix = "pair:resume-key=";

constexpr std::string_view kTakeoverSuffix = ",acct,takeover";
constexpr size_t kNonceBytes = 16;
constexpr size_t kDeviceIdLength = 32;
constexpr double kKickedSeconds = 60;
constexpr double kLostMemorySeconds = 600;
constexpr double kLostNoticeSeconds = 2;
constexpr double kPasswordChallengeSeconds = 120;
constexpr const char* kHiddenPin = "******";

// Cuts `suffix` from the end of `text`; whether it was there.
bool CutSuffix(std::string& text, std::string_view suffix) {
  if (text.size() < suffix.size() || text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  text.resize(text.size() - suffix.size());
  return true;
}

// The device id is bound into every proof, so it must look like one.
bool IsDeviceId(std::string_view text) {
  return text.size() == kDeviceIdLength && orvan::wire::IsLowerHex(text);
}

}  // namespace

HostPairing::HostPairing(ControlChannel& channel, ISessionScheduler& scheduler,
                         IAccessPasswordStore& passwords, IHostPairingDelegate& delegate, SessionLogSink log)
    : channel_(channel),
      scheduler_(scheduler),
      passwords_(passwords),
      delegate_(delegate),
      log_(std::move(log)),
      alive_(std::make_shared<bool>(true)),
      pins_([this](const std::string& pin) { delegate_.onPinChanged(pin); }) {}

HostPairing::~HostPairing() { *alive_ = false; }

void HostPairing::log(const std::string& line) const {
  if (log_) log_(line);
}

bool HostPairing::busyFor(const std::string& from, const std::string& text) const {
  if (authorizedPeer_.empty() || from == authorizedPeer_) return false;
  const bool takeoverHello = StartsWith(text, kHelloPrefix) && !accountPairKey_.empty() &&
                             text.size() >= kTakeoverSuffix.size() &&
                             text.compare(text.size() - kTakeoverSuffix.size(), kTakeoverSuffix.size(),
                                          kTakeoverSuffix) == 0;
  const bool takeoverProof = from == takeoverPeer_ && StartsWith(text, kProofPrefix);
  return !takeoverHello && !takeoverProof;
}

void HostPairing::handle(const std::string& from, const std::string& text) {
  if (from.empty()) return;
  const double now = scheduler_.now();
  if (!kickedPeer_.empty() && from == kickedPeer_) {
    if (now - kickedAt_ < kKickedSeconds) {
      reply(from, "pair:kicked");
      return;
    }
    kickedPeer_.clear();
  }
  if (text == kPing) {
    if (!authorizedPeer_.empty() && from == authorizedPeer_) {
      reply(from, "pair:alive");
      return;
    }
    if (isLostPeer(from)) {
      log("[host] " + from + " 重连后来问状态,授权已因断网收回,回 pair:lost");
      reply(from, "pair:lost");
      return;
    }
  }
  if ((StartsWith(text, kHelloPrefix) || StartsWith(text, kResumePrefix)) && isLostPeer(from)) {
    forgetLost("它重新发起配对");
  }
  if (busyFor(from, text)) {
    reply(from, "pair:busy");
    status("拒绝:已有控制端在使用");
    return;
  }
  if (StartsWith(text, kHelloPrefix)) {
    onHello(from, ParseHello(std::string(AfterPrefix(text, kHelloPrefix))));
  } else if (StartsWith(text, kResumePrefix)) {
    onResume(from, std::string(AfterPrefix(text, kResumePrefix)));
  } else if (StartsWith(text, kResumeProofPrefix)) {
    onResumeProof(from, std::string(AfterPrefix(text, kResumeProofPrefix)));
  } else if (StartsWith(text, kPasswordProofPrefix)) {
    onPasswordProof(from, std::string(AfterPrefix(text, kPasswordProofPrefix)));
  } else if (StartsWith(text, kProofPrefix)) {
    onAccountProof(from, std::string(AfterPrefix(text, kProofPrefix)));
  } else if (StartsWith(text, kPinPrefix)) {
    onPinEntry(from, std::string(AfterPrefix(text, kPinPrefix)));
  }
}

HostPairing::Hello HostPairing::ParseHello(std::string value) {
  Hello hello;
  hello.takeover = CutSuffix(value, ",takeover");
  hello.pwd = CutSuffix(value, ",pwd");
  hello.files = CutSuffix(value, ",files");
  hello.pin = CutSuffix(value, ",pin");
  if (!hello.pin) hello.acct = CutSuffix(value, ",acct");
  hello.device = std::move(value);
  return hello;
}

void HostPairing::onHello(const std::string& from, const Hello& hello) {
  if (hello.takeover) takeoverPeer_ = from;
  passwordCapablePeer_ = hello.pwd ? from : std::string();
  if (hello.pin) {
    if (hello.files || hello.device.empty()) {
      reply(from, "pair:fail=files-not-allowed");
    } else {
      requireCredential(from, hello.device);
    }
    return;
  }
  if (hello.acct && !accountPairKey_.empty() && IsDeviceId(hello.device)) {
    const bool sameAsked = !pairNonce_.empty() && pairChallengeDevice_ == hello.device && pairChallengeUser_ == from;
    if (!sameAsked) pairNonce_ = RandomHex(kNonceBytes);
    if (pairNonce_.empty()) return;  // no random source: no challenge
    pairChallengeDevice_ = hello.device;
    pairChallengeUser_ = from;
    pairChallengeFilesOnly_ = hello.files;
    reply(from, "pair:challenge=" + pairNonce_);
    return;
  }
  if (hello.files) {
    reply(from, "pair:fail=files-not-allowed");
  } else {
    requireCredential(from, hello.device);
  }
}

// "pair:resume=" is a hello from a controller that holds a session key: the
// one the grant was given to, naming the same device, is challenged to prove
// it; anyone else is answered as its hello deserves.
void HostPairing::onResume(const std::string& from, const std::string& value) {
  const Hello hello = ParseHello(value);
  const double now = scheduler_.now();
  if (!authorizedPeer_.empty() && from == authorizedPeer_) {
    // It says its session broke (its new connection may have spoken before
    // the server told us of it): the grant ends with the old connection.
    log("[host] " + from + " 说连接换过了,授权随旧连接收回");
    revokeAccess();
  }
  if (resume_.resumableBy(from, hello.device, now)) {
    const std::string nonce = resume_.challenge(now);
    if (!nonce.empty()) {
      resumeHello_ = hello;  // answered as a hello if the proof fails
      passwordCapablePeer_ = hello.pwd ? from : std::string();
      log("[host] " + from + " 带着会话密钥回来,请它证明");
      reply(from, std::string(kResumeChallengePrefix) + nonce);
      return;
    }
  }
  onHello(from, hello);
}

void HostPairing::onResumeProof(const std::string& from, const std::string& answer) {
  const double now = scheduler_.now();
  const ResumableGrant::Grant grant = resume_.grant();
  switch (resume_.check(from, answer, hostChannel_, now)) {
    case ResumableGrant::ProofCheck::kNoChallenge:
      log("[host] 忽略过期的会话证明,等待 hello 重试");
      return;
    case ResumableGrant::ProofCheck::kMismatch:
      log("[host] 会话密钥没对上,照常配对: " + from);
      resume_.forget();
      onHello(from, resumeHello_);
      return;
    case ResumableGrant::ProofCheck::kMatch:
      log("[host] 会话密钥对上了,恢复授权: " + from);
      reply(from, "pair:ok");
      grantAccess(from, grant.device, grant.filesOnly, grant.byAccount);
      return;
  }
}

void HostPairing::onAccountProof(const std::string& from, const std::string& answer) {
  if (pairNonce_.empty() || accountPairKey_.empty()) return;
  // Only the member that was challenged may answer: another member's proof
  // would otherwise use up the nonce and end a rightful pairing.
  if (from != pairChallengeUser_) return;
  const size_t comma = answer.find(',');
  if (comma != std::string::npos && answer.substr(0, comma) != pairNonce_) {
    log("[host] 忽略过期的 proof,等待 hello 重试");
    return;
  }
  // Bound to this host, the answering user and the device its hello named: a
  // proof made for another host or another controller does not match.
  const std::string device = pairChallengeDevice_;
  const std::string expected = SameAccountProof(accountPairKey_, {hostChannel_, from, device, pairNonce_});
  const bool match = comma != std::string::npos && !expected.empty() &&
                     orvan::wire::SignaturesEqual(std::string_view(answer).substr(comma + 1), expected);
  pairNonce_.clear();
  const bool filesOnly = pairChallengeFilesOnly_ && from != takeoverPeer_;
  pairChallengeFilesOnly_ = false;
  if (!match) {
    if (filesOnly) {
      log("[host] 账号配对密钥没对上(不是同一个账号),拒绝只传文件的连接");
      reply(from, "pair:fail=files-not-allowed");
    } else {
      log("[host] 账号配对密钥没对上(不是同一个账号),转入验证码流程");
      requireCredential(from, device);
    }
    return;
  }
  log(std::string("[host] 账号配对密钥对上了,同账号免验证码放行") + (filesOnly ? "(只传文件)" : "") + ": " + from);
  if (from == takeoverPeer_ && !authorizedPeer_.empty() && authorizedPeer_ != from) {
    const std::string previous = authorizedPeer_;
    log("[host] 同账号接管:断开 " + previous + ",交给 " + from);
    reply(previous, "pair:taken");
    revokeAccess();
  }
  takeoverPeer_.clear();
  reply(from, "pair:ok");
  grantAccess(from, device, filesOnly, true);
}

void HostPairing::requireCredential(const std::string& from, const std::string& device) {
  const std::optional<PasswordKey> key = passwords_.load();
  if (key && from == passwordCapablePeer_ && IsDeviceId(device)) {
    sendPasswordChallenge(from, device, *key);
    return;
  }
  reusePinOrGenerate();
  reply(from, "pair:required");
}

void HostPairing::sendPasswordChallenge(const std::string& from, const std::string& device, const PasswordKey& key) {
  const double now = scheduler_.now();
  const bool reuse = !pwdNonce_.empty() && pwdNoncePeer_ == from && pwdNonceDevice_ == device &&
                     pwdNonceKey_ == key && now - pwdNonceIssued_ < kPasswordChallengeSeconds;
  if (!reuse) {
    clearPasswordChallenge();
    pwdNonce_ = RandomHex(kNonceBytes);
    if (pwdNonce_.empty()) return;
    pwdNoncePeer_ = from;
    pwdNonceDevice_ = device;
    pwdNonceKey_ = key;
    pwdNonceIssued_ = now;
  }
  reusePinOrGenerate();  // the controller's dialog also offers the PIN
  reply(from, "pair:password-challenge=" + key.salt + "," + pwdNonce_);
}

void HostPairing::clearPasswordChallenge() {
  pwdNonce_.clear();
  pwdNoncePeer_.clear();
  pwdNonceDevice_.clear();
  pwdNonceKey_ = {};
  pwdNonceIssued_ = 0;
}

void HostPairing::onPasswordProof(const std::string& from, const std::string& proof) {
  const double now = scheduler_.now();
  if (passwordGuard_.locked(now)) {
    reply(from, "pair:fail=password-locked");
    return;
  }
  const std::optional<PasswordKey> current = passwords_.load();
  const bool valid = !pwdNonce_.empty() && from == pwdNoncePeer_ &&
                     now - pwdNonceIssued_ < kPasswordChallengeSeconds && current && *current == pwdNonceKey_ &&
                     StartsWith(proof, pwdNonce_ + ",");
  if (!valid) {
    reply(from, "pair:fail=password-expired");
    return;
  }
  // Bound as the same-account proof is: this host, the answering user and the
  // device its hello named.
  const std::string device = pwdNonceDevice_;
  const std::optional<std::string> expected =
      VexiPasswordProof(pwdNonceKey_.salt, pwdNonceKey_.key, {hostChannel_, from, device, pwdNonce_});
  clearPasswordChallenge();  // a nonce is answered once
  if (expected && orvan::wire::SignaturesEqual(proof, *expected)) {
    acceptPassword(from, device);
    return;
  }
  if (passwordGuard_.noteWrong(now)) {
    log("[host] 访问密码连错 5 次,锁定 10 分钟(验证码仍可用)");
    status("访问密码连续输错,已锁定 10 分钟(验证码仍可用)");
    reply(from, "pair:fail=password-locked");
    return;
  }
  reply(from, "pair:fail=bad-password");
}

void HostPairing::acceptPassword(const std::string& from, const std::string& device) {
  passwordGuard_.reset();
  log("[host] 访问密码正确,放行: " + from);
  reply(from, "pair:ok");
  grantAccess(from, device, false, false);
}

void HostPairing::onPinEntry(const std::string& from, const std::string& payload) {
  const size_t comma = payload.find(',');
  const std::string entry = payload.substr(0, comma);
  const std::string deviceId = comma == std::string::npos ? std::string() : payload.substr(comma + 1);
  const double now = scheduler_.now();

  if (!pins_.lockedOut(from, now) && pins_.matches(entry)) {
    if (deviceId.empty()) {
      reply(from, "pair:fail=no-id");
      return;
    }
    log("[host] 验证码正确,远程协助放行: " + from);
    reply(from, "pair:ok");
    grantAccess(from, deviceId, false, false);
    pins_.renew();  // a used PIN is never valid again
    log("[host] 验证码已使用,已更换新码");
    return;
  }

  // The access password may be typed in the PIN field. Only its salt and key
  // are kept, so the entry is checked by deriving a key from it, one entry at
  // a time, off the main thread.
  const std::optional<PasswordKey> stored = passwords_.load();
  if (!stored || passwordGuard_.locked(now) || passwordCheckRunning_ || entry.empty() ||
      entry.size() > kPasswordMaxBytes) {
    finishPinEntry(from, deviceId, false, stored.has_value());
    return;
  }
  passwordCheckRunning_ = true;
  auto derived = std::make_shared<std::optional<std::string>>();
  std::weak_ptr<bool> alive = alive_;
  scheduler_.runInBackground(
      [derived, entry, salt = stored->salt] { *derived = VexiDerivePasswordKey(entry, salt); },
      [this, alive, derived, from, deviceId] {
        if (alive.expired() || !*alive.lock()) return;
        passwordCheckRunning_ = false;
        const std::optional<PasswordKey> current = passwords_.load();
        const bool matched = current && *derived && orvan::wire::SignaturesEqual(**derived, current->key);
        finishPinEntry(from, deviceId, matched, current.has_value());
      });
}

void HostPairing::finishPinEntry(const std::string& from, const std::string& deviceId, bool passwordMatched,
                                 bool passwordSet) {
  if (!authorizedPeer_.empty() && authorizedPeer_ != from) {
    reply(from, "pair:busy");  // someone paired while the entry was checked
    return;
  }
  const double now = scheduler_.now();
  if (passwordMatched) {
    if (deviceId.empty()) {
      reply(from, "pair:fail=no-id");
      return;
    }
    acceptPassword(from, deviceId);
    return;
  }
  if (passwordSet && passwordGuard_.noteWrong(now)) {
    log("[host] 访问密码连错 5 次,锁定 10 分钟(验证码仍可用)");
    status("访问密码连续输错,已锁定 10 分钟(验证码仍可用)");
  }
  if (pins_.lockedOut(from, now)) {
    reply(from, "pair:fail=pin-locked");
    return;
  }
  if (!pins_.valid()) {
    reply(from, "pair:fail=expired");
    generatePin();
    return;
  }
  if (pins_.noteWrong(from, now) == PinGuard::WrongOutcome::kTooMany) {
    reply(from, "pair:fail=too-many");
    showPin();
    if (pins_.lockedOut(from, now)) {
      const std::string text = "验证码多轮输错,暂停验证码配对 " +
                               std::to_string(static_cast<int>(pins_.lockRemaining(from, now))) + " 秒";
      log("[host] " + text + ": " + from);
      status(text);
    }
    return;
  }
  reply(from, "pair:fail=bad-pin");
  delegate_.onStatus("验证码不对,当前码 " + pins_.pin(), std::string("验证码不对,当前码 ") + kHiddenPin);
}

void HostPairing::grantAccess(const std::string& from, const std::string& device, bool filesOnly, bool byAccount) {
  forgetLost("有控制端配对成功");
  authorizedPeer_ = from;
  authorizedFilesOnly_ = filesOnly;
  authorizedByAccount_ = byAccount;
  pins_.noteGranted();
  if (filesOnly) {
    log("[host] 授权通过(只传文件): " + from);
    status("同账号的设备已连接,只传文件");
  } else {
    status("已授权控制端: " + from);
    log("[host] 已授权控制端: " + from + ",开始采集");
  }
  delegate_.onAccessGranted(from, filesOnly);
  // The session key lets this controller, and only it, have the grant back
  // after a reconnect without the PIN. A controller that does not know the
  // message ignores it and pairs again as before.
  const std::string key = resume_.issue({from, device, filesOnly, byAccount});
  if (!key.empty()) reply(from, std::string(kResumeKeyPrefix) + key);
}

void HostPairing::setAccountPairKey(std::string key) {
  if (key == accountPairKey_) return;
  const bool hadKey = !accountPairKey_.empty();
  accountPairKey_ = std::move(key);
  if (!hadKey || authorizedPeer_.empty() || !authorizedByAccount_) return;
  log("[host] 账号已变化,断开同账号免码进来的控制端");
  revokeAccess();
  // Its session key was granted by the account it no longer shares.
  resume_.forget();
}

void HostPairing::revokeAccess() {
  if (authorizedPeer_.empty()) return;
  const std::string previous = authorizedPeer_;
  authorizedPeer_.clear();
  authorizedFilesOnly_ = false;
  authorizedByAccount_ = false;
  resume_.grantEnded(scheduler_.now());
  pairNonce_.clear();
  pairChallengeDevice_.clear();
  pairChallengeUser_.clear();
  clearPasswordChallenge();
  passwordCapablePeer_.clear();
  delegate_.onAccessRevoked(previous);
  status("控制端已断开,已停止共享");
  log("[host] 控制端已断开,已撤销授权并停止采集");
}

void HostPairing::connectionEnded() {
  if (!authorizedPeer_.empty()) log("[host] 本端的频道连接断过,授权随旧连接收回: " + authorizedPeer_);
  revokeAccess();
  // Challenges went out on the connection that ended: whoever answers them
  // now may not be whom they were sent to.
  resume_.dropChallenge();
  pairNonce_.clear();
  pairChallengeDevice_.clear();
  pairChallengeUser_.clear();
  pairChallengeFilesOnly_ = false;
  takeoverPeer_.clear();
  clearPasswordChallenge();
}

bool HostPairing::peerArrived(const std::string& user) {
  if (!authorizedPeer_.empty() && user == authorizedPeer_) {
    log("[host] " + user + " 换了新连接,授权随旧连接收回");
    revokeAccess();
    return true;
  }
  return resume_.remembers(user);
}

void HostPairing::peerLeft(const std::string& user) {
  if (authorizedPeer_.empty() || user != authorizedPeer_) return;
  revokeAccess();
  rememberLost(user);
}

void HostPairing::kickAuthorized() {
  if (authorizedPeer_.empty()) return;
  kickedPeer_ = authorizedPeer_;
  kickedAt_ = scheduler_.now();
  reply(kickedPeer_, "pair:kicked");
  revokeAccess();
  resume_.forget();
  generatePin();
}

void HostPairing::yieldToTakeover(const std::string& peer) {
  if (peer.empty()) return;
  reply(peer, "pair:taken");
  if (peer == authorizedPeer_) revokeAccess();
  // Taken over for good: it does not get the grant back by its session key.
  if (resume_.remembers(peer)) resume_.forget();
}

void HostPairing::refreshPin() { generatePin(); }

void HostPairing::generatePin() {
  pins_.renew();
  showPin();
}

void HostPairing::showPin() {
  if (!pins_.valid()) return;
  delegate_.onStatus("验证码: " + pins_.pin(), std::string("验证码: ") + kHiddenPin);
  log(std::string("[host] 验证码: ") + kHiddenPin);
}

void HostPairing::reusePinOrGenerate() {
  if (pins_.valid()) {
    showPin();
  } else {
    generatePin();
  }
}

void HostPairing::rememberLost(const std::string& user) {
  lostPeer_ = user;
  lostAt_ = scheduler_.now();
  lostReplied_ = false;
}

void HostPairing::forgetLost(const std::string& reason) {
  if (lostPeer_.empty()) return;
  log("[host] 清掉断网收回授权的记录 " + lostPeer_ + "(" + reason + ")");
  lostPeer_.clear();
  lostReplied_ = false;
}

bool HostPairing::isLostPeer(const std::string& user) {
  if (lostPeer_.empty() || user != lostPeer_) return false;
  if (scheduler_.now() - lostAt_ >= kLostMemorySeconds) {
    forgetLost("超过 10 分钟");
    return false;
  }
  return true;
}

bool HostPairing::takeLostPeerNotice(const std::string& user) {
  if (!isLostPeer(user)) return false;
  const double now = scheduler_.now();
  if (lostReplied_ && now - lostReplyAt_ < kLostNoticeSeconds) return false;
  lostReplied_ = true;
  lostReplyAt_ = now;
  return true;
}

}  // namespace kestov
