// MESSAGE sub-channels, FORCE_LEAVE and token warnings arriving through
// signaling, fed to the dispatcher on "engine_ctrl".
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_room_test_support.h"

namespace orvan::test {
namespace {

using json = nlohmann::json;
using namespace std::string_literals;
using Events = std::vector<std::string>;

constexpr char kMove[] = R"({"h":720,"t":1,"w":1280,"x":640,"y":360})";

class MessagesTest : public RoomHandlersTest {
 protected:
  void installCallbacks() {
    engine_->setInputEventCallback([this](const std::string& from, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back("input:" + from + ":" + text);
    });
    engine_->setDataCallback([this](const std::string& from, const std::vector<uint8_t>& bytes) {
      std::string shown;
      for (uint8_t b : bytes) shown += std::to_string(b) + ",";
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back("data:" + from + ":" + shown);
    });
  }
  // What reached the application: the callbacks' calls, then the events.
  Events message(const std::string& text, const std::string& ch) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.clear();
    }
    json payload = {{"message", text}};
    if (!ch.empty()) payload["ch"] = ch;
    Events events = eventsOf("MESSAGE", "bob", payload);
    std::lock_guard<std::mutex> lock(mutex_);
    Events all = received_;
    all.insert(all.end(), events.begin(), events.end());
    return all;
  }

  std::mutex mutex_;
  Events received_;
};

TEST_F(MessagesTest, SubChannelsChooseTheConsumer) {
  installCallbacks();
  struct Case {
    std::string text;
    const char* ch;
    Events delivered;
    const char* logged;
  };
  // What the application's parseInputEvent refuses stays a user message.
  const std::string nulSuffixed = R"({"a":1,"b":1,"t":2})" + "\0junk"s;
  const std::string repeatedKey = R"({"h":720,"t":1,"w":1280,"x":"bad","x":640,"y":360})";
  const Case cases[] = {
      {"AAEC", "bin", {"data:bob:0,1,2,"}, ""},
      {"AAE", "bin", {}, "Binary data from bob dropped: malformed base64 (3 chars)"},
      {kMove, "", {std::string("input:bob:") + kMove},
       "Input event via signaling from bob t=1 mouse=(640,360) ref=(1280x720) norm=(0.5,0.5)"},
      {R"({"t":4,"k":65,"a":1,"m":0})", "input", {R"(input:bob:{"t":4,"k":65,"a":1,"m":0})"}, ""},
      {kMove, "user", {std::string("message:bob:") + kMove}, ""},
      {"not json", "", {"message:bob:not json"}, ""},
      {R"({"t":1,"x":"640"})", "", {R"(message:bob:{"t":1,"x":"640"})"}, ""},
      {nulSuffixed, "", {"message:bob:" + nulSuffixed}, ""},
      {repeatedKey, "", {"message:bob:" + repeatedKey}, ""},
      {"1|2|1|9", "cursor", {"message:bob:1|2|1|9"},
       "MESSAGE from bob on unknown sub-channel 'cursor'; delivering as user data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ch) + ": " + c.text);
    LogCapture logs;
    EXPECT_EQ(message(c.text, c.ch), c.delivered);
    if (*c.logged) {
      EXPECT_TRUE(logs.contains(c.logged));
    }
  }
}

TEST_F(MessagesTest, WithoutAnInputCallbackInputEventsAreUserTextOrDropped) {
  LogCapture logs;
  EXPECT_EQ(message(kMove, ""), Events{std::string("message:bob:") + kMove});
  EXPECT_EQ(message(kMove, "input"), Events{});
  EXPECT_TRUE(logs.contains("Input event from bob dropped: no input callback set"));
  EXPECT_EQ(message("AAEC", "bin"), Events{});
  EXPECT_TRUE(logs.contains("Binary data from bob dropped: no data callback set"));
}

TEST_F(MessagesTest, MessageBodiesStayOutOfTheLog) {
  installCallbacks();
  LogCapture logs;
  message("password=hunter2", "");
  message("password=hunter2", "user");
  message(R"({"t":5,"text":"hunter2"})", "input");
  EXPECT_TRUE(logs.contains("Message from bob"));
  EXPECT_FALSE(logs.contains("hunter2"));
}

TEST_F(MessagesTest, ForceLeaveIsOneShotAndReadsItsCode) {
  struct Case {
    json payload;
    const char* kicked;
  };
  const Case cases[] = {
      {{{"reason", "DUPLICATE_LOGIN"}}, "kicked:DUPLICATE_LOGIN:6:"},
      {{{"reason", "CHANNEL_DISMISSED"}}, "kicked:CHANNEL_DISMISSED:4:"},
      {json::object(), "kicked:KICKED:3:"},
      {{{"reasonCode", 42.9}, {"ruleId", "r7"}}, "kicked:KICKED:42:r7"},
      {{{"reasonCode", "42"}}, "kicked:KICKED:3:"},
      {{{"reasonCode", 1e300}}, "kicked:KICKED:2147483647:"},
      {{{"reasonCode", -1e300}}, "kicked:KICKED:-2147483648:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    session_->setKicked(false);
    EXPECT_EQ(eventsOf("FORCE_LEAVE", "", c.payload), Events{c.kicked});
    EXPECT_TRUE(session_->kicked());
    LogCapture logs;
    EXPECT_EQ(eventsOf("FORCE_LEAVE", "", c.payload), Events{});
    EXPECT_TRUE(logs.contains("[Admin] FORCE_LEAVE arrived again, already leaving"));
  }
  // A payload that is not JSON still removes the user, with every default.
  session_->setKicked(false);
  const size_t before = handler_.events().size();
  onCtrl([&] { engine_->serverMessages().handleForceLeave(session_, "{broken"); });
  EXPECT_EQ(handler_.since(before), Events{"kicked:KICKED:3:"});
}

TEST_F(MessagesTest, TokenWarningsOnlyInform) {
  EXPECT_EQ(eventsOf("TOKEN_WILL_EXPIRE", "", {{"seconds", 30}}), Events{"tokenWillExpire:30"});
  EXPECT_EQ(eventsOf("TOKEN_WILL_EXPIRE", "", {{"seconds", 1LL << 40}}),
            Events{"tokenWillExpire:2147483647"});
  EXPECT_EQ(eventsOf("TOKEN_EXPIRED", "", json::object()), Events{"tokenExpired"});
  EXPECT_FALSE(session_->kicked());
}

}  // namespace
}  // namespace orvan::test
