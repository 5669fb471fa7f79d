#include "session/pairing/controller_pairing.h"

#include <openssl/crypto.h>

#include <cstdio>

#include "session/pairing/pairing_proof.h"
#include "session/protocol/control_message.h"

namespace kestov {
namespace {

constexpr double kHelloRetrySeconds = 3;
constexpr int kHelloRetries = 4;  // a series sends at most five hellos
constexpr int kMaxPrompts = 3;    // credential prompts per join
constexpr double kRepeatedChallengeSeconds = 3;

constexpr std::string_view kFailPrefix = "pair:fail=";
constexpr std::string_view kChallengePrefix = "pair:challenge=";
constexpr std::string_view kPasswordChallengePrefix = "pair:password-challenge=";
constexpr std::string_view kResumeKeyPrefix = "pair:resume-key=";
constexpr std::string_view kResumeChallengePrefix = "pair:resume-challenge=";
constexpr size_t kSessionKeyHexLength = 64;

constexpr const char* kEndedTitle = "远程控制已断开";
constexpr const char* kEndedText = "「%@」那边的人结束了这次远程控制。";

}  // namespace

ControllerPairing::ControllerPairing(ControlChannel& channel, ISessionScheduler& scheduler,
                                     IRememberedKeyStore& rememberedKeys, IControllerPairingDelegate& delegate,
                                     SessionLogSink log)
    : channel_(channel),
      scheduler_(scheduler),
      rememberedKeys_(rememberedKeys),
      delegate_(delegate),
      log_(std::move(log)),
      alive_(std::make_shared<bool>(true)) {}

ControllerPairing::~ControllerPairing() {
  *alive_ = false;
  cancelHelloRetry();
  forgetSessionKey();
}

void ControllerPairing::log(const std::string& line) const {
  if (log_) log_(line);
}

void ControllerPairing::startJoin(ControllerIdentity identity) {
  cancelHelloRetry();
  resetPasswordAttempt();
  // A session key belongs to one host, one user id and one device.
  if (identity.channelId != identity_.channelId || identity.userId != identity_.userId ||
      identity.deviceId != identity_.deviceId) {
    forgetSessionKey();
  }
  identity_ = std::move(identity);
  ++generation_;
  inJoin_ = true;
  paired_ = false;
  pairUsePin_ = false;
  takeover_ = false;
  pinPromptCount_ = 0;
  proofPending_ = false;
  verdictPending_ = false;
  lastHelloAt_ = -1;
}

void ControllerPairing::onHostJoined() {
  paired_ = false;
  pinPromptCount_ = 0;
  sendHello();
  status("正在请求授权...");
}

void ControllerPairing::onHostLeft() {
  cancelHelloRetry();
  ++generation_;  // prompts and derivations for that host are void now
  paired_ = false;
  pwdBusy_ = false;
  verdictPending_ = false;
}

void ControllerPairing::onLeft() {
  cancelHelloRetry();
  resetPasswordAttempt();
  ++generation_;
  inJoin_ = false;
  paired_ = false;
  pinPromptOpen_ = false;
  verdictPending_ = false;
}

void ControllerPairing::sendHello() {
  helloAttempts_ = 0;
  sendHelloOnce();
}

void ControllerPairing::armHelloRetry() {
  cancelHelloRetry();
  std::weak_ptr<bool> alive = alive_;
  helloRetry_ = scheduler_.postDelayed(kHelloRetrySeconds, [this, alive] {
    if (alive.expired() || !*alive.lock()) return;
    sendHelloOnce();
  });
}

void ControllerPairing::cancelHelloRetry() {
  if (helloRetry_ != 0) scheduler_.cancel(helloRetry_);
  helloRetry_ = 0;
}

void ControllerPairing::sendHelloOnce() {
  helloRetry_ = 0;
  if (paired_ || !inJoin_) return;
  ++helloAttempts_;
  lastHelloAt_ = scheduler_.now();
  verdictPending_ = false;  // this hello's answer is a fresh one
  std::string suffix;
  if (identity_.filesOnly) {
    // Files only are granted by account alone: without its key there is
    // nothing to ask for.
    if (identity_.pairKey.empty()) {
      delegate_.onFilesOnlyRefused("没有取到账号凭据,不能传文件。请确认已登录");
      return;
    }
    suffix = ",acct,files";
  } else if (pairUsePin_) {
    suffix = ",pin,pwd";
  } else if (!identity_.pairKey.empty()) {
    suffix = takeover_ ? ",acct,takeover" : ",acct";
  } else {
    pairUsePin_ = true;
    suffix = ",pin,pwd";
  }
  // Holding a session key from this host, the hello asks to resume: a host
  // that does not know the message ignores it (none ever handed out a key).
  channel_.send(std::string(sessionKey_.empty() ? "pair:hello=" : "pair:resume=") + identity_.deviceId + suffix);
  if (helloAttempts_ >= 2) log("[pair] hello 没人应,第 " + std::to_string(helloAttempts_) + " 次重发");
  cancelHelloRetry();
  if (helloAttempts_ <= kHelloRetries) armHelloRetry();
}

void ControllerPairing::handle(const std::string& text) {
  if (text == "pair:busy") {
    onBusy();
  } else if (text == "pair:closed") {
    endWith("[连接] 被控端主动断开了控制", "对方已断开远程控制", kEndedTitle, kEndedText);
  } else if (text == "pair:kicked") {
    endWith("[连接] 被控端主动断开了远程控制,离开频道", "对方(被控端)断开了这次远程控制", kEndedTitle, kEndedText);
  } else if (text == "pair:taken") {
    endWith("[连接] 被同账号的另一台设备接管,离开频道", "已被同一账号的另一台设备接管", "控制已被接管",
            "「%@」已被你的另一台设备接管,本机的远程控制已断开。");
  } else if (text == "pair:lost") {
    delegate_.onMediaLost("host sent pair:lost");
  } else if (text == "pair:restart") {
    onRestart();
  } else if (text == "pair:required") {
    cancelHelloRetry();
    if (identity_.filesOnly) {
      delegate_.onFilesOnlyRefused("这台设备不能直接传文件:它登录的不是同一个账号,或者版本太旧");
      return;
    }
    if (paired_ || verdictPending_) {
      log("[pair] 重复的 pair:required(已回过验证码或已授权),忽略");
      return;
    }
    forgetSessionKey();  // the host asks for credentials: the key is of no use there
    promptAndSendPin("");
  } else if (StartsWith(text, kPasswordChallengePrefix)) {
    onPasswordChallenge(std::string(AfterPrefix(text, kPasswordChallengePrefix)));
  } else if (StartsWith(text, kChallengePrefix)) {
    onChallenge(std::string(AfterPrefix(text, kChallengePrefix)));
  } else if (StartsWith(text, kResumeChallengePrefix)) {
    onResumeChallenge(std::string(AfterPrefix(text, kResumeChallengePrefix)));
  } else if (StartsWith(text, kResumeKeyPrefix)) {
    onSessionKey(std::string(AfterPrefix(text, kResumeKeyPrefix)));
  } else if (StartsWith(text, "pair:ok")) {
    onOk();
  } else if (StartsWith(text, kFailPrefix)) {
    onFail(std::string(AfterPrefix(text, kFailPrefix)));
  }
}

void ControllerPairing::onBusy() {
  paired_ = false;
  forgetSessionKey();
  cancelHelloRetry();
  status("该被控机正被其他控制端使用");
  if (!takeover_ && !identity_.pairKey.empty() && !identity_.filesOnly) {
    takeover_ = true;
    pairUsePin_ = false;
    sendHello();
    status("正在接管…");
    return;
  }
  delegate_.showAlert("设备正被其他控制端使用",
                      takeover_ ? "接管没有成功:这台设备登录的不是同一个账号,或者它的版本还不支持接管。"
                                : "该被控机正被其他控制端使用,请稍后再试。");
  leave();
}

void ControllerPairing::endWith(const std::string& logLine, const std::string& statusText,
                                const std::string& title, const std::string& text) {
  paired_ = false;
  forgetSessionKey();
  log(logLine);
  status(statusText);
  leave();
  delegate_.onSessionEnded(title, text);
}

void ControllerPairing::onRestart() {
  status("被控端已重启,正在重新握手...");
  const bool wasPaired = paired_;
  paired_ = false;
  pinPromptCount_ = 0;
  proofPending_ = false;
  verdictPending_ = false;
  const double age = scheduler_.now() - lastHelloAt_;
  if (wasPaired || lastHelloAt_ < 0 || age >= kHelloRetrySeconds) {
    sendHello();
    return;
  }
  log("[pair] 收到 restart 时 hello 已在路上(" + std::to_string(static_cast<int>(age * 1000)) + "ms 前),不重发");
}

void ControllerPairing::onChallenge(const std::string& nonce) {
  if (paired_ || pairUsePin_) return;
  forgetSessionKey();  // the host pairs us afresh
  if (identity_.pairKey.empty()) {
    pairUsePin_ = true;
    sendHello();
    return;
  }
  const double now = scheduler_.now();
  if (nonce == lastProofNonce_ && now - lastProofAt_ < kRepeatedChallengeSeconds) {
    log("[pair] 重复的 challenge(同一 nonce," + std::to_string(static_cast<int>((now - lastProofAt_) * 1000)) +
        "ms 前已回过 proof),忽略");
    return;
  }
  // The proof names the host, this controller and its device: it cannot be
  // replayed to another host.
  const std::string proof = SameAccountProof(
      identity_.pairKey, {identity_.channelId, identity_.userId, identity_.deviceId, nonce});
  if (proof.empty()) return;
  lastProofNonce_ = nonce;
  lastProofAt_ = now;
  proofPending_ = true;
  channel_.send("pair:proof=" + nonce + "," + proof);
  status("正在确认是否同一个账号...");
}

ProofSubject ControllerPairing::subject(const std::string& nonce) const {
  return {identity_.channelId, identity_.userId, identity_.deviceId, nonce};
}

void ControllerPairing::onSessionKey(const std::string& key) {
  // Only a key the host hands with a grant, in this join, counts.
  if (!paired_ || !IsHexOfLength(key, kSessionKeyHexLength)) return;
  forgetSessionKey();
  sessionKey_ = key;
}

void ControllerPairing::forgetSessionKey() {
  if (!sessionKey_.empty()) OPENSSL_cleanse(sessionKey_.data(), sessionKey_.size());
  sessionKey_.clear();
}

// The host ended our grant with the connection it was made on (a reconnect of
// either side) and asks for the session key: the proof names this host, this
// user and this device, so it is worth nothing to anyone who relays it.
void ControllerPairing::onResumeChallenge(const std::string& nonce) {
  if (sessionKey_.empty() || !IsHexOfLength(nonce, kNonceHexLength)) return;
  const std::string proof = SessionResumeProof(sessionKey_, subject(nonce));
  if (proof.empty()) return;
  paired_ = false;  // the host holds the grant back until it checked the proof
  channel_.send("pair:resume-proof=" + nonce + "," + proof);
  status("正在恢复授权...");
  // A lost proof is recovered by the next hello, which brings a challenge again.
  armHelloRetry();
}

void ControllerPairing::onPasswordChallenge(const std::string& value) {
  // A files-only join offers no password.
  if (paired_ || pwdBusy_ || identity_.filesOnly) return;
  if (verdictPending_) {
    log("[pair] 重复的密码 challenge(已回过 proof),忽略");
    return;
  }
  forgetSessionKey();  // the host pairs us afresh
  const size_t comma = value.find(',');
  if (comma == std::string::npos) return;
  const std::string salt = value.substr(0, comma);
  const std::string nonce = value.substr(comma + 1);
  if (!IsHexOfLength(salt, kSaltHexLength) || !IsHexOfLength(nonce, kNonceHexLength)) return;
  if (nonce == pwdLastNonce_ && !pwdLastProof_.empty()) {
    channel_.send("pair:password-proof=" + pwdLastProof_);
    return;
  }
  cancelHelloRetry();
  if (!pwdTriedSaved_ && pwdError_.empty()) {
    pwdTriedSaved_ = true;
    const std::optional<PasswordKey> saved = rememberedKeys_.load(identity_.channelId);
    if (saved && saved->salt == salt) {
      if (std::optional<std::string> proof = VexiPasswordProof(salt, saved->key, subject(nonce))) {
        log("[pair] 用记住的访问密码答题");
        pwdRemember_ = true;
        sendPasswordProof(*proof, *saved, nonce);
        return;
      }
    }
  }
  if (pinPromptCount_ >= kMaxPrompts) {
    status("验证失败次数过多,已断开");
    delegate_.showAlert("连接验证失败", "验证失败次数过多,请确认密码后重新连接。");
    leave();
    return;
  }
  ++pinPromptCount_;
  pwdBusy_ = true;
  const std::string message =
      pwdError_.empty() ? "对方设置了访问密码。也可以改填对方电脑上显示的 6 位验证码。" : pwdError_;
  std::weak_ptr<bool> alive = alive_;
  const uint64_t generation = generation_;
  delegate_.promptPassword(message, [this, alive, salt, nonce, generation](PasswordDialogAnswer answer) {
    if (alive.expired() || !*alive.lock()) return;
    answerPasswordDialog(answer, salt, nonce, generation);
  });
}

void ControllerPairing::answerPasswordDialog(const PasswordDialogAnswer& answer, const std::string& salt,
                                             const std::string& nonce, uint64_t generation) {
  pwdBusy_ = false;
  if (generation != generation_ || !inJoin_) return;  // another session by now
  if (!answer.accepted || answer.entry.empty()) {
    status("已取消连接");
    leave();
    return;
  }
  pwdError_.clear();
  if (answer.usePin) {
    pwdPending_.reset();
    sendPin(answer.entry);
    return;
  }
  pwdRemember_ = answer.remember;
  pwdBusy_ = true;
  status("正在验证访问密码...");
  auto key = std::make_shared<std::optional<std::string>>();
  std::weak_ptr<bool> alive = alive_;
  scheduler_.runInBackground([key, entry = answer.entry, salt] { *key = VexiDerivePasswordKey(entry, salt); },
                             [this, alive, key, salt, nonce, generation] {
                               if (alive.expired() || !*alive.lock()) return;
                               pwdBusy_ = false;
                               if (generation != generation_ || !inJoin_) return;
                               std::optional<std::string> proof;
                               if (*key) proof = VexiPasswordProof(salt, **key, subject(nonce));
                               if (!proof) {
                                 status("无法验证密码,请重试");
                                 leave();
                                 return;
                               }
                               sendPasswordProof(*proof, PasswordKey{salt, **key}, nonce);
                             });
}

void ControllerPairing::sendPasswordProof(const std::string& proof, const PasswordKey& key,
                                          const std::string& nonce) {
  pwdPending_ = key;
  pwdLastNonce_ = nonce;
  pwdLastProof_ = proof;
  channel_.send("pair:password-proof=" + proof);
  verdictPending_ = true;
  status("正在验证访问密码...");
  // A lost proof is recovered by the next hello, which brings the challenge again.
  armHelloRetry();
}

void ControllerPairing::onOk() {
  cancelHelloRetry();
  verdictPending_ = false;
  if (pwdPending_) {
    if (pwdRemember_) {
      if (!rememberedKeys_.save(identity_.channelId, *pwdPending_)) log("[pair] 记住访问密码失败(钥匙串写不进去)");
    } else {
      rememberedKeys_.forget(identity_.channelId);
    }
  }
  resetPasswordAttempt();
  paired_ = true;
  proofPending_ = false;
  pinPromptCount_ = 0;
  pairUsePin_ = false;
  // A files-only session says what its file does instead.
  if (!identity_.filesOnly) status("已授权");
  delegate_.onPaired();
}

void ControllerPairing::onFail(const std::string& reason) {
  cancelHelloRetry();
  verdictPending_ = false;
  proofPending_ = false;
  paired_ = false;
  if (identity_.filesOnly) {
    // It offered nothing else to try: any refusal ends it.
    delegate_.onFilesOnlyRefused(reason == "files-not-allowed" ? "对方拒绝了传文件:它登录的不是同一个账号"
                                                               : "对方拒绝了这次连接");
    return;
  }
  if (reason == "bad-password" || reason == "password-expired" || reason == "password-locked") {
    rememberedKeys_.forget(identity_.channelId);
    pwdPending_.reset();
    pwdLastNonce_.clear();
    pwdLastProof_.clear();
    if (reason == "password-locked") {
      status("访问密码错误次数过多,已暂时锁定");
      delegate_.showAlert("暂时无法使用访问密码连接",
                          "访问密码连续输错次数过多,对方已锁定访问密码 10 分钟。可以改用对方电脑上显示的验证码连接。");
      leave();
      return;
    }
    pwdError_ = reason == "bad-password" ? "密码不正确,请重新输入。" : "验证已过期或密码已更改,请重试。";
    pairUsePin_ = true;
    sendHello();
    return;
  }
  if (reason == "pin-locked") {
    status("验证码错误次数过多,被控端暂停了验证码配对");
    delegate_.showAlert("暂时无法用验证码连接", "验证码连续输错次数过多,对方暂停了验证码配对,请稍后再试。");
    leave();
    return;
  }
  if (reason == "too-many") {
    promptAndSendPin("错误次数过多,被控端已换新码,请重新输入");
  } else if (reason == "expired") {
    promptAndSendPin("验证码已过期,被控端已换新码,请重新输入");
  } else {
    promptAndSendPin("验证码不对,请重新输入");
  }
}

void ControllerPairing::promptAndSendPin(const std::string& message) {
  if (pinPromptOpen_) return;
  pairUsePin_ = true;
  if (pinPromptCount_ >= kMaxPrompts) {
    status("配对失败次数过多,已断开");
    delegate_.showAlert("配对失败", "失败次数过多。请确认被控机上显示的验证码后重新连接。");
    leave();
    return;
  }
  ++pinPromptCount_;
  pinPromptOpen_ = true;
  std::weak_ptr<bool> alive = alive_;
  const uint64_t generation = generation_;
  delegate_.promptPin(message.empty() ? "请输入对方电脑上显示的 6 位验证码,或对方设置的访问密码。" : message,
                      [this, alive, generation](std::optional<std::string> entry) {
                        if (alive.expired() || !*alive.lock()) return;
                        pinPromptOpen_ = false;
                        if (generation != generation_ || !inJoin_) return;
                        if (!entry || entry->empty()) {
                          status("已取消配对");
                          leave();
                          return;
                        }
                        sendPin(*entry);
                      });
}

void ControllerPairing::sendPin(const std::string& entry) {
  channel_.send("pair:pin=" + entry + "," + identity_.deviceId);
  verdictPending_ = true;
  status("验证码已发送,等待确认...");
}

void ControllerPairing::resetPasswordAttempt() {
  pwdLastNonce_.clear();
  pwdLastProof_.clear();
  pwdPending_.reset();
  pwdError_.clear();
  pwdRemember_ = false;
  pwdTriedSaved_ = false;
  pwdBusy_ = false;
}

void ControllerPairing::leave() {
  cancelHelloRetry();
  delegate_.leaveChannel();
}

}  // namespace kestov
