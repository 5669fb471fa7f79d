// Opaque 64-bit handles of the C API families and the table behind each:
// index (bits 0-31) | generation (bits 32-55) | kind (bits 56-63).
//
// A table owns one session object per live handle. Every exported call pins
// its session (pinHandle) for the call's duration; destroy marks the session,
// waits until other threads' pins are gone and then frees the slot, so a
// session is never destroyed under a running call or callback. A destroy from
// inside one of the session's own calls or callbacks is refused: it would
// wait for itself.
#pragma once

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "c_api/pin_count.h"
#include "internal/webrtc_compat.h"

namespace orvan::capi {

enum class HandleKind : uint8_t { kPull = 1, kEngine = 2, kStreaming = 3 };

enum class PinMiss : int { kPinned = 0, kNull = 1, kStale = 2, kDestroying = 3 };

enum class DestroyOutcome : int { kDestroyed = 0, kFromOwnCallback = 1, kStale = 2, kInProgress = 3 };

inline constexpr int32_t kDestroyProgressMs = 5000;

// "0x..." as the log lines print handles.
inline std::string HandleText(uint64_t handle) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIx64, handle);
  return text;
}

// Shared by everyone who must reach a session without owning it: its event
// handlers, delivery jobs and engine callbacks hold copies.
template <typename Session>
class SessionEntry {
 public:
  explicit SessionEntry(std::weak_ptr<Session> session) : session_(std::move(session)) {}

  // A pinned reference, empty once the session is being destroyed or gone.
  // The reference does not own the session: destroy waits for its pin.
  static std::shared_ptr<Session> lock(const std::shared_ptr<SessionEntry>& entry) {
    if (!entry) return {};
    const std::thread::id self = std::this_thread::get_id();
    Session* raw = nullptr;
    {
      std::lock_guard<std::mutex> lock(entry->mutex_);
      if (entry->destroying_) return {};
      std::shared_ptr<Session> strong = entry->session_.lock();
      if (!strong) return {};
      entry->pins_.pin(self);
      raw = strong.get();
    }
    return std::shared_ptr<Session>(raw, [entry, self](Session*) { entry->pins_.release(self); });
  }

  // Sets destroying (recording the thread on the first call); returns whether
  // the calling thread is inside one of the session's calls.
  bool markDestroying() {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!destroying_) destroyingThread_ = self;
    destroying_ = true;
    return pins_.heldBy(self);
  }
  std::thread::id destroyingThread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return destroyingThread_;
  }
  PinCount& pins() { return pins_; }

 private:
  mutable std::mutex mutex_;
  const std::weak_ptr<Session> session_;
  bool destroying_ = false;
  std::thread::id destroyingThread_;
  PinCount pins_;
};

template <typename Session>
using SessionRef = std::shared_ptr<SessionEntry<Session>>;

template <typename Session, HandleKind Kind>
class HandleTable {
 public:
  using Entry = SessionEntry<Session>;

  // The family's table, made on first use and never destroyed.
  static HandleTable& instance() {
    static HandleTable* table = new HandleTable();
    return *table;
  }

  // 0 when the table holds 2^32 slots already.
  uint64_t add(std::shared_ptr<Session> session, SessionRef<Session> entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t index;
    if (!freeIndices_.empty()) {
      index = freeIndices_.front();
      freeIndices_.pop_front();
    } else {
      if (slots_.size() > UINT32_MAX) return 0;
      index = slots_.size();
      slots_.emplace_back();
    }
    Slot& slot = slots_[index];
    slot.state = kLive;
    slot.session = std::move(session);
    slot.entry = std::move(entry);
    return index | uint64_t{slot.generation} << 32 | uint64_t{static_cast<uint8_t>(Kind)} << 56;
  }

  std::shared_ptr<Session> pin(uint64_t handle, PinMiss* miss) {
    auto report = [miss](PinMiss value) {
      if (miss != nullptr) *miss = value;
    };
    if (handle == 0) {
      report(PinMiss::kNull);
      return {};
    }
    SessionRef<Session> entry;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const Slot* slot = findLocked(handle);
      if (slot == nullptr) {
        report(PinMiss::kStale);
        return {};
      }
      entry = slot->entry;
    }
    std::shared_ptr<Session> session = Entry::lock(entry);
    report(session ? PinMiss::kPinned : PinMiss::kDestroying);
    return session;
  }

  DestroyOutcome destroy(uint64_t handle, const PinCount::Progress& progress, int32_t timeoutMs) {
    SessionRef<Session> entry;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Slot* slot = findLocked(handle);
      if (slot == nullptr) return DestroyOutcome::kStale;
      if (slot->state == kDestroying) return DestroyOutcome::kInProgress;
      slot->state = kDestroying;
      entry = slot->entry;
    }
    // From here every new pin fails; the slot is freed only once no other
    // thread is inside the session.
    if (entry->markDestroying()) return DestroyOutcome::kFromOwnCallback;
    entry->pins().waitForOthers(timeoutMs, progress);
    entry.reset();
    std::shared_ptr<Session> last = freeSlot(handle);
    last.reset();  // the session's destructor runs here, on this thread
    return DestroyOutcome::kDestroyed;
  }

  // The session reference the slot held; empty when the handle names no used slot.
  std::shared_ptr<Session> freeSlot(uint64_t handle) {
    std::shared_ptr<Session> session;
    SessionRef<Session> entry;
    std::lock_guard<std::mutex> lock(mutex_);
    Slot* slot = findLocked(handle);
    if (slot == nullptr) return {};
    session = std::move(slot->session);
    entry = std::move(slot->entry);
    slot->generation = (slot->generation + 1) & kGenerationMask;
    slot->state = kFree;
    freeIndices_.push_back(handle & UINT32_MAX);
    return session;
  }

  // Stale and dying handles refused by pinHandle, for the log's throttle.
  uint64_t countMiss() { return misses_.fetch_add(1) + 1; }

 private:
  static constexpr int kFree = 0, kLive = 1, kDestroying = 2;
  static constexpr uint32_t kGenerationMask = 0xFFFFFF;

  struct Slot {
    int state = kFree;
    uint32_t generation = 1;
    std::shared_ptr<Session> session;
    SessionRef<Session> entry;
  };

  HandleTable() = default;

  Slot* findLocked(uint64_t handle) {
    if ((handle >> 56) != static_cast<uint8_t>(Kind)) return nullptr;
    const uint64_t index = handle & UINT32_MAX;
    if (index >= slots_.size()) return nullptr;
    Slot& slot = slots_[index];
    if (slot.state == kFree || slot.generation != ((handle >> 32) & kGenerationMask)) return nullptr;
    return &slot;
  }

  std::mutex mutex_;
  std::deque<Slot> slots_;
  std::deque<uint64_t> freeIndices_;
  std::atomic<uint64_t> misses_{0};
};

// The entry guard of every exported function: the pinned session, or empty
// for a null, stale or dying handle. Stale and dying handles are logged, the
// 1st to 10th time and then every 1000th time per family.
template <typename Table>
auto pinHandle(uint64_t handle, const char* functionName) {
  Table& table = Table::instance();
  PinMiss miss = PinMiss::kPinned;
  auto session = table.pin(handle, &miss);
  if (miss == PinMiss::kStale || miss == PinMiss::kDestroying) {
    const uint64_t n = table.countMiss();
    if (n <= 10 || (n - 1) % 1000 == 0) {
      RTC_LOG(LS_WARNING) << functionName << "(" << HandleText(handle) << "): "
                          << (miss == PinMiss::kStale
                                  ? "stale handle (already destroyed, or not a handle of this type)"
                                  : "handle is being destroyed")
                          << "; call refused. (" << n << " so far)";
    }
  }
  return session;
}

// The one destroy path of every family.
template <typename Table>
void destroyHandle(uint64_t handle, const char* familyName,
                   int32_t progressMs = kDestroyProgressMs) {
  if (handle == 0) return;
  const std::string who = std::string("destroy(") + familyName + ", " + HandleText(handle) + ")";
  const DestroyOutcome outcome = Table::instance().destroy(
      handle,
      [&who](int32_t inside) {
        RTC_LOG(LS_WARNING) << who << ": still waiting for " << inside
                            << " in-flight call(s) to return. A thread is stuck inside one of "
                               "this session's calls or callbacks.";
      },
      progressMs);
  switch (outcome) {
    case DestroyOutcome::kDestroyed:
      break;
    case DestroyOutcome::kFromOwnCallback:
      RTC_LOG(LS_ERROR) << who
                        << " was called from inside this session's own callback. That is "
                           "unsupported (it would join the thread it runs on); the session is "
                           "left alive and unreachable. Destroy from another thread.";
      break;
    case DestroyOutcome::kStale:
      RTC_LOG(LS_WARNING) << who
                          << ": stale handle (already destroyed, or not a handle of this type); "
                             "nothing done.";
      break;
    case DestroyOutcome::kInProgress:
      RTC_LOG(LS_WARNING) << who << ": another destroy of this handle is in progress; nothing done.";
      break;
  }
}

// First thing of every session's destructor: a destructor running anywhere but
// on the destroying thread means something owned the session past its handle.
template <typename Session>
void checkDestroyedByDestroy(const SessionRef<Session>& entry, const char* sessionName) {
  if (!entry || entry->destroyingThread() == std::this_thread::get_id()) return;
  RTC_LOG(LS_ERROR) << "~" << sessionName << " session (id=" << static_cast<const void*>(entry.get())
                    << ") is running outside destroy: something held an owning reference past "
                       "the handle. Teardown is on the wrong thread.";
}

// For create functions that fail after the session exists: its destructor
// then runs here, quietly.
template <typename Session>
void abandonUnpublished(std::shared_ptr<Session>& session, const SessionRef<Session>& entry) {
  if (entry) entry->markDestroying();
  session.reset();
}

}  // namespace orvan::capi
