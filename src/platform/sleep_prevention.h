// Keeping the machine from idle sleep while a call is in progress.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace orvan::internal {

// Takes and releases system-sleep assertions. Called only under the process-
// wide sleep-prevention lock, so implementations need no locking of their own.
class ISleepAssertionBackend {
 public:
  virtual ~ISleepAssertionBackend() = default;
  // Takes an assertion shown under `name`. Returns 0 and sets a non-zero `id`
  // on success, else a non-zero error code.
  virtual int take(const std::string& name, uint32_t& id) = 0;
  virtual void release(uint32_t id) = 0;
};

// Takes or releases the one assertion of the whole process on behalf of
// `holder` (each engine passes itself). The assertion is taken when the first
// holder asks and released when the last holder lets go, so one engine ending
// its call does not let the machine sleep under another's. A second take by
// the same holder does nothing (the first reason stays); a release by a holder
// that holds nothing does nothing. A null reason names the assertion
// "Orvanet call". Free-threaded.
void SetSystemSleepPrevented(bool prevent, const char* reason, const void* holder = nullptr);

// Whether the process holds the assertion. Free-threaded.
bool IsSystemSleepPrevented();

// Replaces the backend; null goes back to this platform's. A held assertion
// is released through the old backend first. For tests.
void SetSleepAssertionBackend(std::unique_ptr<ISleepAssertionBackend> backend);

// This platform's backend. Never null.
std::unique_ptr<ISleepAssertionBackend> CreatePlatformSleepAssertionBackend();

// Logs the warning of a failed take.
void LogSleepAssertionFailure(int error);

// Stand-in where the system offers no assertion: remembers what was taken and
// released, and never fails.
class RecordingSleepAssertionBackend : public ISleepAssertionBackend {
 public:
  int take(const std::string& name, uint32_t& id) override;
  void release(uint32_t id) override;

  int takes() const { return takes_; }
  int releases() const { return releases_; }
  bool held() const { return heldId_ != 0; }
  const std::string& lastName() const { return lastName_; }

 private:
  int takes_ = 0;
  int releases_ = 0;
  uint32_t nextId_ = 1;
  uint32_t heldId_ = 0;
  std::string lastName_;
};

}  // namespace orvan::internal
