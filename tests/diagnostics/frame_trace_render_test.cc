// The frame trace through the OpenGL renderer on an Xvfb server: a decoded
// frame handed to the renderer ends as a "presented" row whose monotonic
// times run in stage order.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/frame_trace.h"
#include "internal/video_frame.h"
#include "orvan/main_queue.h"
#include "platform/linux/gl_video_renderer.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/xvfb_display.h"

namespace orvan::test {
namespace {
namespace ft = diagnostics::frame_trace;

TEST(FrameTraceRender, RenderedFrameIsTracedThroughTheRendererStages) {
  XvfbDisplay x(320, 240);
  ASSERT_TRUE(x.ok()) << x.error();
  TempDir dir;
  ft::SetOutputDirectoryForTesting(dir.path());
  ft::SetEnabledForTesting(true);
  {
    const Window window = x.createWindow(160, 120);
    NativeX11View view;
    view.display = x.display();
    view.window = window;
    GlVideoRenderer renderer;
    ASSERT_EQ(renderer.initialize(&view), 0);
    std::vector<uint8_t> pixels(64 * 48 * 4, 200);
    std::shared_ptr<IVideoFrame> frame = VideoFrameFactory::createBGRAFrame(pixels.data(), 64, 48, 64 * 4, 0, 0, 0);
    ft::OnDecoded(frame.get(), -1, 1234, 64, 48, -1, -1, ft::NowUs(), -1);
    ASSERT_EQ(renderer.renderFrame(frame), 0);
    ASSERT_TRUE(WaitUntil([&] { return renderer.presentedFrameCount() > 0; }));
    x.destroyWindow(window);
  }
  MainQueue::runPending();
  std::istringstream csv(ReadFile(ft::CurrentPath()));
  ft::SetEnabledForTesting(false);
  std::string line;
  std::getline(csv, line);
  std::getline(csv, line);
  ASSERT_TRUE(std::getline(csv, line));
  std::vector<std::string> row;
  std::istringstream cells(line);
  for (std::string cell; std::getline(cells, cell, ',');) row.push_back(cell);
  ASSERT_EQ(row.size(), 16u) << line;
  EXPECT_EQ(row[2], "1234");
  EXPECT_EQ(row[10], "presented");
  // decoded, submitted (= render entry), drawn, handed over, present returned, glass
  const int order[] = {7, 8, 12, 13, 14, 15, 9};
  for (size_t i = 1; i < std::size(order); ++i) {
    EXPECT_GE(std::stoll(row[order[i - 1]]), 0) << line;
    EXPECT_LE(std::stoll(row[order[i - 1]]), std::stoll(row[order[i]])) << line;
  }
}

}  // namespace
}  // namespace orvan::test
