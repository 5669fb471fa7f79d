// Screen sharing between two engines in separate processes through the real
// signaling server: what one engine captures appears, through the far
// engine's render interceptor and the GL renderer drawing the decoded frames
// as they come, in a window on an Xvfb display of this test, and a screenshot
// of it matches the source picture, saturated colours included.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine_host_fixture.h"
#include "platform/pattern_desktop_capturer.h"
#include "support/wait_until.h"
// Xlib last: its macros must not reach the headers above.
#include "support/xvfb_display.h"
#include "support/colour_bars.h"

namespace orvan::test {
namespace {

using Json = nlohmann::json;
using Host = EngineHostProcess;
using namespace std::chrono_literals;

constexpr char kVhost[] = "share";
constexpr int kOneToOne = 0;
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr double kMinPsnrDb = 35.0;
// Mean colour error allowed inside a bar; a YUV matrix mismatch between the
// capture and the renderer moves saturated colours by 20 to 40 levels.
constexpr int kBarTolerance = 8;
constexpr auto kConnectWait = 40s;
constexpr auto kPictureWait = 40s;

// Puts B, G, R, A `bgra` (width x height) into `window`.
void DrawBgra(XvfbDisplay& x, Window window, std::vector<uint8_t>& bgra, int width, int height) {
  Display* display = x.display();
  XImage* image = XCreateImage(display, DefaultVisual(display, DefaultScreen(display)), 24, ZPixmap,
                               0, reinterpret_cast<char*>(bgra.data()), static_cast<unsigned>(width),
                               static_cast<unsigned>(height), 32, width * 4);
  XPutImage(display, window, DefaultGC(display, DefaultScreen(display)), image, 0, 0, 0, 0,
            static_cast<unsigned>(width), static_cast<unsigned>(height));
  image->data = nullptr;  // the pixels stay the caller's
  XDestroyImage(image);
  XSync(display, False);
}

// Where the sharing engine's screen comes from.
enum class ShareSource { kPattern, kX11Display };

class ScreenShareCallTest : public EngineHostFixture,
                            public ::testing::WithParamInterface<ShareSource> {
 protected:
  // No camera: the shared screen is the only picture.
  Json hostSettings() const override { return {{"camera", {{"enabled", false}}}}; }

  void join(Host& host, const std::string& user) {
    const Json reply = host.request({{"cmd", "join"},
                                     {"channel", channel_},
                                     {"user", user},
                                     {"token", server_->mintToken(kVhost, channel_, user)},
                                     {"callType", kOneToOne}});
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
  }
};

TEST_P(ScreenShareCallTest, TheSharedScreenAppearsInTheFarWindowAsCaptured) {
  XvfbDisplay screenB(kWidth, kHeight);
  ASSERT_TRUE(screenB.ok()) << screenB.error();
  std::vector<uint8_t> source = internal::PatternDesktopCapturer::PatternBgra(kWidth, kHeight);
  // The X11 case: the same bars shown on a display of alice's own.
  std::unique_ptr<XvfbDisplay> screenA;
  Json aliceSettings = Json::object();
  if (GetParam() == ShareSource::kX11Display) {
    screenA = std::make_unique<XvfbDisplay>(kWidth, kHeight);
    ASSERT_TRUE(screenA->ok()) << screenA->error();
    const Window shown = screenA->createWindow(kWidth, kHeight);
    DrawBgra(*screenA, shown, source, kWidth, kHeight);
    ::setenv("DISPLAY", screenA->name().c_str(), 1);
    aliceSettings["desktop"] = "platform";
  }
  Host& alice = startHost("alice", aliceSettings);
  Host& bob = startHost("bob");
  ASSERT_TRUE(alice.request({{"cmd", "encoderConfig"},
                             {"width", kWidth},
                             {"height", kHeight},
                             {"fps", 30},
                             {"maxBitrate", 6'000'000}})
                  .value("ok", false));
  const Json shown = bob.request(
      {{"cmd", "showRemote"}, {"display", screenB.name()}, {"width", kWidth}, {"height", kHeight}});
  ASSERT_TRUE(shown.value("ok", false)) << shown.dump();
  const auto window = static_cast<Window>(shown.value("window", 0ul));

  join(alice, "alice");
  ASSERT_FALSE(alice.waitFor(Host::is("joinSuccess"), kConnectWait).is_null());
  join(bob, "bob");
  ASSERT_FALSE(
      bob.waitFor(Host::is("peerState", {{"peer", "alice"}, {"state", "connected"}}), kConnectWait)
          .is_null());

  const Json started = alice.request(
      {{"cmd", "screenShare"}, {"width", kWidth}, {"height", kHeight}, {"fps", 30}});
  ASSERT_EQ(started.value("result", -1), 0) << started.dump();
  ASSERT_FALSE(alice.waitFor(Host::is("screenShareStarted"), 10s).is_null());

  // The encoder's quality climbs over the first seconds: wait for the picture.
  double psnr = 0;
  Json frames;
  const bool matched = WaitUntil(
      [&] {
        frames = bob.request({{"cmd", "remoteShown"}});
        if (frames.value("width", 0) != kWidth || frames.value("frames", 0) < 10) return false;
        const Screenshot shot = screenB.capture(window);
        if (shot.width() != kWidth || shot.height() != kHeight) return false;
        psnr = ColourBarsPsnr(shot, source, kWidth, kHeight);
        return psnr > kMinPsnrDb;
      },
      kPictureWait);
  EXPECT_TRUE(matched) << "PSNR " << psnr << " dB; " << frames.dump();
  RecordProperty("psnr_db", std::to_string(psnr));
  std::string bars;
  const int barError = WorstColourBarError(screenB.capture(window), source, kWidth, kHeight, &bars);
  EXPECT_LE(barError, kBarTolerance) << bars;

  const Json geometry = alice.request({{"cmd", "geometry"}}).value("geometry", Json::object());
  EXPECT_TRUE(geometry.value("valid", false)) << geometry.dump();
  EXPECT_EQ(geometry.value("encodedWidth", 0), kWidth) << geometry.dump();
  EXPECT_EQ(geometry.value("encodedHeight", 0), kHeight) << geometry.dump();

  const size_t mark = alice.eventCount();
  alice.request({{"cmd", "stopScreenShare"}});
  EXPECT_FALSE(alice.waitFor(Host::is("screenShareStopped", {{"reason", 0}}), 10s, mark).is_null());
}

INSTANTIATE_TEST_SUITE_P(Sources, ScreenShareCallTest,
                         ::testing::Values(ShareSource::kPattern, ShareSource::kX11Display),
                         [](const ::testing::TestParamInfo<ShareSource>& info) {
                           return info.param == ShareSource::kPattern ? "PatternCapturer"
                                                                      : "X11Display";
                         });

}  // namespace
}  // namespace orvan::test
