// The SDK's microphone processing in the rooms of dorevi-bench (espeak-ng
// speech where it is installed), with AGC2's adaptive digital gain on and
// off, in turns (run by hand: build/bench/orvan-microphone-gain-bench
// [ROUNDS]). Two pipelines, as the SDK builds them:
//  - the call's audio processing (CreateCallAudioProcessing for a microphone:
//    AEC3 with the call tuning, high-pass filter, moderate noise suppression,
//    AGC2);
//  - the microphone echo processor's AEC3 mode: the same pipeline without
//    AGC2, then EchoAwareGain (AGC2 alone, held off while residual echo
//    passes).
// Prints per room the medians of echo_comparison.h's measures (ERLE in the
// echo rooms, the near-end level change in double talk, noise removed in the
// pauses of the noise rooms) and each "on" figure's difference to its "off".
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "echo_comparison.h"
#include "interleaved_runs.h"
#include "rtc/audio_processing_configs.h"
#include "rtc/voice_detector_check.h"
#include "streaming/audio_device_module/echo_aware_gain.h"

namespace {

constexpr int kRateHz = 48000;
constexpr int kFrame = kRateHz / 100;

using orvan::test::EchoFrameStep;
using orvan::test::RoomResult;

// The call's microphone configuration with the adaptive gain as asked.
webrtc::AudioProcessing::Config CallConfig(bool adaptive) {
  webrtc::AudioProcessing::Config config = orvan::internal::MicrophoneProcessingConfig();
  config.gain_controller2.adaptive_digital.enabled = adaptive;
  return config;
}

std::shared_ptr<EchoFrameStep> CallStep(bool adaptive) {
  webrtc::AudioProcessingBuilder builder;
  builder.SetConfig(CallConfig(adaptive));
  builder.SetEchoControlFactory(orvan::internal::CreateCallEchoControlFactory());
  rtc::scoped_refptr<webrtc::AudioProcessing> apm = builder.Create();
  if (!apm) return nullptr;
  auto copy = std::make_shared<std::vector<int16_t>>(kFrame);
  const webrtc::StreamConfig stream(kRateHz, 1);
  return std::make_shared<EchoFrameStep>(
      [apm, copy, stream](const int16_t* render, const int16_t* capture, int16_t* out, int n) {
        std::copy(render, render + n, copy->begin());
        return apm->ProcessReverseStream(copy->data(), stream, stream, copy->data()) == 0 &&
               apm->ProcessStream(capture, stream, stream, out) == 0;
      });
}

// The microphone echo processor's AEC3 mode: its pipeline (no AGC2), then
// the echo-aware gain over MicrophoneGainConfig.
std::shared_ptr<EchoFrameStep> EchoProcessorStep(bool adaptive) {
  webrtc::AudioProcessing::Config config = CallConfig(adaptive);
  config.pipeline.multi_channel_render = true;
  config.gain_controller2.enabled = false;
  webrtc::AudioProcessingBuilder builder;
  builder.SetConfig(config);
  builder.SetEchoControlFactory(orvan::internal::CreateCallEchoControlFactory());
  rtc::scoped_refptr<webrtc::AudioProcessing> apm = builder.Create();
  webrtc::AudioProcessing::Config gain_config = orvan::internal::MicrophoneGainConfig();
  gain_config.gain_controller2.adaptive_digital.enabled = adaptive;
  auto gain = std::make_shared<orvan::streaming::EchoAwareGain>(gain_config);
  if (!apm) return nullptr;
  auto copy = std::make_shared<std::vector<int16_t>>(kFrame);
  const webrtc::StreamConfig stream(kRateHz, 1);
  return std::make_shared<EchoFrameStep>([apm, gain, copy, stream](const int16_t* render,
                                                                   const int16_t* capture,
                                                                   int16_t* out, int n) {
    std::copy(render, render + n, copy->begin());
    const double far = orvan::streaming::MeanSquare(render, n);
    const double mic = orvan::streaming::MeanSquare(capture, n);
    if (apm->ProcessReverseStream(copy->data(), stream, stream, copy->data()) != 0 ||
        apm->ProcessStream(capture, stream, stream, out) != 0) {
      return false;
    }
    return gain->process(out, 1, far, mic, orvan::streaming::MeanSquare(out, n)) == 0;
  });
}

struct Variant {
  std::string name;
  std::function<std::shared_ptr<EchoFrameStep>()> make;
  std::vector<std::vector<RoomResult>> results;  // [room][round]
};

double MedianOf(const std::vector<RoomResult>& runs, double RoomResult::*field) {
  std::vector<double> values;
  for (const auto& r : runs) values.push_back(r.*field);
  return orvan::bench::SpreadOf(values).median;
}

// One line per variant and room; an "on" variant (odd index) also shows its
// difference to the "off" one before it.
void PrintRooms(const std::vector<Variant>& variants) {
  std::printf("%-17s %-30s %8s %7s %8s %7s %9s %7s\n", "room", "pipeline", "ERLE dB", "vs off",
              "near dB", "vs off", "noise -dB", "vs off");
  const auto& rooms = orvan::test::Rooms();
  for (size_t room = 0; room < rooms.size(); ++room) {
    const bool noisy = orvan::test::IsNoiseRoom(rooms[room].room);
    const bool double_talk = rooms[room].room == orvan::test::Room::kDoubleTalk;
    for (size_t v = 0; v < variants.size(); ++v) {
      const auto& r = variants[v].results[room];
      const auto* off = v % 2 == 1 ? &variants[v - 1].results[room] : nullptr;
      char e[16] = "-", de[16] = "", n[16] = "-", dn[16] = "", nd[16] = "-", dnd[16] = "";
      const auto put = [off, &r](char* value, char* diff, double RoomResult::*field) {
        const double m = MedianOf(r, field);
        std::snprintf(value, 16, "%.1f", m);
        if (off) std::snprintf(diff, 16, "%+.1f", m - MedianOf(*off, field));
      };
      if (!noisy) put(e, de, &RoomResult::erle_db);
      if (double_talk) put(n, dn, &RoomResult::near_change_db);
      if (noisy) put(nd, dnd, &RoomResult::noise_drop_db);
      std::printf("%-17s %-30s %8s %7s %8s %7s %9s %7s\n", rooms[room].name,
                  variants[v].name.c_str(), e, de, n, dn, nd, dnd);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = orvan::bench::RoundsFromCommandLine(argc, argv);
  if (rounds == 0) return 2;
  bool spoken = false;
  std::vector<orvan::test::EchoScenario> rooms;
  for (const auto& room : orvan::test::Rooms()) {
    rooms.push_back(orvan::test::MakeRoom(room.room, &spoken));
  }
  std::vector<Variant> variants = {
      {"call APM, adaptive gain off", [] { return CallStep(false); }, {}},
      {"call APM, adaptive gain on", [] { return CallStep(true); }, {}},
      {"echo processor, gain off", [] { return EchoProcessorStep(false); }, {}},
      {"echo processor, gain on", [] { return EchoProcessorStep(true); }, {}},
  };
  std::vector<std::function<bool(int)>> measurements;
  for (Variant& v : variants) {
    v.results.resize(rooms.size());
    measurements.push_back([&v, &rooms](int) {
      for (size_t i = 0; i < rooms.size(); ++i) {
        auto step = v.make();
        if (!step) {
          std::fprintf(stderr, "%s: could not be created\n", v.name.c_str());
          return false;
        }
        const std::vector<int16_t> out = orvan::test::ProcessScenario(rooms[i], *step);
        if (out.empty()) {
          std::fprintf(stderr, "%s: processing failed\n", v.name.c_str());
          return false;
        }
        v.results[i].push_back(orvan::test::Measure(orvan::test::Rooms()[i].room, rooms[i], out));
      }
      return true;
    });
  }
  if (!orvan::bench::RunInTurns(rounds, measurements)) return 1;

  const bool detects = orvan::internal::GainControlDetectsVoice();
  std::printf("the SDK's microphone processing at 48 kHz mono in the rooms of %s, %d rounds in "
              "turns (medians)\n",
              spoken ? "espeak-ng speech" : "speech stand-ins (espeak-ng missing)", rounds);
  std::printf("this libwebrtc's AGC2 voice detector: %s; the SDK runs the adaptive gain %s\n",
              detects ? "works" : "calls white noise speech (no RNNoise)",
              orvan::internal::MicrophoneProcessingConfig().gain_controller2.adaptive_digital.enabled
                  ? "on"
                  : "off");
  PrintRooms(variants);
  return 0;
}
