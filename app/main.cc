// KestovVexi: the GUI controller, the headless host ("--host") and the update
// tool ("--update-check") in one executable.
#include <sys/stat.h>

#include <QApplication>
#include <QIcon>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "orvan/orvan_c.h"
#include "platform/app_paths.h"
#include "platform/cross_process_notifier.h"
#include "platform/display_access.h"
#include "platform/process_runner.h"
#include "platform/qt_main_queue.h"
#include "platform/resident_memory.h"
#include "session/wiring/host_display.h"
#include "session/wiring/session_window_impl.h"
#include "shell/app_delegate.h"
#include "shell/app_log.h"
#include "shell/channel_settings.h"
#include "shell/file_logging.h"
#include "shell/host_status_item.h"
#include "shell/internal_config_file.h"
#include "shell/log_file_set.h"
#include "updater/update_command_line.h"
#include "updater/vexi_updater.h"

namespace {

constexpr const char* kRendererEnv = "ORVAN_RENDERER";
// The GPU renderer. Where no GPU draws OpenGL (Mesa's llvmpipe, an indirect
// context) the SDK takes its software renderer, which costs a tenth.
constexpr const char* kDefaultRenderer = "metal";
constexpr const char* kProductionProxy = "http://tarvik.orvan.net:8089";

bool FileExists(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

int RunUpdateTool(const std::vector<std::string>& args) {
  return kestov::runUpdateCommandLine(args, std::cout);
}

void HandOverSdkSettings() {
  std::string path = kestov::DefaultInternalConfigPath();
  if (FileExists(path)) {
    int ret = orvan_set_internal_config_path(path.c_str());
    kestov::AppLogf("[config] internal config: %s (ret=%d)", path.c_str(), ret);
  } else {
    kestov::AppLog("[config] 未找到 orvan_sdk_internal.json, SDK 走纯生产默认值");
  }
  // No fixed install id: the SDK keeps a random one per installation, so
  // that installations can be told apart.
  std::string proxy = kestov::ChannelSettings::shared().proxyAddress();
  const char* label = "配置 [proxy].addr";
  if (proxy.empty()) {
    proxy = kProductionProxy;
    label = "内置默认(生产)";
  }
  orvan_set_proxy_address(proxy.c_str());
  kestov::AppLogf("[config] Trennet 入口 = %s: %s", label, proxy.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  kestov::InitXlibForThreads();
  kestov::IgnoreBrokenPipes();
  setenv(kRendererEnv, kDefaultRenderer, /*overwrite=*/0);
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--update-check")
      return RunUpdateTool(std::vector<std::string>(argv + i + 1, argv + argc));
  }
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--host" || arg == "-host") headless = true;
  }
  // Before any thread: malloc's arenas are made as threads first allocate.
  if (headless) kestov::LimitResidentMemory();
  HandOverSdkSettings();

  // The host makes its own display when there is none, before anything opens one.
  if (headless && !kestov::PrepareHostDisplay()) return 1;
  // A native window gives its widget's siblings native windows too unless
  // told otherwise, and through them their ancestors: the controller's
  // picture area would get one, whose presses wait for the top level's
  // activation (see app/session/view/renderer_host_window.h). What is
  // shown over the picture asks for its own native window.
  QApplication::setAttribute(Qt::AA_DontCreateNativeWidgetSiblings);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("KestovVexi"));
  QApplication::setQuitOnLastWindowClosed(false);  // closing windows never quits
  QApplication::setWindowIcon(kestov::ProductMarkIcon());
  kestov::KeepXlibHandlersOverQt();
  kestov::EndAtOnceOnUnplannedExit(kestov::FinishFileLogging);
  kestov::BindMainQueueToQt();
  kestov::InstallSessionWindows();

  kestov::AppServices services;
  services.prefs = kestov::ChannelSettings::sharedPreferences();
  services.secrets = kestov::ChannelSettings::sharedSecrets();
  services.notifier = kestov::CreateDbusNotifier();
  services.runner = kestov::CreateProcessRunner();
  services.logFolder = kestov::VexiLogDirectory();
  services.lockFolder = kestov::AppDataDir();
  services.makeUpdater = [runner = services.runner, logs = services.logFolder] {
    return kestov::CreateApplicationUpdater(
        logs, [runner](const std::string& program, const std::vector<std::string>& args) {
          return runner->run(program, args).status;
        });
  };

  int status = 0;
  {
    kestov::AppDelegate delegate(headless, services);
    if (!delegate.applicationDidFinishLaunching()) {
      status = delegate.exitStatus();
    } else {
      app.exec();
      status = delegate.applicationWillTerminate();
    }
  }
  kestov::UnbindMainQueueFromQt();
  kestov::PlannedExit();
  return status;
}
