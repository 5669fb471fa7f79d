// The host's side of pairing: answers hellos with the credential it requires
// (PIN, access-password challenge or same-account challenge), checks the
// answers, and grants access to exactly one controller at a time. It remembers
// the controller its user removed (kicked) and the one that lost its access
// after a loss, and answers everyone else "pair:busy" while one has access.
//
// A grant belongs to the connections it was made on: it ends when the host's
// own connection is renewed or fails, and when the controller's seat is taken
// by a new connection (its reconnect, or anyone joining under its user id).
// The paired controller then proves the session key it got with "pair:ok" to
// have the grant back (ResumableGrant); anyone else pairs again.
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
#include "session/pairing/resumable_grant.h"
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
  // The account's pairing key; empty turns the same-account route off. A
  // controller let in by the old key loses its access when the key changes
  // (a sign-out or another account), its session key with it.
  void setAccountPairKey(std::string key);

  // A "pair:" message from `from`.
  void handle(const std::string& from, const std::string& text);

  // Drops the current controller's access (it left, or its media was lost).
  // It may take the grant back with its session key for a while.
  void revokeAccess();
  // The host's own connection to the channel was renewed, failed or ended:
  // the grant made on it ends, and the challenges sent on it are void.
  void connectionEnded();
  // `user` appeared in the channel (a new connection of that user id). When
  // it held the grant, the grant ends with the old connection. True when it
  // held the grant or may take it back: it is then asked to pair again.
  bool peerArrived(const std::string& user);
  // `user` left the channel: the grant ends, and a controller that had it is
  // remembered as lost.
  void peerLeft(const std::string& user);
  // The host's user removed the current controller: it is told "pair:kicked"
  // and refused for 60 s.
  void kickAuthorized();
  // Another device of the account takes over (through the account service):
  // `peer`, the authorized controller or a member not paired yet, is told
  // "pair:taken"; an authorized one loses its access and its session key.
  void yieldToTakeover(const std::string& peer);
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
  // A hello's value: the device id and what the controller can prove.
  struct Hello {
    std::string device;
    bool takeover = false, pwd = false, files = false, pin = false, acct = false;
  };
  static Hello ParseHello(std::string value);
  void onHello(const std::string& from, const Hello& hello);
  void onResume(const std::string& from, const std::string& value);
  void onResumeProof(const std::string& from, const std::string& answer);
  void onAccountProof(const std::string& from, const std::string& answer);
  void onPasswordProof(const std::string& from, const std::string& proof);
  void onPinEntry(const std::string& from, const std::string& payload);
  void finishPinEntry(const std::string& from, const std::string& deviceId, bool passwordMatched,
                      bool passwordSet);
  // Asks `from` (whose hello named `device`) for the access password or the PIN.
  void requireCredential(const std::string& from, const std::string& device);
  void sendPasswordChallenge(const std::string& from, const std::string& device, const PasswordKey& key);
  void clearPasswordChallenge();
  // Grants access and hands `from` a fresh session key.
  void grantAccess(const std::string& from, const std::string& device, bool filesOnly, bool byAccount);
  void acceptPassword(const std::string& from, const std::string& device);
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
  ResumableGrant resume_;
  bool passwordCheckRunning_ = false;

  std::string pairNonce_;
  std::string pairChallengeDevice_;
  std::string pairChallengeUser_;
  bool pairChallengeFilesOnly_ = false;
  std::string takeoverPeer_;
  std::string passwordCapablePeer_;
  Hello resumeHello_;  // the hello the last challenged resume carried

  std::string pwdNonce_;
  std::string pwdNoncePeer_;
  std::string pwdNonceDevice_;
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
