#include "engine_host_view.h"

#include <chrono>

#include "orvan/video_renderer.h"
#include "platform/latched_video_renderer.h"
#include "platform/video_renderer_choice.h"
#include "support/time_code.h"
// Xlib last: its macros must not reach the headers above.
#include <X11/Xlib.h>

namespace orvan::test {

namespace {

int64_t SteadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void TimeCodeLog::note(const IVideoFrame& frame) {
  const int64_t now = SteadyUs();
  // I420 and NV12 carry luma as a plane of their own: read it in place. A
  // whole-picture conversion here would cost the decoder's output thread a
  // few milliseconds per frame and hold back every later frame.
  const bool lumaPlane = frame.type() == VideoFrameType::I420 || frame.type() == VideoFrameType::NV12;
  const std::shared_ptr<IVideoFrame> i420 = lumaPlane ? nullptr : frame.toI420();
  const IVideoFrame& planes = i420 ? *i420 : frame;
  if (!planes.dataY()) return;
  if (planes.width() < TimeCode::kLeft + TimeCode::kWidth ||
      planes.height() < TimeCode::kTop + TimeCode::kHeight) {
    return;
  }
  const int code = TimeCode::read(
      [&](int x, int y) { return planes.dataY()[static_cast<size_t>(y) * planes.strideY() + x]; });
  if (code < 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (code == lastCode_) return;
  lastCode_ = code;
  entries_.push_back({code, now, frame.timestampNs() / 1000});
}

std::vector<TimeCodeLog::Entry> TimeCodeLog::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(entries_, {});
}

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
  // OpenGL where the display has it, unless ORVAN_RENDERER picks the software renderer.
  renderer_ = createPreferredVideoRendererFor(display);
  if (!renderer_) return "no renderer for display " + name;
  if (auto* latched = dynamic_cast<internal::LatchedVideoRenderer*>(renderer_.get())) {
    latched->setPresentedHook([this](const IVideoFrame& frame) { presentedCodes_.note(frame); });
  }
  NativeX11View view{display, window_};
  if (const int result = renderer_->initialize(&view); result != 0) {
    renderer_.reset();
    return "the renderer refused the window: " + std::to_string(result);
  }
  return "";
}

void RemoteView::draw(const std::shared_ptr<IVideoFrame>& frame) {
  if (!renderer_ || !frame) return;
  shownCodes_.note(*frame);
  renderer_->renderFrame(frame);
  lastWidth_ = frame->width();
  lastHeight_ = frame->height();
  drawn_.fetch_add(1);
}

}  // namespace orvan::test
