// Engines in separate processes in a ONE_TO_ONE call, each drawing the
// other's fake camera into a window on an Xvfb server of the test's own,
// once with each renderer: the screen shows the camera's picture, the first
// frame and the size are reported, a cleared view stops drawing, and a
// window destroyed under its renderer harms nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_host_fixture.h"
#include "platform/fake_camera_backend.h"
#include "support/engine_host_process.h"
#include "support/wait_until.h"
// Xlib last: its macros must not reach the headers above.
#include "support/xvfb_display.h"

namespace orvan::test {
namespace {

using Json = nlohmann::json;
using Host = EngineHostProcess;
using namespace std::chrono_literals;

constexpr char kVhost[] = "views";
constexpr int kOneToOne = 0;
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr char kFakeCameras[] = "cam0|Fake Camera|320x240|15-15";
constexpr double kMinimumPsnr = 35.0;
// Generous ceilings for a loaded 2-core machine; conditions end the waits.
constexpr auto kWait = 40s;

// The fake camera's picture as a BT.709 video-range renderer shows it.
std::vector<Rgb> ExpectedPicture() {
  const int cw = (kWidth + 1) / 2;
  const int ch = (kHeight + 1) / 2;
  std::vector<uint8_t> y(kWidth * kHeight), u(cw * ch), v(cw * ch);
  internal::FillCameraTestPattern(y.data(), kWidth, u.data(), cw, v.data(), cw, kWidth, kHeight);
  std::vector<Rgb> rgb;
  const auto clamp = [](double c) { return static_cast<int>(std::lround(std::min(255.0, std::max(0.0, c)))); };
  for (int row = 0; row < kHeight; ++row) {
    for (int col = 0; col < kWidth; ++col) {
      const double luma = 1.164384 * (y[row * kWidth + col] - 16);
      const double cb = u[(row / 2) * cw + col / 2] - 128;
      const double cr = v[(row / 2) * cw + col / 2] - 128;
      rgb.push_back({clamp(luma + 1.792741 * cr), clamp(luma - 0.213249 * cb - 0.532909 * cr),
                     clamp(luma + 2.112402 * cb)});
    }
  }
  return rgb;
}

double Psnr(const Screenshot& shot, const std::vector<Rgb>& expected) {
  if (shot.width() != kWidth || shot.height() != kHeight) return 0;
  double squared = 0;
  for (int row = 0; row < kHeight; ++row) {
    for (int col = 0; col < kWidth; ++col) {
      const Rgb a = shot.at(col, row);
      const Rgb& b = expected[row * kWidth + col];
      squared += (a.r - b.r) * (a.r - b.r) + (a.g - b.g) * (a.g - b.g) + (a.b - b.b) * (a.b - b.b);
    }
  }
  const double mse = squared / (3.0 * kWidth * kHeight);
  return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

class VideoViewsCallTest : public EngineHostFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    EngineHostFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    x_ = std::make_unique<XvfbDisplay>(1024, 768);
    ASSERT_TRUE(x_->ok()) << x_->error();
    // The hosts inherit these.
    setenv("DISPLAY", x_->name().c_str(), 1);
    setenv("ORVAN_FAKE_CAMERAS", kFakeCameras, 1);
    setenv("ORVAN_RENDERER", GetParam(), 1);
  }
  void TearDown() override {
    EngineHostFixture::TearDown();
    hosts_.clear();
    unsetenv("ORVAN_RENDERER");
    unsetenv("ORVAN_FAKE_CAMERAS");
  }
  Json hostSettings() const override { return {{"camera", {{"fake", true}, {"enabled", true}}}}; }

  // A window of the host with a renderer of the kind under test.
  unsigned long view(Host& host, int x) {
    const Json reply = host.request({{"cmd", "view"}, {"x", x}, {"y", 0}, {"width", kWidth}, {"height", kHeight}});
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
    EXPECT_EQ(reply.value("renderer", ""), std::string(GetParam()) == "metal" ? "gl" : "software");
    return reply.value("window", 0UL);
  }
  static int64_t presented(Host& host, unsigned long window) {
    return host.request({{"cmd", "viewStats"}, {"window", window}}).value("presented", int64_t{-1});
  }
  // The best PSNR of the window against the camera's picture within `limit`,
  // stopping once it is good enough (the encoder's quality ramps up).
  double bestPsnr(unsigned long window, std::chrono::seconds limit) {
    const std::vector<Rgb> expected = ExpectedPicture();
    double best = 0;
    WaitUntil(
        [&] {
          best = std::max(best, Psnr(x_->capture(window), expected));
          return best > kMinimumPsnr + 3;
        },
        limit);
    return best;
  }

  std::unique_ptr<XvfbDisplay> x_;
};

INSTANTIATE_TEST_SUITE_P(BothRenderers, VideoViewsCallTest, ::testing::Values("metal", "avsamplelayer"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "metal" ? "OpenGl" : "Software";
                         });

TEST_P(VideoViewsCallTest, EachSideSeesTheOthersCameraInItsView) {
  Host& alice = startHost("alice");
  Host& bob = startHost("bob");
  const unsigned long aliceView = view(alice, 0);
  const unsigned long bobView = view(bob, 400);
  ASSERT_NE(aliceView, 0u);
  ASSERT_NE(bobView, 0u);
  // Bound before the call: the views wait for the peers.
  EXPECT_EQ(alice.request({{"cmd", "setupRemoteVideo"}, {"user", "bob"}, {"window", aliceView}}).value("result", -1), 0);
  EXPECT_EQ(bob.request({{"cmd", "setupRemoteVideo"}, {"user", "alice"}, {"window", bobView}}).value("result", -1), 0);

  ASSERT_NO_FATAL_FAILURE(joinChannel(alice, kVhost, "alice", kOneToOne));
  ASSERT_NO_FATAL_FAILURE(joinChannel(bob, kVhost, "bob", kOneToOne));
  for (auto [host, peer] : {std::pair{&alice, "bob"}, std::pair{&bob, "alice"}}) {
    const Json first = host->waitFor(Host::is("firstRemoteVideoFrame", {{"user", peer}}), kWait);
    ASSERT_FALSE(first.is_null()) << host->name();
    EXPECT_EQ(first.value("width", 0), kWidth);
    EXPECT_EQ(first.value("height", 0), kHeight);
    EXPECT_GE(first.value("elapsedMs", -1), 0);
    const Json size = host->waitFor(Host::is("remoteVideoSize", {{"user", peer}}), kWait);
    ASSERT_FALSE(size.is_null()) << host->name();
    EXPECT_EQ(size.value("width", 0), kWidth);
    EXPECT_EQ(size.value("height", 0), kHeight);
  }
  EXPECT_EQ(alice.count(Host::is("firstRemoteVideoFrame")), 1) << "once per binding";

  const double alicePsnr = bestPsnr(aliceView, 20s);
  const double bobPsnr = bestPsnr(bobView, 20s);
  EXPECT_GT(alicePsnr, kMinimumPsnr) << "alice's window against bob's camera";
  EXPECT_GT(bobPsnr, kMinimumPsnr) << "bob's window against alice's camera";
  std::cout << "[ psnr ] " << GetParam() << ": alice " << alicePsnr << " dB, bob " << bobPsnr << " dB\n";

  // Cleared: bob's view draws nothing more, alice's goes on.
  EXPECT_EQ(bob.request({{"cmd", "clearRemoteVideo"}, {"user", "alice"}}).value("result", -1), 0);
  bob.request({{"cmd", "sync"}});
  const int64_t bobStopped = presented(bob, bobView);
  const int64_t aliceBefore = presented(alice, aliceView);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(presented(bob, bobView), bobStopped);
  EXPECT_GT(presented(alice, aliceView), aliceBefore);

  // alice's window goes away under its bound renderer: frames keep coming
  // and the host lives on; the view is then released cleanly.
  alice.request({{"cmd", "destroyWindow"}, {"window", aliceView}});
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(alice.request({{"cmd", "sync"}}).value("ok", false));
  EXPECT_TRUE(alice.request({{"cmd", "setupRemoteVideo"}, {"user", "bob"}, {"window", 0}}).value("ok", false));
  EXPECT_TRUE(alice.request({{"cmd", "releaseView"}, {"window", aliceView}}).value("ok", false));

  // bob's own camera in a preview window: no codec in between.
  const unsigned long preview = view(bob, 0);
  EXPECT_EQ(bob.request({{"cmd", "setupLocalVideo"}, {"window", preview}}).value("result", -1), 0);
  EXPECT_GT(bestPsnr(preview, 10s), kMinimumPsnr + 5);
  EXPECT_TRUE(bob.request({{"cmd", "sync"}}).value("ok", false));
}

}  // namespace
}  // namespace orvan::test
