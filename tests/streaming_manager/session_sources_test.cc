// Named sessions of the streaming manager, each with its own video source,
// preview and push: a session pushing to nginx-rtmp goes from the screen to
// the application's frames to a still picture, and what ffmpeg pulls back
// shows each in turn while the push goes on; refused switches leave the
// running source in place; the preview draws into a window of an Xvfb server
// of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include "api/video/i420_buffer.h"
#include "orvan/streaming_manager.h"
#include "platform/i420_buffer_video_frame.h"
#include "streaming/live_push/nginx_rtmp_process.h"
#include "streaming_manager/marker_picture.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/xvfb_display.h"

namespace orvan::test {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kScreenGrey = 160;
constexpr int kCustomBackground = 80;
constexpr int kCameraBackground = 40;
constexpr double kPullSeconds = 2.5;
constexpr auto kChangeWait = 45s;
// The block's centre in the source picture (x and y at 3/16 of the sides)
// and its mirror image.
constexpr double kNear = 0.19;
constexpr double kFar = 0.81;
constexpr double kPlace = 0.06;

bool Near(double value, double expected) { return value >= 0 && std::abs(value - expected) < kPlace; }

class SessionEvents : public IStreamingSessionListener {
 public:
  void onSessionStateChanged(const std::string&, SessionState state) override {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back(state);
  }
  void onSessionError(const std::string&, int code, const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(std::to_string(code) + ":" + message);
  }
  void onVideoSourceChanged(const std::string& sessionId, VideoSourceType type) override {
    std::lock_guard<std::mutex> lock(mutex_);
    changes_.push_back(sessionId + ":" + std::to_string(type));
  }

  bool saw(SessionState state) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (SessionState s : states_) {
      if (s == state) return true;
    }
    return false;
  }
  std::vector<std::string> changes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
  }
  std::string trail() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (SessionState s : states_) out += std::string(SessionStateName(s)) + " ";
    for (const std::string& e : errors_) out += "error " + e + " ";
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<SessionState> states_;
  std::vector<std::string> errors_;
  std::vector<std::string> changes_;
};

// The marked picture handed to a session about 30 times a second from a
// thread of its own, until destroyed.
class Feeder {
 public:
  Feeder(std::shared_ptr<IStreamingSession> session, int background)
      : picture_(MarkerPictureI420(kWidth, kHeight, background)), thread_([this, session] {
          const uint8_t* y = picture_.data();
          const uint8_t* u = y + kWidth * kHeight;
          const uint8_t* v = u + (kWidth / 2) * (kHeight / 2);
          int64_t n = 0;
          while (!stop_.load()) {
            auto buffer = webrtc::I420Buffer::Copy(kWidth, kHeight, y, kWidth, u, kWidth / 2, v, kWidth / 2);
            session->pushVideoFrame(CreateI420BufferVideoFrame(buffer, (n++) * 33'000'000, 0));
            std::this_thread::sleep_for(33ms);
          }
        }) {}
  ~Feeder() {
    stop_.store(true);
    thread_.join();
  }

 private:
  const std::vector<uint8_t> picture_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

VideoSourceConfig SourceOfType(int type) {
  VideoSourceConfig source;
  source.type = type;
  source.captureCursor = false;
  return source;
}

class StreamingSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << x_.error();
    setenv("DISPLAY", x_.name().c_str(), 1);
    // The shared-memory renderer: no OpenGL needed on the test's server.
    setenv("ORVAN_RENDERER", "avsamplelayer", 1);
    const std::string cameras = "cam0|Marked|640x360|30-30|file:" + writeCameraPicture() +
                                ";cam2|Busy|640x360|30-30|pattern|busy";
    setenv("ORVAN_FAKE_CAMERAS", cameras.c_str(), 1);
    manager_ = IStreamingManager::create();
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    manager_.reset();
    unsetenv("ORVAN_FAKE_CAMERAS");
    unsetenv("ORVAN_RENDERER");
  }

  // The camera list is read once a process: its picture stays for the run.
  static std::string writeCameraPicture() {
    static TempDir pictures;
    const std::vector<uint8_t> picture = MarkerPictureI420(kWidth, kHeight, kCameraBackground);
    const std::string path = pictures.file("marked.yuv");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(picture.data()),
                                                static_cast<std::streamsize>(picture.size()));
    return path;
  }

  // A session `id` whose push goes to the nginx's open application as
  // `stream`, its events going to `events`.
  std::shared_ptr<IStreamingSession> createSession(const std::string& id, PushVideoSource source,
                                                   const std::string& stream,
                                                   const std::shared_ptr<SessionEvents>& events) {
    StreamingSessionConfig config;
    config.sessionId = id;
    config.videoSource = source;
    config.screen.captureCursor = false;
    StreamConfig& push = config.streamConfig;
    push.protocol = static_cast<int32_t>(StreamingProtocol::RTMP);
    push.width = kWidth;
    push.height = kHeight;
    push.fps = 30;
    push.videoBitrate = 1000000;
    if (nginx_) {
      push.host = "rtmp://127.0.0.1:" + std::to_string(nginx_->port());
      push.appName = "hls";
      push.streamName = stream;
      std::tie(push.nginxT, push.nginxToken) = nginx_->publishAuth(stream);
    }
    std::shared_ptr<IStreamingSession> session = manager_->createSession(config);
    if (session) session->setListener(events);
    return session;
  }

  bool startNginx() {
    if (!NginxRtmpAvailable()) return false;
    // Its own publish check: the sessions sign their pushes with its key.
    nginx_ = std::make_unique<NginxRtmpProcess>();
    return nginx_->started();
  }

  MarkerReading pullUntil(const std::string& stream, const std::function<bool(const MarkerReading&)>& want) {
    MarkerReading reading;
    const auto deadline = std::chrono::steady_clock::now() + kChangeWait;
    while (std::chrono::steady_clock::now() < deadline) {
      reading = ReadMarker(PullLastPicture(nginx_->hlsRtmpUrl(stream), dir_.file("pulled.pgm"), kPullSeconds));
      if (want(reading)) break;
    }
    return reading;
  }

  // Where the white block lies in `view`, as shares of its sides; -1 without one.
  std::pair<double, double> blockIn(Window view) {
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
    if (n == 0) return {-1, -1};
    return {(sx / n + 0.5) / shot.width(), (sy / n + 0.5) / shot.height()};
  }

  XvfbDisplay x_{800, 600};
  TempDir dir_;
  std::unique_ptr<NginxRtmpProcess> nginx_;
  std::unique_ptr<IStreamingManager> manager_;
};

// Screen, the application's frames and a still picture, each chosen during
// one push of a session: players see each in turn, refused switches change
// nothing, the listener hears each completed switch, and the push is never
// dropped.
TEST_F(StreamingSessionTest, SwitchesReachPlayersWhileTheSessionPushes) {
  if (!startNginx()) GTEST_SKIP() << "nginx with libnginx-mod-rtmp is not available";
  // The screen is one flat colour, unlike the other pictures.
  x_.createWindowAt(0, 0, 800, 600, Rgb{kScreenGrey, kScreenGrey, kScreenGrey}, true);
  auto events = std::make_shared<SessionEvents>();
  const std::string stream = "session-switches";
  std::shared_ptr<IStreamingSession> session = createSession("s1", PushVideoSource::SCREEN, stream, events);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->getVideoSourceType(), VIDEO_SOURCE_SCREEN);
  EXPECT_EQ(session->getVideoSourceConfig().width, kWidth);

  ASSERT_EQ(session->startStreaming(), 0);
  ASSERT_TRUE(WaitUntil([&] { return session->getState() == SessionState::STREAMING; }, 30s)) << events->trail();
  MarkerReading seen = pullUntil(stream, [](const MarkerReading& r) { return std::abs(r.background - kScreenGrey) < 12; });
  EXPECT_NEAR(seen.background, kScreenGrey, 12) << seen.text();
  EXPECT_LT(seen.x, 0) << "no block on the screen: " << seen.text();
  EXPECT_EQ(seen.width, kWidth) << seen.text();

  // Sources that cannot be had: each is refused and the screen goes on.
  VideoSourceConfig busyCamera = SourceOfType(VIDEO_SOURCE_CAMERA);
  busyCamera.cameraDeviceId = "cam2";
  const struct {
    const char* what;
    VideoSourceConfig source;
    int result;
  } refusals[] = {
      {"a still picture before any was given", SourceOfType(VIDEO_SOURCE_BITMAP), 1},
      {"no window", SourceOfType(VIDEO_SOURCE_WINDOW), 1},
      {"an unknown type", SourceOfType(9), 1},
      {"a camera that is busy", busyCamera, 900},
  };
  for (const auto& refusal : refusals) {
    EXPECT_EQ(session->switchVideoSource(refusal.source), refusal.result) << refusal.what;
    EXPECT_EQ(session->getVideoSourceType(), VIDEO_SOURCE_SCREEN) << refusal.what;
  }
  seen = ReadMarker(PullLastPicture(nginx_->hlsRtmpUrl(stream), dir_.file("pulled.pgm"), kPullSeconds));
  EXPECT_NEAR(seen.background, kScreenGrey, 12) << "after the refusals: " << seen.text();

  {
    Feeder feeder(session, kCustomBackground);
    ASSERT_EQ(session->switchVideoSource(SourceOfType(VIDEO_SOURCE_CUSTOM)), 0);
    EXPECT_EQ(session->getVideoSourceType(), VIDEO_SOURCE_CUSTOM);
    seen = pullUntil(stream, [](const MarkerReading& r) { return std::abs(r.background - kCustomBackground) < 12; });
    EXPECT_NEAR(seen.background, kCustomBackground, 12) << seen.text();
    EXPECT_TRUE(Near(seen.x, kNear) && Near(seen.y, kNear)) << seen.text();

    // The stream mirror reaches the players.
    session->setStreamMirror(true, false);
    seen = pullUntil(stream, [](const MarkerReading& r) { return Near(r.x, kFar); });
    EXPECT_TRUE(Near(seen.x, kFar) && Near(seen.y, kNear)) << seen.text();
    session->setStreamMirror(false, false);

    // A still picture, then the frames again, then the same picture back
    // through a switch.
    const std::vector<uint8_t> bgra = RedBlueBitmap(kWidth, kHeight, false);
    EXPECT_FALSE(session->setBitmapAsVideoSource(nullptr, kWidth, kHeight));
    ASSERT_TRUE(session->setBitmapAsVideoSource(bgra.data(), kWidth, kHeight));
    EXPECT_EQ(session->getVideoSourceType(), VIDEO_SOURCE_BITMAP);
    ASSERT_EQ(session->switchVideoSource(SourceOfType(VIDEO_SOURCE_CUSTOM)), 0);
    seen = pullUntil(stream, [](const MarkerReading& r) { return std::abs(r.background - kCustomBackground) < 12; });
    EXPECT_NEAR(seen.background, kCustomBackground, 12) << seen.text();
    ASSERT_EQ(session->switchVideoSource(SourceOfType(VIDEO_SOURCE_BITMAP)), 0);
  }
  EXPECT_EQ(session->getVideoSourceType(), VIDEO_SOURCE_BITMAP);
  Pnm picture;
  const auto deadline = std::chrono::steady_clock::now() + kChangeWait;
  while (!ShowsRedAndBlue(picture) && std::chrono::steady_clock::now() < deadline) {
    picture = PullLastPicture(nginx_->hlsRtmpUrl(stream), dir_.file("still.ppm"), kPullSeconds);
  }
  EXPECT_TRUE(ShowsRedAndBlue(picture)) << "the still picture did not come back";

  // Each completed switch and nothing else, in order, on the listener.
  const std::vector<std::string> changes{"s1:4", "s1:4", "s1:3"};
  EXPECT_TRUE(WaitUntil([&] { return events->changes().size() >= changes.size(); }, 10s));
  EXPECT_EQ(events->changes(), changes);

  EXPECT_FALSE(events->saw(SessionState::FAILED)) << events->trail();
  EXPECT_FALSE(events->saw(SessionState::RECONNECTING)) << events->trail();
  EXPECT_EQ(session->getState(), SessionState::STREAMING) << events->trail();
  EXPECT_EQ(session->stopStreaming(), 0);
  EXPECT_EQ(session->getState(), SessionState::INITIALIZED);
  manager_->removeSession("s1");
}

// The preview draws the session's source into a window, with its own mirror
// and the stream's; it needs no push, and stopping it leaves the session
// initialised.
TEST_F(StreamingSessionTest, PreviewDrawsTheSessionsSourceIntoAWindow) {
  auto events = std::make_shared<SessionEvents>();
  std::shared_ptr<IStreamingSession> session = createSession("preview", PushVideoSource::CUSTOM, "", events);
  ASSERT_NE(session, nullptr);
  const Window view = x_.createWindow(320, 180);
  // The renderer asks the view's connection only for its name and extensions.
  std::unique_ptr<Display, int (*)(Display*)> connection(XOpenDisplay(x_.name().c_str()), XCloseDisplay);
  ASSERT_NE(connection, nullptr);
  NativeX11View native{connection.get(), view};
  ASSERT_EQ(session->startPreview(&native), 0);
  EXPECT_TRUE(session->isPreviewing());
  EXPECT_EQ(session->getState(), SessionState::PREVIEWING);
  EXPECT_EQ(session->startPreview(&native), 0) << "already previewing";

  Feeder feeder(session, kCustomBackground);
  std::pair<double, double> block;
  EXPECT_TRUE(WaitUntil([&] { return Near((block = blockIn(view)).first, kNear); }, 20s))
      << "the application's frames never reached the preview: block at " << block.first;
  EXPECT_TRUE(Near(block.second, kNear)) << block.second;

  // Each mirror moves the block; both together bring it back.
  session->setPreviewMirror(true, false);
  EXPECT_TRUE(WaitUntil([&] { return Near((block = blockIn(view)).first, kFar); }, 20s)) << block.first;
  session->setStreamMirror(true, false);
  EXPECT_TRUE(WaitUntil([&] { return Near((block = blockIn(view)).first, kNear); }, 20s)) << block.first;
  session->setPreviewMirror(false, false);
  EXPECT_TRUE(WaitUntil([&] { return Near((block = blockIn(view)).first, kFar); }, 20s)) << block.first;
  session->setStreamMirror(false, false);

  // A camera replaces the frames in the preview: its background is darker.
  auto background = [&] {
    const Screenshot shot = x_.capture(view);
    return shot.empty() ? -1 : static_cast<int>(shot.at(shot.width() * 3 / 4, shot.height() * 3 / 4).g);
  };
  const int customLevel = background();
  VideoSourceConfig camera = SourceOfType(VIDEO_SOURCE_CAMERA);
  camera.cameraDeviceId = "cam0";
  ASSERT_EQ(session->switchVideoSource(camera), 0);
  EXPECT_EQ(session->getVideoSourceType(), VIDEO_SOURCE_CAMERA);
  int level = -1;
  EXPECT_TRUE(WaitUntil([&] { return (level = background()) >= 0 && level < customLevel - 25; }, 20s))
      << "the camera never reached the preview: " << level << " against " << customLevel;

  session->stopPreview();
  EXPECT_FALSE(session->isPreviewing());
  EXPECT_EQ(session->getState(), SessionState::INITIALIZED);
  // No view: the source runs with nothing drawn.
  EXPECT_EQ(session->startPreview(nullptr), 0);
  EXPECT_EQ(session->getState(), SessionState::PREVIEWING);
  // A removed session the application still holds previews no more.
  manager_->removeSession("preview");
  EXPECT_EQ(manager_->getSession("preview"), nullptr);
  EXPECT_FALSE(session->isPreviewing());
  EXPECT_EQ(session->getState(), SessionState::INITIALIZED);

  const std::vector<std::string> changes{"preview:0"};
  EXPECT_TRUE(WaitUntil([&] { return !events->changes().empty(); }, 10s));
  EXPECT_EQ(events->changes(), changes);
}

}  // namespace
}  // namespace orvan::test
