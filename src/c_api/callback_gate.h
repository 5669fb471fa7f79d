// A caller-supplied callback table whose replacement waits until no call of
// the old table is still running on another thread. Once set() returns, the
// old functions are neither running elsewhere nor called again, so the caller
// may free what their user_data points to.
#pragma once

#include <memory>
#include <utility>

#include "c_api/pin_count.h"
#include "engine/core/atomic_shared_ptr.h"

namespace orvan::capi {

template <typename Table>
class CallbackGate {
 public:
  // Null clears. A set from inside one of this gate's own calls waits only for
  // the other threads.
  void set(std::shared_ptr<const Table> table, const PinCount::Progress& progress = {}) {
    table_.exchange(std::move(table));
    pins_.waitForOthers(kWaitSliceMs, progress);
  }

  // Calls call(table) when a table is installed; false when none is.
  template <typename Call>
  bool invoke(Call&& call) {
    // Pinned before loading: a set() that swaps after this load waits for us.
    PinScope pin(pins_);
    std::shared_ptr<const Table> table = table_.load();
    if (!table) return false;
    call(*table);
    return true;
  }

  bool installed() const { return table_.load() != nullptr; }

 private:
  static constexpr int32_t kWaitSliceMs = 5000;

  internal::AtomicSharedPtr<const Table> table_;
  PinCount pins_;
};

}  // namespace orvan::capi
