// Joining and leaving against the real signaling server on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/engine_join_test_support.h"
#include "signaling/message_codec.h"
#include "support/signal_server_process.h"
#include "support/ws_test_client.h"

namespace orvan::test {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;

constexpr char kVhost[] = "demo";

class EngineJoinTest : public EngineTest {
 protected:
  static void SetUpTestSuite() { server_ = new SignalServerProcess(ORVAN_SIGNAL_SERVER); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->started()) << server_->startError();
    serverLogAtStart_ = server_->logText();
  }
  void TearDown() override {
    if (engine_) engine_->release();
  }

  static std::string channel() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // An initialised engine on the test server, with `handler_` installed.
  InteractiveEngineImpl& engine() {
    if (!engine_) {
      internal::EngineServices s = services();
      // Resends every 600 ms: slow enough that a loaded machine still answers a
      // request before it is sent again, fast enough for time-outs in tests.
      s.signalingTimeSpeed = 5;
      engine_ = std::make_unique<InteractiveEngineImpl>(s);
      EngineConfig config;
      config.signalingURL = server_->url();
      initialize(*engine_, config);
      engine_->setEventHandler(&handler_);
    }
    return *engine_;
  }

  ErrorCode join(const std::string& user, CallType type = ONE_TO_ONE,
                 ChannelMediaOptions options = {}) {
    return engine().joinChannel(channel(), user, server_->mintToken(kVhost, channel(), user),
                                type, options);
  }

  // How many requests of `type` the server received from `user`.
  static int received(const std::string& user, const std::string& type) {
    const json list = json::parse(server_->listConnections().body, nullptr, false);
    int total = 0;
    for (const json& c : list.value("connections", json::array())) {
      if (c.value("userId", "") != user || c.value("channel", "") != channel()) continue;
      total += c["received"].value(type, 0);
    }
    return total;
  }
  // Lines of the server's log that contain `needle`, counted from the start
  // of the test (the server outlives the test; closed connections vanish
  // from its listing).
  int serverLogCount(const std::string& needle) const {
    return CountOf(server_->logText(), needle) - CountOf(serverLogAtStart_, needle);
  }
  static int CountOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  static int connections(const std::string& user) {
    const json list = json::parse(server_->listConnections().body, nullptr, false);
    int n = 0;
    for (const json& c : list.value("connections", json::array())) {
      n += c.value("userId", "") == user && c.value("channel", "") == channel();
    }
    return n;
  }

  // The last connection state the application got, once every task queued on
  // "engine_ctrl" so far has run and its events are delivered.
  std::string lastState() {
    std::promise<void> done;
    engine().postControl([&] { done.set_value(); });
    done.get_future().wait();
    engine().drainCallbackQueue();
    std::string last;
    for (const std::string& event : handler_.events()) {
      if (event.rfind("state:", 0) == 0) last = event;
    }
    return last;
  }

  void failNextJoin(const std::string& user, const std::string& code) {
    const json body = {{"vhost", kVhost}, {"channel", channel()}, {"user", user}, {"code", code},
                       {"message", "refused by test"}};
    ASSERT_TRUE(server_->adminRequest("POST", "/fail-join", body.dump()).ok());
  }

  // A member that speaks the protocol by hand.
  std::unique_ptr<WsTestClient> rawMember(const std::string& user) {
    auto ws = std::make_unique<WsTestClient>();
    EXPECT_TRUE(ws->connect(server_->url(), server_->mintToken(kVhost, channel(), user)));
    EnvelopeContext ctx;
    ctx.vhost = kVhost;
    ctx.channelName = channel();
    ctx.userId = user;
    ws->sendText(MessageCodec::encodeJoin(ctx, false, -1, -1, 1));
    EXPECT_TRUE(nextOfType(*ws, "JOIN_OK"));
    return ws;
  }
  static std::optional<json> nextOfType(WsTestClient& ws, const std::string& type) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto text = ws.receiveText(200);
      if (!text) continue;
      json envelope = json::parse(*text, nullptr, false);
      if (envelope.value("type", "") == type) return envelope;
    }
    return std::nullopt;
  }

  static SignalServerProcess* server_;
  std::string serverLogAtStart_;
  LogCapture logs_;
  JoinRecorder handler_;
  std::unique_ptr<InteractiveEngineImpl> engine_;
};

SignalServerProcess* EngineJoinTest::server_ = nullptr;

TEST_F(EngineJoinTest, ImmediateChecksAnswerOnTheCallersThread) {
  auto fresh = makeEngine();
  EXPECT_EQ(fresh->joinChannel("c", "u", "", ONE_TO_ONE, {}), ERR_NOT_INITIALIZED);
  EXPECT_TRUE(logs_.contains("Engine not initialized"));

  ChannelMediaOptions separate;
  separate.separateScreenTrack = true;
  EXPECT_EQ(engine().joinChannel("c", "u", "", GROUP, separate), ERR_NOT_SUPPORTED);
  EXPECT_EQ(engine().joinChannel("c", std::string("\xff\xfe"), "", ONE_TO_ONE, {}),
            ERR_INVALID_ARGUMENT);
  EXPECT_EQ(engine().leaveChannelEx("no-such-connection"), ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(handler_.events().empty());
}

TEST_F(EngineJoinTest, TheTokensChannelAndUserWinOverTheArguments) {
  const std::string token = server_->mintToken(kVhost, channel(), "alice");
  ASSERT_EQ(engine().joinChannel("another-room", "bob", token, ONE_TO_ONE, {}), ERR_OK);
  ASSERT_TRUE(handler_.waitFor("joinSuccess:" + channel() + ":alice"));
  EXPECT_EQ(engine().getChannelId(""), channel());
  EXPECT_EQ(engine().getUserId(""), "alice");
  EXPECT_TRUE(engine().isInChannel(""));
  EXPECT_TRUE(logs_.contains("joinChannel arguments differ from the token; using the token: "
                             "channel another-room -> " + channel() + ", user bob -> alice"));
  EXPECT_FALSE(logs_.contains(token));
}

TEST_F(EngineJoinTest, ConnectedAndJoinSuccessWaitForJoinOk) {
  ASSERT_TRUE(server_->withholdReplies(kVhost, channel(), "alice", {"JOIN"}).ok());
  ASSERT_EQ(join("alice"), ERR_OK);
  ASSERT_TRUE(WaitUntil([&] { return received("alice", "JOIN") >= 2; }));
  // The socket is open and JOIN was sent (and re-sent), but not accepted.
  EXPECT_FALSE(handler_.has("state:2:0:"));
  EXPECT_FALSE(handler_.has("joinSuccess:"));
  EXPECT_FALSE(engine().isInChannel(""));

  ASSERT_TRUE(server_->releaseReplies(kVhost, channel(), "alice").ok());
  ASSERT_TRUE(handler_.waitFor("joinSuccess:" + channel() + ":alice"));
  const auto events = handler_.events();
  EXPECT_EQ(events.front(), "state:1:0:");
  EXPECT_EQ(handler_.count("joinSuccess:"), 1);
  EXPECT_LT(handler_.indexOf("state:2:0:"), handler_.indexOf("joinSuccess:"));
  EXPECT_TRUE(engine().isInChannel(""));
}

TEST_F(EngineJoinTest, AnUnansweredJoinFailsTheSession) {
  ASSERT_TRUE(server_->withholdReplies(kVhost, channel(), "alice", {"JOIN"}).ok());
  ASSERT_EQ(join("alice"), ERR_OK);
  ASSERT_TRUE(handler_.waitFor("error:103:signaling timeout: no ACK"));
  EXPECT_TRUE(handler_.has("state:4:103:"));
  EXPECT_FALSE(handler_.has("state:2:0:"));
  EXPECT_FALSE(engine().isInChannel(""));
  // JOIN went out once and was re-sent three times before giving up.
  EXPECT_EQ(serverLogCount("to alice withheld (JOIN"), 4);
  EXPECT_TRUE(WaitUntil([&] { return connections("alice") == 0; }));
}

TEST_F(EngineJoinTest, LeaveSendsLeaveAndTheOtherMemberSeesIt) {
  auto bob = rawMember("bob");
  ASSERT_EQ(join("alice"), ERR_OK);
  ASSERT_TRUE(handler_.waitFor("joinSuccess:"));

  ASSERT_EQ(engine().leaveChannel(), ERR_OK);
  ASSERT_TRUE(handler_.waitFor("leave:"));
  EXPECT_TRUE(handler_.has("state:0:0:"));
  EXPECT_LT(handler_.indexOf("state:0:0:"), handler_.indexOf("leave:"));
  EXPECT_FALSE(engine().isInChannel(""));
  EXPECT_FALSE(logs_.contains("LEAVE not acknowledged"));

  const auto leave = nextOfType(*bob, "LEAVE");
  ASSERT_TRUE(leave);
  EXPECT_EQ((*leave)["from"], "alice");
  EXPECT_EQ((*leave)["payload"]["reason"], "CLIENT_LEAVE");
  EXPECT_TRUE(WaitUntil([&] { return connections("alice") == 0; }));
}

TEST_F(EngineJoinTest, LeaveWaitsAtMost400msForItsAnswer) {
  ASSERT_EQ(join("alice"), ERR_OK);
  ASSERT_TRUE(handler_.waitFor("joinSuccess:"));
  ASSERT_TRUE(server_->withholdReplies(kVhost, channel(), "alice", {"LEAVE"}).ok());

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(engine().leaveChannel(), ERR_OK);
  ASSERT_TRUE(handler_.waitFor("leave:"));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, milliseconds(395));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(logs_.contains("LEAVE not acknowledged within 400ms, closing the socket anyway"));
  EXPECT_EQ(serverLogCount("to alice withheld (LEAVE"), 1);
  EXPECT_TRUE(WaitUntil([&] { return connections("alice") == 0; }));
}

TEST_F(EngineJoinTest, LeaveWhileConnectingCancelsTheJoin) {
  ASSERT_TRUE(server_->withholdReplies(kVhost, channel(), "alice", {"JOIN"}).ok());
  ASSERT_EQ(join("alice"), ERR_OK);
  ASSERT_TRUE(WaitUntil([&] { return received("alice", "JOIN") >= 1; }));
  ASSERT_EQ(engine().leaveChannel(), ERR_OK);
  ASSERT_TRUE(handler_.waitFor("state:0:0:"));
  EXPECT_TRUE(WaitUntil([&] { return connections("alice") == 0; }));
  EXPECT_FALSE(handler_.has("leave:"));
  EXPECT_FALSE(handler_.has("error:"));
}

TEST_F(EngineJoinTest, AJoinWithTheSameIdWhileInChannelReportsAlreadyInChannel) {
  ASSERT_EQ(join("alice"), ERR_OK);
  ASSERT_TRUE(handler_.waitFor("joinSuccess:"));
  ASSERT_EQ(join("alice"), ERR_OK);
  ASSERT_TRUE(handler_.waitFor("error:5:Already in channel on connection default"));
  EXPECT_TRUE(engine().isInChannel(""));
}

struct Refusal {
  const char* serverCode;
  bool publisher;
  int expected;
};
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.serverCode; }

class EngineJoinRefusalTest : public EngineJoinTest,
                              public ::testing::WithParamInterface<Refusal> {};

TEST_P(EngineJoinRefusalTest, ARefusedJoinFailsTheSession) {
  ChannelMediaOptions options;
  options.publishStream = GetParam().publisher;
  failNextJoin("alice", GetParam().serverCode);
  ASSERT_EQ(join("alice", GROUP, options), ERR_OK);
  const std::string state = "state:4:" + std::to_string(GetParam().expected) + ":";
  ASSERT_TRUE(handler_.waitFor(state));
  ASSERT_TRUE(handler_.waitFor("error:" + std::to_string(GetParam().expected) + ":"));
  EXPECT_FALSE(handler_.has("joinSuccess:"));
  EXPECT_FALSE(engine().isInChannel(""));
  EXPECT_TRUE(WaitUntil([&] { return connections("alice") == 0; }));
  EXPECT_EQ(serverLogCount(" alice -> JOIN "), 1);
  // The failure is the last word: no "disconnected" after it reads as a leave.
  EXPECT_EQ(lastState(), state);
}

INSTANTIATE_TEST_SUITE_P(Codes, EngineJoinRefusalTest,
                         ::testing::Values(Refusal{"call_full", true, 9},
                                           Refusal{"publish_full", false, 103},
                                           Refusal{"forbidden", true, 103}),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                           return std::string(info.param.serverCode);
                         });

TEST_F(EngineJoinTest, PublishFullRetriesOnceWithoutPublishing) {
  ChannelMediaOptions options;
  options.publishStream = true;
  failNextJoin("alice", "publish_full");
  ASSERT_EQ(join("alice", GROUP, options), ERR_OK);
  ASSERT_TRUE(handler_.waitFor("joinSuccess:"));
  ASSERT_TRUE(handler_.waitFor("publishState:0:2"));
  EXPECT_EQ(received("alice", "JOIN"), 2);
  EXPECT_FALSE(handler_.has("error:"));
  EXPECT_FALSE(engine().getChannelMediaOptions("").publishStream);
  EXPECT_TRUE(logs_.contains("入会时推流名额已满,改为不推流入会"));
}

struct TerminalClose {
  int code;
  const char* reason;
  int error;
  const char* message;
};
void PrintTo(const TerminalClose& c, std::ostream* os) { *os << c.code; }

class EngineTerminalCloseTest : public EngineJoinTest,
                                public ::testing::WithParamInterface<TerminalClose> {};

TEST_P(EngineTerminalCloseTest, FailsTheSessionWithoutReconnecting) {
  const TerminalClose& c = GetParam();
  ASSERT_EQ(join("alice"), ERR_OK);
  ASSERT_TRUE(handler_.waitFor("joinSuccess:"));
  ASSERT_TRUE(server_->closeUser(kVhost, channel(), "alice", c.code, c.reason).ok());
  ASSERT_TRUE(handler_.waitFor("error:" + std::to_string(c.error) + ":" + c.message));
  EXPECT_TRUE(handler_.has("state:4:" + std::to_string(c.code) + ":"));
  EXPECT_FALSE(handler_.has("leave:"));
  EXPECT_FALSE(engine().isInChannel(""));
  // Reconnects come within 200 ms at this time speed; none may come.
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(connections("alice"), 0);
  EXPECT_EQ(serverLogCount(" alice -> LEAVE "), 0);
  EXPECT_EQ(lastState(), "state:4:" + std::to_string(c.code) + ":");
}

INSTANTIATE_TEST_SUITE_P(
    Codes, EngineTerminalCloseTest,
    ::testing::Values(TerminalClose{4401, "", 300, "websocket closed, code=4401"},
                      TerminalClose{4409, "replaced", 300, "replaced"},
                      TerminalClose{4407, "", 101, "websocket closed, code=4407"}),
    [](const ::testing::TestParamInfo<TerminalClose>& info) {
      return "code" + std::to_string(info.param.code);
    });

}  // namespace
}  // namespace orvan::test
