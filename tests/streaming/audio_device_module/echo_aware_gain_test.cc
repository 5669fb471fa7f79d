// The microphone pipeline's gain after the canceller: quiet near-end speech
// is lifted, what is only the far end's residue is not (so the gain neither
// lifts it back nor adapts to it).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "rtc/audio_processing_configs.h"
#include "streaming/audio_device_module/echo_aware_gain.h"
#include "streaming/audio_device_module/echo_simulation.h"
#include "support/echo/speech.h"

namespace orvan::streaming {
namespace {

constexpr int kChunk = 480;
constexpr double kFullScale = 32768.0 * 32768.0;

double Dbfs(double power) { return 10 * std::log10(power / kFullScale + 1e-20); }

struct Scene {
  const char* name;
  double farEndDbfs;       // what plays
  double removedDb;        // how much of the microphone the canceller took
  bool lifted;             // whether the quiet chunk comes out louder
};

TEST(EchoAwareGainTest, LiftsQuietSpeechButNotWhatIsLeftOfTheEcho) {
  const Scene scenes[] = {
      {"near end alone", -120.0, 0.0, true},
      {"far end plays, near end talks over it", -20.0, 1.0, true},
      {"far end plays, the canceller took its echo", -20.0, 25.0, false},
      {"far end too quiet to leave an echo", -70.0, 25.0, true},
  };
  // Speech 26 dB below its usual level: the gain lifts it.
  std::vector<int16_t> near = test::SpokenSentences(test::Talker::kNearEnd, 48000);
  if (near.empty()) GTEST_SKIP() << "espeak-ng or ffmpeg is missing";
  near.resize(std::min<size_t>(near.size(), 6 * 48000));
  // The adaptive gain itself, whether or not this libwebrtc's voice detector
  // lets the SDK run it: the gate in front of it is what is tested.
  webrtc::AudioProcessing::Config config = internal::MicrophoneGainConfig();
  config.gain_controller2.adaptive_digital.enabled = true;
  for (const Scene& s : scenes) {
    EchoAwareGain gain(config);
    gain.initialize();
    const double farPower = kFullScale * std::pow(10.0, s.farEndDbfs / 10);
    double in = 0, out = 0;
    std::vector<int16_t> stereo(kChunk * 2);
    for (size_t start = 0; start + kChunk <= near.size(); start += kChunk) {
      for (int i = 0; i < kChunk; ++i) {
        stereo[2 * i] = stereo[2 * i + 1] = static_cast<int16_t>(near[start + i] / 20);
      }
      const double cancelled = MeanSquare(stereo.data(), stereo.size());
      const double microphone = cancelled * std::pow(10.0, s.removedDb / 10);
      const bool measured = start >= near.size() / 2;  // once the gain settled
      if (measured) in += cancelled;
      ASSERT_EQ(gain.process(stereo.data(), 2, farPower, microphone, cancelled), 0);
      if (measured) out += MeanSquare(stereo.data(), stereo.size());
    }
    std::printf("%s: %.1f dBFS in, %.1f dBFS out\n", s.name, Dbfs(in), Dbfs(out));
    if (s.lifted) {
      EXPECT_GT(Dbfs(out) - Dbfs(in), 6.0) << s.name;
    } else {
      EXPECT_NEAR(Dbfs(out), Dbfs(in), 0.01) << s.name;
      EXPECT_GT(gain.residueChunks(), 0) << s.name;
    }
  }
}

}  // namespace
}  // namespace orvan::streaming
