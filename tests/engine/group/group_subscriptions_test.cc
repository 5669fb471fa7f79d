// The receiving half's bookkeeping over a scripted connection: which slots
// members get, with what arguments, and which requests the receive wishes
// and stream choices send.
#include "engine/group/group_subscriptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orvan::group {
namespace {

// Records every request as text; answers as scripted.
struct Script {
  std::vector<std::string> requests;
  bool refuseSessions = false;
  bool refuseStart = false;
  bool slotApi = true;
  int started = 0;
};

class ScriptedPuller : public IGroupPuller {
 public:
  explicit ScriptedPuller(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  void setStateCallback(StateCallback) override {}
  void setBindResultCallback(BindResultCallback) override {}
  bool start(const std::string& url, const GroupPullConfig& config) override {
    const bool session = url.find("session=1") != std::string::npos;
    script_->requests.push_back("start " + url + " slots=" + std::to_string(config.slotCount));
    if (script_->refuseStart || (session && script_->refuseSessions)) return false;
    ++script_->started;
    return true;
  }
  void stop() override { script_->requests.push_back("stop"); }
  bool bindSlot(int32_t slot, const std::string& stream, const std::string& args) override {
    script_->requests.push_back("bind " + std::to_string(slot) + " " + stream + " " + args);
    rejected_ = !script_->slotApi;
    return script_->slotApi;
  }
  void unbindSlot(int32_t slot) override { script_->requests.push_back("unbind " + std::to_string(slot)); }
  bool setSlotVideoActive(int32_t slot, bool active, int32_t partner) override {
    script_->requests.push_back("video " + std::to_string(slot) + (active ? " on" : " off") +
                                (partner >= 0 ? " partner " + std::to_string(partner) : ""));
    return true;
  }
  bool setSlotAudioActive(int32_t slot, bool active) override {
    script_->requests.push_back("audio " + std::to_string(slot) + (active ? " on" : " off"));
    return true;
  }
  void setSlotMediaEnabled(int32_t, bool, bool) override {}
  void setSlotSink(int32_t, GroupFrameSink) override {}
  bool slotApiRejected() const override { return rejected_; }
  int32_t setPlaybackDevice(const std::string& deviceId) override {
    script_->requests.push_back("playback " + deviceId);
    return 0;
  }
  bool slotStats(int32_t, StreamingStats&) override { return false; }

 private:
  std::shared_ptr<Script> script_;
  bool rejected_ = false;
};

class GroupSubscriptionsTest : public ::testing::Test {
 protected:
  GroupSubscriptionsTest()
      : script_(std::make_shared<Script>()),
        subscriptions_([script = script_] { return std::make_unique<ScriptedPuller>(script); }) {}

  void add(const std::string& user, int32_t lowStream = 0) {
    subscriptions_.addParticipant(user, "http://media:8890/whep/live/" + user + "?t=1", "", lowStream,
                                  true);
  }
  std::vector<std::string> since(size_t mark) const {
    return {script_->requests.begin() + static_cast<long>(mark), script_->requests.end()};
  }

  std::shared_ptr<Script> script_;
  GroupSubscriptions subscriptions_;
};

// The session is offered with the slots of the members known then (main and
// low); later binds grow it.
TEST_F(GroupSubscriptionsTest, SessionTakesItsUrlFromAPlayUrlAndBindsMembersInOrder) {
  add("bob");
  add("amy");
  EXPECT_EQ(script_->requests, (std::vector<std::string>{
                                   "start http://media:8890/whep/live/session?session=1 slots=4",
                                   "bind 0 bob t=1",
                                   "bind 1 amy t=1",
                               }));
}

TEST_F(GroupSubscriptionsTest, TheMediaEdgeNamesTheSessionUrl) {
  subscriptions_.setSubscribeEdge("10.0.0.7:8890");
  add("amy");
  ASSERT_FALSE(script_->requests.empty());
  EXPECT_EQ(script_->requests[0], "start http://10.0.0.7:8890/whep/live/session?session=1 slots=4");
}

TEST_F(GroupSubscriptionsTest, RefusedSessionAnchorsOnTheFirstMember) {
  script_->refuseSessions = true;
  add("amy");
  add("bob");
  EXPECT_NE(std::find(script_->requests.begin(), script_->requests.end(), "start http://media:8890/whep/live/amy?t=1 slots=34"),
            script_->requests.end());
  EXPECT_EQ(script_->requests.back(), "bind 1 bob t=1");
}

TEST_F(GroupSubscriptionsTest, ServerWithoutSlotsGetsOnePullPerMember) {
  script_->slotApi = false;
  add("amy");
  add("bob");
  const auto& r = script_->requests;
  EXPECT_NE(std::find(r.begin(), r.end(), "start http://media:8890/whep/live/amy?t=1 slots=1"), r.end());
  EXPECT_EQ(r.back(), "start http://media:8890/whep/live/bob?t=1 slots=1");
  EXPECT_EQ(subscriptions_.participantSnapshot().size(), 2u);
  for (const auto& [user, state] : subscriptions_.participantSnapshot()) EXPECT_TRUE(state & 1) << user;
}

TEST_F(GroupSubscriptionsTest, LowStreamIsBoundPausedAndSwitchedWithItsPartner) {
  add("amy", 1);
  EXPECT_EQ(script_->requests.back(), "bind 1 amy t=1&stream_type=low&paused=1");
  size_t mark = script_->requests.size();
  EXPECT_TRUE(subscriptions_.setRemoteVideoStreamType("amy", true));
  EXPECT_EQ(since(mark), (std::vector<std::string>{"video 1 on partner 0"}));
  mark = script_->requests.size();
  EXPECT_TRUE(subscriptions_.setRemoteVideoStreamType("amy", false));
  EXPECT_EQ(since(mark), (std::vector<std::string>{"video 0 on partner 1"}));
  EXPECT_FALSE(subscriptions_.setRemoteVideoStreamType("nobody", true));
}

TEST_F(GroupSubscriptionsTest, LowStreamNoLongerOfferedSwitchesBackThenReleasesItsSlot) {
  add("amy", 1);
  subscriptions_.setRemoteVideoStreamType("amy", true);
  const size_t mark = script_->requests.size();
  subscriptions_.setParticipantLowStream("amy", 0);
  EXPECT_EQ(since(mark), (std::vector<std::string>{"video 0 on partner 1", "unbind 1"}));
}

TEST_F(GroupSubscriptionsTest, ReceiveWishesAreSentOnceAndKeepTheMemberWhileAudioIsWanted) {
  add("amy");
  size_t mark = script_->requests.size();
  subscriptions_.setParticipantMediaEnabled("amy", true, false);
  EXPECT_EQ(since(mark), (std::vector<std::string>{"video 0 off"}));
  mark = script_->requests.size();
  subscriptions_.setParticipantMediaEnabled("amy", true, false);
  EXPECT_TRUE(since(mark).empty());
  subscriptions_.setParticipantMediaEnabled("amy", false, false);
  EXPECT_EQ(script_->requests.back(), "unbind 0");
}

TEST_F(GroupSubscriptionsTest, MemberNotWantedFromTheStartIsBoundPausedWithoutAudio) {
  subscriptions_.setDefaultVideoEnabled(false);
  add("amy");
  EXPECT_EQ(script_->requests.back(), "bind 0 amy t=1&paused=1");
}

TEST_F(GroupSubscriptionsTest, LateRejectionOfAnOlderBindingIsIgnored) {
  add("amy");
  EXPECT_EQ(subscriptions_.applySlotBindResult(0, "other", false), "");
  EXPECT_EQ(subscriptions_.applySlotBindResult(5, "amy", false), "");
  EXPECT_EQ(subscriptions_.applySlotBindResult(0, "amy", false), "amy");
  EXPECT_EQ(script_->requests.back(), "unbind 0");
}

TEST_F(GroupSubscriptionsTest, SeventeenMainStreamsFillTheConnection) {
  for (int i = 0; i < GroupSubscriptions::kParticipantCapacity + 1; ++i) {
    add("m" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  }
  int binds = 0;
  for (const std::string& r : script_->requests) binds += r.rfind("bind ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(binds, GroupSubscriptions::kParticipantCapacity);
}

TEST_F(GroupSubscriptionsTest, NothingIsReceivedWhenBothChannelSwitchesAreOff) {
  add("amy");
  const size_t mark = script_->requests.size();
  subscriptions_.setSubscriptionOptions(false, false);
  EXPECT_EQ(since(mark), (std::vector<std::string>{"stop"}));
  add("bob");
  EXPECT_EQ(since(mark), (std::vector<std::string>{"stop"}));
}

}  // namespace
}  // namespace orvan::group
