// The engine's screen sharing over a pattern capturer: start and stop with
// their events, the failures of each start step, the capture geometry, the
// frame route into the GROUP publishers and the camera track, and the two
// frame interceptors.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/engine_webrtc_context.h"
#include "engine/engine_test_doubles.h"
#include "engine/screenshare/screen_share.h"
#include "engine/screenshare/screen_share_doubles.h"
#include "encoder/key_frame_request.h"
#include "internal/video_frame.h"
#include "platform/pattern_desktop_capturer.h"
#include "support/wait_until.h"

namespace orvan::test {
namespace {

using Engine = InteractiveEngineImpl;

// Which start step fails, and what the capturer reports as its screen.
struct CapturerScript {
  bool create = true;
  int32_t initResult = 0;
  int32_t selectResult = 0;
  int32_t startResult = 0;
  int32_t missingScreen = -1;  // a screen that cannot be selected
  // A screen whose selection waits for `selectGate`, then fails (what it
  // needed went while it was being selected); `selecting` once it waits.
  int32_t gatedScreen = -1;
  std::shared_ptr<Gate> selectGate;
  std::atomic<bool> selecting{false};
  int32_t screenWidth = 1920;
  int32_t screenHeight = 1080;
  std::atomic<int> made{0};
};

class ScriptedCapturer : public internal::PatternDesktopCapturer {
 public:
  explicit ScriptedCapturer(std::shared_ptr<CapturerScript> script) : script_(std::move(script)) {}
  int32_t initialize(const DesktopCaptureConfig& config) override {
    if (script_->initResult != 0) return script_->initResult;
    DesktopCaptureConfig sized = config;
    sized.width = script_->screenWidth;
    sized.height = script_->screenHeight;
    return PatternDesktopCapturer::initialize(sized);
  }
  int32_t selectScreen(int32_t id) override {
    if (id == script_->missingScreen) return -3;
    if (id == script_->gatedScreen) {
      script_->selecting = true;
      script_->selectGate->wait();
      return -3;
    }
    return script_->selectResult != 0 ? script_->selectResult
                                      : PatternDesktopCapturer::selectScreen(id);
  }
  int32_t startCapture() override {
    return script_->startResult != 0 ? script_->startResult : PatternDesktopCapturer::startCapture();
  }
  int32_t getScreenLeft() const override { return 100; }
  int32_t getScreenTop() const override { return 20; }
  int32_t getScreenWidth() const override { return script_->screenWidth; }

 private:
  std::shared_ptr<CapturerScript> script_;
};

// A screen that never changes: the pattern's first frame and nothing after.
class StillCapturer : public ScriptedCapturer {
 public:
  using ScriptedCapturer::ScriptedCapturer;
  void setFrameCallback(FrameCallback callback) override {
    ScriptedCapturer::setFrameCallback(
        [callback, sent = std::make_shared<std::atomic<bool>>(false)](const std::shared_ptr<IVideoFrame>& frame) {
          if (callback && !sent->exchange(true)) callback(frame);
        });
  }
};

// Counts the frames a track source hands on, with the newest one's id.
class CountingSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++frames_;
    lastId_ = frame.id();
  }
  int frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  uint16_t lastId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastId_;
  }

 private:
  mutable std::mutex mutex_;
  int frames_ = 0;
  uint16_t lastId_ = 0;
};

std::shared_ptr<IVideoFrame> TinyFrame() {
  const uint8_t y[4] = {1, 2, 3, 4};
  const uint8_t u[1] = {128};
  const uint8_t v[1] = {128};
  return VideoFrameFactory::createI420Frame(2, 2, y, 2, u, 1, v, 1, 0, 0);
}

class ScreenShareTest : public EngineTest {
 protected:
  void SetUp() override {
    internal::EngineServices s = services();
    s.createDesktopCapturer = [script = script_, still = still_]() -> std::unique_ptr<IDesktopCapturer> {
      ++script->made;
      if (!script->create) return nullptr;
      if (*still) return std::make_unique<StillCapturer>(script);
      return std::make_unique<ScriptedCapturer>(script);
    };
    engine_ = std::make_unique<Engine>(s);
    engine_->setEventHandler(&handler_);
  }

  // Every queued start or stop has run and its events are delivered.
  void settle() {
    RunOnControlThread(*engine_, [] {});
    engine_->drainCallbackQueue();
  }

  // Returns just after the still screen's next repeat, with the frame count
  // then in `frames`: the repeat after it is a second away once the screen
  // settled.
  static void AfterNextRepeat(const CountingSink& sink, int* frames) {
    const int before = sink.frames();
    ASSERT_TRUE(WaitUntil([&] { return sink.frames() > before; }, std::chrono::seconds(5)));
    *frames = sink.frames();
  }

  // Ends a share whose frames `sink` watched on `source`, and the stack.
  void endShare(webrtc::VideoTrackSourceInterface* source, CountingSink* sink) {
    source->RemoveSink(sink);
    engine_->stopScreenShare();
    settle();
    RunOnControlThread(*engine_, [&] { engine_->releaseWebRTC(); });
  }

  // The default session as a ONE_TO_ONE call in channel, with the WebRTC
  // stack built; false when it could not be.
  bool buildOneToOneWebRtc() { return buildPeerWebRtc(ONE_TO_ONE, {}); }

  // The default session as a call of `type` with `options` in channel, with
  // the WebRTC stack built; false when it could not be.
  bool buildPeerWebRtc(CallType type, const ChannelMediaOptions& options) {
    initialize(*engine_);
    const auto peer = engine_->sessions().defaultSession();
    peer->setCallType(type);
    peer->setOptions(options);
    engine_->sessions().setInChannel(peer, true);
    bool built = false;
    RunOnControlThread(*engine_, [&] { built = engine_->initializeWebRTC(); });
    return built;
  }

  // The WebRTC stack's camera and screen track sources.
  std::pair<rtc::scoped_refptr<OrvanVideoTrackSource>, rtc::scoped_refptr<OrvanVideoTrackSource>>
  trackSources() {
    std::pair<rtc::scoped_refptr<OrvanVideoTrackSource>, rtc::scoped_refptr<OrvanVideoTrackSource>>
        sources;
    RunOnControlThread(*engine_, [&] {
      sources = {engine_->webrtcContext()->cameraSource, engine_->webrtcContext()->screenSource};
    });
    return sources;
  }

  // A GROUP session in channel whose publisher counts the screen frames.
  std::shared_ptr<FrameCountingGroup> joinGroupSession() {
    auto group = std::make_shared<FrameCountingGroup>();
    const auto session = engine_->sessions().ensureSession("conf");
    session->setCallType(GROUP);
    session->setGroup(group);
    engine_->sessions().setInChannel(session, true);
    return group;
  }

  std::shared_ptr<CapturerScript> script_ = std::make_shared<CapturerScript>();
  // The next capturers made show a screen that never changes.
  std::shared_ptr<bool> still_ = std::make_shared<bool>(false);
  ShareHandler handler_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(ScreenShareTest, StartBeforeInitializeIsRefusedAndAfterItStartsAndStopsOnce) {
  EXPECT_EQ(engine_->startScreenShare({}), ERR_NOT_INITIALIZED);
  EXPECT_EQ(script_->made.load(), 0);

  initialize(*engine_);
  ASSERT_EQ(engine_->startScreenShare({}), ERR_OK);
  settle();
  EXPECT_TRUE(engine_->isScreenSharing());
  EXPECT_EQ(engine_->screenShare().owner(), "default");
  const CaptureGeometry geometry = engine_->getCaptureGeometry();
  EXPECT_TRUE(geometry.valid);
  EXPECT_EQ(geometry.screenLeft, 100);
  EXPECT_EQ(geometry.screenTop, 20);
  EXPECT_EQ(geometry.screenWidth, 1920);
  EXPECT_EQ(geometry.screenHeight, 1080);
  // Nothing encoded yet: the rectangle's size stands in.
  EXPECT_EQ(geometry.encodedWidth, 1920);
  EXPECT_EQ(geometry.encodedHeight, 1080);

  engine_->stopScreenShare();
  engine_->stopScreenShare();
  settle();
  EXPECT_FALSE(engine_->isScreenSharing());
  EXPECT_FALSE(engine_->getCaptureGeometry().valid);
  EXPECT_EQ(engine_->screenShare().owner(), "");
  EXPECT_EQ(handler_.events(), (std::vector<std::string>{"started", "stopped(0)"}));
}

TEST_F(ScreenShareTest, EachFailedStartStepReportsItsErrorAndLeavesTheEngineIdle) {
  initialize(*engine_);
  struct Case {
    const char* name;
    bool create;
    int32_t init, select, start;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no capturer", false, 0, 0, 0, "error:901:Failed to create desktop capturer"},
      {"initialize", true, -1, 0, 0, "error:900:Failed to initialize desktop capturer"},
      {"select", true, 0, -3, 0, "error:900:Failed to select screen for capture"},
      {"start", true, 0, 0, -2, "error:900:Failed to start desktop capture"},
  };
  for (const Case& c : cases) {
    script_->create = c.create;
    script_->initResult = c.init;
    script_->selectResult = c.select;
    script_->startResult = c.start;
    const size_t before = handler_.events().size();
    ASSERT_EQ(engine_->startScreenShare({}), ERR_OK) << c.name;
    settle();
    const auto events = handler_.events();
    ASSERT_EQ(events.size(), before + 1) << c.name;
    EXPECT_EQ(events.back(), c.error) << c.name;
    EXPECT_FALSE(engine_->isScreenSharing()) << c.name;
    EXPECT_FALSE(engine_->getCaptureGeometry().valid) << c.name;
  }
}

TEST_F(ScreenShareTest, AFailedRestartEndsTheRunningShareInsteadOfClaimingToShare) {
  initialize(*engine_);
  engine_->startScreenShare({});
  settle();
  ASSERT_TRUE(engine_->isScreenSharing());
  script_->startResult = -2;
  engine_->startScreenShare({});
  settle();
  EXPECT_FALSE(engine_->isScreenSharing());
  EXPECT_FALSE(engine_->getCaptureGeometry().valid);
  EXPECT_EQ(handler_.events(),
            (std::vector<std::string>{"started", "error:900:Failed to start desktop capture",
                                      "stopped(0)"}));
}

// A restart asked for while an earlier one still waits for the control thread
// replaces it: the earlier one, which could no longer start (a capture that
// leaves out windows closed meanwhile), must not end the share in between.
TEST_F(ScreenShareTest, ARestartOvertakenBeforeItRanIsSkippedAndTheShareGoesOn) {
  initialize(*engine_);
  engine_->startScreenShare({});
  settle();
  ASSERT_TRUE(engine_->isScreenSharing());
  script_->missingScreen = 7;
  DesktopCaptureConfig config;
  config.fps = 30;
  auto gate = std::make_shared<Gate>();
  engine_->postControl([gate] { gate->wait(); });
  engine_->startScreenCapture(7, config);
  engine_->startScreenCapture(0, config);
  EXPECT_TRUE(engine_->isScreenSharing());
  gate->release();
  settle();
  EXPECT_TRUE(engine_->isScreenSharing());
  EXPECT_EQ(script_->made.load(), 2);
  EXPECT_EQ(handler_.events(), (std::vector<std::string>{"started", "started"}));

  // A stop asked for after a start that has not run: nothing starts.
  auto second = std::make_shared<Gate>();
  engine_->postControl([second] { second->wait(); });
  engine_->startScreenShare({});
  engine_->stopScreenShare();
  second->release();
  settle();
  EXPECT_FALSE(engine_->isScreenSharing());
  EXPECT_EQ(script_->made.load(), 2);
  EXPECT_EQ(handler_.events(), (std::vector<std::string>{"started", "started", "stopped(0)"}));
}

// A restart that fails after a later start or stop was asked for while it
// ran (a capture leaving out windows that were closed for that request) is
// neither an error nor the share's end: the later request decides.
TEST_F(ScreenShareTest, ARestartOvertakenWhileItRanFailsQuietlyAndTheLaterRequestDecides) {
  initialize(*engine_);
  engine_->startScreenShare({});
  settle();
  ASSERT_TRUE(engine_->isScreenSharing());
  DesktopCaptureConfig config;
  config.fps = 30;
  struct Case {
    const char* name;
    bool laterStart;  // else a stop
    std::vector<std::string> events;
    bool sharing;
  };
  const std::vector<Case> cases = {
      {"a later start", true, {"started"}, true},
      {"a later stop", false, {"stopped(0)"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_->gatedScreen = 7;
    script_->selectGate = std::make_shared<Gate>();
    script_->selecting = false;
    const size_t before = handler_.events().size();
    engine_->startScreenCapture(7, config);
    ASSERT_TRUE(WaitUntil([&] { return script_->selecting.load(); }));
    if (c.laterStart) {
      engine_->startScreenCapture(0, config);
    } else {
      engine_->stopScreenShare();
    }
    script_->selectGate->release();
    settle();
    const std::vector<std::string> events = handler_.events();
    EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(before), events.end()),
              c.events);
    EXPECT_EQ(engine_->isScreenSharing(), c.sharing);
    EXPECT_EQ(engine_->getCaptureGeometry().valid, c.sharing);
  }
}

TEST_F(ScreenShareTest, AStartQueuedBeforeAnEngineReleaseDoesNotRunAfterIt) {
  initialize(*engine_);
  auto gate = std::make_shared<Gate>();
  engine_->postControl([gate] { gate->wait(); });
  engine_->startScreenShare({});
  engine_->screenShare().releaseCapturer();  // release's step, while the start still waits
  gate->release();
  settle();
  EXPECT_EQ(script_->made.load(), 0);
  EXPECT_FALSE(engine_->isScreenSharing());

  engine_->startScreenShare({});  // asked after the release: runs
  settle();
  EXPECT_TRUE(engine_->isScreenSharing());
}

TEST_F(ScreenShareTest, AScreenWithoutASizeLeavesTheGeometryInvalidWhileSharing) {
  initialize(*engine_);
  script_->screenWidth = 0;
  engine_->startScreenShare({});
  settle();
  EXPECT_TRUE(engine_->isScreenSharing());
  EXPECT_FALSE(engine_->getCaptureGeometry().valid);
}

TEST_F(ScreenShareTest, CapturedFramesReachTheGroupPublishersThroughTheCaptureInterceptor) {
  initialize(*engine_);
  const auto group = joinGroupSession();

  // An interceptor that answers null keeps the captured frame.
  std::atomic<int> intercepted{0};
  engine_->setCaptureFrameInterceptor([&](const std::shared_ptr<IVideoFrame>&) {
    ++intercepted;
    return std::shared_ptr<IVideoFrame>();
  });
  engine_->startScreenShare({});
  settle();
  ASSERT_TRUE(WaitUntil([&] { return group->frames() >= 3; }, std::chrono::seconds(10)));
  EXPECT_GE(intercepted.load(), 3);
  EXPECT_EQ(group->last()->width(), 640);  // the default encode size caps the capture

  const auto replacement = TinyFrame();
  engine_->setCaptureFrameInterceptor(
      [replacement](const std::shared_ptr<IVideoFrame>&) { return replacement; });
  ASSERT_TRUE(WaitUntil([&] { return group->last() == replacement; }, std::chrono::seconds(10)));

  engine_->setCaptureFrameInterceptor({});
  ASSERT_TRUE(WaitUntil([&] { return group->last() != replacement; }, std::chrono::seconds(10)));
  engine_->stopScreenShare();
  settle();
  const int afterStop = group->frames();
  RunOnControlThread(*engine_, [] {});
  EXPECT_EQ(group->frames(), afterStop);
}

TEST_F(ScreenShareTest, AStillScreenKeepsItsLastFrameGoingOut) {
  initialize(*engine_);
  const auto group = joinGroupSession();
  std::mutex mutex;
  std::set<IVideoFrame*> distinct;
  engine_->setCaptureFrameInterceptor([&](const std::shared_ptr<IVideoFrame>& frame) {
    std::lock_guard<std::mutex> lock(mutex);
    distinct.insert(frame.get());
    return frame;
  });
  ScreenShareParams params;
  params.frameRate = 1;  // the capturer's one new frame a second stands for a still screen
  engine_->startScreenShare(params);
  settle();
  ASSERT_TRUE(WaitUntil([&] { return group->frames() >= 5; }, std::chrono::seconds(10)));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_LT(distinct.size(), 5u);
  }
  engine_->stopScreenShare();
  settle();
  engine_->setCaptureFrameInterceptor({});
  const int afterStop = group->frames();
  RunOnControlThread(*engine_, [] { std::this_thread::sleep_for(std::chrono::milliseconds(600)); });
  EXPECT_EQ(group->frames(), afterStop) << "no repeats once the share stopped";
}

TEST_F(ScreenShareTest, AStillScreenIsRepeatedOftenWhileItSettlesAndSeldomAfter) {
  *still_ = true;
  initialize(*engine_);
  const auto group = joinGroupSession();
  engine_->startScreenShare({});
  settle();
  ASSERT_TRUE(WaitUntil([&] { return group->frames() >= 1; }, std::chrono::seconds(10)));
  const auto first = std::chrono::steady_clock::now();
  // Repeats every 250 ms for the first 3 s, then one a second.
  std::this_thread::sleep_until(first + std::chrono::milliseconds(2000));
  const int settling = group->frames() - 1;
  std::this_thread::sleep_until(first + std::chrono::milliseconds(4200));
  const int atSettledStart = group->frames();
  std::this_thread::sleep_until(first + std::chrono::milliseconds(7200));
  const int settled = group->frames() - atSettledStart;
  EXPECT_GE(settling, 4) << "repeats while the picture settles";
  EXPECT_GE(settled, 1) << "a settled screen is still repeated";
  EXPECT_LE(settled, 4) << "a settled screen is repeated about once a second, not four times";
  engine_->stopScreenShare();
  settle();
}

TEST_F(ScreenShareTest, AKeyFrameRequestSendsASettledScreenAgainAtOnce) {
  *still_ = true;
  ASSERT_TRUE(buildOneToOneWebRtc());
  rtc::scoped_refptr<OrvanVideoTrackSource> source;
  RunOnControlThread(*engine_, [&] { source = engine_->webrtcContext()->cameraSource; });
  CountingSink sink;
  webrtc::VideoTrackSourceInterface* asTrackSource = source.get();
  asTrackSource->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  engine_->startScreenShare({});
  settle();
  ASSERT_TRUE(WaitUntil([&] { return sink.frames() >= 1; }, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // settled: one repeat a second

  for (int request = 0; request < 3; ++request) {
    int repeated = 0;
    ASSERT_NO_FATAL_FAILURE(AfterNextRepeat(sink, &repeated));
    const auto asked = std::chrono::steady_clock::now();
    source->GenerateKeyFrame();
    ASSERT_TRUE(WaitUntil([&] { return sink.frames() > repeated; }, std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(700))
        << "the still screen went out again for the request, not at its next repeat";
    EXPECT_GT(sink.lastId(), internal::kKeyFrameRequestIdBase) << "the repeat carries the request";
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // settled again
  }
  endShare(asTrackSource, &sink);
}

TEST_F(ScreenShareTest, AKeyFrameRequestStormCostsOneRepeatAWindowAndItsLastRequestIsAnswered) {
  *still_ = true;
  ASSERT_TRUE(buildOneToOneWebRtc());
  const rtc::scoped_refptr<OrvanVideoTrackSource> source = trackSources().first;
  CountingSink sink;
  webrtc::VideoTrackSourceInterface* asTrackSource = source.get();
  asTrackSource->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  engine_->startScreenShare({});
  settle();
  ASSERT_TRUE(WaitUntil([&] { return sink.frames() >= 1; }, std::chrono::seconds(10)));

  // A peer asking for a key frame every millisecond for a second and a half.
  const int before = sink.frames();
  const auto stormStart = std::chrono::steady_clock::now();
  int requests = 0;
  while (std::chrono::steady_clock::now() - stormStart < std::chrono::milliseconds(1500)) {
    source->GenerateKeyFrame();
    ++requests;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The frame that carries the last request's number answers it.
  const uint16_t lastRequest =
      internal::KeyFrameRequestId(static_cast<uint8_t>(requests % 255 + 1));
  ASSERT_TRUE(WaitUntil([&] { return sink.lastId() == lastRequest; }, std::chrono::seconds(5)))
      << "a key frame after the last request";
  const int sent = sink.frames() - before;
  const auto windows = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - stormStart)
                           .count() /
                       250;
  EXPECT_LE(sent, windows + 2) << requests << " requests";
  EXPECT_GE(sent, 2) << "requests inside a window are answered at its end";
  endShare(asTrackSource, &sink);
}

TEST_F(ScreenShareTest, OnlyAKeyFrameRequestForTheTrackTheScreenIsOnSendsItAgain) {
  *still_ = true;
  ChannelMediaOptions separate;
  separate.separateScreenTrack = true;
  ASSERT_TRUE(buildPeerWebRtc(MESH, separate));
  const auto [camera, screen] = trackSources();
  ASSERT_TRUE(camera && screen);
  CountingSink sink;
  webrtc::VideoTrackSourceInterface* screenAsTrackSource = screen.get();
  screenAsTrackSource->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  engine_->startScreenShare({});
  settle();
  ASSERT_TRUE(engine_->media().meshScreenOnOwnTrack());
  ASSERT_FALSE(engine_->media().screenOnCameraTrack());
  ASSERT_TRUE(WaitUntil([&] { return sink.frames() >= 1; }, std::chrono::seconds(10)));

  struct Case {
    const char* name;
    OrvanVideoTrackSource* asked;
    bool repeated;
  };
  // The camera first: a wrong repeat would leave the screen unsettled.
  const std::vector<Case> cases = {{"camera track", camera.get(), false},
                                   {"screen track", screen.get(), true}};
  for (const Case& c : cases) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // settled: one repeat a second
    int repeated = 0;
    ASSERT_NO_FATAL_FAILURE(AfterNextRepeat(sink, &repeated));
    for (int request = 0; request < 3; ++request) c.asked->GenerateKeyFrame();
    EXPECT_EQ(WaitUntil([&] { return sink.frames() > repeated; }, std::chrono::milliseconds(600)),
              c.repeated)
        << c.name;
  }
  endShare(screenAsTrackSource, &sink);
}

TEST_F(ScreenShareTest, TheEngineGoesWhileKeyFrameRequestsAndFramesStillCome) {
  ASSERT_TRUE(buildOneToOneWebRtc());
  // The sources outlive the engine here, as a peer connection's may.
  const auto [camera, screen] = trackSources();
  const auto group = joinGroupSession();
  engine_->startScreenShare({});
  settle();
  ASSERT_TRUE(WaitUntil([&] { return group->frames() >= 2; }, std::chrono::seconds(10)));

  std::atomic<bool> done{false};
  std::vector<std::thread> requesters;
  for (int i = 0; i < 4; ++i) {
    requesters.emplace_back([&, source = i % 2 == 0 ? camera : screen] {
      while (!done.load()) source->GenerateKeyFrame();
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  engine_.reset();
  // Requests after the engine has gone reach nothing of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  done.store(true);
  for (auto& requester : requesters) requester.join();
  camera->GenerateKeyFrame();
  screen->GenerateKeyFrame();
}

TEST_F(ScreenShareTest, TheEncodedSizeFollowsTheCameraTrackAfterItsDownscale) {
  ASSERT_TRUE(buildOneToOneWebRtc());
  VideoEncoderConfig encoder;
  encoder.width = 1280;
  encoder.height = 720;
  engine_->setVideoEncoderConfiguration(encoder);
  engine_->startScreenShare({});
  settle();

  ASSERT_TRUE(WaitUntil([&] { return engine_->getCaptureGeometry().encodedWidth == 1280; },
                        std::chrono::seconds(10)));
  const CaptureGeometry geometry = engine_->getCaptureGeometry();
  EXPECT_EQ(geometry.screenWidth, 1920);
  EXPECT_EQ(geometry.encodedHeight, 720);
  RunOnControlThread(*engine_, [&] {
    EXPECT_TRUE(engine_->webrtcContext()->cameraSource->is_screencast());
  });
  engine_->stopScreenShare();
  settle();
  RunOnControlThread(*engine_, [&] {
    EXPECT_FALSE(engine_->webrtcContext()->cameraSource->is_screencast());
    engine_->releaseWebRTC();
  });
}

TEST_F(ScreenShareTest, TheRenderInterceptorDecidesWhetherARemoteFrameIsDrawn) {
  const auto frame = TinyFrame();
  EXPECT_TRUE(engine_->screenShare().onRemoteVideoFrame("u1", frame));
  std::vector<std::string> seen;
  engine_->setRenderFrameInterceptor(
      [&](const std::shared_ptr<IVideoFrame>& f, const std::string& user) {
        seen.push_back(user + (f == frame ? ":same" : ":other"));
        return user != "u2";
      });
  EXPECT_TRUE(engine_->screenShare().onRemoteVideoFrame("u1", frame));
  EXPECT_FALSE(engine_->screenShare().onRemoteVideoFrame("u2", frame));
  EXPECT_EQ(seen, (std::vector<std::string>{"u1:same", "u2:same"}));
  engine_->setRenderFrameInterceptor({});
  EXPECT_TRUE(engine_->screenShare().onRemoteVideoFrame("u2", frame));
}

}  // namespace
}  // namespace orvan::test
