// How the media server runs its negotiations: the control queue's threads
// (jobs of one key in order, of different keys at once, waiting bounded),
// and the HTTP front over a router that holds one session's renegotiation
// for as long as the test wants: nobody else's answer waits for it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "control_queue.h"
#include "media_front.h"
#include "media_router.h"
#include "support/raw_http.h"
#include "wire/join_token.h"
#include "wire/percent_encoding.h"

namespace orvan::test {
namespace {

using media::ControlQueue;
using media::MediaAnswer;
using media::SlotAnswer;
using media::SlotRequest;
using namespace std::chrono_literals;

// Nothing here is timed: this only bounds a wait for something that must
// happen, so that a fault fails the test rather than hanging it.
constexpr auto kMustHappen = 20s;

// A gate jobs wait at until the test opens it, and what ran, in order.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits for open(); records `name` as waiting meanwhile.
  void pass(const std::string& name) {
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_.push_back(name);
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void record(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  bool waitFor(const std::function<bool(const std::vector<std::string>&, const std::vector<std::string>&)>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kMustHappen, [&] { return done(waiting_, events_); });
  }
  bool waitEvent(const std::string& event) {
    return waitFor([&](const auto&, const auto& events) {
      return std::find(events.begin(), events.end(), event) != events.end();
    });
  }
  bool waitWaiting(const std::string& name) {
    return waitFor([&](const auto& waiting, const auto&) {
      return std::find(waiting.begin(), waiting.end(), name) != waiting.end();
    });
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<std::string> waiting_;
  std::vector<std::string> events_;
};

size_t IndexOf(const std::vector<std::string>& events, const std::string& event) {
  return static_cast<size_t>(std::find(events.begin(), events.end(), event) - events.begin());
}

// One key's job held at the gate holds back only the jobs of that key, which
// then run in the order posted; waiting jobs are bounded per key and in all.
TEST(MediaControlQueueTest, KeysRunAtOnceEachInItsOrderWithinBounds) {
  Gate gate;
  ControlQueue queue(/*threads=*/2, /*maxWaiting=*/4, /*maxWaitingPerKey=*/2);
  ASSERT_TRUE(queue.post("a", [&] {
    gate.pass("a1");
    gate.record("a1");
  }));
  ASSERT_TRUE(gate.waitWaiting("a1"));
  ASSERT_TRUE(queue.post("a", [&] { gate.record("a2"); }));
  ASSERT_TRUE(queue.post("a", [&] { gate.record("a3"); }));
  EXPECT_FALSE(queue.post("a", [&] { gate.record("a4"); })) << "a third job waiting behind a's";
  // The other thread takes b's jobs, and unordered ones, while a1 is held.
  ASSERT_TRUE(queue.post("b", [&] { gate.record("b1"); }));
  ASSERT_TRUE(queue.post("", [&] { gate.record("any"); }));
  ASSERT_TRUE(gate.waitEvent("b1"));
  ASSERT_TRUE(gate.waitEvent("any"));
  EXPECT_EQ(gate.events(), (std::vector<std::string>{"b1", "any"})) << "a's jobs ran before a1 ended";

  // Four wait in all: a2, a3 and two of c (the second thread held too).
  ASSERT_TRUE(queue.post("c", [&] {
    gate.pass("c1");
    gate.record("c1");
  }));
  ASSERT_TRUE(gate.waitWaiting("c1"));
  ASSERT_TRUE(queue.post("c", [&] { gate.record("c2"); }));
  ASSERT_TRUE(queue.post("d", [&] { gate.record("d1"); }));
  EXPECT_FALSE(queue.post("e", [&] { gate.record("e1"); })) << "a fifth job waiting in all";

  gate.open();
  ASSERT_TRUE(gate.waitFor([](const auto&, const auto& events) { return events.size() == 8; }));
  const auto events = gate.events();
  EXPECT_LT(IndexOf(events, "a1"), IndexOf(events, "a2"));
  EXPECT_LT(IndexOf(events, "a2"), IndexOf(events, "a3"));
  EXPECT_LT(IndexOf(events, "c1"), IndexOf(events, "c2"));
  EXPECT_EQ(IndexOf(events, "a4"), events.size());
  EXPECT_EQ(IndexOf(events, "e1"), events.size());
  // Room again once they ran.
  EXPECT_TRUE(queue.post("a", [] {}));
}

// With every thread held by long jobs, a quick job of another key still runs
// (on the quick thread), while a slow one waits; a quick job keeps its place
// behind the earlier jobs of its own key.
TEST(MediaControlQueueTest, QuickJobsRunWhileEveryThreadIsHeld) {
  Gate gate;
  ControlQueue queue(/*threads=*/1, /*maxWaiting=*/8, /*maxWaitingPerKey=*/4, /*quickThreads=*/1);
  ASSERT_TRUE(queue.post("a", [&] {
    gate.pass("a1");
    gate.record("a1");
  }));
  ASSERT_TRUE(gate.waitWaiting("a1"));
  ASSERT_TRUE(queue.post("b", [&] { gate.record("b slow"); }));
  ASSERT_TRUE(queue.post("a", [&] { gate.record("a quick"); }, /*quick=*/true));
  ASSERT_TRUE(queue.post("c", [&] { gate.record("c quick"); }, /*quick=*/true));
  ASSERT_TRUE(gate.waitEvent("c quick")) << "a quick job waited behind a held one";
  EXPECT_EQ(gate.events(), (std::vector<std::string>{"c quick"}));
  gate.open();
  ASSERT_TRUE(gate.waitFor([](const auto&, const auto& events) { return events.size() == 4; }));
  const auto events = gate.events();
  EXPECT_LT(IndexOf(events, "a1"), IndexOf(events, "a quick"));
  EXPECT_LT(IndexOf(events, "c quick"), IndexOf(events, "b slow"));
}

// Jobs still waiting when the queue stops are dropped, not run; the running
// one ends first.
TEST(MediaControlQueueTest, StopEndsTheRunningJobsAndDropsTheWaiting) {
  Gate gate;
  std::atomic<int> ran{0};
  auto queue = std::make_unique<ControlQueue>(1, 1 << 20, 8);
  ASSERT_TRUE(queue->post("a", [&] {
    gate.pass("a1");
    ++ran;
  }));
  ASSERT_TRUE(gate.waitWaiting("a1"));
  ASSERT_TRUE(queue->post("b", [&] { ++ran; }));
  std::thread stopper([&] { queue->stop(); });
  // Posts are refused once it stops (these would wait behind a1 till then).
  while (queue->post("", [] {})) std::this_thread::sleep_for(1ms);
  gate.open();
  stopper.join();
  EXPECT_EQ(ran, 1);
}

// A router whose renegotiation of one resource waits at a gate; the rest
// answers at once. Records what it was asked, in order.
class GatedRouter : public media::IMediaRouter {
 public:
  static constexpr char kHeld[] = "aaaa";
  explicit GatedRouter(Gate& gate) : gate_(gate) {}

  MediaAnswer publish(const media::MediaClient& client, const std::string& stream, const std::string&) override {
    subject_ = client.subject;
    return made("publish " + stream, "b1");
  }
  MediaAnswer play(const media::MediaClient&, const std::string& stream, const std::string&) override {
    return made("play " + stream, "b2");
  }
  MediaAnswer openSession(const media::MediaClient&, const std::string&) override { return made("session", "b3"); }
  SlotAnswer controlSlot(const std::string& id, const SlotRequest& request) override {
    gate_.record("slot " + id + " " + std::to_string(request.slot));
    return {};
  }
  MediaAnswer renegotiate(const std::string& id, const std::string&) override {
    if (id == kHeld) gate_.pass("renegotiate " + id);
    gate_.record("renegotiated " + id);
    MediaAnswer answer;
    answer.status = 200;
    answer.sdp = "v=0\r\n";
    answer.resourceId = id;
    return answer;
  }
  int trickle(const std::string&, const std::string&, std::string*) override { return 204; }
  bool remove(const std::string& id) override {
    gate_.record("remove " + id);
    return true;
  }
  void reap() override {}
  nlohmann::json describe() override { return nlohmann::json::object(); }
  // The token subject of the last publish.
  std::string lastPublisher() const { return subject_; }

 private:
  MediaAnswer made(const std::string& event, const std::string& id) {
    gate_.record(event);
    MediaAnswer answer;
    answer.sdp = "v=0\r\n";
    answer.resourceId = id;
    return answer;
  }
  Gate& gate_;
  std::string subject_;
};

// The front on its own thread (it is made, used and ended there).
class FrontThread {
 public:
  FrontThread(media::MediaFrontSettings settings, std::unique_ptr<media::IMediaRouter> router)
      : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
    onIo([&] {
      front_ = std::make_unique<media::MediaFront>(io_, settings, std::move(router));
      std::string error;
      if (front_->listen(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), &error)) {
        port_ = front_->port();
      }
    });
  }
  ~FrontThread() {
    onIo([&] { front_.reset(); });
    work_.reset();
    io_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void onIo(const std::function<void()>& task) {
    std::promise<void> done;
    asio::post(io_, [&] {
      task();
      done.set_value();
    });
    done.get_future().wait();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::unique_ptr<media::MediaFront> front_;
  int port_ = 0;
};

std::string Request(const std::string& method, const std::string& target, const std::string& type,
                    const std::string& body, const std::string& extraHeaders = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "Connection: close\r\n\r\n" +
         body;
}

constexpr char kTokenKey[] = "media-front-test-key-0123456789";

std::string Token(const std::string& stream, const std::string& subject, bool mayPublish = true,
                  int64_t validFor = 3600, const std::string& key = kTokenKey) {
  return wire::MintJoinToken({"media", stream, subject, wire::UnixSecondsNow() + validFor, mayPublish}, key);
}

std::string Bearer(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

// A front that checks tokens with kTokenKey; playing needs one when told.
media::MediaFrontSettings TokenSettings(bool playNeedsToken) {
  media::MediaFrontSettings settings;
  settings.http.logName = "media-front-test";
  settings.access.key = kTokenKey;
  settings.access.playNeedsToken = playNeedsToken;
  return settings;
}

// While one session's renegotiation is held (as a slow one of many m-lines
// is on a loaded machine), other sessions, players, publishers and other
// resources' slot requests are answered; the held session's own slot request
// waits for its turn, after the renegotiation.
TEST(MediaFrontTest, OneSessionsSlowNegotiationHoldsNoOtherAnswer) {
  Gate gate;
  media::MediaFrontSettings settings;
  settings.http.logName = "media-front-test";
  settings.controlThreads = 2;
  settings.maxWaitingPerResource = 1;
  settings.access.key = kTokenKey;
  FrontThread front(settings, std::make_unique<GatedRouter>(gate));
  ASSERT_GT(front.port(), 0);
  const std::string offer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  const std::string held = std::string("/whep/resource/") + GatedRouter::kHeld;

  std::future<RawAnswer> patch = std::async(std::launch::async, [&] {
    return RawExchange(front.port(), Request("PATCH", held, "application/sdp", offer), "127.0.0.1", kMustHappen);
  });
  ASSERT_TRUE(gate.waitWaiting("renegotiate aaaa"));

  EXPECT_EQ(RawExchange(front.port(), Request("POST", "/whep/live/session?session=1", "application/sdp", offer)).status,
            201);
  EXPECT_EQ(RawExchange(front.port(), Request("POST", "/whip/live/cam1", "application/sdp", offer,
                                              Bearer(Token("cam1", "alice"))))
                .status,
            201);
  EXPECT_EQ(RawExchange(front.port(), Request("POST", "/whep/live/cam1", "application/sdp", offer)).status, 201);
  EXPECT_EQ(RawExchange(front.port(), Request("POST", "/whep/resource/cccc?slot=1", "", "")).status, 200);
  EXPECT_EQ(RawExchange(front.port(), Request("GET", "/streams", "", "")).status, 200);
  EXPECT_EQ(gate.events(), (std::vector<std::string>{"session", "publish cam1", "play cam1", "slot cccc 1"}))
      << "the held renegotiation ended, or another request was lost";

  // Two slot requests of the held session: the first to come waits for its
  // turn, the second is refused at once (the bound is one here), which shows
  // the first waits; it then runs after the renegotiation.
  auto slotRequest = [&](const std::string& query) {
    return std::async(std::launch::async, [&front, held, query] {
      return RawExchange(front.port(), Request("POST", held + "?" + query, "", ""), "127.0.0.1", kMustHappen);
    });
  };
  std::future<RawAnswer> requests[] = {slotRequest("slot=0&stream=cam1"), slotRequest("slot=2")};
  int refused = -1;
  const auto deadline = std::chrono::steady_clock::now() + kMustHappen;
  while (refused < 0 && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 2 && refused < 0; ++i) {
      if (requests[i].wait_for(10ms) == std::future_status::ready) refused = i;
    }
  }
  ASSERT_GE(refused, 0) << "neither slot request was refused";
  const RawAnswer refusal = requests[refused].get();
  EXPECT_EQ(refusal.status, 503) << refusal.head;
  gate.open();
  EXPECT_EQ(patch.get().status, 200);
  EXPECT_EQ(requests[1 - refused].get().status, 200);
  const auto events = gate.events();
  const std::string ran = refused == 0 ? "slot aaaa 2" : "slot aaaa 0";
  EXPECT_LT(IndexOf(events, "renegotiated aaaa"), IndexOf(events, ran));
  EXPECT_LT(IndexOf(events, ran), events.size());
  EXPECT_EQ(IndexOf(events, refused == 0 ? "slot aaaa 0" : "slot aaaa 2"), events.size());
}

// Publishing takes a token of this server's key for the stream (or for every
// stream) that may publish; where the deployment asks for it, playing takes
// one too, and a session one for every stream. A refusal comes before the
// router is asked, with a bearer challenge; an accepted publish names the
// token's subject to the router.
TEST(MediaFrontTest, PublishAndPlayTakeOnlyTokensOfThisServerForTheirStream) {
  const std::string offer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  const std::string good = Token("cam1", "alice");
  struct Case {
    const char* what;
    bool playNeedsToken;
    std::string target;
    std::string headers;
    int status;
    const char* challenge;  // the WWW-Authenticate value's error, "" for none
  } cases[] = {
      {"publish without a token", false, "/whip/live/cam1", "", 401, ""},
      {"publish, bearer", false, "/whip/live/cam1", Bearer(good), 201, nullptr},
      {"publish, scheme in other case", false, "/whip/live/cam1", "Authorization: bEaReR " + good + "\r\n", 201, nullptr},
      {"publish, token in the query", false, "/whip/live/cam1?token=" + wire::PercentEncode(good), "", 201, nullptr},
      {"publish, API form", false, "/index/api/whip?app=live&stream=cam1&token=" + wire::PercentEncode(good), "", 201, nullptr},
      {"publish, token for every stream", false, "/whip/live/cam1", Bearer(Token("*", "alice")), 201, nullptr},
      {"publish, token of another key", false, "/whip/live/cam1",
       Bearer(Token("cam1", "alice", true, 3600, "another-key-of-32-bytes-00000000")), 401, "invalid_token"},
      {"publish, expired token", false, "/whip/live/cam1", Bearer(Token("cam1", "alice", true, -1)), 401,
       "invalid_token"},
      {"publish, token not base64", false, "/whip/live/cam1", Bearer("%%%"), 401, "invalid_token"},
      {"publish, token for another stream", false, "/whip/live/cam1", Bearer(Token("cam2", "alice")), 403,
       "insufficient_scope"},
      {"publish, token that may only play", false, "/whip/live/cam1", Bearer(Token("cam1", "alice", false)), 403,
       "insufficient_scope"},
      {"play, open", false, "/whep/live/cam1", "", 201, nullptr},
      {"play, open, a foreign token is ignored", false, "/whep/live/cam1", Bearer("abc"), 201, nullptr},
      {"play without a token", true, "/whep/live/cam1", "", 401, ""},
      {"play, view-only token", true, "/whep/live/cam1", Bearer(Token("cam1", "bob", false)), 201, nullptr},
      {"play, token for another stream", true, "/whep/live/cam1", Bearer(Token("cam2", "bob", false)), 403,
       "insufficient_scope"},
      {"session, token for one stream", true, "/whep/live/s?session=1", Bearer(Token("cam1", "bob")), 403,
       "insufficient_scope"},
      {"session, token for every stream", true, "/whep/live/s?session=1", Bearer(Token("*", "bob", false)), 201,
       nullptr},
      {"session, open", false, "/whep/live/s?session=1", "", 201, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Gate gate;
    gate.open();
    const media::MediaFrontSettings settings = TokenSettings(c.playNeedsToken);
    auto router = std::make_unique<GatedRouter>(gate);
    GatedRouter* seen = router.get();
    FrontThread front(settings, std::move(router));
    ASSERT_GT(front.port(), 0);
    const RawAnswer answer = RawExchange(front.port(), Request("POST", c.target, "application/sdp", offer, c.headers));
    EXPECT_EQ(answer.status, c.status) << answer.head << answer.body;
    if (c.challenge == nullptr) {
      EXPECT_EQ(gate.events().size(), 1u);
      if (c.target.find("whip") != std::string::npos) {
        EXPECT_EQ(seen->lastPublisher(), "alice");
      }
      continue;
    }
    EXPECT_TRUE(gate.events().empty()) << "the router was asked";
    const std::string challenge = std::string("WWW-Authenticate: Bearer realm=\"orvan-media\"") +
                                  (*c.challenge ? std::string(", error=\"") + c.challenge + "\"" : "") + "\r\n";
    EXPECT_NE(answer.head.find(challenge), std::string::npos) << answer.head;
    EXPECT_EQ(answer.head.find(good), std::string::npos);
  }
}

// The stream list names every stream: where playing needs a token, only a
// token for every stream (any mode) reads it; where playing is open, so is it.
TEST(MediaFrontTest, TheStreamListTakesATokenForEveryStreamWherePlayingNeedsOne) {
  const struct {
    const char* what;
    bool playNeedsToken;
    std::string headers;
    int status;
  } cases[] = {
      {"open", false, "", 200},
      {"no token", true, "", 401},
      {"token for one stream", true, Bearer(Token("cam1", "bob", false)), 403},
      {"token of another key", true, Bearer(Token("*", "bob", false, 3600, "another-key-of-32-bytes-00000000")), 401},
      {"token for every stream", true, Bearer(Token("*", "bob", false)), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Gate gate;
    gate.open();
    const media::MediaFrontSettings settings = TokenSettings(c.playNeedsToken);
    FrontThread front(settings, std::make_unique<GatedRouter>(gate));
    ASSERT_GT(front.port(), 0);
    const RawAnswer answer = RawExchange(front.port(), Request("GET", "/streams", "text/plain", "", c.headers));
    EXPECT_EQ(answer.status, c.status) << answer.head << answer.body;
  }
}

// Where playing needs a token, a slot request that adds a stream to a
// player's or session's connection needs a token for that stream (or every
// stream) of its own, as a bearer or in the query: a token for one stream
// opens no other. A refusal leaves the resource as it was (the router is not
// asked). Unbinding and switching a bound slot add nothing; where playing is
// open, slot requests are as before.
TEST(MediaFrontTest, SlotBindsTakeATokenForTheStreamTheyAdd) {
  const std::string forCam1 = Token("cam1", "bob", false);
  const std::string forCam2 = Token("cam2", "bob", false);
  const std::string query1 = "&token=" + wire::PercentEncode(forCam1);
  const std::string query2 = "&token=" + wire::PercentEncode(forCam2);
  struct Case {
    const char* what;
    bool playNeedsToken;
    std::string target;
    std::string headers;
    int status;
    const char* challenge;  // the WWW-Authenticate value's error, "" for none; null: not refused
  } cases[] = {
      {"token for cam1 binding cam2", true, "/whep/resource/b2?slot=1&stream=cam2", Bearer(forCam1), 403,
       "insufficient_scope"},
      {"token for cam1 in the query binding cam2", true, "/whep/resource/b2?slot=1&stream=cam2" + query1, "", 403,
       "insufficient_scope"},
      {"token for cam1 rebinding slot 0 to cam2", true, "/whep/resource/b2?slot=0&stream=cam2", Bearer(forCam1), 403,
       "insufficient_scope"},
      {"token for cam1 binding cam2's low stream", true, "/whep/resource/b2?slot=1&stream=cam2&stream_type=low",
       Bearer(forCam1), 403, "insufficient_scope"},
      {"token for cam1 on the publish path of the resource", true, "/whip/resource/b2?slot=1&stream=cam2",
       Bearer(forCam1), 403, "insufficient_scope"},
      {"no token binding cam2", true, "/whep/resource/b2?slot=1&stream=cam2", "", 401, ""},
      {"expired token for cam2", true, "/whep/resource/b2?slot=1&stream=cam2", Bearer(Token("cam2", "bob", false, -1)),
       401, "invalid_token"},
      {"token of another key for cam2", true, "/whep/resource/b2?slot=1&stream=cam2",
       Bearer(Token("cam2", "bob", false, 3600, "another-key-of-32-bytes-00000000")), 401, "invalid_token"},
      {"token for cam2", true, "/whep/resource/b2?slot=1&stream=cam2", Bearer(forCam2), 200, nullptr},
      {"token for cam2 in the query", true, "/whep/resource/b2?slot=1&stream=cam2" + query2, "", 200, nullptr},
      {"token for every stream", true, "/whep/resource/b3?slot=4&stream=cam2", Bearer(Token("*", "bob", false)), 200,
       nullptr},
      {"bearer for cam1, query token for cam2", true, "/whep/resource/b2?slot=1&stream=cam2" + query2,
       Bearer(forCam1), 200, nullptr},
      {"bearer for cam2, query token for cam1", true, "/whep/resource/b2?slot=1&stream=cam2" + query1,
       Bearer(forCam2), 200, nullptr},
      {"unbinding without a token", true, "/whep/resource/b2?slot=1&stream=", "", 200, nullptr},
      {"audio switch without a token", true, "/whep/resource/b2?slot=1&audio=0", "", 200, nullptr},
      {"video switch without a token", true, "/whep/resource/b2?slot=1&active=1&partner=0", "", 200, nullptr},
      {"open, token for cam1 binding cam2", false, "/whep/resource/b2?slot=1&stream=cam2", Bearer(forCam1), 200,
       nullptr},
      {"open, no token", false, "/whep/resource/b2?slot=1&stream=cam2", "", 200, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Gate gate;
    gate.open();
    const media::MediaFrontSettings settings = TokenSettings(c.playNeedsToken);
    FrontThread front(settings, std::make_unique<GatedRouter>(gate));
    ASSERT_GT(front.port(), 0);
    const RawAnswer answer = RawExchange(front.port(), Request("POST", c.target, "", "", c.headers));
    EXPECT_EQ(answer.status, c.status) << answer.head << answer.body;
    if (c.challenge == nullptr) {
      EXPECT_EQ(gate.events().size(), 1u) << "the router was not asked";
      continue;
    }
    EXPECT_TRUE(gate.events().empty()) << "the router was asked";
    const std::string challenge = std::string("WWW-Authenticate: Bearer realm=\"orvan-media\"") +
                                  (*c.challenge ? std::string(", error=\"") + c.challenge + "\"" : "") + "\r\n";
    EXPECT_NE(answer.head.find(challenge), std::string::npos) << answer.head;
    EXPECT_NE(answer.header("X-Webrtc-Slot-Reject"), "") << answer.head;
    EXPECT_EQ(answer.head.find(forCam1), std::string::npos);
  }
}

// Without a key nobody publishes, unless the deployment opens publishing.
TEST(MediaFrontTest, WithoutAKeyPublishingIsOpenOnlyWhenSaidSo) {
  const std::string offer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  for (const bool open : {false, true}) {
    SCOPED_TRACE(open ? "open" : "closed");
    Gate gate;
    gate.open();
    media::MediaFrontSettings settings;
    settings.http.logName = "media-front-test";
    settings.access.openPublish = open;
    FrontThread front(settings, std::make_unique<GatedRouter>(gate));
    ASSERT_GT(front.port(), 0);
    EXPECT_EQ(RawExchange(front.port(), Request("POST", "/whip/live/cam1", "application/sdp", offer,
                                                Bearer(Token("cam1", "alice"))))
                  .status,
              open ? 201 : 401);
  }
}

// A page of another origin may publish and play: the preflight allows the
// methods and headers WHIP and WHEP clients send, and every answer, refusals
// included, lets the page read it and its Location and ETag. Where the
// deployment names its origins, only theirs are let read.
TEST(MediaFrontTest, PagesOfAllowedOriginsMayReadTheAnswers) {
  const std::string offer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  const std::string page = "Origin: http://127.0.0.1:9\r\n";
  const std::string preflight = page +
                                "Access-Control-Request-Method: POST\r\n"
                                "Access-Control-Request-Headers: authorization, content-type\r\n";
  struct Case {
    const char* what;
    std::string allowed;  // --allowed-origins
    std::string method;
    std::string target;
    std::string headers;
    int status;
    std::string allowOrigin;  // "" when the page may not read it
  } cases[] = {
      {"preflight of a publish", "*", "OPTIONS", "/whip/live/cam1", preflight, 204, "*"},
      {"preflight of a resource's PATCH", "*", "OPTIONS", "/whep/resource/aaaa",
       page + "Access-Control-Request-Method: PATCH\r\n", 204, "*"},
      {"publish", "*", "POST", "/whip/live/cam1", page + Bearer(Token("cam1", "alice")), 201, "*"},
      {"publish refused", "*", "POST", "/whip/live/cam1", page, 401, "*"},
      {"play", "*", "POST", "/whep/live/cam1", page, 201, "*"},
      {"no page", "*", "POST", "/whep/live/cam1", "", 201, ""},
      {"listed origin", "http://a.example, http://127.0.0.1:9", "POST", "/whep/live/cam1", page, 201,
       "http://127.0.0.1:9"},
      {"listed origin's preflight", "http://127.0.0.1:9", "OPTIONS", "/whep/live/cam1", preflight, 204,
       "http://127.0.0.1:9"},
      {"origin not listed", "http://a.example", "POST", "/whep/live/cam1", page, 201, ""},
      {"origin not listed, preflight", "http://a.example", "OPTIONS", "/whep/live/cam1", preflight, 204, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Gate gate;
    gate.open();
    media::MediaFrontSettings settings;
    settings.http.logName = "media-front-test";
    settings.access.key = kTokenKey;
    std::string error;
    ASSERT_TRUE(media::ParseAllowedOrigins(c.allowed, &settings.cors, &error)) << error;
    FrontThread front(settings, std::make_unique<GatedRouter>(gate));
    ASSERT_GT(front.port(), 0);
    const RawAnswer answer = RawExchange(
        front.port(), Request(c.method, c.target, "application/sdp", c.method == "POST" ? offer : "", c.headers));
    EXPECT_EQ(answer.status, c.status) << answer.head;
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), c.allowOrigin) << answer.head;
    if (c.allowOrigin.empty()) continue;
    if (c.allowOrigin != "*") {
      EXPECT_EQ(answer.header("Vary"), "Origin");
    }
    if (c.method == "OPTIONS") {
      EXPECT_EQ(answer.header("Access-Control-Allow-Methods"), "POST, PATCH, DELETE, OPTIONS");
      EXPECT_EQ(answer.header("Access-Control-Allow-Headers"), "Authorization, Content-Type, If-Match");
      continue;
    }
    const std::string exposed = answer.header("Access-Control-Expose-Headers");
    for (const char* name : {"Location", "ETag", "Link", "Accept-Patch"}) {
      EXPECT_NE(exposed.find(name), std::string::npos) << name << " in " << exposed;
    }
  }
}

TEST(MediaFrontTest, AllowedOriginsAreOriginsOrAny) {
  const struct {
    std::string text;
    bool ok;
    std::vector<std::string> origins;  // empty: any
  } cases[] = {
      {"*", true, {}},
      {"https://a.example, http://127.0.0.1:8000", true, {"https://a.example", "http://127.0.0.1:8000"}},
      {"https://a.example,*", true, {}},
      {"https://a.example/page", false, {}},
      {"a.example", false, {}},
      {"", false, {}},
      {"https://a.example,,https://b.example", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    media::CorsSettings settings;
    std::string error;
    EXPECT_EQ(media::ParseAllowedOrigins(c.text, &settings, &error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(settings.allowedOrigins, c.origins);
    }
  }
}

}  // namespace
}  // namespace orvan::test
