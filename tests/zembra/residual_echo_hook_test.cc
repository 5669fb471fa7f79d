// Our hook inside AEC3 (libwebrtc patch aec3-residual-echo-hook), driven
// with a stand-in estimator through the audio-processing module: it is
// called once per block with AEC3's spectra, kept across the canceller's
// reconfiguration, what it answers is what the suppressor uses, and an
// estimator that keeps AEC3's own estimate changes nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "api/audio/echo_canceller3_config.h"
#include "api/audio/echo_canceller3_factory.h"
#include "modules/audio_processing/aec3/echo_canceller3.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "suppression_steering.h"
#include "support/echo/echo_scenario.h"

namespace {

constexpr int kRateHz = 48000;
constexpr int kBlocksPerSecond = 250;  // 64 samples of the 16 kHz band
constexpr double kConvergedFromS = 4.0;

enum class Answer { kKeep, kEverythingIsEcho, kNoEcho };

struct HookLog {
  std::atomic<int> calls{0};
  std::atomic<int> resets{0};
  std::atomic<int> calls_after_reset{0};
  std::atomic<int> bad_layout{0};  // calls whose spectra did not match the channels
};

class StandInEstimator : public webrtc::NeuralResidualEchoEstimator {
 public:
  StandInEstimator(Answer answer, size_t capture_channels, HookLog* log)
      : answer_(answer), capture_channels_(capture_channels), log_(log) {}

  void Estimate(const BlockSpectra& block, MutableSpectra residual_echo,
                MutableSpectra residual_echo_unbounded) override {
    ++log_->calls;
    if (log_->resets > 0) ++log_->calls_after_reset;
    if (block.render.empty() || block.capture.size() != capture_channels_ ||
        block.linear_output.size() != capture_channels_ ||
        block.linear_echo.size() != capture_channels_ ||
        residual_echo.size() != capture_channels_ ||
        residual_echo_unbounded.size() != capture_channels_) {
      ++log_->bad_layout;
      return;
    }
    if (answer_ == Answer::kKeep) return;
    for (size_t ch = 0; ch < capture_channels_; ++ch) {
      for (size_t k = 0; k < residual_echo[ch].size(); ++k) {
        // Everything the microphone took is echo, or none of it is.
        const float echo = answer_ == Answer::kEverythingIsEcho ? block.capture[ch][k] : 0.f;
        residual_echo[ch][k] = echo;
        residual_echo_unbounded[ch][k] = echo;
      }
    }
  }
  void Reset() override { ++log_->resets; }

 private:
  const Answer answer_;
  const size_t capture_channels_;
  HookLog* const log_;
};

// AEC3 with the stand-in installed in every canceller it makes; with no
// answer, none is installed.
class StandInFactory : public webrtc::EchoControlFactory {
 public:
  StandInFactory(std::optional<Answer> answer, HookLog* log) : answer_(answer), log_(log) {}
  std::unique_ptr<webrtc::EchoControl> Create(int rate, int render_channels,
                                              int capture_channels) override {
    auto aec = std::make_unique<webrtc::EchoCanceller3>(
        webrtc::EchoCanceller3Config(), absl::nullopt, rate,
        static_cast<size_t>(render_channels), static_cast<size_t>(capture_channels));
    if (answer_) {
      aec->SetNeuralResidualEchoEstimator(std::make_unique<StandInEstimator>(
          *answer_, static_cast<size_t>(capture_channels), log_));
    }
    return aec;
  }

 private:
  const std::optional<Answer> answer_;
  HookLog* const log_;
};

// The scenario through a module with only the echo canceller on; render and
// capture are widened to the channel counts by copying (render channel 2
// gets its own content when `stereo_render`, so AEC3 sees proper stereo).
std::vector<int16_t> RunThroughApm(const orvan::test::EchoScenario& scenario,
                         std::unique_ptr<webrtc::EchoControlFactory> factory, int render_channels,
                         int capture_channels, bool stereo_render = false) {
  webrtc::AudioProcessing::Config config;
  config.pipeline.multi_channel_render = true;
  config.pipeline.multi_channel_capture = true;
  config.echo_canceller.enabled = true;
  config.high_pass_filter.enabled = false;
  config.noise_suppression.enabled = false;
  config.gain_controller1.enabled = false;
  config.gain_controller2.enabled = false;
  webrtc::AudioProcessingBuilder builder;
  builder.SetConfig(config);
  builder.SetEchoControlFactory(std::move(factory));
  rtc::scoped_refptr<webrtc::AudioProcessing> apm = builder.Create();
  if (!apm) return {};
  const webrtc::StreamConfig render_config(kRateHz, static_cast<size_t>(render_channels));
  const webrtc::StreamConfig capture_config(kRateHz, static_cast<size_t>(capture_channels));
  const int n = scenario.FrameLength();
  std::vector<int16_t> render(static_cast<size_t>(n * render_channels));
  std::vector<int16_t> capture(static_cast<size_t>(n * capture_channels));
  std::vector<int16_t> render_out(render.size()), capture_out(capture.size());
  std::vector<int16_t> out;
  for (int f = 0; f < scenario.FrameCount(); ++f) {
    for (int i = 0; i < n; ++i) {
      const size_t at = static_cast<size_t>(f * n + i);
      for (int ch = 0; ch < render_channels; ++ch) {
        int16_t v = scenario.render[at];
        if (stereo_render && ch == 1) v = static_cast<int16_t>(scenario.render[at > 997 ? at - 997 : 0] / 2);
        render[static_cast<size_t>(i * render_channels + ch)] = v;
      }
      for (int ch = 0; ch < capture_channels; ++ch) {
        capture[static_cast<size_t>(i * capture_channels + ch)] = scenario.capture[at];
      }
    }
    if (apm->ProcessReverseStream(render.data(), render_config, render_config, render_out.data()) != 0 ||
        apm->ProcessStream(capture.data(), capture_config, capture_config, capture_out.data()) != 0) {
      return {};
    }
    // The first capture channel stands for all (they carry the same signal).
    for (int i = 0; i < n; ++i) out.push_back(capture_out[static_cast<size_t>(i * capture_channels)]);
  }
  return out;
}

orvan::test::EchoScenario Scenario() {
  orvan::test::EchoScenarioSettings settings;
  settings.sample_rate_hz = kRateHz;
  return orvan::test::MakeEchoScenario(settings);
}

TEST(ResidualEchoHookTest, CalledOncePerBlockWithEveryCaptureChannel) {
  const auto scenario = Scenario();
  const double seconds = static_cast<double>(scenario.capture.size()) / kRateHz;
  for (int capture_channels : {1, 2}) {
    HookLog log;
    auto out = RunThroughApm(scenario, std::make_unique<StandInFactory>(Answer::kKeep, &log), 1,
                   capture_channels);
    ASSERT_EQ(out.size(), scenario.capture.size());
    // AEC3 starts removing echo once it has a delay: most of the blocks.
    EXPECT_GT(log.calls, kBlocksPerSecond * (seconds - 2.0)) << capture_channels;
    EXPECT_LE(log.calls, kBlocksPerSecond * seconds + 1) << capture_channels;
    EXPECT_EQ(log.bad_layout, 0) << capture_channels;
  }
}

TEST(ResidualEchoHookTest, EstimatorIsKeptWhenStereoRenderSetsAec3UpAgain) {
  const auto scenario = Scenario();
  HookLog log;
  auto out = RunThroughApm(scenario, std::make_unique<StandInFactory>(Answer::kKeep, &log), 2, 1,
                 /*stereo_render=*/true);
  ASSERT_EQ(out.size(), scenario.capture.size());
  EXPECT_GE(log.resets, 1) << "proper stereo was never detected";
  EXPECT_GT(log.calls_after_reset, kBlocksPerSecond) << "the estimator was lost";
  EXPECT_EQ(log.bad_layout, 0);
}

// Without an estimator, or with one that keeps AEC3's estimate, the output
// is libwebrtc's own canceller's, sample for sample.
TEST(ResidualEchoHookTest, AnEstimatorThatKeepsAec3sEstimateChangesNothing) {
  const auto scenario = Scenario();
  HookLog log;
  const auto reference =
      RunThroughApm(scenario, std::make_unique<webrtc::EchoCanceller3Factory>(), 1, 1);
  ASSERT_EQ(reference.size(), scenario.capture.size());
  EXPECT_EQ(RunThroughApm(scenario, std::make_unique<StandInFactory>(std::nullopt, &log), 1, 1), reference);
  EXPECT_EQ(RunThroughApm(scenario, std::make_unique<StandInFactory>(Answer::kKeep, &log), 1, 1), reference);
  EXPECT_GT(log.calls, 0);
}

// An estimate of more echo suppresses more, of none suppresses less.
TEST(ResidualEchoHookTest, TheEstimateSteersTheSuppressor) {
  using orvan::test::SuppressionSteering;
  const auto scenario = SuppressionSteering::Scenario(kRateHz);
  HookLog log;
  auto run = [&](Answer answer) {
    auto out = RunThroughApm(scenario, std::make_unique<StandInFactory>(answer, &log), 1, 1);
    EXPECT_EQ(out.size(), scenario.capture.size());
    return out;
  };
  SuppressionSteering::Check(scenario, run(Answer::kKeep), run(Answer::kEverythingIsEcho),
                             run(Answer::kNoEcho));
}

}  // namespace
