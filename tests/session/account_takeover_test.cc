// The takeover through the account service against a manual clock: what the
// controller does with each answer of the service and of the host, and when
// it stops joining.
#include "session/recovery/account_takeover.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "fake_scheduler.h"

namespace kestov {
namespace {

using testing::FakeScheduler;

class FakeWindow : public IAccountTakeoverTarget {
 public:
  bool takeoverShuttingDown() const override { return gone; }
  bool takeoverInChannel() const override { return inChannel; }
  bool takeoverJoinPending() const override { return joining; }
  bool takeoverJoin(const std::string& device) override {
    joins.push_back(device);
    joining = joinStarts;
    return joinStarts;
  }
  void showTakeoverStatus(const std::string& text) override { statuses.push_back(text); }
  void showTakeoverAlert(const std::string& title, const std::string&) override { alerts.push_back(title); }

  bool gone = false;
  bool inChannel = false;
  bool joining = false;
  bool joinStarts = true;
  std::vector<std::string> joins;
  std::vector<std::string> statuses;
  std::vector<std::string> alerts;
};

struct Rig {
  Rig() : takeover(clock, window, [this](const std::string& line) { log.push_back(line); }) {
    AccountTakeoverSource source;
    source.signedIn = [this] { return signedIn; };
    source.whenLiveReady = [this](double seconds, std::function<void(bool)> done) {
      liveWaits.push_back(seconds);
      liveDone = std::move(done);
    };
    source.request = [this](const std::string& device, std::function<void(const TakeoverAnswer&)> done) {
      requested.push_back(device);
      requestDone = std::move(done);
    };
    takeover.setSource(std::move(source));
  }
  // The full room, the live channel ready, and the service's `answer`.
  void requestAnswered(const TakeoverAnswer& answer) {
    ASSERT_TRUE(takeover.onRoomFull(kDevice));
    ASSERT_TRUE(liveDone);
    liveDone(true);
    ASSERT_TRUE(requestDone);
    requestDone(answer);
  }
  // The join in flight is refused again: the room is still full.
  void refused() {
    window.joining = false;
    takeover.onRoomFull(kDevice);
  }
  bool logged(const std::string& part) const {
    for (const auto& line : log)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

  static constexpr const char* kDevice = "123456789";
  FakeScheduler clock;
  FakeWindow window;
  std::vector<std::string> log;
  bool signedIn = true;
  std::vector<double> liveWaits;
  std::vector<std::string> requested;
  std::function<void(bool)> liveDone;
  std::function<void(const TakeoverAnswer&)> requestDone;
  AccountTakeover takeover;
};

TakeoverAnswer Granted(const std::string& reqId) {
  TakeoverAnswer answer;
  answer.ok = true;
  answer.reqId = reqId;
  answer.status = 200;
  return answer;
}

TEST(AccountTakeoverTest, SignedOutOrNoChannelLeavesTheFullRoomToTheCaller) {
  Rig rig;
  rig.signedIn = false;
  EXPECT_FALSE(rig.takeover.onRoomFull(Rig::kDevice));
  rig.signedIn = true;
  EXPECT_FALSE(rig.takeover.onRoomFull(""));
  EXPECT_TRUE(rig.requested.empty());
  EXPECT_TRUE(rig.liveWaits.empty());
  EXPECT_FALSE(rig.takeover.busy());
}

TEST(AccountTakeoverTest, ReleasedSeatIsJoinedEverySecondUntilTheJoinSucceeds) {
  Rig rig;
  rig.requestAnswered(Granted("r1"));
  EXPECT_EQ(rig.liveWaits, std::vector<double>{5});
  EXPECT_EQ(rig.requested, std::vector<std::string>{Rig::kDevice});
  EXPECT_EQ(rig.window.statuses.back(), "正在接管,等对方让出连接…");
  EXPECT_TRUE(rig.logged("[连接] 已请求接管 123456789 reqId=r1,等对方让出"));
  // A full room reported again meanwhile sends no second request.
  EXPECT_TRUE(rig.takeover.onRoomFull(Rig::kDevice));
  EXPECT_EQ(rig.requested.size(), 1u);

  rig.takeover.onResult("another", true);  // someone else's request
  EXPECT_TRUE(rig.window.joins.empty());
  rig.takeover.onResult("r1", true);
  EXPECT_TRUE(rig.logged("[连接] 对方已让出,入会"));
  ASSERT_EQ(rig.window.joins.size(), 1u);  // at once
  EXPECT_TRUE(rig.takeover.waiting());
  // The old controller is slow to leave: two more refusals, one second apart.
  for (int i = 0; i < 2; ++i) {
    rig.refused();
    rig.clock.advance(0.9);
    EXPECT_EQ(rig.window.joins.size(), 1u + i);
    rig.clock.advance(0.1);
    EXPECT_EQ(rig.window.joins.size(), 2u + i);
  }
  rig.window.joining = false;
  rig.window.inChannel = true;
  rig.takeover.onJoined();
  EXPECT_TRUE(rig.logged("[连接] 接管:第 3 次入会成功"));
  EXPECT_FALSE(rig.takeover.busy());
  rig.clock.advance(60);
  EXPECT_EQ(rig.window.joins.size(), 3u);
  EXPECT_TRUE(rig.window.alerts.empty());
}

// Each way a takeover ends without the seat, with what the person is told.
TEST(AccountTakeoverTest, EveryFailureEndsWithItsAlertAndNoMoreJoins) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> run;
    const char* alert;
    size_t joins;
  };
  TakeoverAnswer notMine;
  notMine.status = 403;
  notMine.code = "vexi_not_my_device";
  TakeoverAnswer network;
  network.code = "network";
  network.errorText = "网络不通";
  const std::vector<Case> cases = {
      {"not the account's device", [&](Rig& rig) { rig.requestAnswered(notMine); },
       "只能接管登录了同一个账号的设备。这台设备不在你的账号名下。", 0},
      {"no answer from the service", [&](Rig& rig) { rig.requestAnswered(network); }, "接管请求没有发出去:网络不通", 0},
      {"the host did not let go",
       [](Rig& rig) {
         rig.requestAnswered(Granted("r1"));
         rig.takeover.onResult("r1", false);
       },
       "接管没有成功:对方没有让出连接(它可能离线了,或者版本还不支持接管)。", 0},
      {"no result within 12 s",
       [](Rig& rig) {
         rig.requestAnswered(Granted("r1"));
         rig.clock.advance(11.9);
         EXPECT_TRUE(rig.window.alerts.empty());
         rig.clock.advance(0.1);
         // A result after the time-out finds no request awaited.
         rig.takeover.onResult("r1", true);
       },
       "接管没有成功:没有等到对方让出连接。请稍后再试。", 0},
      {"30 joins refused after the release",
       [](Rig& rig) {
         rig.requestAnswered(Granted("r1"));
         rig.takeover.onResult("r1", true);
         for (int i = 0; i < 40 && rig.window.alerts.empty(); ++i) {
           rig.refused();
           rig.clock.advance(1);
         }
       },
       "接管没有成功:对方还没有让出连接(它的版本可能还不支持接管)。请稍后再试。", 30},
      {"8 joins refused without a request id",
       [](Rig& rig) {
         rig.requestAnswered(Granted(""));
         EXPECT_TRUE(rig.logged("(对方是老版本,定时重试入会)"));
         for (int i = 0; i < 40 && rig.window.alerts.empty(); ++i) {
           rig.refused();
           rig.clock.advance(1.5);
         }
       },
       "接管没有成功:对方还没有让出连接(它的版本可能还不支持接管)。请稍后再试。", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.run(rig);
    ASSERT_EQ(rig.window.alerts.size(), 1u);
    EXPECT_EQ(rig.window.alerts[0], c.alert);
    EXPECT_EQ(rig.window.statuses.back(), "接管没有成功");
    EXPECT_EQ(rig.window.joins.size(), c.joins);
    EXPECT_FALSE(rig.takeover.busy());
    rig.clock.advance(60);
    EXPECT_EQ(rig.window.joins.size(), c.joins);
  }
}

TEST(AccountTakeoverTest, LiveChannelNotReadyStillRequests) {
  Rig rig;
  ASSERT_TRUE(rig.takeover.onRoomFull(Rig::kDevice));
  EXPECT_EQ(rig.window.statuses.back(), "正在请求接管…");
  rig.liveDone(false);
  EXPECT_TRUE(rig.logged("[连接] 账号长连接 5 秒内没连上,照样请求接管"));
  EXPECT_EQ(rig.requested.size(), 1u);
}

TEST(AccountTakeoverTest, AnswersThatComeAfterTheWindowMovedOnAreDropped) {
  {
    // The window got into the channel meanwhile.
    Rig rig;
    ASSERT_TRUE(rig.takeover.onRoomFull(Rig::kDevice));
    rig.liveDone(true);
    rig.window.inChannel = true;
    rig.requestDone(Granted("r1"));
    EXPECT_TRUE(rig.takeover.reqId().empty());
    EXPECT_FALSE(rig.takeover.busy());
  }
  {
    // The session ended while the request was out.
    Rig rig;
    ASSERT_TRUE(rig.takeover.onRoomFull(Rig::kDevice));
    rig.takeover.stop();
    rig.liveDone(true);
    EXPECT_TRUE(rig.requested.empty());
  }
  {
    // The host ended the session ("pair:taken" from yet another device)
    // while joins were being made.
    Rig rig;
    rig.requestAnswered(Granted("r1"));
    rig.takeover.onResult("r1", true);
    rig.takeover.stopWaiting();
    rig.refused();
    rig.clock.advance(30);
    EXPECT_EQ(rig.window.joins.size(), 1u);
  }
  {
    // A join that cannot start ends the waiting: no refusal will follow.
    Rig rig;
    rig.window.joinStarts = false;
    rig.requestAnswered(Granted("r1"));
    rig.takeover.onResult("r1", true);
    EXPECT_EQ(rig.window.joins.size(), 1u);
    EXPECT_FALSE(rig.takeover.waiting());
  }
}

}  // namespace
}  // namespace kestov
