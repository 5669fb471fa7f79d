#include "session/pairing/unpaired_seat_watch.h"

namespace kestov {

UnpairedSeatWatch::UnpairedSeatWatch(ISessionScheduler& scheduler, double boundSeconds,
                                     std::function<void(const std::string&)> evict)
    : scheduler_(scheduler),
      boundSeconds_(boundSeconds),
      evict_(std::move(evict)),
      alive_(std::make_shared<bool>(true)) {}

UnpairedSeatWatch::~UnpairedSeatWatch() {
  *alive_ = false;
  clear();
}

void UnpairedSeatWatch::unpaired(const std::string& user) {
  if (user.empty() || clocks_.count(user)) return;
  std::weak_ptr<bool> alive = alive_;
  clocks_[user] = scheduler_.postDelayed(boundSeconds_, [this, alive, user] {
    if (alive.expired() || !*alive.lock()) return;
    clocks_.erase(user);
    if (evict_) evict_(user);
  });
}

void UnpairedSeatWatch::settled(const std::string& user) {
  auto it = clocks_.find(user);
  if (it == clocks_.end()) return;
  scheduler_.cancel(it->second);
  clocks_.erase(it);
}

void UnpairedSeatWatch::clear() {
  for (const auto& [user, task] : clocks_) scheduler_.cancel(task);
  clocks_.clear();
}

}  // namespace kestov
