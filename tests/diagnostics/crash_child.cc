// A program that installs the crash reporter in a log directory and then
// crashes the way its argument says, or lets the start-up processing and
// upload of earlier reports run: to their end ("start"), or until SIGTERM
// stops the SDK ("start-until-term"); both exit 0.
// Usage: crash_child LOG_DIR CONFIG_FILE MODE
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "diagnostics/crash_handler.h"
#include "diagnostics/crash_reporter.h"
#include "internal/executor.h"
#include "internal/internal_config.h"
#include "internal/sdk_runtime.h"
#include "internal/thread_signal_stack.h"
#include "internal/webrtc_compat.h"

namespace {

constexpr char kWorkerName[] = "orvan-worker";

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

// Crashes on a thread the SDK made the way it makes its own; never returns.
[[noreturn]] void CrashOnSdkThread(const std::string& kind, const std::string& inner) {
  if (kind == "executor") {
    static auto executor = orvan::internal::Executor::Create(kWorkerName, 0);
    executor->post([inner] { Crash(inner); });
  } else {
    static std::unique_ptr<webrtc::Thread> thread = webrtc::Thread::Create();
    thread->SetName(kWorkerName, nullptr);
    thread->Start();
    orvan::internal::GiveSignalStack(*thread);
    thread->PostTask([inner] { Crash(inner); });
  }
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: crash_child LOG_DIR CONFIG_FILE MODE\n");
    return 2;
  }
  std::string mode = argv[3];
  // Blocked before any thread starts, so that only sigwait below takes it.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  if (mode == "start-until-term") pthread_sigmask(SIG_BLOCK, &term, nullptr);

  orvan::internal::InternalConfig::instance().setConfigPath(argv[2]);
  orvan::diagnostics::InstallCrashReporter(argv[1]);
  auto& runtime = orvan::internal::SdkRuntime::instance();
  if (mode == "start") {
    while (!runtime.taskGroup().idle()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    runtime.stop();
    return 0;
  }
  if (mode == "start-until-term") {
    int received = 0;
    sigwait(&term, &received);
    runtime.stop();
    return 0;
  }
  if (mode == "disabled-segv") {
    orvan::diagnostics::crash::SetCaptureEnabled(false);
    mode = "segv";
  }
  if (mode.rfind("thread-", 0) == 0) {
    const std::string inner = mode.substr(7);
    std::thread worker([inner] {
      pthread_setname_np(pthread_self(), kWorkerName);
      Crash(inner);
    });
    worker.join();
  } else if (mode.rfind("executor-", 0) == 0 || mode.rfind("rtcthread-", 0) == 0) {
    const size_t dash = mode.find('-');
    CrashOnSdkThread(mode.substr(0, dash), mode.substr(dash + 1));
  } else {
    Crash(mode);
  }
  return 3;  // the crash did not happen
}
