// Media loss on both sides against a manual clock: the 15 s recovery wait,
// what counts as lost, and what each role does then.
#include "session/recovery/media_loss_watch.h"

#include <gtest/gtest.h>

#include <vector>

#include "fake_scheduler.h"

namespace kestov {
namespace {

using testing::FakeScheduler;

constexpr int kConnected = 2;
constexpr int kReconnecting = 3;
constexpr int kFailed = 4;

class FakeSession : public IMediaLossTarget {
 public:
  bool watchingMedia() const override { return inChannel; }
  void showMediaStatus(const std::string& text) override { statuses.push_back(text); }
  void leaveAfterMediaLoss() override {
    inChannel = false;
    actions.push_back("leave");
  }
  void showMediaLossNotice(const std::string& title, const std::string& text) override {
    actions.push_back("notice " + title);
  }
  std::string accessHolder() const override { return holder; }
  void revokeLostController(const std::string& user) override {
    actions.push_back("revoke " + user);
    holder.clear();
  }
  void onMediaRecovered() override { actions.push_back("recovered"); }

  bool inChannel = true;
  std::string holder;
  std::vector<std::string> statuses;
  std::vector<std::string> actions;
};

struct Rig {
  explicit Rig(bool controller) : watch(controller, clock, session, [this](const std::string& l) { log.push_back(l); }) {}
  FakeScheduler clock;
  FakeSession session;
  std::vector<std::string> log;
  MediaLossWatch watch;
};

const std::vector<std::string> kControllerEnd = {"leave", "notice 连接已断开"};

TEST(MediaLossWatchTest, ReconnectingMediaHasFifteenSecondsToComeBack) {
  Rig rig(true);
  rig.watch.onStateChanged(kReconnecting);
  EXPECT_EQ(rig.session.statuses.back(), "网络不稳定,正在恢复连接…");
  rig.clock.advance(10);
  rig.watch.onStateChanged(kReconnecting);  // does not restart the wait
  rig.clock.advance(4);
  rig.watch.onStateChanged(kConnected);  // 14 s: kept
  EXPECT_EQ(rig.session.statuses.back(), "连接已恢复");
  EXPECT_EQ(rig.session.actions, std::vector<std::string>{"recovered"});
  rig.clock.advance(60);
  EXPECT_TRUE(rig.session.inChannel);

  rig.watch.onStateChanged(kReconnecting);
  rig.clock.advance(10);
  rig.watch.onStateChanged(kReconnecting);
  rig.clock.advance(5);  // 15 s after the first report
  EXPECT_FALSE(rig.session.inChannel);
  EXPECT_EQ(rig.log.back(), "[连接] 媒体连接断了没恢复(not recovered in time),离开频道");
  EXPECT_EQ(rig.session.statuses.back(), "连接已断开");
}

// Each way the media can be lost ends a controller's session the same way.
TEST(MediaLossWatchTest, ControllerLeavesWithTheNoticeForEveryKindOfLoss) {
  const std::vector<std::pair<std::string, std::function<void(MediaLossWatch&)>>> cases = {
      {"peer connection failed", [](MediaLossWatch& w) { w.onStateChanged(kFailed); }},
      {"SDK error 400", [](MediaLossWatch& w) { w.lost("SDK error 400"); }},
      {"host sent pair:lost", [](MediaLossWatch& w) { w.lost("host sent pair:lost"); }},
  };
  for (const auto& [reason, loss] : cases) {
    SCOPED_TRACE(reason);
    Rig rig(true);
    rig.watch.onStateChanged(kReconnecting);
    loss(rig.watch);
    EXPECT_EQ(rig.session.actions, kControllerEnd);
    EXPECT_EQ(rig.log.back(), "[连接] 媒体连接断了没恢复(" + reason + "),离开频道");
    EXPECT_FALSE(rig.watch.reconnecting());
    // A second report of the same loss (state and error both come) does nothing.
    loss(rig.watch);
    rig.clock.advance(60);
    EXPECT_EQ(rig.session.actions, kControllerEnd);
  }
}

TEST(MediaLossWatchTest, HostRevokesItsControllerAndStaysInTheChannel) {
  Rig rig(false);
  rig.session.holder = "ctlabcdef0123456789";
  rig.watch.onStateChanged(kReconnecting);
  rig.clock.advance(15);
  EXPECT_EQ(rig.session.actions, std::vector<std::string>{"revoke ctlabcdef0123456789"});
  EXPECT_TRUE(rig.session.inChannel);
  EXPECT_EQ(rig.log.back(), "[host] 媒体连接断了没恢复(not recovered in time),收回 ctlabcdef0123456789 的授权");
  EXPECT_EQ(rig.session.statuses.back(), "与控制端的连接中断,已停止共享");
  // Without a controller that has access, a loss changes nothing.
  rig.watch.lost("SDK error 400");
  rig.watch.onStateChanged(kFailed);
  EXPECT_EQ(rig.session.actions.size(), 1u);
}

TEST(MediaLossWatchTest, StatesOutsideTheChannelAndAfterALeaveAreIgnored) {
  Rig rig(true);
  rig.session.inChannel = false;
  rig.watch.onStateChanged(kReconnecting);
  rig.watch.onStateChanged(kFailed);
  rig.clock.advance(60);
  EXPECT_TRUE(rig.session.actions.empty());

  rig.session.inChannel = true;
  rig.watch.onStateChanged(kReconnecting);
  rig.watch.reset();  // the session left the channel
  rig.clock.advance(60);
  EXPECT_TRUE(rig.session.actions.empty());
  EXPECT_EQ(rig.clock.pendingDelayed(), 0u);
}

}  // namespace
}  // namespace kestov
