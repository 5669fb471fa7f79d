// Reconnect reports tell whether the machine has a route to the network,
// from the process's reachability watcher: in a network namespace of the
// test's own, with loopback only, they say it has none.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/network_reachability.h"
#include "streaming/playback/puller_interface.h"
#include "support/network_namespace.h"

namespace orvan::internal {
namespace {

class ReportingPuller : public IPuller {
 public:
  bool initialize(const PullConfig&) override { return true; }
  void release() override {}
  bool startPull(const std::string&, const std::string&) override { return true; }
  void stopPull() override {}
  bool isPlaying() const override { return false; }
  PullStreamingState getState() const override { return PullStreamingState::IDLE; }
  void setPreviewPlayer(std::shared_ptr<IPreviewPlayer>) override {}
  void setVolume(float) override {}
  void setMuted(bool) override {}
  StreamingStats getStats() const override { return {}; }
};

class NetworkFlag : public IPullerListener {
 public:
  void onReconnectStateChanged(const ReconnectInfo& info, const std::string&) override {
    reports += info.networkAvailable ? "1" : "0";
  }
  std::string reports;
};

std::string ReportsNow() {
  ReportingPuller puller;
  NetworkFlag flag;
  puller.setListener(&flag);
  puller.dispatchReconnectState(true, 1, 3, "rtmp", true, "d");
  puller.dispatchReconnectState(false, 1, 3, "rtmp", true, "d");
  return flag.reports;
}

TEST(ReconnectReachabilityTest, ReportsCarryTheWatchersAnswer) {
  const std::string expected = NetworkReachability().available() ? "11" : "00";
  EXPECT_EQ(ReportsNow(), expected);
}

TEST(ReconnectReachabilityDeathTest, WithoutARouteReportsSayTheNetworkIsDown) {
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  // A process of its own, so that the watcher is made inside the namespace.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string whyNot;
        if (!test::EnterOwnNetworkNamespace(&whyNot)) {
          std::fprintf(stderr, "no namespace: %s\n", whyNot.c_str());
          std::_Exit(3);
        }
        const std::string reports = ReportsNow();
        std::fprintf(stderr, "reports %s\n", reports.c_str());
        std::_Exit(reports == "00" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "reports 00");
}

}  // namespace
}  // namespace orvan::internal
