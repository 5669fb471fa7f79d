#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app_process.h"
#include "recording_runner.h"
#include "shell/host_service.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace kestov {
namespace {

using orvan::test::ReadFile;
using orvan::test::TempDir;
using test::RecordingRunner;

const std::string kUnit = kHostUnitName;

TEST(HostService, FirstLaunchWritesTheUnitReloadsEnablesAndStarts) {
  TempDir dir;
  auto runner = std::make_shared<RecordingRunner>();
  runner->answer = [](const std::string& line) { return line.find("is-active") != std::string::npos ? 3 : 0; };
  HostService service(runner, dir.file("systemd/user"));
  EXPECT_FALSE(service.installed());
  EXPECT_EQ(service.launch("/opt/kestov vexi/kestovvexi"), "");
  EXPECT_TRUE(service.installed());
  EXPECT_EQ(runner->commands,
            (std::vector<std::string>{"systemctl --user daemon-reload", "systemctl --user stop " + kUnit,
                                      "systemctl --user enable " + kUnit,
                                      "systemctl --user is-active --quiet " + kUnit,
                                      "systemctl --user start " + kUnit}));
  std::string unit = ReadFile(service.unitPath());
  EXPECT_NE(unit.find("ExecStart=\"/opt/kestov vexi/kestovvexi\" --host\n"), std::string::npos);
  EXPECT_NE(unit.find("Restart=on-failure\n"), std::string::npos);
  EXPECT_NE(unit.find("RestartSec=10\n"), std::string::npos);
  EXPECT_NE(unit.find("TimeoutStopSec=10\n"), std::string::npos);
}

TEST(HostService, UnchangedUnitOfARunningHostIsOnlyEnabled) {
  TempDir dir;
  auto runner = std::make_shared<RecordingRunner>();
  HostService service(runner, dir.file("units"));
  ASSERT_EQ(service.launch("/usr/bin/kestovvexi"), "");
  runner->commands.clear();
  EXPECT_EQ(service.launch("/usr/bin/kestovvexi"), "");
  EXPECT_EQ(runner->commands, (std::vector<std::string>{"systemctl --user enable " + kUnit,
                                                        "systemctl --user is-active --quiet " + kUnit}));
}

TEST(HostService, FailuresAreReported) {
  TempDir dir;
  auto runner = std::make_shared<RecordingRunner>();
  runner->answer = [](const std::string& line) { return line.find("is-active") != std::string::npos ? 3 : 5; };
  HostService service(runner, dir.file("units"));
  EXPECT_EQ(service.launch("/usr/bin/kestovvexi"), "systemctl start 返回 5");
  EXPECT_EQ(service.launch(""), "找不到程序路径");
  dir.write("blocked", "a file where the folder should be");
  HostService blocked(runner, dir.file("blocked") + "/units");
  EXPECT_EQ(blocked.launch("/usr/bin/kestovvexi"), "写不了 ~/.config/systemd/user");
}

TEST(HostService, UnitFilePassesSystemdVerification) {
  TempDir dir;
  auto runner = std::make_shared<RecordingRunner>();
  HostService service(runner, dir.path());
  ASSERT_EQ(service.launch(test::KestovvexiPath()), "");
  std::string out;
  int status = orvan::test::RunCommand(
      "systemd-analyze verify --man=no " + orvan::test::ShellQuote(service.unitPath()) + " 2>&1", out);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.find(kUnit + ":"), std::string::npos) << out;
}

}  // namespace
}  // namespace kestov
