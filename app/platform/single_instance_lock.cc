#include "single_instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace kestov {

SingleInstanceLock::~SingleInstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

SingleInstanceLock::Result SingleInstanceLock::acquire(const std::string& path) {
  if (fd_ >= 0) return Result::kAcquired;
  // O_CLOEXEC: a program the host starts must not inherit the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    open_errno_ = errno;
    return Result::kCannotOpen;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return Result::kHeldElsewhere;
  }
  fd_ = fd;
  return Result::kAcquired;
}

}  // namespace kestov
