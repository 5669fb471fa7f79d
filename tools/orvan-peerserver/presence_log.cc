#include "presence_log.h"

#include <utility>

namespace orvan::internal {

uint64_t PresenceLog::signedIn(int id, std::string name) {
  const uint64_t position = ++last_;
  changes_.emplace(position, Record{id, std::move(name), true, position});
  positionOf_[id] = position;
  return position;
}

void PresenceLog::signedOut(int id) {
  const auto it = positionOf_.find(id);
  if (it == positionOf_.end()) return;
  auto node = changes_.extract(it->second);
  positionOf_.erase(it);
  node.key() = ++last_;
  node.mapped().connected = false;
  departed_.insert(last_);
  changes_.insert(std::move(node));
}

std::optional<PresenceLog::Change> PresenceLog::next(uint64_t* position, int self, uint64_t upTo) const {
  for (auto it = changes_.upper_bound(*position); it != changes_.end() && it->first <= upTo; ++it) {
    const uint64_t known = *position;
    *position = it->first;
    const Record& record = it->second;
    if (record.id == self) continue;
    // Signed in after the peer's position and gone again: the peer never heard of it.
    if (!record.connected && record.joined > known) continue;
    return Change{record.id, record.name, record.connected};
  }
  return std::nullopt;
}

void PresenceLog::forgetDeparturesUpTo(uint64_t position) {
  while (!departed_.empty() && *departed_.begin() <= position) {
    changes_.erase(*departed_.begin());
    departed_.erase(departed_.begin());
  }
}

uint64_t PresenceLog::keepNewestDepartures(size_t keep) {
  uint64_t newestForgotten = 0;
  while (departed_.size() > keep) {
    newestForgotten = *departed_.begin();
    changes_.erase(newestForgotten);
    departed_.erase(departed_.begin());
  }
  return newestForgotten;
}

}  // namespace orvan::internal
