// The view and camera operations of one engine, without a call: their
// answers before and after initialize, and a camera that will not start.
#include <gtest/gtest.h>

#include "engine/engine_test_doubles.h"
#include "engine/interactive_engine_impl.h"
#include "platform/camera_capturer.h"
#include "platform/fake_camera_backend.h"
#include "support/renderer_stub.h"
#include "support/wait_until.h"

namespace orvan::test {
namespace {

class CountingRenderer : public RendererStub {
 public:
  int renderFrame(const std::shared_ptr<IVideoFrame>&) override {
    ++frames;
    return 0;
  }
  int64_t presentedFrameCount() const override { return frames.load(); }
  void clear() override { ++clears; }
  std::atomic<int64_t> frames{0};
  std::atomic<int> clears{0};
};

// Counts how often a binding armed its first-frame report.
class ArmCountingRenderer : public RendererStub {
 public:
  int renderFrame(const std::shared_ptr<IVideoFrame>&) override { return 0; }
  int64_t presentedFrameCount() const override { return 0; }
  void setFirstFrameCallback(std::function<void(int, int)>) override { ++arms; }
  std::atomic<int> arms{0};
};

class VideoViewsTest : public EngineTest {
 protected:
  // An engine whose camera is the fake camera "cam0" of `description`.
  std::unique_ptr<InteractiveEngineImpl> engineWithCamera(const std::string& description) {
    std::string error;
    backend_ = internal::FakeCameraBackend::FromDescription(description, &error);
    EXPECT_TRUE(backend_) << error;
    internal::EngineServices s = services();
    s.createCameraCapturer = [this]() -> std::unique_ptr<IVideoCapturer> {
      return std::make_unique<internal::CameraCapturer>(backend_, &selection_);
    };
    return std::make_unique<InteractiveEngineImpl>(std::move(s));
  }

  std::shared_ptr<internal::FakeCameraBackend> backend_;
  internal::CameraDeviceSelection selection_{[this] { return backend_->cameras(); }};
};

TEST_F(VideoViewsTest, AnswersBeforeAndAfterInitialize) {
  auto engine = engineWithCamera("cam0|Fake|320x240|10-15");
  EXPECT_EQ(engine->switchCamera(), ERR_NOT_INITIALIZED) << "no camera before initialize";
  EXPECT_EQ(engine->setupRemoteVideo("bob", std::make_shared<CountingRenderer>(), "nowhere"), ERR_NOT_IN_CHANNEL);
  EXPECT_EQ(engine->clearRemoteVideo("bob", "nowhere"), ERR_NOT_IN_CHANNEL);
  initialize(*engine);
  EXPECT_EQ(engine->setupRemoteVideo("bob", std::make_shared<CountingRenderer>(), ""), ERR_OK);
  EXPECT_EQ(engine->clearRemoteVideo("bob", "default"), ERR_OK);
  EXPECT_EQ(engine->switchCamera(), -1) << "the capturer's own answer: cameras switch through the selection";
  engine->release();
}

TEST_F(VideoViewsTest, AViewBoundAgainToTheSameUserKeepsItsBinding) {
  auto engine = makeEngine();
  initialize(*engine);
  auto view = std::make_shared<ArmCountingRenderer>();
  auto other = std::make_shared<ArmCountingRenderer>();
  auto settle = [&] { RunOnControlThread(*engine, [] {}); };

  EXPECT_EQ(engine->setupRemoteVideo("bob", view, ""), ERR_OK);
  EXPECT_EQ(engine->setupRemoteVideo("bob", view, ""), ERR_OK);
  settle();
  EXPECT_EQ(view->arms.load(), 1) << "the second binding of the same view changed nothing";

  EXPECT_EQ(engine->setupRemoteVideo("bob", other, ""), ERR_OK);
  EXPECT_EQ(engine->clearRemoteVideo("carol", ""), ERR_OK);
  EXPECT_EQ(engine->setupRemoteVideo("carol", view, ""), ERR_OK);
  settle();
  EXPECT_EQ(other->arms.load(), 1) << "another view replaces the binding";
  EXPECT_EQ(view->arms.load(), 2) << "a view moved to another user is bound anew";

  EXPECT_EQ(engine->clearRemoteVideo("carol", ""), ERR_OK);
  EXPECT_EQ(engine->setupRemoteVideo("carol", view, ""), ERR_OK);
  settle();
  EXPECT_EQ(view->arms.load(), 3) << "a cleared binding is made again";
  engine->release();
}

TEST_F(VideoViewsTest, CameraSwitchFeedsThePreviewAndReportsACameraThatWillNotStart) {
  auto engine = engineWithCamera("cam0|Fake|320x240|10-15");
  initialize(*engine);
  auto preview = std::make_shared<CountingRenderer>();
  EXPECT_EQ(engine->setupLocalVideo(preview), ERR_OK);
  EXPECT_EQ(engine->setCameraEnabled(true), ERR_OK);
  EXPECT_TRUE(engine->isCameraEnabled());
  EXPECT_TRUE(WaitUntil([&] { return preview->frames.load() >= 3; })) << "camera frames reach the preview";

  EXPECT_EQ(engine->setCameraEnabled(false), ERR_OK);
  EXPECT_GE(preview->clears.load(), 1) << "nothing feeds the preview any more";
  const int64_t stopped = preview->frames.load();
  EXPECT_FALSE(WaitUntil([&] { return preview->frames.load() > stopped; }, std::chrono::milliseconds(300)));
  EXPECT_EQ(engine->setCameraEnabled(true), ERR_OK) << "the same camera starts again";
  EXPECT_TRUE(WaitUntil([&] { return preview->frames.load() > stopped; }));
  engine->release();
}

TEST_F(VideoViewsTest, ACameraThatWillNotStartIsReported) {
  auto engine = engineWithCamera("cam0|Fake|320x240|10-15|pattern|busy");
  initialize(*engine);
  EXPECT_EQ(engine->setCameraEnabled(true), ERR_CAMERA_NOT_FOUND);
  EXPECT_TRUE(engine->isCameraEnabled()) << "the wish stays";
  engine->release();
}

}  // namespace
}  // namespace orvan::test
