#include "platform/linux/poll_wake.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace orvan::internal {

PollWake::PollWake() : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PollWake::~PollWake() {
  if (wakeFd_ >= 0) close(wakeFd_);
}

PollWake::Outcome PollWake::wait(int fd, int timeoutMs) const {
  pollfd waiting[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  const nfds_t count = wakeFd_ >= 0 ? 2 : 1;
  int ready;
  do {
    ready = poll(waiting, count, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return Outcome::kFailed;
  if (ready == 0) return Outcome::kTimedOut;
  if (count == 2 && (waiting[1].revents & POLLIN) != 0) return Outcome::kWoken;
  return Outcome::kReady;
}

void PollWake::wake() const {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  // A full counter is still readable: the wake is pending either way.
  [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof(one));
}

void PollWake::rearm() const {
  if (wakeFd_ < 0) return;
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t read = ::read(wakeFd_, &count, sizeof(count));
}

}  // namespace orvan::internal
