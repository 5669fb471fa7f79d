// A program that installs the crash reporter in a log directory and then
// crashes the way its argument says, or ("start") only lets the start-up
// processing and upload of earlier reports run to the end and exits 0.
// Usage: crash_child LOG_DIR CONFIG_FILE MODE
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "diagnostics/crash_handler.h"
#include "diagnostics/crash_reporter.h"
#include "internal/internal_config.h"
#include "internal/sdk_runtime.h"

namespace {

void NullWrite() {
  volatile int* target = nullptr;
  *target = 1;
}

int Recurse(int depth) {
  if (depth < 0) return 0;  // never: keeps the recursion finite to the compiler
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  return Recurse(depth + 1) + pad[0];
}

void Crash(const std::string& mode) {
  if (mode == "segv") NullWrite();
  if (mode == "abort") std::abort();
  if (mode == "overflow") std::printf("%d\n", Recurse(0));
  if (mode == "exception") throw std::runtime_error("boom at start");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: crash_child LOG_DIR CONFIG_FILE MODE\n");
    return 2;
  }
  orvan::internal::InternalConfig::instance().setConfigPath(argv[2]);
  orvan::diagnostics::InstallCrashReporter(argv[1]);
  std::string mode = argv[3];
  if (mode == "start") {
    orvan::internal::SdkRuntime::instance().stop();
    return 0;
  }
  if (mode == "disabled-segv") {
    orvan::diagnostics::crash::SetCaptureEnabled(false);
    mode = "segv";
  }
  if (mode.rfind("thread-", 0) == 0) {
    const std::string inner = mode.substr(7);
    std::thread worker([inner] {
      pthread_setname_np(pthread_self(), "orvan-worker");
      Crash(inner);
    });
    worker.join();
  } else {
    Crash(mode);
  }
  return 3;  // the crash did not happen
}
