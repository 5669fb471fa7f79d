// One renderer per view, counted holds, unbinding at the last release.
#include "platform/video_renderer_registry.h"
#include "platform/scoped_video_renderer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/renderer_stub.h"

namespace orvan {
namespace {

// Counts its bindings; refuses views listed as broken.
class CountingRenderer : public test::RendererStub {
 public:
  explicit CountingRenderer(std::atomic<int>* live, void* broken) : live_(live), broken_(broken) { ++*live_; }
  ~CountingRenderer() override { --*live_; }
  int initialize(void* view) override {
    if (view == broken_) return -4;
    bound_ = true;
    return 0;
  }
  void release() override { bound_ = false; }
  bool isInitialized() const override { return bound_; }
  int renderFrame(const std::shared_ptr<IVideoFrame>&) override { return 0; }
  int64_t presentedFrameCount() const override { return 0; }

 private:
  std::atomic<int>* live_;
  void* broken_;
  std::atomic<bool> bound_{false};
};

class VideoRendererRegistryTest : public ::testing::Test {
 protected:
  VideoRendererRegistry registry_{[this](void*) -> std::unique_ptr<IVideoRenderer> {
    ++made_;
    if (!canMake_) return nullptr;
    return std::make_unique<CountingRenderer>(&live_, &brokenView_);
  }};
  std::atomic<int> made_{0};
  std::atomic<int> live_{0};
  bool canMake_ = true;
  NativeX11View viewA_;
  NativeX11View viewB_;
  NativeX11View brokenView_;
};

TEST_F(VideoRendererRegistryTest, OneRendererPerViewUntilTheLastRelease) {
  test::LogCapture log;
  const auto first = registry_.acquire(&viewA_);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->isInitialized());
  const auto second = registry_.acquire(&viewA_);
  EXPECT_EQ(first, second);
  EXPECT_EQ(made_.load(), 1);
  EXPECT_EQ(registry_.refs(&viewA_), 2);
  EXPECT_TRUE(log.contains("reused, refs=2"));

  const auto other = registry_.acquire(&viewB_);
  EXPECT_NE(other, first);
  EXPECT_EQ(registry_.size(), 2u);

  registry_.release(&viewA_);
  EXPECT_TRUE(log.contains("still held, refs=1"));
  EXPECT_TRUE(first->isInitialized());
  EXPECT_EQ(registry_.find(&viewA_), first);

  registry_.release(&viewA_);
  EXPECT_TRUE(log.contains("dropped, windows=1"));
  EXPECT_FALSE(first->isInitialized()) << "unbound at the last release";
  EXPECT_FALSE(registry_.find(&viewA_));
  EXPECT_EQ(registry_.refs(&viewA_), 0);
}

TEST_F(VideoRendererRegistryTest, FailuresLeaveNothingRegistered) {
  test::LogCapture log;
  EXPECT_FALSE(registry_.acquire(nullptr));
  EXPECT_FALSE(registry_.find(nullptr));
  EXPECT_FALSE(registry_.acquire(&brokenView_));
  EXPECT_TRUE(log.contains("Renderer failed to initialize for window"));
  EXPECT_EQ(live_.load(), 0) << "the refused renderer is destroyed";
  canMake_ = false;
  EXPECT_FALSE(registry_.acquire(&viewA_));
  EXPECT_TRUE(log.contains("No platform video renderer available"));
  EXPECT_EQ(registry_.size(), 0u);

  registry_.release(&viewB_);
  EXPECT_TRUE(log.contains("(double release?)"));
  registry_.release(nullptr);
  EXPECT_EQ(registry_.size(), 0u);
}

TEST_F(VideoRendererRegistryTest, ConcurrentAcquiresShareOneRenderer) {
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<IVideoRenderer>> got(8);
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = registry_.acquire(&viewA_); });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& renderer : got) EXPECT_EQ(renderer, got[0]);
  EXPECT_EQ(made_.load(), 1);
  EXPECT_EQ(registry_.refs(&viewA_), 8);
  for (size_t i = 0; i < got.size(); ++i) registry_.release(&viewA_);
  got.clear();
  EXPECT_EQ(live_.load(), 0);
}

// A holder keeps one hold on its view: rebinding the same view leaves the
// registry alone, another view gives the old hold back, a view without a
// renderer binds nothing, and the holder's end releases its view.
TEST_F(VideoRendererRegistryTest, ScopedHolderKeepsOneHoldOnItsView) {
  auto holder = std::make_unique<ScopedVideoRenderer>(&registry_);
  holder->reset(&viewA_);
  const std::shared_ptr<IVideoRenderer> first = holder->renderer();
  ASSERT_TRUE(first);
  EXPECT_EQ(holder->view(), &viewA_);
  holder->reset(&viewA_);
  EXPECT_EQ(holder->renderer(), first);
  EXPECT_EQ(made_.load(), 1);
  EXPECT_EQ(registry_.refs(&viewA_), 1);

  holder->reset(&viewB_);
  EXPECT_EQ(registry_.refs(&viewA_), 0);
  EXPECT_FALSE(first->isInitialized()) << "the old view is unbound";
  EXPECT_EQ(registry_.refs(&viewB_), 1);

  holder->reset(&brokenView_);
  EXPECT_EQ(holder->view(), nullptr);
  EXPECT_FALSE(holder->renderer());
  EXPECT_EQ(registry_.size(), 0u);

  holder->reset(&viewA_);
  EXPECT_EQ(registry_.refs(&viewA_), 1);
  holder.reset();
  EXPECT_EQ(registry_.size(), 0u);
}

}  // namespace
}  // namespace orvan
