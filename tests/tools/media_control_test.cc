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

  MediaAnswer publish(const std::string& stream, const std::string&) override { return made("publish " + stream, "b1"); }
  MediaAnswer play(const std::string& stream, const std::string&) override { return made("play " + stream, "b2"); }
  MediaAnswer openSession(const std::string&) override { return made("session", "b3"); }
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

 private:
  MediaAnswer made(const std::string& event, const std::string& id) {
    gate_.record(event);
    MediaAnswer answer;
    answer.sdp = "v=0\r\n";
    answer.resourceId = id;
    return answer;
  }
  Gate& gate_;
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
                    const std::string& body) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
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
  EXPECT_EQ(RawExchange(front.port(), Request("POST", "/whip/live/cam1", "application/sdp", offer)).status, 201);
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

}  // namespace
}  // namespace orvan::test
