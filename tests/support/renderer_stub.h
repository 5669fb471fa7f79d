// A video renderer for tests that only look at the frames they are given:
// every operation but renderFrame does nothing.
#pragma once

#include <functional>
#include <memory>

#include "orvan/video_renderer.h"

namespace orvan::test {

class RendererStub : public IVideoRenderer {
 public:
  int initialize(void*) override { return 0; }
  void release() override {}
  bool isInitialized() const override { return true; }
  void setMirror(bool) override {}
  bool isMirror() const override { return false; }
  void setScaleMode(VideoScaleMode) override {}
  VideoScaleMode getScaleMode() const override { return VideoScaleMode::Fit; }
  void setRotation(int) override {}
  int getRotation() const override { return 0; }
  void clear() override {}
  void setFirstFrameCallback(std::function<void(int, int)>) override {}
  int getWidth() const override { return 0; }
  int getHeight() const override { return 0; }
};

}  // namespace orvan::test
