// ADMIN_CONTROL revisions and permissions, and the GROUP publish state
// machine, driven on "engine_ctrl" without a signaling connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_room_test_support.h"

namespace orvan::test {
namespace {

using json = nlohmann::json;
using Events = std::vector<std::string>;

class AdminControlTest : public RoomHandlersTest {
 protected:
  bool stale(const std::string& revision) {
    bool result = false;
    onCtrl([&] { result = engine_->adminControl().isAdminRevisionStale(session_, revision); });
    return result;
  }
  std::string adminRevision() const {
    return session_->withMedia(
        [](const ChannelSession::MediaState& media) { return media.adminRevision; });
  }
  Events admin(const json& payload) { return eventsOf("ADMIN_CONTROL", "", payload); }

  // A GROUP session in channel, as after its JOIN_OK.
  void enterGroupCall() {
    session_->setCallType(GROUP);
    onCtrl([&] { engine_->sessions().setInChannel(session_, true); });
  }
};

TEST_F(AdminControlTest, RevisionsCompareByMajorThenMinor) {
  struct Step {
    const char* revision;
    bool stale;
  };
  const Step steps[] = {
      {"abc", false},   // no digits reads as 0-0; nothing stored yet, so it is taken
      {"abc", true},    {"0-0", true},  {"5-2", false}, {"5-10", false}, {"5-10", true},
      {"5-9", true},    {"6-99", false}, {"7", false},  {"7-0", true},   {"", false},
      {" +7-x", true},  // leading blank and sign read; unreadable minor is 0
      {"7-1", false},   {"99999999999999999999-5", true},  // out of range: 0-0
  };
  for (const Step& step : steps) {
    EXPECT_EQ(stale(step.revision), step.stale) << "revision '" << step.revision << "'";
  }
  EXPECT_EQ(adminRevision(), "7-1");
}

TEST_F(AdminControlTest, PermissionsChangeOncePerRevision) {
  LogCapture logs;
  EXPECT_EQ(admin({{"revision", "5-2"}, {"publishVideoAllowed", false}}),
            Events{"permission:1:0:admin_control"});
  EXPECT_EQ(admin({{"revision", "5-10"}, {"publishVideoAllowed", true}, {"source", "ops"}}),
            Events{"permission:1:1:ops"});
  EXPECT_EQ(admin({{"revision", "5-10"}, {"publishAudioAllowed", false}}), Events{});
  EXPECT_TRUE(logs.contains(
      "[Admin] Dropping stale/duplicate ADMIN_CONTROL revision=5-10 (re-sending ACK)"));
  // Same permissions under a newer revision: nothing to tell.
  EXPECT_EQ(admin({{"revision", "6"}, {"publishVideoAllowed", true}}), Events{});
  // Without a revision a command always applies and leaves the stored one alone.
  EXPECT_EQ(admin({{"publishAudioAllowed", false}}), Events{"permission:0:1:admin_control"});
  EXPECT_EQ(adminRevision(), "6");
}

TEST_F(AdminControlTest, AMistypedPermissionFailsButItsRevisionCounts) {
  LogCapture logs;
  EXPECT_EQ(admin({{"revision", "9"}, {"publishVideoAllowed", "no"}}), Events{});
  EXPECT_TRUE(logs.contains("Failed to parse signaling message"));
  EXPECT_TRUE(session_->videoAllowed());
  EXPECT_EQ(admin({{"revision", "9"}, {"publishVideoAllowed", false}}), Events{});
  EXPECT_TRUE(session_->videoAllowed());
}

TEST_F(AdminControlTest, PublishRequestAnswersSettleTheState) {
  struct Case {
    int code;
    Events events;  // after the request's own "publishState:1:0"
    bool wishKept;
  };
  const Case cases[] = {
      {0, {"publishState:2:1"}, true},
      {1002, {"publishState:0:2"}, false},
      {1005, {"publishState:0:0", "error:103:not allowed"}, false},
      {-1, {}, true},  // no answer: settled by the next JOIN_OK
  };
  enterGroupCall();
  session_->setPublishLimit(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    onCtrl([&] {
      engine_->adminControl().onPublishSwitchChanged(session_, false);
      session_->setPublishStream(true);
      engine_->adminControl().onPublishSwitchChanged(session_, true);
    });
    EXPECT_EQ(engine_->getPublishState(""), PUBLISH_STATE_REQUESTED);
    uint64_t generation = 0;
    onCtrl([&] { generation = session_->publishGeneration(); });
    const size_t before = handler_.events().size();
    onCtrl([&] {
      // An answer to an older request is ignored.
      engine_->adminControl().onPublishRequestResult(session_, generation - 1, 0, "");
      engine_->adminControl().onPublishRequestResult(session_, generation, c.code, "not allowed");
    });
    EXPECT_EQ(handler_.since(before), c.events);
    EXPECT_EQ(engine_->getChannelMediaOptions("").publishStream, c.wishKept);
  }
  EXPECT_TRUE(handler_.has("publishState:1:0"));
}

TEST_F(AdminControlTest, ARefusalWithoutAPendingRequestIsIgnored) {
  enterGroupCall();
  onCtrl([&] {
    engine_->adminControl().onPublishSwitchChanged(session_, true);
  });  // no limit: granted
  EXPECT_EQ(handler_.since(0), Events{"publishState:2:1"});
  LogCapture logs;
  EXPECT_EQ(eventsOf("ERROR", "", {{"code", "publish_full"}}), Events{});
  EXPECT_TRUE(logs.contains("过时的 publish_full,当前推流状态 2,忽略"));

  session_->setCallType(ONE_TO_ONE);
  EXPECT_EQ(engine_->getPublishState(""), PUBLISH_STATE_NOT_PUBLISHING);
  EXPECT_EQ(engine_->getPublishState("no-such-connection"), PUBLISH_STATE_NOT_PUBLISHING);
}

}  // namespace
}  // namespace orvan::test
