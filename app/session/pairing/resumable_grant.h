// The host's memory of its last grant, so that the paired controller can take
// it back after a reconnect of either side without the PIN. A grant belongs to
// the connections it was made on: when the host's connection is renewed or
// fails, or the controller's seat is taken by a new connection (its own
// reconnect, or anyone else joining under its user id), the grant ends. What
// stays is the session key the host handed that controller with "pair:ok":
// for a while, the same user with the same device may answer a fresh
// challenge with a proof under that key (pairing_proof.h) and have the grant
// back. A wrong proof forgets the key; a new grant replaces it.
//
// The key never reaches a log. Pure state; the caller passes the time.
// Threads: main thread only.
#pragma once

#include <string>

namespace kestov {

class ResumableGrant {
 public:
  // What the grant was, for giving it back.
  struct Grant {
    std::string user;
    std::string device;
    bool filesOnly = false;
    bool byAccount = false;
  };
  enum class ProofCheck { kNoChallenge, kMismatch, kMatch };

  // A grant was made: returns the fresh session key for its controller, or
  // "" when none can be had (no random source, or no usable device id, which
  // the proof must name).
  std::string issue(Grant grant);
  // The grant ended with its connection; it may be taken back for a while.
  // Challenges out at that moment are void.
  void grantEnded(double now);
  // Forgets the key (the controller was removed, or failed its proof).
  void forget();

  // Whether `user` naming `device` may take the ended grant back at `now`.
  bool resumableBy(const std::string& user, const std::string& device, double now) const;
  // Whether a grant is remembered for `user` (live or ended).
  bool remembers(const std::string& user) const { return !key_.empty() && grant_.user == user; }
  // A challenge nonce for the remembered user ("" without a random source);
  // the same one until it is answered or voided.
  std::string challenge(double now);
  // Checks "<nonce>,<mac>" from `user`, bound to `hostChannel`. A checked
  // challenge is used up whatever the outcome.
  ProofCheck check(const std::string& user, const std::string& answer, const std::string& hostChannel, double now);
  // Voids an outstanding challenge (the connection it went out on ended).
  void dropChallenge() { nonce_.clear(); }

  const Grant& grant() const { return grant_; }

 private:
  Grant grant_;
  std::string key_;
  bool live_ = false;
  double endedAt_ = 0;
  std::string nonce_;
  double nonceIssuedAt_ = 0;
};

}  // namespace kestov
