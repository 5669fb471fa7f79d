// SignalingClient against a scripted WebSocket server: the test writes every
// frame the server sends, so sequence numbers, reply kinds, error payloads and
// close codes can be exactly those a rule is about.
#include "signaling/signaling_client.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "signaling/client_probe.h"
#include "support/log_capture.h"
#include "signaling/scripted_ws_server.h"
#include "signaling/ws_transport.h"
#include "support/wait_until.h"

namespace orvan {
namespace {

using json = nlohmann::json;
using test::ClientEvents;
using Event = test::ClientEvents::Event;
using namespace std::chrono_literals;

// Tests that wait for timers run the client's clock this much faster.
constexpr double kFast = 20.0;
// Tests that count sequence numbers keep real time, so no keep-alive PING
// (due after 6 s) takes a number while they run.
constexpr double kRealTime = 1.0;

std::string ServerMessage(const std::string& type, int64_t seq, const std::string& from,
                          const std::string& payload = "{}") {
  std::string text = R"({"callType":0,"channelName":"room1","from":")" + from + R"(",)";
  if (!payload.empty()) text += R"("payload":)" + payload + ",";
  return text + R"("protocolVersion":1,"seq":)" + std::to_string(seq) +
         R"(,"timestamp":0,"to":"alice","type":")" + type + R"(","vhost":"vh"})";
}

int64_t SeqOf(const std::string& text) { return json::parse(text)["seq"].get<int64_t>(); }

class ScriptedServerTest : public ::testing::Test {
 protected:
  void makeClient(double speed) {
    client_ = std::make_unique<SignalingClient>(server_.url(), queue_.dispatcher(), speed);
    EnvelopeContext ctx;
    ctx.vhost = "vh";
    ctx.channelName = "room1";
    ctx.userId = "alice";
    client_->setEnvelopeContext(ctx);
    events_.attach(*client_);
  }

  void open(double speed) {
    makeClient(speed);
    ASSERT_EQ(client_->connect(), 0);
    ASSERT_TRUE(events_.waitForKind(Event::kOpen));
    // The client can see the handshake answered before the server has
    // registered the connection; scripted sends and closes need the latter.
    ASSERT_TRUE(server_.waitForOpens(1));
  }

  // The client has reported "connected" `count` times.
  bool waitForConnectedCount(size_t count) {
    return events_.waitFor([count](const std::vector<Event>& events) {
      return static_cast<size_t>(std::count_if(events.begin(), events.end(), [](const Event& e) {
               return e.kind == Event::kState && e.state == CONNECTION_STATE_CONNECTED;
             })) >= count;
    });
  }

  // Sends JOIN and answers it; returns the JOIN's sequence number.
  int64_t join() {
    client_->sendJoin(false, -1, -1, events_.completion("join"));
    auto joinText = server_.nextOfType("JOIN");
    EXPECT_TRUE(joinText.has_value());
    if (!joinText) return 0;
    int64_t seq = SeqOf(*joinText);
    server_.sendText(ServerMessage("JOIN_OK", seq, ""));
    EXPECT_TRUE(events_.waitForMessage("JOIN_OK"));
    return seq;
  }

  test::ScriptedWsServer server_;
  // Events outlive the queue's thread, which outlives the client.
  ClientEvents events_;
  test::DispatchQueue queue_;
  std::unique_ptr<SignalingClient> client_;
};

TEST(SignalingClientTest, ConstructionNeedsADispatcher) {
  try {
    SignalingClient client("ws://127.0.0.1:1/ws/signaling", nullptr);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Signaling callback dispatcher is required");
  }
}

TEST_F(ScriptedServerTest, DisconnectBeforeConnectReportsNothingAndConnectReportsItsStates) {
  makeClient(kRealTime);
  client_->disconnect();
  queue_.drain();
  EXPECT_TRUE(events_.all().empty());

  ASSERT_EQ(client_->connect(), 0);
  ASSERT_TRUE(events_.waitForKind(Event::kOpen));
  queue_.drain();
  EXPECT_EQ(events_.states(), (std::vector<int>{1, 2}));
  auto states = events_.of(Event::kState);
  EXPECT_EQ(states[1].info.code, 0);
  EXPECT_FALSE(states[1].info.terminal);
  EXPECT_EQ(events_.all().back().kind, Event::kOpen);

  test::LogCapture log;
  EXPECT_EQ(client_->connect(), 0);
  EXPECT_TRUE(log.contains("Already connected"));
  queue_.drain();
  EXPECT_EQ(events_.states(), (std::vector<int>{1, 2}));
}

TEST_F(ScriptedServerTest, HandshakeCarriesTheBearerTokenOnlyWhenThereIsOne) {
  makeClient(kRealTime);
  test::LogCapture log;
  client_->setAuthToken("abc");
  ASSERT_EQ(client_->connect(), 0);
  ASSERT_TRUE(server_.waitForOpens(1));
  EXPECT_EQ(server_.lastAuthorization(), std::optional<std::string>("Bearer abc"));
  EXPECT_TRUE(log.contains("WebSocket auth header set (token length: 3)"));
  EXPECT_FALSE(log.contains("Bearer abc"));

  client_->disconnect();
  client_->setAuthToken("");
  ASSERT_EQ(client_->connect(), 0);
  ASSERT_TRUE(server_.waitForOpens(2));
  EXPECT_EQ(server_.lastAuthorization(), std::nullopt);
}

TEST_F(ScriptedServerTest, GateHoldsRequestsUntilJoinOkThenSendsThemInOrder) {
  test::LogCapture log;
  open(kRealTime);
  EXPECT_EQ(client_->sendMessage("m1", "", events_.completion("m1"), "", true), 0);
  EXPECT_TRUE(log.contains("Signaling gate closed (connected=1 joined=0), queued MESSAGE seq=1"));
  // An untracked message cannot wait; it is dropped and the caller told so.
  EXPECT_EQ(client_->sendMessage("m2", "", events_.completion("m2"), "", false), -1);
  EXPECT_TRUE(log.contains("queued MESSAGE seq=2"));
  EXPECT_EQ(client_->sendControl(true, true, "", "", -1, -1, events_.completion("ctl")), 0);
  EXPECT_EQ(client_->sendJoin(false, -1, -1, events_.completion("join")), 0);

  auto first = server_.nextText();
  ASSERT_TRUE(first);
  EXPECT_EQ(json::parse(*first)["type"], "JOIN");
  EXPECT_EQ(SeqOf(*first), 4);
  server_.sendText(ServerMessage("JOIN_OK", 4, ""));

  auto second = server_.nextText();
  auto third = server_.nextText();
  ASSERT_TRUE(second && third);
  EXPECT_EQ(json::parse(*second)["payload"]["message"], "m1");
  EXPECT_EQ(SeqOf(*second), 1);
  EXPECT_EQ(json::parse(*third)["type"], "CONTROL");
  EXPECT_EQ(SeqOf(*third), 3);
  EXPECT_FALSE(server_.nextText(200).has_value());

  ASSERT_TRUE(events_.waitForMessage("JOIN_OK"));
  auto all = events_.all();
  auto joinDone = std::find_if(all.begin(), all.end(),
                               [](const Event& e) { return e.kind == Event::kCompletion; });
  auto joinOk = std::find_if(all.begin(), all.end(), [](const Event& e) {
    return e.kind == Event::kMessage && e.text == "JOIN_OK";
  });
  ASSERT_NE(joinDone, all.end());
  EXPECT_EQ(joinDone->raw, "join");
  EXPECT_EQ(joinDone->code, 0);
  EXPECT_LT(joinDone - all.begin(), joinOk - all.begin());

  server_.sendText(ServerMessage("MESSAGE_ACK", 1, ""));
  ASSERT_TRUE(events_.waitForCompletion("m1"));
  EXPECT_EQ(events_.completionOf("m1")->code, 0);
  EXPECT_TRUE(events_.messages("MESSAGE_ACK").empty());
  EXPECT_FALSE(events_.completionOf("m2").has_value());
}

TEST_F(ScriptedServerTest, OnlyTheServersOwnReplyCompletesARequest) {
  open(kRealTime);
  join();
  ASSERT_EQ(client_->sendControl(false, true, "", "", -1, -1, events_.completion("ctl")), 0);
  auto control = server_.nextOfType("CONTROL");
  ASSERT_TRUE(control);
  const int64_t seq = SeqOf(*control);

  // A peer's message relayed with the same number, an acknowledgement that
  // claims to come from a peer, and a server reply of the wrong kind.
  server_.sendText(ServerMessage("MESSAGE", seq, "bob", R"({"message":"hi"})"));
  server_.sendText(ServerMessage("MESSAGE_ACK", seq, "bob"));
  server_.sendText(ServerMessage("PONG", seq, ""));
  server_.sendText(ServerMessage("ERROR", 0, "", R"({"code":"x"})"));
  server_.sendText(ServerMessage("ERROR", seq, "", R"({"code":"late"})"));

  ASSERT_TRUE(events_.waitForCompletion("ctl"));
  EXPECT_EQ(events_.completionOf("ctl")->code, 1000);
  EXPECT_EQ(events_.completionOf("ctl")->text, "late: server error");
  EXPECT_EQ(events_.messages("MESSAGE").size(), 1u);
  // Sequence number 0 answers nothing, so that ERROR reaches the owner.
  EXPECT_EQ(events_.messages("ERROR").size(), 1u);
}

struct ErrorCase {
  const char* payload;  // nullptr: the ERROR has no payload member
  int code;
  const char* text;
};

TEST_F(ScriptedServerTest, ErrorRepliesBecomeCompletionCodes) {
  open(kRealTime);
  join();
  const ErrorCase cases[] = {
      {R"({"code":"call_full","message":"Room is full"})", 1001, "call_full: Room is full"},
      {R"({"code":"publish_full"})", 1002, "publish_full: server error"},
      {R"({"code":"forbidden","message":"no"})", 1000, "forbidden: no"},
      {R"({"code":4003})", 4003, "server error"},
      {R"({"code":4003.7,"message":"m"})", 4003, "m"},
      {R"({"code":1099511627776})", -1, "server error"},
      {R"({"code":true,"message":"m"})", -1, "m"},
      {R"({"message":"only text"})", -1, "only text"},
      {"{}", -1, "server error"},
      {nullptr, -1, "server error"},
  };
  int i = 0;
  for (const ErrorCase& tc : cases) {
    const std::string label = "e" + std::to_string(i++);
    ASSERT_EQ(client_->sendRoomSync("ep", 1, false, events_.completion(label)), 0);
    auto request = server_.nextOfType("ROOM_SYNC");
    ASSERT_TRUE(request);
    server_.sendText(ServerMessage("ERROR", SeqOf(*request), "", tc.payload ? tc.payload : ""));
    ASSERT_TRUE(events_.waitForCompletion(label)) << label;
    EXPECT_EQ(events_.completionOf(label)->code, tc.code) << (tc.payload ? tc.payload : "none");
    EXPECT_EQ(events_.completionOf(label)->text, tc.text) << (tc.payload ? tc.payload : "none");
  }
  EXPECT_TRUE(events_.messages("ERROR").empty());
}

TEST_F(ScriptedServerTest, ErrorForARequestWithoutCompletionEndsItAndReachesTheOwner) {
  open(kFast);
  join();
  ASSERT_EQ(client_->sendOffer("bob", "v=0", ""), 0);
  auto offer = server_.nextOfType("OFFER");
  ASSERT_TRUE(offer);
  server_.sendText(ServerMessage("ERROR", SeqOf(*offer), "", R"({"code":"user_offline"})"));
  ASSERT_TRUE(events_.waitForMessage("ERROR"));
  // Ended: no retransmission 3 s (client time) later.
  EXPECT_FALSE(server_.nextOfType("OFFER", 600).has_value());
}

TEST_F(ScriptedServerTest, UnansweredRequestsAreResentUnchangedThenTimeOut) {
  open(kFast);
  join();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(client_->sendControl(true, false, "", "", -1, -1, events_.completion("ctl")), 0);
  ASSERT_EQ(client_->sendRoomSync("ep", 3, true, events_.completion("sync")), 0);

  ASSERT_TRUE(events_.waitForCompletion("ctl"));
  ASSERT_TRUE(events_.waitForCompletion("sync"));
  const double elapsedClientMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() *
      kFast;

  // Everything the client sent, including 15 s (client time) after the timeout.
  std::vector<std::string> controls;
  int syncs = 0;
  const auto quietUntil = std::chrono::steady_clock::now() + 750ms;
  while (std::chrono::steady_clock::now() < quietUntil) {
    auto text = server_.nextText(50);
    if (!text) continue;
    std::string type = json::parse(*text)["type"];
    if (type == "CONTROL") controls.push_back(*text);
    if (type == "ROOM_SYNC") ++syncs;
  }
  ASSERT_EQ(controls.size(), 4u);  // first send and three retries
  for (const std::string& c : controls) EXPECT_EQ(c, controls.front());
  EXPECT_EQ(syncs, 1);
  EXPECT_EQ(events_.completionOf("ctl")->code, -1);
  EXPECT_EQ(events_.completionOf("ctl")->text, "signaling timeout: no ACK");
  EXPECT_EQ(events_.completionOf("sync")->code, -1);
  EXPECT_EQ(events_.completionOf("sync")->text, "signaling timeout: no ACK");
  EXPECT_GE(elapsedClientMs, 12000);
}

TEST_F(ScriptedServerTest, KeepAliveAndPongHandling) {
  open(kFast);
  const int64_t joinSeq = join();
  auto ping = server_.nextOfType("PING", 5000);
  ASSERT_TRUE(ping);
  json p = json::parse(*ping);
  EXPECT_GT(p["seq"].get<int64_t>(), joinSeq);
  EXPECT_EQ(p["payload"], json::object());

  server_.sendText(ServerMessage("PONG", p["seq"], "", "{}"));
  server_.sendText(ServerMessage("PONG", p["seq"], "", R"({"roomEpoch":"e","roomVer":3})"));
  ASSERT_TRUE(events_.waitForMessage("PONG"));
  queue_.drain();
  auto pongs = events_.messages("PONG");
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_NE(pongs[0].raw.find("\"roomVer\":3"), std::string::npos);
}

TEST_F(ScriptedServerTest, TextThatIsNotUtf8IsRefusedAndTheClientCarriesOn) {
  open(kRealTime);
  join();
  EXPECT_EQ(client_->sendMessage("bad \xFF", "", nullptr, "", true), -1);
  EXPECT_EQ(client_->sendMessage("good", "", nullptr, "", true), 0);
  auto message = server_.nextOfType("MESSAGE");
  ASSERT_TRUE(message);
  EXPECT_EQ(json::parse(*message)["payload"]["message"], "good");
}

TEST_F(ScriptedServerTest, InboundBodiesAreNeverLogged) {
  test::LogCapture log;
  open(kRealTime);
  join();
  server_.sendText(ServerMessage("READY", 0, "",
                                 R"({"role":"CALLER","turn":{"credential":"hunter2-secret"}})"));
  server_.sendText(R"({"type":"MESSAGE","payload":{"message":"pin 4711"})");  // truncated
  ASSERT_TRUE(events_.waitForMessage("READY"));
  ASSERT_TRUE(log.waitFor("Failed to decode message"));
  EXPECT_TRUE(log.contains("Received message: type=READY"));
  EXPECT_FALSE(log.contains("hunter2"));
  EXPECT_FALSE(log.contains("4711"));
}

TEST_F(ScriptedServerTest, DisconnectAndDestructionDropEveryPendingCallback) {
  test::LogCapture log;
  open(kFast);
  join();
  ASSERT_EQ(client_->sendControl(true, true, "", "", -1, -1, events_.completion("ctl")), 0);
  ASSERT_TRUE(server_.nextOfType("CONTROL"));
  auto unblock = queue_.block();
  server_.sendText(ServerMessage("MESSAGE", 0, "bob", R"({"message":"late"})"));
  ASSERT_TRUE(log.waitFor("Signaling received: type=MESSAGE from=bob"));
  const size_t before = events_.all().size();
  client_->disconnect();
  unblock();
  queue_.drain();
  auto after = events_.all();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back().kind, Event::kState);
  EXPECT_EQ(after.back().state, CONNECTION_STATE_DISCONNECTED);

  // Reconnected and then destroyed without disconnect: nothing at all.
  ASSERT_EQ(client_->connect(), 0);
  ASSERT_TRUE(server_.waitForOpens(2));
  ASSERT_TRUE(waitForConnectedCount(2));
  queue_.drain();
  const size_t beforeDestroy = events_.all().size();
  unblock = queue_.block();
  server_.sendText(ServerMessage("MESSAGE", 0, "bob", R"({"message":"later"})"));
  ASSERT_TRUE(log.waitFor("Signaling received: type=MESSAGE from=bob", 2));
  client_.reset();
  unblock();
  queue_.drain();
  EXPECT_EQ(events_.all().size(), beforeDestroy);
}

TEST_F(ScriptedServerTest, DisconnectCancelsAPendingReconnect) {
  open(2.0);  // reconnect due about 1 s after the close
  server_.close(1000, "bye");
  ASSERT_TRUE(events_.waitForKind(Event::kClose));
  queue_.drain();
  const size_t before = events_.all().size();
  client_->disconnect();
  queue_.drain();
  auto after = events_.all();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back().state, CONNECTION_STATE_DISCONNECTED);
  EXPECT_FALSE(server_.waitForOpens(2, 1500));
}

struct ReconnectLine {
  int attempt;
  int64_t delayMs;
  int64_t intoWindowMs;
};

std::vector<ReconnectLine> ReconnectLines(const test::LogCapture& log) {
  static const std::regex kLine(
      R"(Signaling reconnect #(\d+) in (\d+)ms \(.*, (-?\d+)ms into a 30000ms window\))");
  std::vector<ReconnectLine> out;
  for (const std::string& line : log.matching("Signaling reconnect #")) {
    std::smatch m;
    if (std::regex_search(line, m, kLine)) {
      out.push_back({std::stoi(m[1]), std::stoll(m[2]), std::stoll(m[3])});
    }
  }
  return out;
}

int UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TEST(SignalingReconnectTest, DelaysGrowUntilTheWindowIsUsedUp) {
  test::LogCapture log;
  ClientEvents events;
  test::DispatchQueue queue;
  SignalingClient client("ws://127.0.0.1:" + std::to_string(UnusedPort()) + "/ws/signaling",
                         queue.dispatcher(), kFast);
  events.attach(client);
  ASSERT_EQ(client.connect(), 0);
  ASSERT_TRUE(events.waitForFinalClose());
  queue.drain();

  auto lines = ReconnectLines(log);
  ASSERT_GE(lines.size(), 6u);
  const int64_t expectedBaseMs[] = {2100, 2200, 2400, 2800, 3600};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].attempt, static_cast<int>(i + 1));
    const int64_t base = i < 5 ? expectedBaseMs[i] : 4000;
    EXPECT_GE(lines[i].delayMs, base - 201) << "attempt " << i + 1;
    EXPECT_LE(lines[i].delayMs, base + 200) << "attempt " << i + 1;
    EXPECT_LE(lines[i].intoWindowMs + lines[i].delayMs, 30000) << "attempt " << i + 1;
  }
  auto states = events.of(Event::kState);
  EXPECT_EQ(states.back().state, CONNECTION_STATE_FAILED);
  EXPECT_TRUE(states.back().info.gaveUp);
  EXPECT_FALSE(states.back().info.terminal);
  auto closes = events.of(Event::kClose);
  ASSERT_EQ(closes.size(), lines.size() + 1);
  EXPECT_EQ(closes.back().text, "connection failed");
  EXPECT_TRUE(closes.back().terminal);
  for (size_t i = 0; i + 1 < closes.size(); ++i) EXPECT_FALSE(closes[i].terminal);
}

TEST(SignalingReconnectTest, NoAllowanceFailsAtTheFirstCloseWithoutGivingUp) {
  ClientEvents events;
  test::DispatchQueue queue;
  SignalingClient client("ws://127.0.0.1:" + std::to_string(UnusedPort()) + "/ws/signaling",
                         queue.dispatcher(), kFast);
  events.attach(client);
  client.setReconnectPolicy(true, 0);
  ASSERT_EQ(client.connect(), 0);
  ASSERT_TRUE(events.waitForState(CONNECTION_STATE_FAILED));
  queue.drain();
  EXPECT_EQ(events.states(), (std::vector<int>{1, 4}));
  EXPECT_FALSE(events.of(Event::kState).back().info.gaveUp);
}

TEST_F(ScriptedServerTest, LongConnectionsStartANewReconnectStreak) {
  test::LogCapture log;
  const double speed = 25.0;  // 20 s of client time is 800 ms
  open(speed);
  server_.close(1000, "");
  ASSERT_TRUE(server_.waitForOpens(2));
  server_.close(1000, "");  // short and not joined: the streak goes on
  ASSERT_TRUE(server_.waitForOpens(3));
  ASSERT_TRUE(waitForConnectedCount(3));
  join();
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(6000 / speed)));
  server_.close(1000, "");  // joined and up for 6 s: new streak
  ASSERT_TRUE(server_.waitForOpens(4));
  ASSERT_TRUE(waitForConnectedCount(4));
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(25000 / speed)));
  server_.close(1000, "");  // up for 25 s: new streak
  ASSERT_TRUE(server_.waitForOpens(5));

  auto lines = ReconnectLines(log);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].attempt, 1);
  EXPECT_EQ(lines[1].attempt, 2);
  EXPECT_EQ(lines[2].attempt, 1);
  EXPECT_EQ(lines[3].attempt, 1);
  EXPECT_GE(lines[3].delayMs, 1900);
  EXPECT_LE(lines[3].delayMs, 2300);
  // A new streak opens a new window.
  EXPECT_LT(lines[2].intoWindowMs, 1000);
  EXPECT_LT(lines[3].intoWindowMs, 1000);
}

TEST_F(ScriptedServerTest, ReconnectThatCannotStartCountsAsAFailedAttempt) {
  open(kFast);
  client_->setUrl("ws://[no-such-host/ws/signaling");
  server_.close(1000, "");
  ASSERT_TRUE(events_.waitForFinalClose());
  queue_.drain();
  auto states = events_.of(Event::kState);
  EXPECT_TRUE(states.back().info.gaveUp);
  EXPECT_GT(events_.of(Event::kClose).size(), 2u);
}

// A client that the server had let into the room does not end its session
// after an outage longer than the window: it goes on trying, more slowly,
// and is back as soon as the server is.
TEST_F(ScriptedServerTest, ClientInTheRoomKeepsReconnectingPastTheWindow) {
  test::LogCapture log;
  open(kFast);  // the 30 s window passes in 1.5 s
  join();
  client_->setUrl("ws://127.0.0.1:" + std::to_string(UnusedPort()) + "/ws/signaling");
  server_.close(1000, "going away");

  ASSERT_TRUE(log.waitFor("Signaling reconnect window used up while joined", 1, 20s));
  const size_t linesAtNotice = ReconnectLines(log).size();
  ASSERT_TRUE(test::WaitUntil([&] { return ReconnectLines(log).size() >= linesAtNotice + 2; }, 20s));
  for (const ReconnectLine& line : ReconnectLines(log)) {
    if (line.intoWindowMs + line.delayMs <= 30000) continue;
    EXPECT_GE(line.delayMs, 9800) << "attempt " << line.attempt;
    EXPECT_LE(line.delayMs, 10200) << "attempt " << line.attempt;
  }
  client_->setUrl(server_.url());
  ASSERT_TRUE(server_.waitForOpens(2, 10000));
  ASSERT_TRUE(waitForConnectedCount(2));
  queue_.drain();
  for (const Event& state : events_.of(Event::kState)) {
    EXPECT_NE(state.state, CONNECTION_STATE_FAILED);
    EXPECT_FALSE(state.info.gaveUp);
  }
  for (const Event& close : events_.of(Event::kClose)) EXPECT_FALSE(close.terminal);
}

// The client's worker reconnects while an owner thread may connect or
// disconnect: the transport must take those calls one at a time.
TEST(WsTransportTest, ConnectsAndDisconnectsFromSeveralThreadsAtOnce) {
  internal::WsTransport transport(internal::WsTransportHandlers{});
  const std::string url = "ws://127.0.0.1:" + std::to_string(UnusedPort()) + "/ws/signaling";
  constexpr int kRounds = 40;
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&transport, &url, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (t == 2 && i % 2 == 1) {
          transport.disconnect();
        } else {
          transport.connect(url, "", internal::WsTlsOptions{});
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  transport.disconnect();
  EXPECT_FALSE(transport.isOpen());
}

}  // namespace
}  // namespace orvan
