// The engine's peer holders by remote user id, with the recover deadline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvan {

class PeerHolder;

namespace internal {
class ControlThread;
}  // namespace internal

// One holder per remote user id across all sessions, and the one recover
// deadline a disconnected ONE_TO_ONE peer gets. The deadline is known by its
// epoch: arming or disarming starts a new one, so a timer posted for an
// older epoch finds nothing to do.
//
// Threads: "engine_ctrl" (and the releasing thread once "engine_ctrl" is shut
// down), asserted.
class PeerHolderMap {
 public:
  explicit PeerHolderMap(const internal::ControlThread& ctrl);
  PeerHolderMap(const PeerHolderMap&) = delete;
  PeerHolderMap& operator=(const PeerHolderMap&) = delete;

  // The holder of `peerId`, or null.
  std::shared_ptr<PeerHolder> find(const std::string& peerId) const;
  void insert(const std::string& peerId, std::shared_ptr<PeerHolder> holder);
  // Takes the holder of `peerId` out of the map; null when there is none.
  std::shared_ptr<PeerHolder> take(const std::string& peerId);
  // In byte order of peer id.
  std::vector<std::string> peerIds() const;
  std::vector<std::shared_ptr<PeerHolder>> holders() const;
  size_t size() const;

  // Arms the deadline for the holder `holderSerial` of `peerId`; the epoch
  // to fire with, or nothing when it is already armed for that holder.
  std::optional<uint64_t> armRecover(const std::string& peerId, uint64_t holderSerial);
  // Disarms the deadline; the peer it was armed for, or nothing when unarmed.
  std::optional<std::string> disarmRecover();
  bool recoverArmedFor(const std::string& peerId) const;
  // The peer and holder serial the deadline of `epoch` was armed for, or
  // nothing when that deadline was disarmed or replaced since.
  std::optional<std::pair<std::string, uint64_t>> recoverDue(uint64_t epoch) const;

 private:
  struct RecoverDeadline {
    bool armed = false;
    std::string peer;
    uint64_t holderSerial = 0;
    uint64_t epoch = 0;
  };

  const internal::ControlThread& ctrl_;
  std::map<std::string, std::shared_ptr<PeerHolder>> holders_;
  RecoverDeadline recover_;
};

}  // namespace orvan
