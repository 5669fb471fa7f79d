// The uplink library, libzembra, AEC3 alone and SpeexDSP on the same
// synthetic rooms: the cancellers as frame steps, the rooms as scenarios and
// the measures as one table row per canceller and room.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvan/dorevi/aec_uplink.h"
#include "support/echo/echo_scenario.h"

namespace orvan::test {

inline constexpr int kComparisonRateHz = 48000;
// The path and delay change rooms change at kRoomChangeAtS; the delay change
// room's echo then comes kDelayChangeMs later than EchoPath's default delay.
inline constexpr double kRoomChangeAtS = 7.0;
inline constexpr double kDelayChangeMs = 80.0;

struct EchoCanceller {
  std::string name;
  // A fresh instance as a step, or null when it cannot be made.
  std::function<std::shared_ptr<EchoFrameStep>()> make;
};

// The uplink library configured as the SDK's microphone echo processor does.
aec_uplink_config SdkUplinkConfig(int nlp_mode);
// agc_mode 1..3 sets the gain control's mode (the configuration must enable
// it); 0 leaves the mode as created. ans_mode 0..2 sets the noise
// suppressor's mode (the spectral gate); -1 keeps the classic one.
std::shared_ptr<EchoFrameStep> UplinkStep(const aec_uplink_config& config, int agc_mode = 0, int ans_mode = -1);

// The references at 48 kHz mono: AEC3 alone in libwebrtc's audio processing
// (with its noise suppressor at the high level when noise_suppression is
// set), and SpeexDSP's echo canceller (200 ms filter) with its residual
// suppressor.
std::shared_ptr<EchoFrameStep> Aec3Step(bool noise_suppression = false);
std::shared_ptr<EchoFrameStep> SpeexStep();

// Uplink first; libzembra only when it is built. The bench's list
// (with_speex) also has the uplink with its spectral noise gate and AEC3
// with libwebrtc's noise suppressor, the references of the noise rooms.
std::vector<EchoCanceller> ComparedCancellers(bool with_speex);

// The noise rooms (speech in noise, no far end): white noise at -45 and
// -35 dBFS, pink noise at -38 dBFS.
enum class Room { kSingleTalk, kDoubleTalk, kPathChange, kDelayChange, kNoisySpeech, kLoudNoiseSpeech, kPinkNoiseSpeech };
bool IsNoiseRoom(Room room);

struct RoomCase {
  Room room;
  const char* name;
};
const std::vector<RoomCase>& Rooms();

// The room with real speech when espeak-ng is there, else the stand-ins.
EchoScenario MakeRoom(Room room, bool* spoken);

struct RoomResult {
  double erle_db = 0;          // after convergence (single talk, after a change: once settled)
  double converged_s = -1;     // first time from which 0.5 s windows keep 20 dB (negative: never)
  double near_change_db = 0;   // double talk: output level minus near-end level over the whole
                               // stretch (leftover echo in the talker's pauses counts as talker)
  double near_talking_db = 0;  // double talk: the same where the near talker speaks
  double pause_echo_db = -100; // double talk: output in the talker's pauses, relative to the
                               // talker's level while speaking (leftover echo)
  double noise_drop_db = 0;    // noisy speech: noise in pauses, input over output
  double speech_change_db = 0; // noisy speech: output level minus near level while talking
};

RoomResult Measure(Room room, const EchoScenario& scenario, const std::vector<int16_t>& out);

// One line per canceller and room, as a table.
std::string FormatTable(const std::vector<std::string>& names, const std::vector<RoomCase>& rooms,
                        const std::vector<std::vector<RoomResult>>& results);

}  // namespace orvan::test
