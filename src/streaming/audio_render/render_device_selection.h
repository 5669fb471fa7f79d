// The output a render device is asked to play on, and what a switch to it
// still owes: a retry after a failure, and resuming playback afterwards.
#pragma once

#include <mutex>
#include <string>

namespace orvan::internal {

// Free-threaded (one mutex).
class RenderDeviceSelection {
 public:
  // Stores `uid`. False when there is nothing to do: it is the device in use
  // and no earlier switch failed.
  bool select(const std::string& uid);
  std::string uid() const;
  // A switch begins; `running` playback is to resume after it (also when a
  // failed switch found it running). Returns whether to resume.
  bool beginSwitch(bool running);
  // The switch succeeded.
  void endSwitch();
  // Pausing or stopping: nothing is to resume after a switch.
  void cancelResume();
  // Closing: no switch is owed any more; the selected id stays.
  void clear();

 private:
  mutable std::mutex mutex_;
  std::string uid_;  // empty: the system default
  bool switching_ = false;
  bool resume_ = false;
};

}  // namespace orvan::internal
