#include "platform/sleep_prevention.h"

#include <mutex>
#include <set>
#include <utility>

#include "internal/webrtc_compat.h"

namespace orvan::internal {

namespace {

constexpr const char* kLogTag = "OsSessionMac";
constexpr const char* kDefaultAssertionName = "Orvanet call";

struct SleepState {
  std::mutex mutex;
  std::unique_ptr<ISleepAssertionBackend> backend;  // created on first use
  uint32_t assertionId = 0;                         // 0: none held
  std::set<const void*> holders;
};

SleepState& State() {
  static SleepState* state = new SleepState();  // outlives every caller at exit
  return *state;
}

ISleepAssertionBackend& BackendLocked(SleepState& state) {
  if (!state.backend) state.backend = CreatePlatformSleepAssertionBackend();
  return *state.backend;
}

}  // namespace

void SetSystemSleepPrevented(bool prevent, const char* reason, const void* holder) {
  SleepState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (prevent) {
    state.holders.insert(holder);
    if (state.assertionId != 0) return;
    uint32_t id = 0;
    const int error = BackendLocked(state).take(reason ? reason : kDefaultAssertionName, id);
    if (error != 0 || id == 0) {
      LogSleepAssertionFailure(error);
      return;
    }
    state.assertionId = id;
    RTC_LOG(LS_INFO) << kLogTag << ": system-sleep assertion taken (" << (reason ? reason : "")
                     << ")";
    return;
  }
  if (state.holders.erase(holder) == 0 || !state.holders.empty()) return;
  if (state.assertionId == 0) return;
  BackendLocked(state).release(state.assertionId);
  state.assertionId = 0;
  RTC_LOG(LS_INFO) << kLogTag << ": system-sleep assertion released";
}

bool IsSystemSleepPrevented() {
  SleepState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.assertionId != 0;
}

void SetSleepAssertionBackend(std::unique_ptr<ISleepAssertionBackend> backend) {
  SleepState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.assertionId != 0 && state.backend) state.backend->release(state.assertionId);
  state.assertionId = 0;
  state.holders.clear();
  state.backend = std::move(backend);
}

void LogSleepAssertionFailure(int error) {
  RTC_LOG(LS_WARNING) << kLogTag << ": failed to take the system-sleep assertion, err=" << error;
}

int RecordingSleepAssertionBackend::take(const std::string& name, uint32_t& id) {
  ++takes_;
  lastName_ = name;
  heldId_ = nextId_++;
  id = heldId_;
  return 0;
}

void RecordingSleepAssertionBackend::release(uint32_t id) {
  ++releases_;
  if (id == heldId_) heldId_ = 0;
}

}  // namespace orvan::internal
