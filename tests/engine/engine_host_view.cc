#include "engine_host_view.h"

#include <vector>

#include "internal/video_frame.h"
#include "libyuv/convert_argb.h"
#include "orvan/video_renderer.h"
#include "platform/linux/gl_video_renderer.h"
// Xlib last: its macros must not reach the headers above.
#include <X11/Xlib.h>

namespace orvan::test {

RemoteView::RemoteView() = default;

RemoteView::~RemoteView() {
  if (renderer_) renderer_->release();
  renderer_.reset();
  auto* display = static_cast<Display*>(display_);
  if (display == nullptr) return;
  if (window_ != 0) XDestroyWindow(display, window_);
  XCloseDisplay(display);
}

std::string RemoteView::open(const std::string& name, int width, int height) {
  if (display_ != nullptr) return "a view is open already";
  if (width < 2 || height < 2) return "the view needs a size";
  XInitThreads();
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) return "cannot open display " + name;
  display_ = display;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;  // exactly where asked, whatever the window manager
  attributes.background_pixel = 0;
  window_ = XCreateWindow(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(width),
                          static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(display, window_);
  XSync(display, False);
  renderer_ = std::make_unique<GlVideoRenderer>();
  NativeX11View view{display, window_};
  if (const int result = renderer_->initialize(&view); result != 0) {
    renderer_.reset();
    return "GL renderer refused the window: " + std::to_string(result);
  }
  return "";
}

void RemoteView::draw(const std::shared_ptr<IVideoFrame>& frame) {
  if (!renderer_ || !frame) return;
  const std::shared_ptr<IVideoFrame> i420 = frame->toI420();
  if (!i420 || !i420->dataY() || !i420->dataU() || !i420->dataV()) return;
  const int width = i420->width();
  const int height = i420->height();
  std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4);
  libyuv::I420ToARGB(i420->dataY(), i420->strideY(), i420->dataU(), i420->strideU(),
                     i420->dataV(), i420->strideV(), bgra.data(), width * 4, width, height);
  renderer_->renderFrame(
      VideoFrameFactory::createBGRAFrame(bgra.data(), width, height, width * 4,
                                         frame->timestampNs(), 0, bgra.size()));
  lastWidth_ = width;
  lastHeight_ = height;
  drawn_.fetch_add(1);
}

}  // namespace orvan::test
