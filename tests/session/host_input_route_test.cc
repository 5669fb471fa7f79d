// The host's route for input events from the SDK's input thread: only the
// controller with full access is played, and a change on the main thread
// waits for an event being played, after which nothing of the old
// controller is played.
#include "session/controller/host_input_route.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestov {
namespace {

// Records the events it plays; can hold one inside its call until let go.
class RecordingSink : public IHostInputSink {
 public:
  void onRemoteInput(const orvan::OrvanRTCInputEventObjc& event) override {
    std::unique_lock<std::mutex> lock(mutex_);
    playing_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !hold_; });
    played_.push_back(event.fromUserId + " " + std::to_string(event.type));
    playing_ = false;
    changed_.notify_all();
  }
  void releaseAll(const std::string&) override {}

  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
  }
  void waitUntilPlaying() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return playing_; });
  }
  void letGo() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }
  std::vector<std::string> played() {
    std::lock_guard<std::mutex> lock(mutex_);
    return played_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  bool playing_ = false;
  std::vector<std::string> played_;
};

orvan::OrvanRTCInputEventObjc Event(const std::string& from, int type) {
  orvan::OrvanRTCInputEventObjc event;
  event.fromUserId = from;
  event.type = type;
  return event;
}

TEST(HostInputRouteTest, OnlyTheControllerWithFullAccessIsPlayed) {
  struct Case {
    const char* name;
    std::string peer;  // who the main thread named
    std::string from;
    int type;
    bool played;
  };
  const Case cases[] = {
      {"the named controller's click", "ctl", "ctl", 2, true},
      {"its move, wheel, key and clipboard", "ctl", "ctl", 5, true},
      {"another member", "ctl", "other", 2, false},
      {"nobody named (unpaired, files only, ended)", "", "ctl", 2, false},
      {"a sender without a name", "ctl", "", 1, false},
      {"an unknown type", "ctl", "ctl", 6, false},
      {"type 0", "ctl", "ctl", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    HostInputRoute route([&](const std::string& line) { lines.push_back(line); });
    RecordingSink sink;
    route.setSink(&sink);
    route.setPeer(c.peer);
    EXPECT_EQ(route.pass(Event(c.from, c.type)), c.played);
    EXPECT_EQ(sink.played().size(), c.played ? 1u : 0u);
  }
  // Without a sink nothing is played, even for the named controller.
  HostInputRoute route(nullptr);
  route.setPeer("ctl");
  EXPECT_FALSE(route.pass(Event("ctl", 2)));
}

TEST(HostInputRouteTest, AChangeWaitsForTheEventBeingPlayedAndNothingOfTheOldControllerFollows) {
  HostInputRoute route(nullptr);
  RecordingSink sink;
  route.setSink(&sink);
  route.setPeer("ctl");

  // The input thread: a click held inside the sink, then more events.
  sink.hold();
  std::thread input([&] {
    route.pass(Event("ctl", 2));
    route.pass(Event("ctl", 1));
    route.pass(Event("ctl", 2));
  });
  sink.waitUntilPlaying();
  // Access revoked on the main thread while the click is played: the change
  // returns only once that click is done.
  std::atomic<bool> changed{false};
  std::thread main([&] {
    route.setPeer({});
    changed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(changed) << "the change did not wait for the event being played";
  sink.letGo();
  main.join();
  EXPECT_TRUE(changed);
  // The click under way finished before the change returned; nothing the
  // input thread passes after it is played.
  const size_t atChange = sink.played().size();
  input.join();
  const std::vector<std::string> played = sink.played();
  ASSERT_GE(played.size(), 1u);
  EXPECT_EQ(played.front(), "ctl 2");
  EXPECT_EQ(played.size(), atChange);

  // A new grant opens the route again; events keep their order.
  route.setPeer("ctl2");
  for (int type : {1, 2, 1, 2, 4}) route.pass(Event("ctl2", type));
  const std::vector<std::string> after = sink.played();
  ASSERT_EQ(after.size(), played.size() + 5);
  EXPECT_EQ(std::vector<std::string>(after.end() - 5, after.end()),
            std::vector<std::string>({"ctl2 1", "ctl2 2", "ctl2 1", "ctl2 2", "ctl2 4"}));
}

// A grant is the connection's it was made on. The SDK tells the input thread
// of a new connection under a user id ahead of that connection's input; the
// main thread hears of the same arrival later (or, when the input thread is
// behind, earlier). Nothing of that user id is played until both have seen
// it, so a new connection is never heard on the old connection's grant.
TEST(HostInputRouteTest, ANewConnectionUnderThePairedUserIdIsNotHeardOnTheOldGrant) {
  struct Step {
    enum Kind { kGrant, kRevoke, kInputThreadArrival, kMainThreadArrival, kInput } kind;
    std::string user;
    bool played = false;  // for kInput
  };
  using S = Step;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"the input thread hears of the new connection while the main thread is busy",
       {{S::kGrant, "ctl"}, {S::kInput, "ctl", true}, {S::kInputThreadArrival, "ctl"}, {S::kInput, "ctl", false},
        {S::kInput, "ctl", false},
        // The main thread catches up: the pairing revokes, the new connection pairs again.
        {S::kRevoke, ""}, {S::kMainThreadArrival, "ctl"}, {S::kInput, "ctl", false}, {S::kGrant, "ctl"},
        {S::kInput, "ctl", true}}},
      {"the main thread grants the old connection after the new one arrived on the input thread",
       {{S::kInputThreadArrival, "ctl"}, {S::kGrant, "ctl"}, {S::kInput, "ctl", false},
        {S::kMainThreadArrival, "ctl"}, {S::kRevoke, ""}, {S::kGrant, "ctl"}, {S::kInput, "ctl", true}}},
      {"the main thread is ahead: the old connection's input before the arrival is not played, the new one's is",
       {{S::kGrant, "ctl"}, {S::kMainThreadArrival, "ctl"}, {S::kRevoke, ""}, {S::kGrant, "ctl"},
        {S::kInput, "ctl", false}, {S::kInputThreadArrival, "ctl"}, {S::kInput, "ctl", true}}},
      {"another member's connection changes nothing",
       {{S::kGrant, "ctl"}, {S::kInputThreadArrival, "other"}, {S::kInput, "ctl", true},
        {S::kMainThreadArrival, "other"}, {S::kInput, "ctl", true}, {S::kInput, "other", false}}},
      {"the first connection's arrival, seen by both before the grant",
       {{S::kInputThreadArrival, "ctl"}, {S::kMainThreadArrival, "ctl"}, {S::kGrant, "ctl"},
        {S::kInput, "ctl", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostInputRoute route(nullptr);
    RecordingSink sink;
    route.setSink(&sink);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      switch (step.kind) {
        case S::kGrant: route.setPeer(step.user); break;
        case S::kRevoke: route.setPeer({}); break;
        case S::kInputThreadArrival: route.memberArrived(step.user); break;
        case S::kMainThreadArrival: route.arrivalHandled(step.user); break;
        case S::kInput: EXPECT_EQ(route.pass(Event(step.user, 1)), step.played) << "step " << i; break;
      }
    }
  }

  // An engine that goes takes its arrivals with it.
  HostInputRoute route(nullptr);
  RecordingSink sink;
  route.setSink(&sink);
  route.memberArrived("ctl");
  route.clearArrivals();
  route.setPeer("ctl");
  EXPECT_TRUE(route.pass(Event("ctl", 2)));
}

}  // namespace
}  // namespace kestov
