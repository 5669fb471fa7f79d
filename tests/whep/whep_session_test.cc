// The WHEP player's session mode against a real orvan-media process: slots of
// one connection bound, unbound and rebound to published streams by name
// (each slot shows its stream's picture), a slot beyond the negotiated ones
// answered "pending" and bound after a renegotiation, forwarding switches,
// bindings made before the session re-applied when it comes up, the
// session-only mode, and each of the server's refusals giving the error that
// lets a caller fall back (session -> anchor stream -> one player per user).
#include <gtest/gtest.h>

#include <thread>

#include "support/tcp_relay.h"
#include "support/wait_until.h"
#include "whep_fixture.h"

namespace orvan::test {
namespace {

using internal::WhepBindFailure;
using internal::WhepConnectOutcome;
using internal::WhepPullConfig;
using internal::WhepPuller;

const PatternColour kRed{82, 90, 240};
const PatternColour kGreen{145, 54, 34};
const PatternColour kBlue{41, 240, 110};

// True once `view` shows `colour` on frames still arriving.
bool Shows(const PatternView& view, PatternColour colour) {
  return WaitUntil(
      [&] {
        const int frames = view.tally().codedFrames();
        return frames > 5 && SameColour(view.tally().lastColour(), colour);
      },
      kMediaWait);
}

// True when `view` gets no new frame for a while.
bool StaysStill(const PatternView& view) {
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const int before = view.tally().frames();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  return view.tally().frames() == before;
}

struct BindResult {
  int slot;
  std::string stream;
  bool ok;
  int code;
  bool reapplied;
};

class WhepSessionTest : public WhepTest {
 protected:
  void TearDown() override { player_.release(); }

  void startSession(const MediaServer& server, int slots) {
    player_.setListener(&listener_);
    player_.setTimings(FastTimings());
    WhepPullConfig config;
    config.slotCount = slots;
    config.noMediaWatchdog = false;
    ASSERT_TRUE(player_.initialize(config));
    player_.setSlotBindResultCallback([this](int slot, const std::string& stream, bool ok, int code, bool reapplied) {
      std::lock_guard<std::mutex> lock(mutex_);
      results_.push_back({slot, stream, ok, code, reapplied});
    });
  }

  std::vector<BindResult> results() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }

  RecordingPullListener listener_;
  WhepPuller player_;
  std::mutex mutex_;
  std::vector<BindResult> results_;
};

TEST_F(WhepSessionTest, SlotsBindUnbindRebindAndGrowByRenegotiation) {
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  auto red = publish(server, "red", kRed);
  auto green = publish(server, "green", kGreen);
  auto blue = publish(server, "blue", kBlue);
  ASSERT_TRUE(red && green && blue);
  auto views = std::vector<std::shared_ptr<PatternView>>{std::make_shared<PatternView>(),
                                                         std::make_shared<PatternView>(),
                                                         std::make_shared<PatternView>()};
  startSession(server, 2);
  for (int slot = 0; slot < 3; ++slot) player_.setSlotPlayer(slot, views[slot]);

  // Bound before the session exists: queued, then sent once it is up.
  WhepPuller::BindOutcome queued;
  ASSERT_TRUE(player_.bindSlot(0, "red", "", &queued));
  EXPECT_TRUE(queued.queued);
  ASSERT_TRUE(player_.startPull(server.url("/whep/live/session?session=1")));
  ASSERT_EQ(player_.waitForConnectOutcome(kMediaWait), WhepConnectOutcome::kUp) << Describe(listener_, server);
  player_.setSlotPlayer(0, views[0]);
  EXPECT_TRUE(Shows(*views[0], kRed)) << Describe(listener_, server);
  ASSERT_TRUE(WaitUntil([&] { return !results().empty(); }, kMediaWait));
  EXPECT_EQ(results().front().slot, 0);
  EXPECT_EQ(results().front().stream, "red");
  EXPECT_TRUE(results().front().ok);
  EXPECT_EQ(results().front().code, 200);
  EXPECT_TRUE(results().front().reapplied);

  WhepPuller::BindOutcome bound;
  ASSERT_TRUE(player_.bindSlot(1, "green", "", &bound));
  EXPECT_EQ(bound.httpStatus, 200);
  EXPECT_TRUE(bound.sourceLive);
  EXPECT_TRUE(Shows(*views[1], kGreen));
  // Rebound to another stream: the same slot shows the other picture.
  ASSERT_TRUE(player_.bindSlot(1, "blue", ""));
  EXPECT_TRUE(Shows(*views[1], kBlue));
  EXPECT_TRUE(Shows(*views[0], kRed));

  // Unbound: nothing more arrives on that slot; its render target is dropped.
  ASSERT_TRUE(player_.unbindSlot(1));
  EXPECT_EQ(player_.playerForSlot(1), nullptr);
  EXPECT_TRUE(StaysStill(*views[1]));
  EXPECT_TRUE(player_.slotBinding(1).stream.empty());

  // Slot 2 is not negotiated yet: "pending", renegotiation, then bound. The
  // session grows to twice its slots, so the next slot needs no renegotiation.
  WhepPuller::BindOutcome grown;
  ASSERT_TRUE(player_.bindSlot(2, "green", "", &grown)) << Describe(listener_, server);
  EXPECT_EQ(player_.slotCount(), 4);
  EXPECT_EQ(grown.httpStatus, 200);
  EXPECT_TRUE(Shows(*views[2], kGreen)) << Describe(listener_, server);
  EXPECT_TRUE(Shows(*views[0], kRed));
  WhepPuller::BindOutcome ready;
  ASSERT_TRUE(player_.bindSlot(3, "blue", "", &ready)) << Describe(listener_, server);
  EXPECT_EQ(ready.httpStatus, 200);
  EXPECT_EQ(player_.slotCount(), 4);
  ASSERT_TRUE(player_.unbindSlot(3));

  // Forwarding switches: video off and on again, audio off recorded.
  ASSERT_TRUE(player_.setSlotVideoActive(2, false));
  EXPECT_EQ(player_.slotBinding(2).args, "paused=1");
  EXPECT_TRUE(StaysStill(*views[2]));
  ASSERT_TRUE(player_.setSlotVideoActive(2, true));
  EXPECT_EQ(player_.slotBinding(2).args, "");
  const int resumedFrom = views[2]->tally().frames();
  EXPECT_TRUE(WaitUntil([&] { return views[2]->tally().frames() > resumedFrom + 10; }, kMediaWait));
  ASSERT_TRUE(player_.setSlotAudioActive(2, false));
  ASSERT_TRUE(player_.setSlotAudioActive(2, false));
  EXPECT_EQ(player_.slotBinding(2).args, "audio=0");
  EXPECT_FALSE(player_.setSlotVideoActive(2, true, 2));

  // Local receive switch: frames of a slot switched off are not shown.
  player_.setSlotMediaEnabled(0, true, false);
  EXPECT_TRUE(StaysStill(*views[0]));
  player_.setSlotMediaEnabled(0, true, true);
  const int before = views[0]->tally().frames();
  EXPECT_TRUE(WaitUntil([&] { return views[0]->tally().frames() > before + 10; }, kMediaWait));

  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto stats = player_.getSlotStats();
        return stats.size() == 4 && stats[0].videoBytesReceived > 0 && stats[2].videoBytesReceived > 0;
      },
      kMediaWait));
  EXPECT_GT(player_.slotRxBytes(0), 0);
  EXPECT_EQ(player_.slotRxBytes(40), -1);
}

// A renegotiation answered after the player stopped waiting for it fails
// its bind; the next growth waits for that exchange to end before it makes
// its own offer, so the late answer is applied to the offer it answers and
// not to the next one, and the next bind is bound on its new slot.
TEST_F(WhepSessionTest, GrowthAfterALateRenegotiationAnswerBindsItsSlot) {
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  auto red = publish(server, "red", kRed);
  auto green = publish(server, "green", kGreen);
  ASSERT_TRUE(red && green);
  TcpRelay relay(server.port());
  ASSERT_TRUE(relay.started());
  relay.holdAnswers("PATCH ", std::chrono::milliseconds(1500), 1);
  auto views = std::vector<std::shared_ptr<PatternView>>{std::make_shared<PatternView>(),
                                                         std::make_shared<PatternView>(),
                                                         std::make_shared<PatternView>()};
  player_.setListener(&listener_);
  WhepPuller::Timings timings = FastTimings();
  timings.renegotiationWait = std::chrono::milliseconds(500);
  player_.setTimings(timings);
  WhepPullConfig config;
  config.slotCount = 1;
  config.noMediaWatchdog = false;
  ASSERT_TRUE(player_.initialize(config));
  for (int slot = 0; slot < 3; ++slot) player_.setSlotPlayer(slot, views[slot]);
  ASSERT_TRUE(player_.startPull(relay.url() + "/whep/live/session?session=1"));
  ASSERT_EQ(player_.waitForConnectOutcome(kMediaWait), WhepConnectOutcome::kUp) << Describe(listener_, server);
  player_.setSlotPlayer(0, views[0]);
  ASSERT_TRUE(player_.bindSlot(0, "red", ""));

  WhepPuller::BindOutcome late;
  EXPECT_FALSE(player_.bindSlot(1, "green", "", &late));
  EXPECT_EQ(late.failure, WhepBindFailure::kNoRenegotiation);
  EXPECT_EQ(player_.slotCount(), 1);
  // Asked while the late answer is still on its way.
  WhepPuller::BindOutcome next;
  ASSERT_TRUE(player_.bindSlot(2, "green", "", &next)) << Describe(listener_, server);
  EXPECT_EQ(next.httpStatus, 200);
  EXPECT_EQ(player_.slotCount(), 3);
  EXPECT_TRUE(Shows(*views[2], kGreen)) << Describe(listener_, server);
  EXPECT_TRUE(Shows(*views[0], kRed));
  EXPECT_TRUE(player_.isPlaying());
  // The late growth's transceivers were the next growth's first slot: the
  // server negotiated as many slots as the player counts, not one more.
  const std::string log = server.log();
  EXPECT_NE(log.find(", slots 3 ("), std::string::npos) << log;
  EXPECT_EQ(log.find(", slots 4 ("), std::string::npos) << log;
}

TEST_F(WhepSessionTest, SessionOnlyModePlaysTheUrlsStreamThroughSlotZero) {
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  auto green = publish(server, "green", kGreen);
  ASSERT_TRUE(green);
  auto view = std::make_shared<PatternView>();
  player_.setListener(&listener_);
  player_.setTimings(FastTimings());
  WhepPullConfig config;
  config.sessionOnly = true;
  ASSERT_TRUE(player_.initialize(config));
  player_.setPreviewPlayer(view);
  ASSERT_TRUE(player_.startPull(server.url("/whep/live/green/?x=1")));
  ASSERT_EQ(player_.waitForConnectOutcome(kMediaWait), WhepConnectOutcome::kUp) << Describe(listener_, server);
  EXPECT_TRUE(Shows(*view, kGreen)) << Describe(listener_, server);
  EXPECT_EQ(player_.slotBinding(0).stream, "green");
  EXPECT_EQ(player_.slotBinding(0).args, "x=1");
}

TEST_F(WhepSessionTest, RefusalsGiveTheErrorsAFallbackNeeds) {
  struct Case {
    const char* flag;
    // What the session offer gives.
    WhepConnectOutcome connect;
    // Slot to bind once up (-1: none), and how that bind fails.
    int slot;
    WhepBindFailure failure;
    int status;
  };
  const Case cases[] = {
      // No sessions: the caller opens an anchor stream with slots instead.
      {"--refuse-sessions", WhepConnectOutcome::kRejected, -1, WhepBindFailure::kNone, 0},
      // No slot interface at all: one player per user.
      {"--no-slot-api", WhepConnectOutcome::kUp, 0, WhepBindFailure::kNoSlotApi, 405},
      // No renegotiation: only the slots negotiated at the start can be used.
      {"--no-renegotiation", WhepConnectOutcome::kUp, 1, WhepBindFailure::kNoRenegotiation, 409},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    MediaServer server(0, {c.flag});
    ASSERT_GT(server.port(), 0);
    auto red = publish(server, "red", kRed);
    ASSERT_TRUE(red);
    RecordingPullListener listener;
    WhepPuller player;
    player.setListener(&listener);
    player.setTimings(FastTimings());
    WhepPullConfig config;
    config.slotCount = 1;
    config.noMediaWatchdog = false;
    ASSERT_TRUE(player.initialize(config));
    ASSERT_TRUE(player.startPull(server.url("/whep/live/session?session=1")));
    ASSERT_EQ(player.waitForConnectOutcome(kMediaWait), c.connect) << Describe(listener, server);
    if (c.connect == WhepConnectOutcome::kRejected) {
      ASSERT_TRUE(WaitUntil([&] { return !listener.errors().empty(); }, kMediaWait));
      EXPECT_EQ(listener.errors().front().reportedCode, internal::kWhepRejectedByServerCode);
      EXPECT_EQ(player.lastHttpStatus(), 404);
    }
    if (c.slot >= 0) {
      WhepPuller::BindOutcome outcome;
      EXPECT_FALSE(player.bindSlot(c.slot, "red", "", &outcome)) << Describe(listener, server);
      EXPECT_EQ(outcome.failure, c.failure);
      EXPECT_EQ(outcome.httpStatus, c.status);
      EXPECT_EQ(player.slotApiRejected(), c.failure == WhepBindFailure::kNoSlotApi);
      EXPECT_EQ(player.slotCount(), 1);
      // The session itself stays up: the caller decides.
      EXPECT_TRUE(player.isPlaying());
    }
    player.release();
  }
}

}  // namespace
}  // namespace orvan::test
