// The product's main job for now: a short run of the SDK runtime. It starts
// executors, writes a log file (encrypted unless the configuration says
// otherwise), registers a stop hook and exits, so the whole shutdown path runs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command_line.h"
#include "internal/executor.h"
#include "internal/internal_config.h"
#include "internal/logger.h"
#include "internal/sdk_runtime.h"
#include "rtc_base/logging.h"

namespace {

constexpr int kDemoTasks = 1000;
constexpr size_t kDemoLogSizeMB = 5;

struct DemoOptions {
  std::string logFolder;
  std::vector<std::string> configFile;  // the SDK configuration, at most one
};

std::string DefaultLogFolder() {
  if (const char* dir = std::getenv("ORVAN_DEMO_LOG_DIR"); dir && *dir) return dir;
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  std::string base = state && *state ? state : std::string(home ? home : "/tmp") + "/.local/state";
  return base + "/orvanet/demo-logs";
}

orvan::internal::CommandLine MakeCommandLine(DemoOptions* options) {
  using namespace orvan::internal;
  return CommandLine(
      {"orvan-demo", "[--log-dir PATH] [CONFIG_JSON]",
       "Runs the SDK runtime once: executors, a log file, stop hooks. CONFIG_JSON is\n"
       "the SDK's configuration file (orvan_sdk_internal.json); a configuration or\n"
       "log key it cannot use is reported on stderr and the run goes on.",
       "Prints \"log file: PATH\" on stdout."},
      {TextOption("log-dir", "PATH",
                  "folder of the log file (default: ORVAN_DEMO_LOG_DIR, else\n"
                  "$XDG_STATE_HOME/orvanet/demo-logs)",
                  &options->logFolder)},
      {"CONFIG_JSON", 0, 1, &options->configFile});
}

}  // namespace

int main(int argc, char** argv) {
  using orvan::internal::Executor;
  DemoOptions options;
  options.logFolder = DefaultLogFolder();
  const orvan::internal::CommandLine cli = MakeCommandLine(&options);
  if (std::optional<int> exitCode = cli.parse(argc, argv)) return *exitCode;
  auto& logger = orvan::Logger::getInstance();
  logger.setEnabled(false);
  if (!options.configFile.empty()) {
    orvan::internal::InternalConfig::instance().setConfigPath(options.configFile[0]);
  }

  const std::string& folder = options.logFolder;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);

  logger.setLocalLogEnabled(true);
  if (!logger.initFileLoggingIfEnabled(folder, kDemoLogSizeMB)) {
    return cli.runtimeError("cannot write logs into " + folder);
  }
  std::printf("log file: %s\n", logger.getCurrentLogFilePath().c_str());

  auto ctrl = Executor::Create("engine_ctrl", Executor::kNormal);
  auto input = Executor::Create("engine_input", Executor::kHigh);
  if (!ctrl || !input) {
    return cli.runtimeError("no task queue");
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
