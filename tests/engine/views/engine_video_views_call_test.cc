// Engines in separate processes in a call, each drawing the other's fake
// camera (and, in a MESH call with a separate screen track, the other's
// shared screen) into windows on an Xvfb server of the test's own, once with
// each renderer: the screen shows the camera's picture and the shared colours,
// the first frame and the size are reported, a cleared view stops drawing,
// and a window destroyed under its renderer harms nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_host_fixture.h"
#include "platform/fake_camera_backend.h"
#include "platform/pattern_desktop_capturer.h"
#include "support/engine_host_process.h"
#include "support/wait_until.h"
// Xlib last: its macros must not reach the headers above.
#include "support/xvfb_display.h"
#include "support/colour_bars.h"

namespace orvan::test {
namespace {

using Json = nlohmann::json;
using Host = EngineHostProcess;
using namespace std::chrono_literals;

constexpr char kVhost[] = "views";
constexpr int kOneToOne = 0;
constexpr int kMesh = 2;
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr char kFakeCameras[] = "cam0|Fake Camera|320x240|15-15";
constexpr double kMinimumPsnr = 35.0;
// Where each side shows the picture it shares, on its own display.
constexpr int kSharedX = 0;
constexpr int kSharedY = 400;
// Mean colour error allowed inside a colour bar. Drawing with another YUV
// matrix than the one the picture was converted with moves saturated colours
// by 20 to 40 levels.
constexpr int kBarTolerance = 8;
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

// The shared screen's picture: eight saturated colour bars, B, G, R, A.
std::vector<uint8_t> SharedPicture() { return internal::PatternDesktopCapturer::PatternBgra(kWidth, kHeight); }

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
    EXPECT_EQ(reply.value("renderer", ""), std::string(GetParam()) == "opengl" ? "gl" : "software");
    return reply.value("window", 0UL);
  }
  static int64_t presented(Host& host, unsigned long window) {
    return host.request({{"cmd", "viewStats"}, {"window", window}}).value("presented", int64_t{-1});
  }
  // The best PSNR of the window against the camera's picture within `limit`,
  // stopping once it is good enough (the encoder's quality ramps up).
  double bestPsnr(unsigned long window, std::chrono::seconds limit) {
    return bestPsnr(*x_, window, ExpectedPicture(), limit);
  }
  static double bestPsnr(XvfbDisplay& x, unsigned long window, const std::vector<Rgb>& expected,
                         std::chrono::seconds limit) {
    double best = 0;
    WaitUntil(
        [&] {
          best = std::max(best, Psnr(x.capture(window), expected));
          return best > kMinimumPsnr + 3;
        },
        limit);
    return best;
  }
  // The best PSNR (away from bar edges) and the smallest bar error of the
  // window against the shared picture within `limit`.
  static double bestBarsPsnr(XvfbDisplay& x, unsigned long window, std::chrono::seconds limit) {
    const std::vector<uint8_t> expected = SharedPicture();
    double best = 0;
    WaitUntil(
        [&] {
          best = std::max(best, ColourBarsPsnr(x.capture(window), expected, kWidth, kHeight));
          return best > kMinimumPsnr + 3;
        },
        limit);
    return best;
  }
  static int bestBarError(XvfbDisplay& x, unsigned long window, std::chrono::seconds limit, std::string* report) {
    const std::vector<uint8_t> expected = SharedPicture();
    int best = 255;
    WaitUntil(
        [&] {
          std::string now;
          const int error = WorstColourBarError(x.capture(window), expected, kWidth, kHeight, &now);
          if (error < best) {
            best = error;
            *report = now;
          }
          return best <= kBarTolerance / 2;
        },
        limit);
    return best;
  }
  // The shared picture in a window at the shared spot of `x`.
  static void showSharedPicture(XvfbDisplay& x) {
    const std::vector<uint8_t> picture = SharedPicture();
    const Window window = x.createWindowAt(kSharedX, kSharedY, kWidth, kHeight, {0, 0, 0});
    x.drawPixels(window, 0, 0, kWidth, kHeight, [&](int col, int row) {
      const uint8_t* p = &picture[(static_cast<size_t>(row) * kWidth + col) * 4];
      return Rgb{p[2], p[1], p[0]};
    });
  }
  // Shares the shared spot of the host's display.
  static void shareScreen(Host& host) {
    const Json started = host.request({{"cmd", "screenShare"},
                                       {"regionX", kSharedX},
                                       {"regionY", kSharedY},
                                       {"regionWidth", kWidth},
                                       {"regionHeight", kHeight},
                                       {"fps", 15}});
    ASSERT_EQ(started.value("result", -1), 0) << host.name() << ": " << started.dump();
    ASSERT_FALSE(host.waitFor(Host::is("screenShareStarted"), kWait).is_null()) << host.name();
  }
  void joinMeshWithScreenTrack(Host& host, const std::string& user) {
    const size_t mark = host.eventCount();
    const Json reply = host.request({{"cmd", "join"},
                                     {"channel", channel_},
                                     {"user", user},
                                     {"token", server_->mintToken(kVhost, channel_, user)},
                                     {"callType", kMesh},
                                     {"separateScreenTrack", true}});
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    ASSERT_FALSE(host.waitFor(Host::is("joinSuccess"), kWait, mark).is_null()) << host.name();
  }

  std::unique_ptr<XvfbDisplay> x_;
  std::unique_ptr<XvfbDisplay> far_;  // bob's own display where a test needs one
};

INSTANTIATE_TEST_SUITE_P(BothRenderers, VideoViewsCallTest, ::testing::Values("opengl", "avsamplelayer"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "opengl" ? "OpenGl" : "Software";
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

// Each side shares a part of its own display showing saturated colour bars;
// the other side binds its camera to "user" and its screen to "user#screen".
TEST_P(VideoViewsCallTest, CameraAndSharedScreenReachTheirOwnViews) {
  far_ = std::make_unique<XvfbDisplay>(1024, 768);
  ASSERT_TRUE(far_->ok()) << far_->error();
  showSharedPicture(*x_);
  showSharedPicture(*far_);
  const Json platformDesktop = {{"desktop", "platform"}};
  Host& alice = startHost("alice", platformDesktop);
  setenv("DISPLAY", far_->name().c_str(), 1);
  Host& bob = startHost("bob", platformDesktop);
  setenv("DISPLAY", x_->name().c_str(), 1);

  struct Side {
    Host* host;
    XvfbDisplay* x;
    std::string peer;
    unsigned long camera = 0;
    unsigned long screen = 0;
  };
  Side sides[] = {{&alice, x_.get(), "bob"}, {&bob, far_.get(), "alice"}};
  for (Side& side : sides) {
    side.camera = view(*side.host, 0);
    side.screen = view(*side.host, 400);
    ASSERT_NE(side.camera, 0u);
    ASSERT_NE(side.screen, 0u);
    EXPECT_EQ(side.host->request({{"cmd", "setupRemoteVideo"}, {"user", side.peer}, {"window", side.camera}})
                  .value("result", -1),
              0);
    EXPECT_EQ(side.host->request({{"cmd", "setupRemoteVideo"}, {"user", side.peer + "#screen"}, {"window", side.screen}})
                  .value("result", -1),
              0);
  }
  ASSERT_NO_FATAL_FAILURE(joinMeshWithScreenTrack(alice, "alice"));
  ASSERT_NO_FATAL_FAILURE(joinMeshWithScreenTrack(bob, "bob"));
  ASSERT_NO_FATAL_FAILURE(shareScreen(alice));
  ASSERT_NO_FATAL_FAILURE(shareScreen(bob));

  for (Side& side : sides) {
    const double camera = bestPsnr(*side.x, side.camera, ExpectedPicture(), 30s);
    const double screen = bestBarsPsnr(*side.x, side.screen, 30s);
    EXPECT_GT(camera, kMinimumPsnr) << side.host->name() << "'s camera view of " << side.peer;
    EXPECT_GT(screen, kMinimumPsnr) << side.host->name() << "'s screen view of " << side.peer;
    std::string bars;
    const int barError = bestBarError(*side.x, side.screen, 10s, &bars);
    EXPECT_LE(barError, kBarTolerance) << side.host->name() << "'s screen view: " << bars;
    std::cout << "[ views ] " << GetParam() << " " << side.host->name() << ": camera " << camera << " dB, screen "
              << screen << " dB, worst bar error " << barError << "\n";
  }

  // Clearing the screen view leaves the camera view drawing.
  EXPECT_EQ(bob.request({{"cmd", "clearRemoteVideo"}, {"user", "alice#screen"}}).value("result", -1), 0);
  bob.request({{"cmd", "sync"}});
  const int64_t screenStopped = presented(bob, sides[1].screen);
  const int64_t cameraBefore = presented(bob, sides[1].camera);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(presented(bob, sides[1].screen), screenStopped);
  EXPECT_GT(presented(bob, sides[1].camera), cameraBefore);
}

}  // namespace
}  // namespace orvan::test
