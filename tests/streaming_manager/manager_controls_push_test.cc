// Camera, orientation, size and mirror controls during a live push through
// the streaming family of the C interface, and a still picture pushed as
// video through the class: the fake cameras show a marked picture, nginx-rtmp
// takes the push, and what ffmpeg pulls back shows the size, the camera and
// where the mark lies. The push is never dropped on the way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvan/main_queue.h"
#include "orvan/orvan_global_c.h"
#include "orvan/orvan_streaming_c.h"
#include "orvan/orvanet_manager.h"
#include "streaming/live_push/signed_rtmp_server.h"
#include "streaming_manager/marker_picture.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/xvfb_display.h"

namespace orvan::test {
namespace {

using namespace std::chrono_literals;

constexpr char kSigningKey[] = "controls-test-key-7d21";
constexpr int kCameraWidth = 640;
constexpr int kCameraHeight = 360;
constexpr int kDarkBackground = 40;
constexpr int kGreyBackground = 120;
// A pull is a few seconds; changes that reconnect take a few pulls.
constexpr double kPullSeconds = 2.5;
constexpr auto kChangeWait = 45s;

// The block's centre in the source picture: x and y at 3/16 of the sides.
constexpr double kNear = 0.19;
constexpr double kFar = 0.81;
constexpr double kPlace = 0.06;

struct StateLog {
  std::mutex mutex;
  std::vector<int> states;
  std::vector<std::string> errors;

  static void OnState(void* user, OrvanStreamingState state, const char*) {
    auto* log = static_cast<StateLog*>(user);
    std::lock_guard<std::mutex> lock(log->mutex);
    log->states.push_back(state);
  }
  static void OnError(void* user, int code, const char* message) {
    auto* log = static_cast<StateLog*>(user);
    std::lock_guard<std::mutex> lock(log->mutex);
    log->errors.push_back(std::to_string(code) + ":" + message);
  }
  bool saw(int state) {
    std::lock_guard<std::mutex> lock(mutex);
    for (int s : states) {
      if (s == state) return true;
    }
    return false;
  }
  std::string trail() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string out;
    for (int s : states) out += std::to_string(s) + " ";
    for (const std::string& e : errors) out += "error " + e + " ";
    return out;
  }
};

bool Near(double value, double expected) { return value >= 0 && std::abs(value - expected) < kPlace; }

class ManagerControlsPushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NginxRtmpAvailable()) GTEST_SKIP() << "nginx with libnginx-mod-rtmp is not installed";
    ASSERT_TRUE(x_.ok()) << x_.error();
    server_ = std::make_unique<SignedRtmpServer>(ORVAN_DEV_SERVER, kSigningKey);
    ASSERT_EQ(server_->error(), "");
    setenv("DISPLAY", x_.name().c_str(), 1);
    setenv("ORVAN_RENDERER", "avsamplelayer", 1);
    // cam2 is always held by another program.
    const std::string cameras = "cam0|Marked Dark|640x360|30-30|file:" + writePicture("dark.yuv", kDarkBackground) +
                                ";cam1|Marked Grey|640x360|30-30|file:" + writePicture("grey.yuv", kGreyBackground) +
                                ";cam2|Busy|640x360|30-30|pattern|busy";
    setenv("ORVAN_FAKE_CAMERAS", cameras.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ORVAN_FAKE_CAMERAS");
    unsetenv("ORVAN_RENDERER");
  }

  // The cameras' pictures stay for the whole run: the camera list is read
  // once a process.
  static std::string writePicture(const std::string& name, int background) {
    static TempDir pictures;
    const std::vector<uint8_t> picture = MarkerPictureI420(kCameraWidth, kCameraHeight, background);
    const std::string path = pictures.file(name);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(picture.data()),
                                                static_cast<std::streamsize>(picture.size()));
    return path;
  }

  // A handle set to push the cameras' size, video only, to nginx's
  // live/<stream>, its events going to `log`; null when that failed.
  OrvanStreamingHandle createPushHandle(const std::string& stream, StateLog* log) {
    OrvanStreamingHandle handle = orvan_streaming_create();
    if (handle == nullptr) return nullptr;
    OrvanStreamingEventCallbacks callbacks{log, &StateLog::OnState, &StateLog::OnError, nullptr};
    const std::string t = server_->expiry();
    const std::string token = server_->token(stream, t);
    OrvanStreamConfig config{};
    config.width = kCameraWidth;
    config.height = kCameraHeight;
    config.fps = 30;
    config.video_bitrate = 1500000;
    config.audio_bitrate = 64000;
    config.audio_sample_rate = 48000;
    config.audio_source_type = 5;  // the application's PCM, of which there is none: video only
    config.protocol = 0;
    config.host = "127.0.0.1";
    config.port = server_->port();
    config.app_name = "live";
    config.stream_name = stream.c_str();
    config.nginx_t = t.c_str();
    config.nginx_token = token.c_str();
    if (orvan_streaming_set_callbacks(handle, &callbacks) != 0 || orvan_streaming_update_config(handle, &config) != 0) {
      orvan_streaming_destroy(handle);
      return nullptr;
    }
    return handle;
  }

  // The class's settings for an RTMP push of width x height to nginx's
  // live/<stream>.
  OrvanStreamConfigObjc classPushConfig(const std::string& stream, int width, int height, int fps, int bitrate) {
    OrvanStreamConfigObjc config;
    config.protocol = 0;
    config.host = "127.0.0.1";
    config.port = server_->port();
    config.appName = "live";
    config.streamName = stream;
    config.nginxT = server_->expiry();
    config.nginxToken = server_->token(stream, config.nginxT);
    config.width = width;
    config.height = height;
    config.fps = fps;
    config.videoBitrate = bitrate;
    return config;
  }

  // Pulls until `want` holds for the last picture; the last reading.
  MarkerReading pullUntil(const std::string& stream, const std::function<bool(const MarkerReading&)>& want) {
    MarkerReading reading;
    const auto deadline = std::chrono::steady_clock::now() + kChangeWait;
    while (std::chrono::steady_clock::now() < deadline) {
      reading = ReadMarker(PullLastPicture(server_->nginx().url(stream), dir_.file("pulled.pgm"), kPullSeconds));
      if (want(reading)) break;
    }
    return reading;
  }

  XvfbDisplay x_{800, 600};
  TempDir dir_;
  std::unique_ptr<SignedRtmpServer> server_;
};

TEST_F(ManagerControlsPushTest, CameraMirrorTurnAndSizeChangeWhatPlayersSeeWhileThePushGoesOn) {
  StateLog log;
  const std::string stream = "controls";
  OrvanStreamingHandle handle = createPushHandle(stream, &log);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(orvan_streaming_initialize(handle), 0);
  EXPECT_EQ(orvan_streaming_switch_camera(handle), 200) << "no camera runs yet";
  ASSERT_EQ(orvan_streaming_start_camera(handle, 0), 0);
  const Window view = x_.createWindow(320, 180);
  ASSERT_EQ(orvan_streaming_start_preview(handle, reinterpret_cast<void*>(view)), 0);
  ASSERT_EQ(orvan_streaming_start(handle), 0);
  ASSERT_TRUE(WaitUntil([&] { return log.saw(ORVAN_STREAMING_STREAMING); }, 30s)) << log.trail();

  MarkerReading seen = pullUntil(stream, [](const MarkerReading& r) { return r.width == kCameraWidth; });
  EXPECT_EQ(seen.height, kCameraHeight) << seen.text();
  EXPECT_TRUE(Near(seen.x, kNear) && Near(seen.y, kNear)) << seen.text();
  EXPECT_NEAR(seen.background, kDarkBackground, 12) << seen.text();

  // The other camera: its grey background reaches the player.
  ASSERT_EQ(orvan_streaming_switch_camera(handle), 0) << log.trail();
  seen = pullUntil(stream, [](const MarkerReading& r) { return std::abs(r.background - kGreyBackground) < 12; });
  EXPECT_NEAR(seen.background, kGreyBackground, 12) << seen.text();
  EXPECT_EQ(seen.width, kCameraWidth) << seen.text();

  // The stream mirror: the block moves to the right for everyone.
  ASSERT_EQ(orvan_streaming_set_stream_mirror(handle, true, false), 0);
  seen = pullUntil(stream, [](const MarkerReading& r) { return Near(r.x, kFar); });
  EXPECT_TRUE(Near(seen.x, kFar) && Near(seen.y, kNear)) << seen.text();

  // The preview's own mirror turns it back, on the preview only.
  ASSERT_EQ(orvan_streaming_set_preview_mirror(handle, true, false), 0);
  // Where the white block lies in the preview window.
  auto previewBlock = [&] {
    const Screenshot shot = x_.capture(view);
    double sx = 0, sy = 0;
    int n = 0;
    for (int y = 0; y < shot.height(); ++y) {
      for (int x = 0; x < shot.width(); ++x) {
        const Rgb p = shot.at(x, y);
        if (p.r > 200 && p.g > 200 && p.b > 200) {
          sx += x;
          sy += y;
          ++n;
        }
      }
    }
    if (n == 0) return std::pair<double, double>(-1, -1);
    return std::pair<double, double>((sx / n + 0.5) / shot.width(), (sy / n + 0.5) / shot.height());
  };
  std::pair<double, double> inPreview;
  EXPECT_TRUE(WaitUntil([&] { return Near((inPreview = previewBlock()).first, kNear); }, 20s))
      << "preview block at " << inPreview.first;
  seen = ReadMarker(PullLastPicture(server_->nginx().url(stream), dir_.file("pulled.pgm"), kPullSeconds));
  EXPECT_TRUE(Near(seen.x, kFar)) << "the preview mirror is not pushed: " << seen.text();

  // The preview's own half turn: the block at the bottom left of the
  // preview, the pushed picture as it was.
  ASSERT_EQ(orvan_streaming_set_preview_mirror(handle, false, false), 0);
  ASSERT_EQ(orvan_streaming_set_preview_rotation(handle, -180), 0);
  EXPECT_TRUE(WaitUntil(
      [&] {
        inPreview = previewBlock();
        return Near(inPreview.first, kNear) && Near(inPreview.second, kFar);
      },
      20s))
      << "preview block at (" << inPreview.first << ", " << inPreview.second << ")";
  seen = ReadMarker(PullLastPicture(server_->nginx().url(stream), dir_.file("pulled.pgm"), kPullSeconds));
  EXPECT_TRUE(Near(seen.x, kFar) && Near(seen.y, kNear)) << "the preview turn is not pushed: " << seen.text();
  ASSERT_EQ(orvan_streaming_set_preview_rotation(handle, 0), 0);

  // A quarter turn: portrait, the block (mirrored back) at the top right.
  ASSERT_EQ(orvan_streaming_set_stream_mirror(handle, false, false), 0);
  ASSERT_EQ(orvan_streaming_switch_orientation(handle), 0);
  seen = pullUntil(stream, [](const MarkerReading& r) { return r.width == kCameraHeight; });
  EXPECT_EQ(seen.width, kCameraHeight) << seen.text();
  EXPECT_EQ(seen.height, kCameraWidth) << seen.text();
  EXPECT_TRUE(Near(seen.x, kFar) && Near(seen.y, kNear)) << seen.text();

  // A new size for the turned picture.
  EXPECT_EQ(orvan_streaming_change_resolution(handle, 1, 100), 1);
  ASSERT_EQ(orvan_streaming_change_resolution(handle, 240, 426), 0);
  seen = pullUntil(stream, [](const MarkerReading& r) { return r.width == 240; });
  EXPECT_EQ(seen.width, 240) << seen.text();
  EXPECT_EQ(seen.height, 426) << seen.text();
  EXPECT_TRUE(Near(seen.x, kFar) && Near(seen.y, kNear)) << seen.text();
  OrvanStreamConfig now{};
  ASSERT_EQ(orvan_streaming_get_config(handle, &now), 0);
  EXPECT_EQ(now.width, 240);
  EXPECT_EQ(now.height, 426);

  // Sizes no source or encoder can take are refused whole; the push goes on
  // at the size in force.
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{-240, 426}, {1, 1}, {240, 0}, {100000, 100000}}) {
    OrvanStreamConfig bad = now;
    bad.width = w;
    bad.height = h;
    EXPECT_EQ(orvan_streaming_update_config(handle, &bad), 1) << w << "x" << h;
  }
  ASSERT_EQ(orvan_streaming_get_config(handle, &now), 0);
  EXPECT_EQ(now.width, 240);
  EXPECT_EQ(now.height, 426);
  seen = ReadMarker(PullLastPicture(server_->nginx().url(stream), dir_.file("pulled.pgm"), kPullSeconds));
  EXPECT_EQ(seen.width, 240) << "after the refused sizes: " << seen.text();
  EXPECT_EQ(seen.height, 426) << "after the refused sizes: " << seen.text();

  // Never dropped: no stop or failure on the way, and publishing now.
  EXPECT_FALSE(log.saw(ORVAN_STREAMING_STOPPED)) << log.trail();
  EXPECT_FALSE(log.saw(ORVAN_STREAMING_FAILED)) << log.trail();
  EXPECT_TRUE(WaitUntil([&] { return orvan_streaming_get_state(handle) == ORVAN_STREAMING_STREAMING; }, 30s))
      << log.trail();
  orvan_streaming_stop(handle);
  orvan_streaming_stop_preview(handle);
  orvan_streaming_destroy(handle);
}

TEST_F(ManagerControlsPushTest, BitmapIsPushedAsAStillPictureThroughTheClass) {
  constexpr int w = 320, h = 240;
  std::vector<uint8_t> bgra = RedBlueBitmap(w, h, true);
  OrvanetManager manager;
  EXPECT_FALSE(manager.setBitmapSource(bgra.data(), w, h)) << "no handle yet";
  ASSERT_TRUE(manager.initialize());
  EXPECT_FALSE(manager.setBitmapSource(nullptr, w, h));
  EXPECT_FALSE(manager.setBitmapSource(bgra.data(), 0, h));
  ASSERT_TRUE(manager.setBitmapSource(bgra.data(), w, h));
  EXPECT_EQ(manager.currentVideoSourceType(), OrvanetManager::kBitmap);
  std::fill(bgra.begin(), bgra.end(), 0);  // the manager keeps its own copy

  const OrvanStreamConfigObjc config = classPushConfig("still", w, h, 15, 800000);
  ASSERT_TRUE(manager.useApplicationAudio(true));  // no microphone: video only
  ASSERT_TRUE(manager.startStreaming(config));

  Pnm picture;
  const auto deadline = std::chrono::steady_clock::now() + kChangeWait;
  while (!picture.ok() && std::chrono::steady_clock::now() < deadline) {
    picture = PullLastPicture(server_->nginx().url("still"), dir_.file("still.ppm"), kPullSeconds);
  }
  ASSERT_TRUE(picture.ok()) << "nothing pulled";
  ASSERT_EQ(picture.width, w);
  ASSERT_EQ(picture.height, h);
  auto at = [&](int x, int y) {
    const uint8_t* p = &picture.pixels[(static_cast<size_t>(y) * w + x) * 3];
    return std::vector<int>{p[0], p[1], p[2]};
  };
  auto close = [](const std::vector<int>& got, const std::vector<int>& want) {
    for (int i = 0; i < 3; ++i) {
      if (std::abs(got[i] - want[i]) > 40) return false;
    }
    return true;
  };
  const struct {
    int x, y;
    std::vector<int> rgb;
  } samples[] = {{w / 16, h / 2, {255, 0, 0}},        {w * 3 / 8, h * 3 / 4, {255, 0, 0}},
                 {w * 5 / 8, h / 8, {0, 0, 255}},     {w * 15 / 16, h * 7 / 8, {0, 0, 255}},
                 {w * 3 / 16, h * 3 / 16, {255, 255, 255}}};
  for (const auto& s : samples) {
    const std::vector<int> got = at(s.x, s.y);
    EXPECT_TRUE(close(got, s.rgb)) << "(" << s.x << "," << s.y << ") is " << got[0] << "," << got[1] << "," << got[2];
  }
  EXPECT_TRUE(manager.isStreaming());
  manager.stopStreaming();
  manager.shutdown();
}

// Frames of the application's: the marked picture at about 30 a second on a
// thread of its own until destroyed.
class CustomFeeder {
 public:
  CustomFeeder(OrvanStreamingHandle handle, int background)
      : picture_(MarkerPictureI420(kCameraWidth, kCameraHeight, background)), thread_([this, handle] {
          const int w = kCameraWidth, h = kCameraHeight;
          const uint8_t* y = picture_.data();
          const uint8_t* u = y + w * h;
          const uint8_t* v = u + (w / 2) * (h / 2);
          while (!stop_.load()) {
            orvan_streaming_push_video_frame(handle, y, w, u, w / 2, v, w / 2, w, h, 0);
            std::this_thread::sleep_for(33ms);
          }
        }) {}
  ~CustomFeeder() {
    stop_.store(true);
    thread_.join();
  }

 private:
  const std::vector<uint8_t> picture_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

OrvanVideoSourceConfig SourceOfType(int type) {
  OrvanVideoSourceConfig source{};
  source.type = type;
  source.capture_cursor = false;
  return source;
}

int SwitchTo(OrvanStreamingHandle handle, OrvanVideoSourceConfig source) {
  return orvan_streaming_switch_video_source(handle, &source);
}

// Camera, screen, the application's frames, a still picture and the camera
// again, each chosen during one push: players see each picture in turn, the
// push is never dropped, and a source that cannot be had leaves the running
// one in place.
TEST_F(ManagerControlsPushTest, VideoSourceSwitchesReachPlayersWhileThePushGoesOn) {
  // The screen is one flat colour, darker than the block and unlike the cameras'.
  constexpr int kScreenGrey = 160;
  constexpr int kCustomBackground = 80;
  const Window cover = x_.createWindowAt(0, 0, 800, 600, Rgb{kScreenGrey, kScreenGrey, kScreenGrey}, true);
  (void)cover;

  StateLog log;
  const std::string stream = "switches";
  OrvanStreamingHandle handle = createPushHandle(stream, &log);
  ASSERT_NE(handle, nullptr);

  OrvanVideoSourceConfig dark = SourceOfType(0);
  dark.camera_device_id = "cam0";
  EXPECT_EQ(orvan_streaming_switch_video_source(handle, &dark), 2) << "not initialized";
  ASSERT_EQ(orvan_streaming_initialize(handle), 0);
  ASSERT_EQ(orvan_streaming_switch_video_source(handle, &dark), 0);
  ASSERT_EQ(orvan_streaming_start(handle), 0);
  ASSERT_TRUE(WaitUntil([&] { return log.saw(ORVAN_STREAMING_STREAMING); }, 30s)) << log.trail();
  MarkerReading seen = pullUntil(stream, [](const MarkerReading& r) {
    return std::abs(r.background - kDarkBackground) < 12 && Near(r.x, kNear);
  });
  EXPECT_NEAR(seen.background, kDarkBackground, 12) << seen.text();

  // Sources that cannot be had: each is refused and the dark camera goes on.
  const OrvanVideoSourceConfig noWindow = SourceOfType(2);
  const OrvanVideoSourceConfig noBitmap = SourceOfType(3);
  const OrvanVideoSourceConfig unknown = SourceOfType(9);
  OrvanVideoSourceConfig busyCamera = SourceOfType(0);
  busyCamera.camera_device_id = "cam2";
  const struct {
    const char* what;
    const OrvanVideoSourceConfig* source;
    int result;
  } refusals[] = {
      {"no config", nullptr, 1},
      {"a bitmap before any was given", &noBitmap, 1},
      {"no window", &noWindow, 1},
      {"an unknown type", &unknown, 1},
      {"a camera that is busy", &busyCamera, 900},
  };
  for (const auto& refusal : refusals) {
    EXPECT_EQ(orvan_streaming_switch_video_source(handle, refusal.source), refusal.result) << refusal.what;
  }
  seen = ReadMarker(PullLastPicture(server_->nginx().url(stream), dir_.file("pulled.pgm"), kPullSeconds));
  EXPECT_NEAR(seen.background, kDarkBackground, 12) << "after the refusals: " << seen.text();

  // The screen: flat grey, no block.
  OrvanVideoSourceConfig screen = SourceOfType(1);
  ASSERT_EQ(orvan_streaming_switch_video_source(handle, &screen), 0) << log.trail();
  seen = pullUntil(stream, [](const MarkerReading& r) { return std::abs(r.background - kScreenGrey) < 12; });
  EXPECT_NEAR(seen.background, kScreenGrey, 12) << seen.text();
  EXPECT_LT(seen.x, 0) << "no block on the screen: " << seen.text();
  EXPECT_EQ(seen.width, kCameraWidth) << "the screen is scaled to the pushed size: " << seen.text();

  // The application's frames.
  {
    CustomFeeder feeder(handle, kCustomBackground);
    ASSERT_EQ(SwitchTo(handle, SourceOfType(4)), 0);
    seen = pullUntil(stream, [](const MarkerReading& r) { return std::abs(r.background - kCustomBackground) < 12; });
    EXPECT_NEAR(seen.background, kCustomBackground, 12) << seen.text();
    EXPECT_TRUE(Near(seen.x, kNear) && Near(seen.y, kNear)) << seen.text();

    // A still picture, then the frames again, then the same picture back
    // through a switch.
    const std::vector<uint8_t> bgra = RedBlueBitmap(kCameraWidth, kCameraHeight, false);
    ASSERT_EQ(orvan_streaming_set_bitmap_source(handle, bgra.data(), kCameraWidth, kCameraHeight), 0);
    ASSERT_EQ(SwitchTo(handle, SourceOfType(4)), 0);
    seen = pullUntil(stream, [](const MarkerReading& r) { return std::abs(r.background - kCustomBackground) < 12; });
    EXPECT_NEAR(seen.background, kCustomBackground, 12) << seen.text();
    ASSERT_EQ(SwitchTo(handle, SourceOfType(3)), 0);
  }
  Pnm picture;
  const auto deadline = std::chrono::steady_clock::now() + kChangeWait;
  while (!ShowsRedAndBlue(picture) && std::chrono::steady_clock::now() < deadline) {
    picture = PullLastPicture(server_->nginx().url(stream), dir_.file("still.ppm"), kPullSeconds);
  }
  EXPECT_TRUE(ShowsRedAndBlue(picture)) << "the still picture did not come back";

  // Back to the camera (the selected one: the default, dark), then once more
  // with nothing to restore.
  ASSERT_EQ(orvan_streaming_restore_camera(handle), 0) << log.trail();
  seen = pullUntil(stream, [](const MarkerReading& r) { return std::abs(r.background - kDarkBackground) < 12; });
  EXPECT_NEAR(seen.background, kDarkBackground, 12) << seen.text();
  EXPECT_EQ(orvan_streaming_restore_camera(handle), 0);
  // A selected camera that cannot be opened (another program holds it) is
  // reported, and the screen goes on.
  ASSERT_EQ(orvan_set_video_device("cam2"), 0);
  ASSERT_EQ(orvan_streaming_switch_video_source(handle, &screen), 0) << log.trail();
  seen = pullUntil(stream, [](const MarkerReading& r) { return std::abs(r.background - kScreenGrey) < 12; });
  EXPECT_NEAR(seen.background, kScreenGrey, 12) << seen.text();
  EXPECT_EQ(orvan_streaming_restore_camera(handle), 200);
  ASSERT_EQ(orvan_set_video_device(nullptr), 0);
  seen = ReadMarker(PullLastPicture(server_->nginx().url(stream), dir_.file("pulled.pgm"), kPullSeconds));
  EXPECT_NEAR(seen.background, kScreenGrey, 12) << "after the busy camera: " << seen.text();

  // The other camera.
  OrvanVideoSourceConfig grey = SourceOfType(0);
  grey.camera_device_id = "cam1";
  ASSERT_EQ(orvan_streaming_switch_video_source(handle, &grey), 0);
  seen = pullUntil(stream, [](const MarkerReading& r) { return std::abs(r.background - kGreyBackground) < 12; });
  EXPECT_NEAR(seen.background, kGreyBackground, 12) << seen.text();
  EXPECT_TRUE(Near(seen.x, kNear) && Near(seen.y, kNear)) << seen.text();

  // Never dropped: not stopped, failed or reconnected on the way.
  EXPECT_FALSE(log.saw(ORVAN_STREAMING_STOPPED)) << log.trail();
  EXPECT_FALSE(log.saw(ORVAN_STREAMING_FAILED)) << log.trail();
  EXPECT_FALSE(log.saw(ORVAN_STREAMING_RECONNECTING)) << log.trail();
  EXPECT_EQ(orvan_streaming_get_state(handle), ORVAN_STREAMING_STREAMING) << log.trail();
  orvan_streaming_stop(handle);
  orvan_streaming_destroy(handle);
}

// The class's form: each switch is remembered as the current source, a
// refused one leaves the last.
TEST_F(ManagerControlsPushTest, TheClassSwitchesSourcesDuringAPush) {
  OrvanetManager manager;
  OrvanVideoSourceConfig dark = SourceOfType(0);
  dark.camera_device_id = "cam0";
  EXPECT_FALSE(manager.switchVideoSource(dark)) << "no handle yet";
  ASSERT_TRUE(manager.initialize());
  ASSERT_TRUE(manager.switchVideoSource(dark));
  EXPECT_EQ(manager.currentVideoSourceType(), OrvanetManager::kCamera);

  const OrvanStreamConfigObjc config = classPushConfig("class-switch", kCameraWidth, kCameraHeight, 30, 1000000);
  ASSERT_TRUE(manager.useApplicationAudio(true));  // no microphone: video only
  ASSERT_TRUE(manager.startStreaming(config));
  MarkerReading seen =
      pullUntil("class-switch", [](const MarkerReading& r) { return std::abs(r.background - kDarkBackground) < 12; });
  EXPECT_NEAR(seen.background, kDarkBackground, 12) << seen.text();

  EXPECT_FALSE(manager.switchVideoSource(SourceOfType(3))) << "no still picture yet";
  EXPECT_EQ(manager.currentVideoSourceType(), OrvanetManager::kCamera);
  OrvanVideoSourceConfig grey = SourceOfType(0);
  grey.camera_device_id = "cam1";
  ASSERT_TRUE(manager.switchVideoSource(grey));
  seen = pullUntil("class-switch", [](const MarkerReading& r) { return std::abs(r.background - kGreyBackground) < 12; });
  EXPECT_NEAR(seen.background, kGreyBackground, 12) << seen.text();
  EXPECT_TRUE(manager.isStreaming());
  EXPECT_EQ(manager.streamingState(), 2);
  manager.stopStreaming();
  manager.shutdown();
}

}  // namespace
}  // namespace orvan::test
