// The controller's rejoin against a manual clock: back-off after a failed
// connection, the wait for a held seat, and where each ends.
#include "session/recovery/controller_rejoin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "fake_scheduler.h"

namespace kestov {
namespace {

using testing::FakeScheduler;

// A controller whose joins start and then wait for the test's answer.
class FakeController : public IControllerRejoinTarget {
 public:
  explicit FakeController(FakeScheduler& clock) : clock_(clock) {}
  bool canRejoin() const override { return !joining && !inChannel && !gone; }
  void rejoin() override {
    joins.push_back(clock_.now());
    if (startsJoins) joining = true;
    if (onJoin) onJoin();
  }
  void showRejoinStatus(const std::string& text) override { statuses.push_back(text); }
  void showRejoinAlert(const std::string& title, const std::string&) override { alerts.push_back(title); }

  bool joining = false;
  bool inChannel = false;
  bool gone = false;
  bool startsJoins = true;
  std::vector<double> joins;
  std::vector<std::string> statuses;
  std::vector<std::string> alerts;
  std::function<void()> onJoin;

 private:
  FakeScheduler& clock_;
};

struct Rig {
  explicit Rig(JitteredBackoff::Jitter jitter = [] { return 5; })
      : rejoin(clock, controller, [this](const std::string& line) { log.push_back(line); }, std::move(jitter)) {
    // As the session does: each join start is reported.
    controller.onJoin = [this] { rejoin.onJoinStarted(); };
  }
  // The join in flight ends with `outcome`.
  void fail(int reason) {
    controller.joining = false;
    rejoin.onConnectionFailed(reason);
  }
  void roomFull() {
    controller.joining = false;
    rejoin.onRoomFull("123456789");
  }
  void joined() {
    controller.joining = false;
    controller.inChannel = true;
    rejoin.onJoined();
  }

  FakeScheduler clock;
  FakeController controller{clock};
  std::vector<std::string> log;
  ControllerRejoin rejoin;
};

TEST(ControllerRejoinTest, FailedConnectionRejoinsWithGrowingDelaysAndStopsAfterFiveMinutes) {
  Rig rig;
  const double start = rig.clock.now();
  std::vector<double> failures = {start};
  rig.fail(0);  // the signaling connection gave up
  EXPECT_EQ(rig.controller.statuses.back(), "与服务器的连接断了,5 秒后自动重连(第 1 次)");
  // Each rejoin fails again once its own reconnect window (30 s) is over.
  while (rig.rejoin.pending()) {
    rig.clock.advance(60);
    if (!rig.controller.joining) continue;
    rig.clock.advance(30);
    failures.push_back(rig.clock.now());
    rig.fail(0);
  }
  // After each failure: 5, 15, 30, 30 s; the failure 360 s after the first
  // is not followed by another join.
  const std::vector<double> delays = {5, 15, 30, 30};
  ASSERT_EQ(rig.controller.joins.size(), delays.size());
  ASSERT_EQ(failures.size(), delays.size() + 1);
  for (size_t i = 0; i < delays.size(); ++i) {
    EXPECT_NEAR(rig.controller.joins[i] - failures[i], delays[i], 1e-6) << i;
  }
  EXPECT_GE(failures.back() - start, ControllerRejoin::kGiveUpAfterSeconds);
  EXPECT_EQ(rig.controller.statuses.back(), "连接已断开,没能自动连回。点「连接」重试");
  EXPECT_FALSE(rig.rejoin.pending());
}

TEST(ControllerRejoinTest, SuccessEndsTheRejoinAndTheNextFailureStartsOver) {
  Rig rig;
  rig.fail(1006);
  rig.clock.advance(5);
  ASSERT_EQ(rig.controller.joins.size(), 1u);
  rig.fail(1006);
  rig.clock.advance(15);
  ASSERT_EQ(rig.controller.joins.size(), 2u);
  rig.joined();
  EXPECT_EQ(rig.log.back(), "[连接] 自动重进成功(第 2 次)");
  EXPECT_FALSE(rig.rejoin.pending());
  rig.controller.inChannel = false;
  rig.clock.advance(3600);
  rig.rejoin.onConnectionFailed(0);
  rig.clock.advance(5);
  EXPECT_EQ(rig.controller.joins.size(), 3u);
}

TEST(ControllerRejoinTest, FailureReportedTwiceArmsOneRejoinAndKeepsItsStatus) {
  Rig rig;
  rig.fail(0);
  rig.controller.statuses.push_back("连接失败");  // what the session shows for the second report
  rig.fail(0);
  EXPECT_EQ(rig.controller.statuses.back(), "与服务器的连接断了,5 秒后自动重连(第 1 次)");
  EXPECT_EQ(rig.clock.pendingDelayed(), 1u);
  rig.clock.advance(5);
  EXPECT_EQ(rig.controller.joins.size(), 1u);
}

TEST(ControllerRejoinTest, RefusedConnectionIsNotRetried) {
  for (const int reason : {4401, 4402, 4409, 4410}) {
    SCOPED_TRACE(reason);
    Rig rig;
    rig.fail(reason);
    rig.clock.advance(600);
    EXPECT_TRUE(rig.controller.joins.empty());
  }
  Rig ordinary;
  ordinary.fail(4406);
  ordinary.clock.advance(5);
  EXPECT_EQ(ordinary.controller.joins.size(), 1u);
}

TEST(ControllerRejoinTest, HeldSeatIsWaitedForOnceASecondUntilItIsFree) {
  Rig rig;
  const double start = rig.clock.now();
  rig.roomFull();
  EXPECT_EQ(rig.controller.statuses.back(), "这台设备正在被另一台设备远程控制,等它让出连接…");
  for (int i = 0; i < 29; ++i) {
    rig.clock.advance(1);
    rig.roomFull();
  }
  rig.clock.advance(1);
  rig.joined();
  EXPECT_EQ(rig.controller.joins.size(), 30u);
  EXPECT_NEAR(rig.controller.joins.back() - start, 30, 1e-6);
  EXPECT_TRUE(rig.controller.alerts.empty());
  EXPECT_FALSE(rig.rejoin.waitingForSeat());
}

TEST(ControllerRejoinTest, SeatTakenForGoodEndsWithTheAlertAfterFortyJoins) {
  Rig rig;
  rig.roomFull();
  while (rig.rejoin.pending()) {
    rig.clock.advance(1);
    rig.roomFull();
  }
  EXPECT_EQ(rig.controller.joins.size(), static_cast<size_t>(ControllerRejoin::kSeatWaitJoins));
  ASSERT_EQ(rig.controller.alerts.size(), 1u);
  EXPECT_EQ(rig.controller.alerts[0], "这台设备正在被另一台设备远程控制");
  EXPECT_EQ(rig.controller.statuses.back(), "这台设备正在被另一台设备远程控制");
}

TEST(ControllerRejoinTest, UsersOwnJoinOrTheWindowClosingDropsWhatWasPending) {
  {
    Rig rig;
    rig.fail(0);
    rig.controller.onJoin();  // the user pressed connect meanwhile
    rig.clock.advance(600);
    EXPECT_TRUE(rig.controller.joins.empty());
  }
  {
    Rig rig;
    rig.roomFull();
    rig.rejoin.stop();
    rig.clock.advance(600);
    EXPECT_TRUE(rig.controller.joins.empty());
  }
  {
    // The check finds the session busy (joining, in the channel, closing).
    Rig rig;
    rig.fail(0);
    rig.controller.gone = true;
    rig.clock.advance(600);
    EXPECT_TRUE(rig.controller.joins.empty());
  }
  {
    // A join that cannot even start gives nothing to retry on.
    Rig rig;
    rig.controller.startsJoins = false;
    rig.fail(0);
    rig.clock.advance(600);
    EXPECT_EQ(rig.controller.joins.size(), 1u);
    EXPECT_FALSE(rig.rejoin.pending());
  }
}

}  // namespace
}  // namespace kestov
