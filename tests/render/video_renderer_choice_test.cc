// The renderer choice as a table: ORVAN_RENDERER's value and what OpenGL
// offers (none, a GPU, a CPU rasteriser, an indirect context) decide which
// renderer is made, and the log says why.
#include "platform/video_renderer_choice.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/renderer_stub.h"

namespace orvan {
namespace {

class NamedRenderer : public test::RendererStub {
 public:
  explicit NamedRenderer(std::string name) : name_(std::move(name)) {}
  int renderFrame(const std::shared_ptr<IVideoFrame>&) override { return 0; }
  int64_t presentedFrameCount() const override { return 0; }
  std::string sinkName() const override { return name_; }

 private:
  std::string name_;
};

TEST(VideoRendererChoiceTest, SettingAndOpenGlDecideTheRenderer) {
  enum OpenGl { kNone, kGpu, kCpu, kIndirect };
  struct Case {
    const char* setting;
    OpenGl openGl;
    const char* made;  // "" for none
    bool openGlAsked;
    const char* logged;
  };
  const Case cases[] = {
      {"", kGpu, "gl", true, "using the OpenGL renderer (GLX, SomeGPU)"},
      {"", kNone, "software", true, "OpenGL unavailable → falling back to the XShm renderer"},
      {"", kCpu, "software", true, "OpenGL is rasterised by the CPU (llvmpipe) → using the XShm renderer"},
      {"", kIndirect, "software", true, "the OpenGL context is indirect (SomeGPU, drawn by the X server)"},
      // The application's request for the GPU renderer: without a GPU behind
      // OpenGL, or without OpenGL at all, the picture is still drawn.
      {"metal", kGpu, "gl", true, "using the OpenGL renderer"},
      {"metal", kCpu, "software", true,
       "ORVAN_RENDERER=metal asks for the GPU renderer, but OpenGL is rasterised by the CPU (llvmpipe) → using "
       "the XShm renderer"},
      {"metal", kIndirect, "software", true, "ORVAN_RENDERER=metal asks for the GPU renderer, but the OpenGL "
                                             "context is indirect"},
      {"metal", kNone, "software", true,
       "ORVAN_RENDERER=metal asks for the GPU renderer, but OpenGL is unavailable → using the XShm renderer"},
      // OpenGL whatever draws it.
      {"opengl", kCpu, "gl", true, "ORVAN_RENDERER=opengl → using the OpenGL renderer (GLX, llvmpipe)"},
      {"opengl", kIndirect, "gl", true, "(GLX, SomeGPU, indirect)"},
      {"opengl", kGpu, "gl", true, "ORVAN_RENDERER=opengl → using the OpenGL renderer"},
      {"opengl", kNone, "", true, "ORVAN_RENDERER=opengl forced but OpenGL unavailable"},
      {"avsamplelayer", kGpu, "software", false, "ORVAN_RENDERER=avsamplelayer → using the XShm renderer"},
      {"avsamplelayer", kNone, "software", false, "ORVAN_RENDERER=avsamplelayer"},
      // Exact, case-sensitive comparisons: anything else is "unset".
      {"Metal", kNone, "software", true, "falling back"},
      {"Metal", kCpu, "software", true, "rasterised by the CPU"},
      {"AVSampleLayer", kGpu, "gl", true, "using the OpenGL renderer"},
      {"OpenGL", kCpu, "software", true, "rasterised by the CPU"},
      {"gl", kNone, "software", true, "falling back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.setting + "' openGl=" + std::to_string(c.openGl));
    test::LogCapture log;
    bool asked = false;
    internal::RendererMakers makers{[] { return std::make_unique<NamedRenderer>("gl"); },
                                    [] { return std::make_unique<NamedRenderer>("software"); }};
    const auto probe = [&] {
      asked = true;
      internal::OpenGlSupport support;
      support.usable = c.openGl != kNone;
      support.softwareRasterizer = c.openGl == kCpu;
      support.indirect = c.openGl == kIndirect;
      support.renderer = c.openGl == kCpu ? "llvmpipe" : "SomeGPU";
      return support;
    };
    const auto renderer = internal::MakeRenderer(internal::ChooseRendererKind(c.setting, probe), makers);
    EXPECT_EQ(renderer ? renderer->sinkName() : "", c.made);
    EXPECT_EQ(asked, c.openGlAsked);
    EXPECT_TRUE(log.contains(c.logged));
  }
}

}  // namespace
}  // namespace orvan
