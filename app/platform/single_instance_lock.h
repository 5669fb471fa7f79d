// An exclusive, non-blocking lock on a file, held for the life of the object
// (in practice: of the process). Used so that only one host runs per user.
#pragma once

#include <string>

namespace kestov {

class SingleInstanceLock {
 public:
  enum class Result { kAcquired, kHeldElsewhere, kCannotOpen };

  SingleInstanceLock() = default;
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // Opens (creating with mode 0644) and locks `path`. On kCannotOpen,
  // openErrno() tells why.
  Result acquire(const std::string& path);
  int openErrno() const { return open_errno_; }

 private:
  int fd_ = -1;
  int open_errno_ = 0;
};

}  // namespace kestov
