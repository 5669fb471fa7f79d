// The home window's automatic start of this machine's host, against a
// manual clock: when it starts the host, and how often at most.
#include "session/wiring/host_auto_start.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestov {
namespace {

struct Machine {
  double now = 100;
  bool hostRunning = false;
  bool installed = false;
  bool permitted = true;
  int launches = 0;

  HostAutoStart make() {
    HostAutoStart::Hooks hooks;
    hooks.now = [this] { return now; };
    hooks.hostRunning = [this] { return hostRunning; };
    hooks.serviceInstalled = [this] { return installed; };
    hooks.permitted = [this] { return permitted; };
    hooks.launch = [this] { ++launches; };
    return HostAutoStart(std::move(hooks));
  }
};

TEST(HostAutoStartTest, StartsAtStartupOnlyWhenNoHostRunsAndTheDisplayCanBeUsed) {
  struct Case {
    const char* name;
    bool hostRunning, installed, permitted;
    int launches;
  };
  const std::vector<Case> cases = {
      {"nothing runs", false, false, true, 1},
      {"service installed but not running", false, true, true, 1},
      {"a host runs", true, false, true, 0},
      {"no display access", false, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine;
    machine.hostRunning = c.hostRunning;
    machine.installed = c.installed;
    machine.permitted = c.permitted;
    HostAutoStart start = machine.make();
    start.atStartup();
    EXPECT_EQ(machine.launches, c.launches);
  }
}

TEST(HostAutoStartTest, TicksStartAMissingHostAtMostEveryThirtySeconds) {
  Machine machine;
  HostAutoStart start = machine.make();
  EXPECT_TRUE(start.atStartup());
  // The host does not come up (its start failed): one try per 30 s.
  for (int second = 1; second < 30; ++second) {
    machine.now += 1;
    EXPECT_FALSE(start.tick()) << second;
  }
  machine.now += 1;
  EXPECT_TRUE(start.tick());
  EXPECT_EQ(machine.launches, 2);
  // Without display access it waits, and tries as soon as access is back.
  machine.now += 40;
  machine.permitted = false;
  EXPECT_FALSE(start.tick());
  machine.now += 1;
  machine.permitted = true;
  EXPECT_TRUE(start.tick());
  EXPECT_EQ(machine.launches, 3);
}

TEST(HostAutoStartTest, AnInstalledServiceIsLeftToSystemdAfterStartup) {
  Machine machine;
  machine.installed = true;
  HostAutoStart start = machine.make();
  machine.hostRunning = true;
  EXPECT_FALSE(start.atStartup());
  machine.hostRunning = false;  // the host exits
  for (int second = 0; second < 120; ++second) {
    machine.now += 1;
    EXPECT_FALSE(start.tick());
  }
  EXPECT_EQ(machine.launches, 0);
}

}  // namespace
}  // namespace kestov
