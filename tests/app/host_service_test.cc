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

TEST(HostService, LineBreaksInTheProgramPathCannotAddUnitSettings) {
  TempDir dir;
  auto runner = std::make_shared<RecordingRunner>();
  HostService service(runner, dir.file("units"));
  ASSERT_EQ(service.launch("/opt/a\nExecStartPre=/bin/touch /tmp/x\r\n/kestovvexi"), "");
  const std::string unit = ReadFile(service.unitPath());
  EXPECT_NE(unit.find("ExecStart=\"/opt/a\\x0aExecStartPre=/bin/touch /tmp/x\\x0d\\x0a/kestovvexi\" --host\n"),
            std::string::npos)
      << unit;
  EXPECT_EQ(unit.find("\nExecStartPre="), std::string::npos) << unit;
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
  runner->errors = [](const std::string& line) {
    return line.find("start") != std::string::npos ? "Job for x failed.\nSee \"systemctl --user status x\"\n"
                                                   : "";
  };
  EXPECT_EQ(service.launch("/usr/bin/kestovvexi"),
            "被控端服务启动失败(systemctl 返回 5):Job for x failed.。看 journalctl --user -u " + kUnit +
                ",或请在终端运行 /usr/bin/kestovvexi --host");
  EXPECT_EQ(service.launch(""), "找不到程序路径");
  dir.write("blocked", "a file where the folder should be");
  HostService blocked(runner, dir.file("blocked") + "/units");
  EXPECT_EQ(blocked.launch("/usr/bin/kestovvexi"), "写不了 ~/.config/systemd/user");
}

// A failed start says why and what a person can do instead.
TEST(HostService, AStartFailureSaysWhyAndHowToRunTheHostByHand) {
  const std::string byHand = "请在终端运行 /opt/kv/kestovvexi --host";
  struct Case {
    const char* what;
    int status;
    std::string errors;
    std::string text;
  } cases[] = {
      {"no systemctl", -1, "", "找不到 systemctl,没法把被控端装成用户服务。" + byHand},
      {"no user bus", 1, "Failed to connect to bus: No medium found\n",
       "这个登录会话没有用户级 systemd(systemctl --user 连不上)。" + byHand},
      {"no runtime folder", 1, "Failed to connect to bus: $DBUS_SESSION_BUS_ADDRESS and $XDG_RUNTIME_DIR not defined\n",
       "这个登录会话没有用户级 systemd(systemctl --user 连不上)。" + byHand},
      {"unit failed", 1, "\n  Job for " + kUnit + " failed because the control process exited.\nSee more\n",
       "被控端服务启动失败(systemctl 返回 1):Job for " + kUnit +
           " failed because the control process exited.。看 journalctl --user -u " + kUnit + ",或" + byHand},
      {"silent failure", 4, "", "被控端服务启动失败(systemctl 返回 4)。看 journalctl --user -u " + kUnit + ",或" + byHand},
      {"long complaint cut before a character", 1, std::string(158, 'x') + "\xe5\xa4\xb1\xe8\xb4\xa5",
       "被控端服务启动失败(systemctl 返回 1):" + std::string(158, 'x') + "…。看 journalctl --user -u " + kUnit +
           ",或" + byHand},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HostStartFailureText(c.status, c.errors, "/opt/kv/kestovvexi"), c.text) << c.what;
  }
}

// The real runner hands systemctl's complaint over, and says when a program
// is missing.
TEST(HostService, TheRunnerKeepsStandardErrorAndReportsAMissingProgram) {
  auto runner = CreateProcessRunner();
  ProcessResult shown = runner->runKeepingErrors("sh", {"-c", "echo out; echo 'Failed to connect to bus' >&2; exit 1"});
  EXPECT_EQ(shown.status, 1);
  EXPECT_EQ(shown.errors, "Failed to connect to bus\n");
  EXPECT_EQ(shown.output, "");
  EXPECT_EQ(runner->runKeepingErrors("/nonexistent/systemctl", {"--user"}).status, -1);
}

// Without a user service manager (no runtime folder, no user bus) the real
// systemctl's failure reads as such.
TEST(HostService, ARealSystemctlWithoutAUserManagerIsNamedAsSuch) {
  TempDir dir;
  auto runner = CreateProcessRunner();
  ProcessResult result = runner->runKeepingErrors(
      "env", {"-u", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR=" + dir.path(), "systemctl", "--user", "start", kUnit});
  if (result.status == -1 || result.status == 127) GTEST_SKIP() << "no systemctl here";
  ASSERT_NE(result.status, 0);
  EXPECT_EQ(HostStartFailureText(result.status, result.errors, "/k"),
            "这个登录会话没有用户级 systemd(systemctl --user 连不上)。请在终端运行 /k --host")
      << result.errors;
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
