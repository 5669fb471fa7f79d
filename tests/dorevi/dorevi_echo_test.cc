// Every synthetic room through the uplink library, libzembra and AEC3 alone
// in the same run; the table goes to stdout, the uplink's results are held to
// lower bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "echo_comparison.h"

namespace orvan::test {
namespace {

// Bounds for the uplink library (the measures of echo_comparison.h).
constexpr double kMinSingleTalkErleDb = 46.0;
constexpr double kMaxConvergenceS = 3.0;
constexpr double kMaxNearChangeDb = 3.0;
constexpr double kMinErleAfterChangeDb = 40.0;
constexpr double kMaxDelayErrorMs = 4.0;
constexpr double kMaxDelayFollowS = 4.0;
constexpr double kMinNoiseDropDb = 10.0;
constexpr double kMaxSpeechLossDb = 3.0;

struct Results {
  std::vector<std::string> names;
  std::vector<std::vector<RoomResult>> rows;
};

const Results& AllResults() {
  static const Results results = [] {
    Results r;
    bool spoken = false;
    std::vector<EchoScenario> rooms;
    for (const RoomCase& room : Rooms()) rooms.push_back(MakeRoom(room.room, &spoken));
    std::printf("rooms of %s, 48 kHz mono\n", spoken ? "espeak-ng speech" : "speech stand-ins (espeak-ng missing)");
    for (const EchoCanceller& canceller : ComparedCancellers(false)) {
      std::vector<RoomResult> row;
      for (size_t i = 0; i < rooms.size(); ++i) {
        auto step = canceller.make();
        std::vector<int16_t> out = step ? ProcessScenario(rooms[i], *step) : std::vector<int16_t>{};
        row.push_back(out.empty() ? RoomResult{} : Measure(Rooms()[i].room, rooms[i], out));
      }
      r.names.push_back(canceller.name);
      r.rows.push_back(row);
    }
    std::printf("%s", FormatTable(r.names, Rooms(), r.rows).c_str());
    return r;
  }();
  return results;
}

const RoomResult& Uplink(Room room) {
  const Results& r = AllResults();
  for (size_t i = 0; i < Rooms().size(); ++i) {
    if (Rooms()[i].room == room) return r.rows[0][i];
  }
  static const RoomResult none;
  return none;
}

TEST(UplinkEchoTest, SingleTalkEchoIsRemovedQuickly) {
  const RoomResult& r = Uplink(Room::kSingleTalk);
  EXPECT_GE(r.erle_db, kMinSingleTalkErleDb);
  EXPECT_GE(r.converged_s, 0);
  EXPECT_LE(r.converged_s, kMaxConvergenceS);
}

TEST(UplinkEchoTest, NearEndTalkerSurvivesDoubleTalk) {
  const RoomResult& r = Uplink(Room::kDoubleTalk);
  EXPECT_LE(std::abs(r.near_change_db), kMaxNearChangeDb);
  EXPECT_GE(r.erle_db, kMinSingleTalkErleDb);
}

// The canceller's accepted delay after every 10 ms frame of `room`.
std::vector<int> AcceptedDelays(Room room) {
  const EchoScenario scenario = MakeRoom(room, nullptr);
  const aec_uplink_config config = SdkUplinkConfig(2);
  aec_uplink* raw = nullptr;
  const int created = aec_uplink_create(&config, &raw);
  EXPECT_TRUE(created == AEC_OK || created == AEC_WARN_AI_NLP_UNAVAILABLE) << created;
  std::shared_ptr<aec_uplink> uplink(raw, aec_uplink_destroy);
  std::vector<int> delays;
  if (!raw) return delays;
  ProcessScenario(scenario, [&](const int16_t* render, const int16_t* capture, int16_t* out, int n) {
    aec_echo_stats stats{};
    const bool ok = aec_uplink_process_render_audio(raw, 0, render, static_cast<size_t>(n)) == AEC_OK &&
                    aec_uplink_process_capture_audio(raw, capture, out, static_cast<size_t>(n), 0) == AEC_OK &&
                    aec_uplink_get_echo_stats(raw, &stats) == AEC_OK;
    delays.push_back(stats.delay_found ? stats.delay_ms : -1);
    return ok;
  });
  return delays;
}

TEST(UplinkEchoTest, EchoPathAndDelayChangesAreFollowed) {
  for (Room room : {Room::kPathChange, Room::kDelayChange}) {
    const RoomResult& r = Uplink(room);
    EXPECT_GE(r.erle_db, kMinErleAfterChangeDb) << static_cast<int>(room);
    EXPECT_GE(r.converged_s, 0) << static_cast<int>(room);
    EXPECT_LE(r.converged_s, kMaxConvergenceS) << static_cast<int>(room);
  }
  // The delay move itself is taken within a few seconds and then held.
  const std::vector<int> delays = AcceptedDelays(Room::kDelayChange);
  const double moved_to = EchoPath{}.delay_ms + kDelayChangeMs;
  const auto near_new = [&](int d) { return d >= 0 && std::abs(d - moved_to) <= kMaxDelayErrorMs; };
  const size_t change = static_cast<size_t>(kRoomChangeAtS * 100);
  ASSERT_GT(delays.size(), change);
  size_t followed = change;
  while (followed < delays.size() && !near_new(delays[followed])) ++followed;
  std::printf("accepted delay %d ms before the move, %d ms at the end, within %.0f ms of %.0f ms %.2f s after it\n",
              delays[change - 1], delays.back(), kMaxDelayErrorMs, moved_to, (followed - change) / 100.0);
  EXPECT_LE((followed - change) / 100.0, kMaxDelayFollowS);
  for (size_t f = followed; f < delays.size(); ++f) ASSERT_TRUE(near_new(delays[f])) << f / 100.0 << " s: " << delays[f];
}

TEST(UplinkEchoTest, NoiseIsLoweredAndSpeechKept) {
  for (Room room : {Room::kNoisySpeech, Room::kLoudNoiseSpeech, Room::kPinkNoiseSpeech}) {
    const RoomResult& r = Uplink(room);
    EXPECT_GE(r.noise_drop_db, kMinNoiseDropDb) << static_cast<int>(room);
    EXPECT_GE(r.speech_change_db, -kMaxSpeechLossDb) << static_cast<int>(room);
  }
}

}  // namespace
}  // namespace orvan::test
