// The peer-holder map and its recover deadline.
#include "engine/peers/peer_holder_map.h"

#include "engine/core/control_thread.h"
#include "engine/peers/peer_holder.h"
#include "internal/executor_checks.h"

namespace orvan {

PeerHolderMap::PeerHolderMap(const internal::ControlThread& ctrl) : ctrl_(ctrl) {}

std::shared_ptr<PeerHolder> PeerHolderMap::find(const std::string& peerId) const {
  ORVAN_DCHECK_RUN_ON(ctrl_.orReleasing());
  const auto it = holders_.find(peerId);
  return it == holders_.end() ? nullptr : it->second;
}

void PeerHolderMap::insert(const std::string& peerId, std::shared_ptr<PeerHolder> holder) {
  ORVAN_DCHECK_RUN_ON(ctrl_.orReleasing());
  holders_[peerId] = std::move(holder);
}

std::shared_ptr<PeerHolder> PeerHolderMap::take(const std::string& peerId) {
  ORVAN_DCHECK_RUN_ON(ctrl_.orReleasing());
  const auto it = holders_.find(peerId);
  if (it == holders_.end()) return nullptr;
  std::shared_ptr<PeerHolder> holder = std::move(it->second);
  holders_.erase(it);
  return holder;
}

std::vector<std::string> PeerHolderMap::peerIds() const {
  ORVAN_DCHECK_RUN_ON(ctrl_.orReleasing());
  std::vector<std::string> ids;
  ids.reserve(holders_.size());
  for (const auto& [peerId, holder] : holders_) ids.push_back(peerId);
  return ids;
}

std::vector<std::shared_ptr<PeerHolder>> PeerHolderMap::holders() const {
  ORVAN_DCHECK_RUN_ON(ctrl_.orReleasing());
  std::vector<std::shared_ptr<PeerHolder>> holders;
  holders.reserve(holders_.size());
  for (const auto& [peerId, holder] : holders_) holders.push_back(holder);
  return holders;
}

size_t PeerHolderMap::size() const {
  ORVAN_DCHECK_RUN_ON(ctrl_.orReleasing());
  return holders_.size();
}

std::optional<uint64_t> PeerHolderMap::armRecover(const std::string& peerId,
                                                  uint64_t holderSerial) {
  ORVAN_DCHECK_RUN_ON(ctrl_.orReleasing());
  if (recover_.armed && recover_.peer == peerId && recover_.holderSerial == holderSerial) {
    return std::nullopt;
  }
  recover_.armed = true;
  recover_.peer = peerId;
  recover_.holderSerial = holderSerial;
  return ++recover_.epoch;
}

std::optional<std::string> PeerHolderMap::disarmRecover() {
  ORVAN_DCHECK_RUN_ON(ctrl_.orReleasing());
  if (!recover_.armed) return std::nullopt;
  std::string peer = std::move(recover_.peer);
  recover_.armed = false;
  recover_.peer.clear();
  recover_.holderSerial = 0;
  ++recover_.epoch;
  return peer;
}

bool PeerHolderMap::recoverArmedFor(const std::string& peerId) const {
  ORVAN_DCHECK_RUN_ON(ctrl_.orReleasing());
  return recover_.armed && recover_.peer == peerId;
}

std::optional<std::pair<std::string, uint64_t>> PeerHolderMap::recoverDue(uint64_t epoch) const {
  ORVAN_DCHECK_RUN_ON(ctrl_.orReleasing());
  if (!recover_.armed || epoch != recover_.epoch) return std::nullopt;
  return std::make_pair(recover_.peer, recover_.holderSerial);
}

}  // namespace orvan
