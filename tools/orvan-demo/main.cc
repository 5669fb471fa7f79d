// The product's main job for now: a short run of the SDK runtime. It starts
// executors, writes a log file (encrypted unless the configuration says
// otherwise), registers a stop hook and exits, so the whole shutdown path runs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "internal/executor.h"
#include "internal/internal_config.h"
#include "internal/logger.h"
#include "internal/sdk_runtime.h"
#include "rtc_base/logging.h"

namespace {

constexpr int kDemoTasks = 1000;
constexpr size_t kDemoLogSizeMB = 5;

std::string DemoLogFolder() {
  if (const char* dir = std::getenv("ORVAN_DEMO_LOG_DIR"); dir && *dir) return dir;
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  std::string base = state && *state ? state : std::string(home ? home : "/tmp") + "/.local/state";
  return base + "/orvanet/demo-logs";
}

}  // namespace

int main(int argc, char** argv) {
  using orvan::internal::Executor;
  if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::printf("usage: orvan-demo [CONFIG_JSON]\n"
                "Runs the SDK runtime once: executors, a log file, stop hooks.\n"
                "ORVAN_DEMO_LOG_DIR chooses the log folder.\n");
    return 0;
  }
  auto& logger = orvan::Logger::getInstance();
  logger.setEnabled(false);
  if (argc > 1) orvan::internal::InternalConfig::instance().setConfigPath(argv[1]);

  std::string folder = DemoLogFolder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);

  logger.setLocalLogEnabled(true);
  if (!logger.initFileLoggingIfEnabled(folder, kDemoLogSizeMB)) {
    std::fprintf(stderr, "orvan-demo: cannot write logs into %s\n", folder.c_str());
    return 1;
  }
  std::printf("log file: %s\n", logger.getCurrentLogFilePath().c_str());

  auto ctrl = Executor::Create("engine_ctrl", Executor::kNormal);
  auto input = Executor::Create("engine_input", Executor::kHigh);
  if (!ctrl || !input) {
    std::fprintf(stderr, "orvan-demo: no task queue\n");
    return 1;
  }
  int ran = 0;
  for (int i = 0; i < kDemoTasks; ++i) ctrl->post([&ran] { ++ran; });
  ctrl->postDelayed([] { RTC_LOG(LS_WARNING) << "demo: delayed task ran"; }, 20);
  input->post([] { RTC_LOG(LS_WARNING) << "demo: input task ran"; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the delayed task come due
  ctrl->drain();
  input->drain();
  std::printf("engine_ctrl ran %d tasks in order\n", ran);

  auto& runtime = orvan::internal::SdkRuntime::instance();
  runtime.onStop([] { std::printf("stop hook: runtime stopping, log flushed next\n"); });
  runtime.taskGroup().launch([&runtime] {
    runtime.taskGroup().waitFor(60'000);  // cut short at exit
  });
  RTC_LOG(LS_WARNING) << "demo: " << ran << " tasks ran; exiting";
  ctrl->shutdown();
  input->shutdown();
  std::printf("read the log with: orvan-logdump --key <private key> %s\n",
              logger.getCurrentLogFilePath().c_str());
  return 0;
}
