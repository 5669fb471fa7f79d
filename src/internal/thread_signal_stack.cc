#include "internal/thread_signal_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

#include "internal/webrtc_compat.h"

namespace orvan::internal {
namespace {

// Enough for the crash handler, which keeps its buffers in static storage.
constexpr size_t kSignalStackBytes = 64 * 1024;

// One per thread; the destructor runs when the thread ends.
class OwnedSignalStack {
 public:
  OwnedSignalStack() = default;
  OwnedSignalStack(const OwnedSignalStack&) = delete;
  OwnedSignalStack& operator=(const OwnedSignalStack&) = delete;

  ~OwnedSignalStack() {
    if (mapping_ == nullptr) return;
    // Switched off first: the kernel must never deliver onto freed memory.
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(mapping_, mappedBytes_);
  }

  bool install() {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t bytes = kSignalStackBytes + page;
    void* mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return false;
    // A handler that runs past the end of its stack faults on the guard page
    // instead of writing over whatever lies below.
    if (mprotect(mapping, page, PROT_NONE) != 0) {
      munmap(mapping, bytes);
      return false;
    }
    stack_t stack = {};
    stack.ss_sp = static_cast<char*>(mapping) + page;
    stack.ss_size = kSignalStackBytes;
    if (sigaltstack(&stack, nullptr) != 0) {
      munmap(mapping, bytes);
      return false;
    }
    mapping_ = mapping;
    mappedBytes_ = bytes;
    return true;
  }

 private:
  void* mapping_ = nullptr;
  size_t mappedBytes_ = 0;
};

bool HasSignalStack() {
  stack_t current = {};
  return sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
}

}  // namespace

bool EnsureThreadSignalStack() {
  if (HasSignalStack()) return true;
  thread_local OwnedSignalStack stack;
  return stack.install();
}

void GiveSignalStack(rtc::Thread& thread) {
  thread.PostTask([] { EnsureThreadSignalStack(); });
}

}  // namespace orvan::internal
