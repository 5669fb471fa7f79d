// Every synthetic room through the uplink library, libzembra and AEC3 alone
// in the same run; the table goes to stdout, the uplink's results are held to
// lower bounds.
#include <gtest/gtest.h>

#include <cstdio>

#include "echo_comparison.h"

namespace orvan::test {
namespace {

// Bounds for the uplink library (the measures of echo_comparison.h).
constexpr double kMinSingleTalkErleDb = 46.0;
constexpr double kMaxConvergenceS = 3.0;
constexpr double kMaxNearChangeDb = 3.0;
constexpr double kMinErleAfterChangeDb = 40.0;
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

TEST(UplinkEchoTest, EchoPathAndDelayChangesAreFollowed) {
  for (Room room : {Room::kPathChange, Room::kDelayChange}) {
    const RoomResult& r = Uplink(room);
    EXPECT_GE(r.erle_db, kMinErleAfterChangeDb) << static_cast<int>(room);
    EXPECT_GE(r.converged_s, 0) << static_cast<int>(room);
    EXPECT_LE(r.converged_s, kMaxConvergenceS) << static_cast<int>(room);
  }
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
