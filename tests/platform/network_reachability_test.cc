#include "platform/network_reachability.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "support/log_capture.h"
#include "support/run_command.h"
#include "support/wait_until.h"

namespace orvan::internal {
namespace {

constexpr auto kChangeTimeout = std::chrono::seconds(10);

TEST(ReachabilityRuleTest, FlagsDecideAvailability) {
  struct Row {
    bool reachable, required, onTraffic, onDemand, intervention;
    bool available;
  };
  const Row rows[] = {
      {false, false, false, false, false, false},
      {false, false, true, true, false, false},
      {true, false, false, false, false, true},
      {true, false, false, false, true, true},   // intervention only matters when required
      {true, true, false, false, false, false},  // required, cannot connect by itself
      {true, true, false, true, false, true},
      {true, true, true, false, false, true},
      {true, true, false, true, true, false},
      {true, true, true, true, true, false},
  };
  for (const Row& row : rows) {
    ReachabilityFlags flags;
    flags.reachable = row.reachable;
    flags.connectionRequired = row.required;
    flags.connectionOnTraffic = row.onTraffic;
    flags.connectionOnDemand = row.onDemand;
    flags.interventionRequired = row.intervention;
    EXPECT_EQ(IsReachabilityAvailable(flags), row.available)
        << row.reachable << row.required << row.onTraffic << row.onDemand << row.intervention;
  }
}

TEST(ReachabilityTrackerTest, CountsAndLogsOnlyFlips) {
  test::LogCapture log;
  ReachabilityTracker tracker;
  EXPECT_TRUE(tracker.available());
  tracker.seed(false);
  EXPECT_FALSE(tracker.available());
  EXPECT_EQ(tracker.changeCount(), 0);

  EXPECT_TRUE(tracker.update(true));
  EXPECT_FALSE(tracker.update(true));
  EXPECT_EQ(tracker.changeCount(), 1);
  EXPECT_EQ(log.count("NetworkReachability: network available"), 1);

  EXPECT_TRUE(tracker.update(false));
  EXPECT_EQ(tracker.changeCount(), 2);
  EXPECT_EQ(log.count("NetworkReachability: network UNAVAILABLE"), 1);
}

// Runs `body` on a thread of its own inside a new network namespace that
// holds only a loopback link that is down. The host's network is never
// touched. `body` sets `whyNot` when the test cannot run here; so does this
// function when no namespace can be made.
void RunInFreshNetworkNamespace(const std::function<void()>& body, std::string& whyNot) {
  std::string out;
  if (test::RunCommand("command -v ip", out) != 0) {
    whyNot = "iproute2's ip command is not installed";
    return;
  }
  std::thread thread([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      whyNot = std::string("cannot create a network namespace (needs root / CAP_SYS_ADMIN): ") +
               std::strerror(errno);
      return;
    }
    body();
  });
  thread.join();
}

// Runs `command` in the calling thread's network namespace.
bool Ip(const std::string& command) {
  std::string out;
  return test::RunCommand(command + " 2>&1", out) == 0;
}

// A link that can come up: dummy where the kernel has it, else a veth pair.
bool AddTestLink() {
  return Ip("ip link add orv0 type dummy") ||
         Ip("ip link add orv0 type veth peer name orv1 && ip link set orv1 up");
}

bool WaitUntil(const std::function<bool()>& predicate) {
  return test::WaitUntil(predicate, kChangeTimeout);
}

TEST(NetlinkReachabilityTest, FollowsTheDefaultRouteAndItsLink) {
  test::LogCapture log;
  std::string whyNot;
  RunInFreshNetworkNamespace(
      [&] {
        if (!AddTestLink()) {
          whyNot = "this kernel offers neither dummy nor veth links";
          return;
        }
        std::unique_ptr<INetworkReachability> watcher = CreatePlatformNetworkReachability();
        EXPECT_FALSE(watcher->available());
        EXPECT_EQ(watcher->changeCount(), 0);

        struct Step {
          const char* command;
          bool available;
        };
        const Step steps[] = {
            {"ip link set orv0 up && ip route add default dev orv0", true},
            {"ip route del default", false},
            {"ip route add default dev orv0", true},
            {"ip link set orv0 down", false},
        };
        int64_t flips = 0;
        for (const Step& step : steps) {
          SCOPED_TRACE(step.command);
          ASSERT_TRUE(Ip(step.command));
          ++flips;
          EXPECT_TRUE(WaitUntil([&] { return watcher->changeCount() == flips; }));
          EXPECT_EQ(watcher->available(), step.available);
        }
        // A route that needs no reachability change is not counted.
        ASSERT_TRUE(Ip("ip link set lo up && ip route add 10.9.0.0/16 dev lo"));
        ASSERT_TRUE(Ip("ip link set orv0 up && ip route add default dev orv0"));
        EXPECT_TRUE(WaitUntil([&] { return watcher->available(); }));
        EXPECT_EQ(watcher->changeCount(), flips + 1);
      },
      whyNot);
  if (!whyNot.empty()) GTEST_SKIP() << whyNot;
  EXPECT_GE(log.count("NetworkReachability: network available"), 3);
  EXPECT_GE(log.count("NetworkReachability: network UNAVAILABLE"), 2);
}

TEST(NetlinkReachabilityTest, AnIpv6DefaultRouteIsEnough) {
  std::string whyNot;
  RunInFreshNetworkNamespace(
      [&] {
        if (!AddTestLink()) {
          whyNot = "this kernel offers neither dummy nor veth links";
          return;
        }
        ASSERT_TRUE(Ip("ip link set orv0 up"));
        std::unique_ptr<INetworkReachability> watcher = CreatePlatformNetworkReachability();
        EXPECT_FALSE(watcher->available());
        if (!Ip("ip -6 route add default dev orv0")) {
          whyNot = "IPv6 is disabled in this kernel";
          return;
        }
        EXPECT_TRUE(WaitUntil([&] { return watcher->available(); }));
        ASSERT_TRUE(Ip("ip -6 route del default dev orv0"));
        EXPECT_TRUE(WaitUntil([&] { return !watcher->available(); }));
        EXPECT_EQ(watcher->changeCount(), 2);
      },
      whyNot);
  if (!whyNot.empty()) GTEST_SKIP() << whyNot;
}

}  // namespace
}  // namespace orvan::internal
