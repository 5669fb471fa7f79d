// The controller's side of pairing: says hello when the host appears (retrying
// every 3 s, five times at most), proves the same account when it holds the
// account's pairing key, answers an access-password challenge (a remembered
// key first, else the user's entry, derived off the main thread), prompts for
// the host's PIN, and reacts to the host's answers. With the session key the
// host hands it with "pair:ok", it asks to resume instead of saying hello
// after a reconnect, and answers the host's challenge without a prompt.
//
// Threads: main thread only (prompts and background derivation report back
// there).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "session/pairing/access_password.h"
#include "session/pairing/pairing_proof.h"
#include "session/pairing/password_stores.h"
#include "session/pairing/session_scheduler.h"
#include "session/protocol/control_channel.h"

namespace kestov {

// What the user answered in the password dialog.
struct PasswordDialogAnswer {
  bool accepted = false;  // "确定" with a non-empty entry
  bool usePin = false;    // the "验证码" segment: the entry is a PIN
  bool remember = false;  // "记住密码"
  std::string entry;      // trimmed of spaces and tabs
};

class IControllerPairingDelegate {
 public:
  virtual ~IControllerPairingDelegate() = default;
  virtual void onStatus(const std::string& text) = 0;
  // Asks for the PIN (or the access password in its place); `done` gets the
  // trimmed entry, or nothing when the user cancelled or left it empty.
  virtual void promptPin(const std::string& message, std::function<void(std::optional<std::string>)> done) = 0;
  virtual void promptPassword(const std::string& message, std::function<void(PasswordDialogAnswer)> done) = 0;
  virtual void showAlert(const std::string& title, const std::string& text) = 0;
  virtual void leaveChannel() = 0;
  // The host granted access: the session starts.
  virtual void onPaired() = 0;
  // The host ended the session ("pair:closed", "pair:kicked", "pair:taken"):
  // show the notice (`text` has one "%@" for the host's name) and leave.
  virtual void onSessionEnded(const std::string& title, const std::string& text) = 0;
  // The host says this controller's access was revoked after a loss.
  virtual void onMediaLost(const std::string& reason) = 0;
  // A files-only join cannot pair (no account key, or the host refused it):
  // the session ends with `text`.
  virtual void onFilesOnlyRefused(const std::string& text) {}
};

// Who this controller is in the current join.
struct ControllerIdentity {
  std::string channelId;  // the host's device code
  std::string userId;     // this controller's user id in the channel
  std::string deviceId;   // this installation's device id
  std::string pairKey;    // the account's pairing key; empty when none
  // The join exists only to send one file: the hello asks for files only, by
  // account, and every refusal ends it.
  bool filesOnly = false;
};

class ControllerPairing {
 public:
  ControllerPairing(ControlChannel& channel, ISessionScheduler& scheduler, IRememberedKeyStore& rememberedKeys,
                    IControllerPairingDelegate& delegate, SessionLogSink log);
  ~ControllerPairing();

  // A join starts: per-join state is reset.
  void startJoin(ControllerIdentity identity);
  // The host appeared in the channel: pairing starts.
  void onHostJoined();
  // The host left the channel (this controller is still in it).
  void onHostLeft();
  // This controller left the channel.
  void onLeft();
  // A "pair:" message from the host.
  void handle(const std::string& text);

  bool paired() const { return paired_; }
  int pinPromptCount() const { return pinPromptCount_; }

  // Starts a hello series (the attempt count starts again).
  void sendHello();
  void cancelHelloRetry();

 private:
  void sendHelloOnce();
  // Sends the next hello of the series in 3 s.
  void armHelloRetry();
  void onBusy();
  void onRestart();
  void onChallenge(const std::string& nonce);
  void onSessionKey(const std::string& key);
  void onResumeChallenge(const std::string& nonce);
  void forgetSessionKey();
  // What this controller's proofs are bound to, with `nonce`.
  ProofSubject subject(const std::string& nonce) const;
  void onPasswordChallenge(const std::string& value);
  void onOk();
  void onFail(const std::string& reason);
  void promptAndSendPin(const std::string& message);
  void sendPin(const std::string& entry);
  void sendPasswordProof(const std::string& proof, const PasswordKey& key, const std::string& nonce);
  void answerPasswordDialog(const PasswordDialogAnswer& answer, const std::string& salt, const std::string& nonce,
                            uint64_t generation);
  void resetPasswordAttempt();
  void endWith(const std::string& logLine, const std::string& statusText, const std::string& title,
               const std::string& text);
  void leave();
  void status(const std::string& text) { delegate_.onStatus(text); }
  void log(const std::string& line) const;

  ControlChannel& channel_;
  ISessionScheduler& scheduler_;
  IRememberedKeyStore& rememberedKeys_;
  IControllerPairingDelegate& delegate_;
  SessionLogSink log_;
  std::shared_ptr<bool> alive_;

  ControllerIdentity identity_;
  // Changes at every join and leave: a prompt or derivation that finishes
  // after it changed belongs to another session and does nothing.
  uint64_t generation_ = 0;
  bool inJoin_ = false;

  bool paired_ = false;
  bool pairUsePin_ = false;
  bool takeover_ = false;
  int helloAttempts_ = 0;
  double lastHelloAt_ = -1;
  uint64_t helloRetry_ = 0;
  bool pinPromptOpen_ = false;
  int pinPromptCount_ = 0;
  // A PIN or password proof went out and no hello since: a credential request
  // that comes now answers an earlier hello (a retry the host also got).
  bool verdictPending_ = false;
  bool proofPending_ = false;
  std::string lastProofNonce_;
  double lastProofAt_ = 0;

  bool pwdBusy_ = false;
  std::string pwdError_;
  bool pwdTriedSaved_ = false;
  bool pwdRemember_ = false;
  std::optional<PasswordKey> pwdPending_;
  std::string pwdLastNonce_;
  std::string pwdLastProof_;

  // The session key the host handed with its last grant: proving it takes
  // the grant back after a reconnect. Kept across joins of the same host,
  // user id and device; never logged.
  std::string sessionKey_;
};

}  // namespace kestov
