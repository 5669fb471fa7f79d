// The renderer choice as a table: ORVAN_RENDERER's value and whether OpenGL
// works decide which renderer is made.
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
  struct Case {
    const char* setting;
    bool openGl;
    const char* made;  // "" for none
    bool openGlAsked;
    const char* logged;
  };
  const Case cases[] = {
      {"", true, "gl", true, "using the OpenGL renderer"},
      {"", false, "software", true, "OpenGL unavailable → falling back to the XShm renderer"},
      {"metal", true, "gl", true, "using the OpenGL renderer"},
      {"metal", false, "", true, "ORVAN_RENDERER=metal forced but OpenGL unavailable"},
      {"avsamplelayer", true, "software", false, "ORVAN_RENDERER=avsamplelayer → using the XShm renderer"},
      {"avsamplelayer", false, "software", false, "ORVAN_RENDERER=avsamplelayer"},
      // Exact, case-sensitive comparisons: anything else is "unset".
      {"Metal", false, "software", true, "falling back"},
      {"AVSampleLayer", true, "gl", true, "using the OpenGL renderer"},
      {"gl", false, "software", true, "falling back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.setting + "' openGl=" + (c.openGl ? "yes" : "no"));
    test::LogCapture log;
    bool asked = false;
    internal::RendererMakers makers{[] { return std::make_unique<NamedRenderer>("gl"); },
                                    [] { return std::make_unique<NamedRenderer>("software"); }};
    const auto renderer = internal::ChooseVideoRenderer(
        c.setting,
        [&] {
          asked = true;
          return c.openGl;
        },
        makers);
    EXPECT_EQ(renderer ? renderer->sinkName() : "", c.made);
    EXPECT_EQ(asked, c.openGlAsked);
    EXPECT_TRUE(log.contains(c.logged));
  }
}

}  // namespace
}  // namespace orvan
