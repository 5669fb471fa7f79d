// Who signed in and out, kept once for all peers. Each peer holds only its
// position in the log, so presence costs memory in proportion to the number
// of peers, not to its square: a peer that waits learns each change after its
// position, one per answer, in order, the latest state of each peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

namespace orvan::internal {

// Thread contract: one thread (the peer server's).
class PresenceLog {
 public:
  struct Change {
    int id = 0;
    std::string name;
    bool connected = false;
  };

  static constexpr uint64_t kLatest = std::numeric_limits<uint64_t>::max();

  // The position after the newest change.
  uint64_t head() const { return last_; }
  // Records the sign-in of `id`; returns its position: a peer signing in
  // learns the peers signed in so far from its sign-in answer.
  uint64_t signedIn(int id, std::string name);
  void signedOut(int id);

  // The next change after `*position`, no later than `upTo`, that a peer
  // `self` must learn, and moves `*position` past it (and past what it need
  // not learn: changes about itself, peers that came and went unseen).
  std::optional<Change> next(uint64_t* position, int self, uint64_t upTo = kLatest) const;

  // Forgets departures at or before `position`: every peer is past them.
  void forgetDeparturesUpTo(uint64_t position);
  // Forgets all but the newest `keep` departures. Returns the position of the
  // newest one forgotten (0 when none): a peer before it has missed a change.
  uint64_t keepNewestDepartures(size_t keep);
  size_t departures() const { return departed_.size(); }

 private:
  struct Record {
    int id = 0;
    std::string name;
    bool connected = true;
    uint64_t joined = 0;
  };

  // Every signed-in peer's sign-in, and departures not yet forgotten, by position.
  std::map<uint64_t, Record> changes_;
  std::unordered_map<int, uint64_t> positionOf_;
  std::set<uint64_t> departed_;
  uint64_t last_ = 0;
};

}  // namespace orvan::internal
