// The host's side of pairing: answers hellos with the credential it requires
// (PIN, access-password challenge or same-account challenge), checks the
// answers, and grants access to exactly one controller at a time. It remembers
// the controller its user removed (kicked) and the one that lost its access
// after a loss, and answers everyone else "pair:busy" while one has access.
//
// The PIN and the password never reach the log: status texts that show the
// PIN come with a loggable twin.
//
// Threads: main thread only (background key derivation reports back there).
#pragma once

#include <memory>
#include <string>

#include "session/pairing/password_guard.h"
#include "session/pairing/password_stores.h"
#include "session/pairing/pin_guard.h"
#include "session/pairing/session_scheduler.h"
#include "session/protocol/control_channel.h"
#include "session/protocol/control_dispatcher.h"

namespace kestov {

class IHostPairingDelegate {
 public:
  virtual ~IHostPairingDelegate() = default;
  // A controller now has access: start sharing (full) or only accept files.
  virtual void onAccessGranted(const std::string& user, bool filesOnly) = 0;
  // The controller `user` no longer has access: stop sharing and input.
  virtual void onAccessRevoked(const std::string& user) = 0;
  // A new PIN to publish to the host's user; never to be logged.
  virtual void onPinChanged(const std::string& pin) = 0;
  // A status line: `shown` for the window, `loggable` for the log.
  virtual void onStatus(const std::string& shown, const std::string& loggable) = 0;
};

class HostPairing : public IPeerGate {
 public:
  HostPairing(ControlChannel& channel, ISessionScheduler& scheduler, IAccessPasswordStore& passwords,
              IHostPairingDelegate& delegate, SessionLogSink log);
  ~HostPairing() override;

  // This host's channel id (its device code), bound into same-account proofs.
  void setHostChannelId(std::string channel) { hostChannel_ = std::move(channel); }
  // The account's pairing key; empty turns the same-account route off.
  void setAccountPairKey(std::string key) { accountPairKey_ = std::move(key); }

  // A "pair:" message from `from`.
  void handle(const std::string& from, const std::string& text);

  // Drops the current controller's access (it left, or its media was lost).
  void revokeAccess();
  // The host's user removed the current controller: it is told "pair:kicked"
  // and refused for 60 s.
  void kickAuthorized();
  // The host's user asked for a new PIN.
  void refreshPin();
  // Shows the current PIN, making one when none exists.
  void reusePinOrGenerate();

  // Lost-peer memory: a controller whose access was revoked after a loss.
  void rememberLost(const std::string& user);
  void forgetLost(const std::string& reason);
  bool isLostPeer(const std::string& user);

  const std::string& pendingPin() const { return pins_.pin(); }
  bool byAccount() const { return authorizedByAccount_; }

  // IPeerGate
  bool paired() const override { return !authorizedPeer_.empty(); }
  std::string authorizedPeer() const override { return authorizedPeer_; }
  bool authorizedFilesOnly() const override { return authorizedFilesOnly_; }
  bool takeLostPeerNotice(const std::string& user) override;

 private:
  void onHello(const std::string& from, std::string value);
  void onAccountProof(const std::string& from, const std::string& answer);
  void onPasswordProof(const std::string& from, const std::string& proof);
  void onPinEntry(const std::string& from, const std::string& payload);
  void finishPinEntry(const std::string& from, const std::string& deviceId, bool passwordMatched,
                      bool passwordSet);
  void requireCredential(const std::string& from);
  void sendPasswordChallenge(const std::string& from, const PasswordKey& key);
  void clearPasswordChallenge();
  void grantAccess(const std::string& from, bool filesOnly);
  void acceptPassword(const std::string& from);
  void generatePin();
  void showPin();
  bool busyFor(const std::string& from, const std::string& text) const;
  void reply(const std::string& to, const std::string& text) { channel_.sendTo(to, text); }
  void status(const std::string& text) { delegate_.onStatus(text, text); }
  void log(const std::string& line) const;

  ControlChannel& channel_;
  ISessionScheduler& scheduler_;
  IAccessPasswordStore& passwords_;
  IHostPairingDelegate& delegate_;
  SessionLogSink log_;
  // Cleared at destruction, so that background work finishing later does nothing.
  std::shared_ptr<bool> alive_;

  std::string hostChannel_;
  std::string accountPairKey_;

  std::string authorizedPeer_;
  bool authorizedFilesOnly_ = false;
  bool authorizedByAccount_ = false;

  PinGuard pins_;
  PasswordGuard passwordGuard_;
  bool passwordCheckRunning_ = false;

  std::string pairNonce_;
  std::string pairChallengeDevice_;
  std::string pairChallengeUser_;
  bool pairChallengeFilesOnly_ = false;
  std::string takeoverPeer_;
  std::string passwordCapablePeer_;

  std::string pwdNonce_;
  std::string pwdNoncePeer_;
  PasswordKey pwdNonceKey_;
  double pwdNonceIssued_ = 0;

  std::string kickedPeer_;
  double kickedAt_ = 0;
  std::string lostPeer_;
  double lostAt_ = 0;
  double lostReplyAt_ = 0;
  bool lostReplied_ = false;
};

}  // namespace kestov
