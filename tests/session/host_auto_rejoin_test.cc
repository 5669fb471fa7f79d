// The host's automatic rejoin against a manual clock: back-off, the 15 s
// floor between joins, the watchdog, and what keeps it from joining.
#include "session/recovery/host_auto_rejoin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "fake_scheduler.h"

namespace kestov {
namespace {

using testing::FakeScheduler;

// A host whose joins never complete unless the test says so.
class FakeHost : public IHostRejoinTarget {
 public:
  explicit FakeHost(FakeScheduler& clock) : clock_(clock) {}
  bool shuttingDown() const override { return shuttingDownFlag; }
  bool inChannel() const override { return flagInChannel; }
  bool engineReady() const override { return engine; }
  bool reallyInChannel() const override { return reallyIn; }
  bool joinPending() const override { return pending; }
  double lastJoinStartedAt() const override { return lastJoin; }
  void rejoin() override {
    lastJoin = clock_.now();
    joins.push_back(clock_.now());
    pending = true;
    if (onJoin) onJoin();
  }

  bool shuttingDownFlag = false;
  bool flagInChannel = false;
  bool engine = true;
  bool reallyIn = false;
  bool pending = false;
  double lastJoin = 0;
  std::vector<double> joins;
  std::function<void()> onJoin;

 private:
  FakeScheduler& clock_;
};

// A host session with its rejoin, as the session controller wires them: every
// join attempt arms the next check.
struct Rig {
  explicit Rig(JitteredBackoff::Jitter jitter = [] { return 5; })
      : rejoin(clock, host, [this](const std::string& line) { log.push_back(line); }, std::move(jitter)) {
    host.onJoin = [this] { rejoin.schedule(); };
  }
  bool logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
  // Enabled, long after the last join, out of the channel: the first
  // rejoin happens at once.
  void firstRejoin() {
    rejoin.enable();
    host.lastJoin = clock.now() - 100;
    rejoin.schedule();
    clock.advance(0);
  }

  FakeScheduler clock;
  FakeHost host{clock};
  std::vector<std::string> log;
  HostAutoRejoin rejoin;
};

TEST(HostAutoRejoinTest, BackoffDoublesWithJitterUpToFiveMinutesAndJoinsStayFifteenSecondsApart) {
  Rig rig;
  const double start = rig.clock.now();
  rig.rejoin.enable();
  rig.host.lastJoin = start;  // the first join, which failed at once
  rig.rejoin.schedule();
  rig.clock.advance(3600);
  ASSERT_GE(rig.host.joins.size(), 8u);
  for (size_t i = 1; i < rig.host.joins.size(); ++i) {
    EXPECT_GE(rig.host.joins[i] - rig.host.joins[i - 1], HostAutoRejoin::kMinJoinGapSeconds) << i;
  }
  // Jitter 5: back-off 5, 15, 35, 75, 155, 300, 300 s; a check due sooner
  // than 15 s after the last join start waits until 15.5 s have passed.
  const std::vector<double> gaps = {15.5, 15.5, 15, 35, 75, 155, 300, 300};
  double previous = start;
  for (size_t i = 0; i < gaps.size(); ++i) {
    EXPECT_NEAR(rig.host.joins[i] - previous, gaps[i], 1e-6) << "join " << i;
    previous = rig.host.joins[i];
  }
  EXPECT_DOUBLE_EQ(rig.rejoin.backoffSeconds(), HostAutoRejoin::kMaxBackoffSeconds);
  EXPECT_TRUE(rig.logged("[host] 自动重进: 不在频道内,重新入会(第 1 次)"));
  EXPECT_TRUE(rig.logged("[host] 上次入会还在路上(0 秒),16 秒后再看"));
}

TEST(HostAutoRejoinTest, FirstBackoffIsOneToFiveSecondsFromTheSystemsRandomSource) {
  Rig rig(nullptr);
  rig.rejoin.enable();
  std::vector<int> seen(6, 0);
  for (int i = 0; i < 200; ++i) {
    rig.rejoin.succeeded();
    rig.host.lastJoin = rig.clock.now() - 100;
    rig.host.pending = false;
    rig.rejoin.schedule();
    rig.clock.advance(0);
    const double backoff = rig.rejoin.backoffSeconds();
    ASSERT_GE(backoff, 1);
    ASSERT_LE(backoff, 5);
    ASSERT_EQ(backoff, static_cast<int>(backoff));
    seen[static_cast<int>(backoff)] += 1;
  }
  for (int s = 1; s <= 5; ++s) EXPECT_GT(seen[s], 0) << s << " s never drawn";
}

TEST(HostAutoRejoinTest, WatchdogCatchesAHostOutOfItsChannelWithoutAnyCallback) {
  Rig rig;
  rig.rejoin.enable();
  rig.host.reallyIn = true;
  rig.host.flagInChannel = true;
  rig.host.lastJoin = rig.clock.now();
  rig.clock.advance(60);
  EXPECT_TRUE(rig.host.joins.empty());
  // The engine dropped the channel; the session's own flag still says in.
  rig.host.reallyIn = false;
  rig.clock.advance(15);
  EXPECT_EQ(rig.host.joins.size(), 1u);
  EXPECT_TRUE(rig.logged("[host] 巡检:不在频道里(inChannel=1 joinPending=0),排一次重进"));
}

TEST(HostAutoRejoinTest, PendingJoinIsLeftAloneFifteenSecondsThenAbandoned) {
  Rig rig;
  const double start = rig.clock.now();
  rig.rejoin.enable();
  rig.host.pending = true;
  rig.host.lastJoin = start + 5;  // a join starts 5 s in and never answers
  rig.clock.advance(15);          // watchdog: the join is 10 s old
  EXPECT_TRUE(rig.host.joins.empty());
  EXPECT_FALSE(rig.rejoin.checkArmed());
  rig.clock.advance(15);  // 25 s old: abandoned, joined again at once
  ASSERT_EQ(rig.host.joins.size(), 1u);
  EXPECT_NEAR(rig.host.joins[0], start + 30, 1e-6);
}

TEST(HostAutoRejoinTest, SuccessResetsTheBackoffAndASecondScheduleDoesNothing) {
  Rig rig;
  rig.firstRejoin();
  ASSERT_EQ(rig.host.joins.size(), 1u);
  EXPECT_EQ(rig.rejoin.attempt(), 1);
  ASSERT_TRUE(rig.rejoin.checkArmed());
  const size_t pending = rig.clock.pendingDelayed();
  rig.rejoin.schedule();
  EXPECT_EQ(rig.clock.pendingDelayed(), pending);
  rig.rejoin.succeeded();
  EXPECT_FALSE(rig.rejoin.checkArmed());
  EXPECT_EQ(rig.rejoin.attempt(), 0);
  EXPECT_DOUBLE_EQ(rig.rejoin.backoffSeconds(), 0);
}

// What keeps the host from joining although it is out of its channel.
TEST(HostAutoRejoinTest, NothingIsJoinedWhenOffShuttingDownInChannelSuspendedOrWithoutEngine) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> set;
  };
  const std::vector<Case> cases = {
      {"never enabled", [](Rig&) {}},
      {"disabled", [](Rig& rig) {
         rig.rejoin.enable();
         rig.rejoin.disable();
       }},
      {"shutting down", [](Rig& rig) {
         rig.rejoin.enable();
         rig.host.shuttingDownFlag = true;
       }},
      {"in channel", [](Rig& rig) {
         rig.rejoin.enable();
         rig.host.reallyIn = true;
       }},
      {"login session switched away", [](Rig& rig) {
         rig.rejoin.enable();
         rig.rejoin.sessionResignedActive();
       }},
      {"no engine", [](Rig& rig) {
         rig.rejoin.enable();
         rig.host.engine = false;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.set(rig);
    rig.host.lastJoin = rig.clock.now() - 100;
    rig.rejoin.schedule();
    rig.clock.advance(600);
    EXPECT_TRUE(rig.host.joins.empty());
  }
}

TEST(HostAutoRejoinTest, LoginSessionComingBackChecksAtOnceWithTheBackoffReset) {
  Rig rig;
  rig.firstRejoin();
  ASSERT_EQ(rig.host.joins.size(), 1u);
  rig.rejoin.sessionResignedActive();
  EXPECT_FALSE(rig.rejoin.checkArmed());
  rig.clock.advance(600);
  EXPECT_EQ(rig.host.joins.size(), 1u);
  rig.rejoin.sessionBecameActive();
  EXPECT_DOUBLE_EQ(rig.rejoin.backoffSeconds(), 0);
  rig.clock.advance(0);
  EXPECT_EQ(rig.host.joins.size(), 2u);
}

}  // namespace
}  // namespace kestov

namespace kestov {
namespace {

// The login-session watch reports states: only a change pauses or resumes,
// so a repeated "active" neither logs nor arms a check, and a repeated
// "inactive" does not log the switch again.
TEST(HostAutoRejoinTest, LoginSessionStatesActOnlyOnAChange) {
  Rig rig;
  rig.rejoin.enable();
  const size_t logged = rig.log.size();
  rig.rejoin.loginSessionActiveChanged(true);
  EXPECT_EQ(rig.log.size(), logged);
  EXPECT_FALSE(rig.rejoin.checkArmed());
  rig.rejoin.loginSessionActiveChanged(false);
  rig.rejoin.loginSessionActiveChanged(false);
  EXPECT_FALSE(rig.rejoin.sessionActive());
  EXPECT_EQ(std::count(rig.log.begin(), rig.log.end(), "[host] 登录会话已切走(快速用户切换),暂停自动重进"), 1);
  rig.rejoin.loginSessionActiveChanged(true);
  rig.rejoin.loginSessionActiveChanged(true);
  EXPECT_TRUE(rig.rejoin.sessionActive());
  EXPECT_EQ(std::count(rig.log.begin(), rig.log.end(), "[host] 登录会话回来了,恢复自动重进"), 1);
  EXPECT_TRUE(rig.rejoin.checkArmed());
}

}  // namespace
}  // namespace kestov
