// The platform's video renderer on a view's renderer window, drawing one
// BGRA picture: what the session shows of the host, for view tests.
#pragma once

#include <gtest/gtest.h>

#include <QGuiApplication>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "internal/video_frame.h"
#include "platform/platform_factories.h"
#include "session/view/video_render_view.h"
#include "support/xvfb_display.h"

namespace kestov::test {

class PictureRenderer {
 public:
  // A width x height picture, `colour` at each point.
  PictureRenderer(int width, int height, const std::function<orvan::test::Rgb(int x, int y)>& colour)
      : width_(width), height_(height), bgra_(static_cast<size_t>(width) * height * 4) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const orvan::test::Rgb c = colour(x, y);
        uint8_t* p = &bgra_[(static_cast<size_t>(y) * width + x) * 4];
        p[0] = static_cast<uint8_t>(c.b);
        p[1] = static_cast<uint8_t>(c.g);
        p[2] = static_cast<uint8_t>(c.r);
        p[3] = 255;
      }
    }
  }
  PictureRenderer(const PictureRenderer&) = delete;  // the renderer was handed &native_
  PictureRenderer& operator=(const PictureRenderer&) = delete;

  // Sets up `view`'s renderer window and binds the renderer to it (call
  // under ASSERT_NO_FATAL_FAILURE).
  void start(VideoRenderView& view) {
    renderer_ = orvan::createPlatformVideoRenderer();
    ASSERT_NE(renderer_, nullptr);
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    ASSERT_NE(x11, nullptr);
    native_ = {x11->display(), static_cast<unsigned long>(view.setupRenderer())};
    ASSERT_EQ(renderer_->initialize(&native_), 0);
  }

  // Hands the picture to the renderer again: it draws it later, and a
  // window shown since may want it again.
  void draw() {
    renderer_->renderFrame(
        orvan::VideoFrameFactory::createBGRAFrame(bgra_.data(), width_, height_, width_ * 4, 0, 0, bgra_.size()));
  }

  void release() { renderer_->release(); }

 private:
  const int width_;
  const int height_;
  std::vector<uint8_t> bgra_;
  std::unique_ptr<orvan::IVideoRenderer> renderer_;
  orvan::NativeX11View native_;
};

}  // namespace kestov::test
