// The host's cursor on one Xvfb display, read through XFixes and sent as the
// session's texts, drawn by the controller's view on another: shape (with its
// hotspot), the host's own moves, the controller's pointer, hiding.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>

#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>

#include <memory>
#include <string>

#include "fake_scheduler.h"
#include "session/cursor/host_cursor_reporter.h"
#include "session/cursor/remote_cursor_reader.h"
#include "session/host/x11_cursor_source.h"
#include "session/host/x11_input_injector.h"
#include "session/protocol/control_message.h"
#include "session/view/mouse_overlay.h"
#include "session/view/video_render_view.h"
#include "support/wait_until.h"
#include "support/xvfb_display.h"
#include "x11/picture_renderer.h"
#include "x11/qt_on_xvfb.h"

namespace kestov {
namespace {

using orvan::test::WaitUntil;

// The current cursor of a display as XFixes gives it, straight alpha.
CursorImage CurrentCursor(Display* display) {
  CursorImage image;
  XFixesCursorImage* cursor = XFixesGetCursorImage(display);
  if (cursor == nullptr) return image;
  image.width = cursor->width;
  image.height = cursor->height;
  image.hotspotX = cursor->xhot;
  image.hotspotY = cursor->yhot;
  for (int i = 0; i < cursor->width * cursor->height; ++i) {
    const unsigned long p = cursor->pixels[i];
    image.bgra.insert(image.bgra.end(), {static_cast<uint8_t>(p), static_cast<uint8_t>(p >> 8),
                                         static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 24)});
  }
  XFree(cursor);
  UnpremultiplyBgra(&image.bgra);
  return image;
}

class RemoteCursorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::QtOnXvfb::Start();
    // As the application sets it: native windows leave their siblings alone.
    QApplication::setAttribute(Qt::AA_DontCreateNativeWidgetSiblings);
    controller_ = test::QtOnXvfb::display();
  }
  static void TearDownTestSuite() {
    test::QtOnXvfb::Stop();
    controller_ = nullptr;
  }

  bool pumpUntil(const std::function<bool()>& condition) {
    return WaitUntil([&] {
      QCoreApplication::processEvents();
      scheduler_.advance(HostCursorReporter::kPositionPollSeconds);
      return condition();
    });
  }

  static orvan::test::XvfbDisplay* controller_;
  testing::FakeScheduler scheduler_;
};

orvan::test::XvfbDisplay* RemoteCursorTest::controller_ = nullptr;

TEST_F(RemoteCursorTest, TheHostsCursorIsDrawnOverThePictureWithItsShapeAndHotspot) {
  ASSERT_TRUE(controller_->ok()) << controller_->error();
  orvan::test::XvfbDisplay host(800, 600);
  ASSERT_TRUE(host.ok()) << host.error();
  Display* hostX = host.display();
  // A window with the crosshair cursor on the host; the root keeps its own.
  const Window window = host.createWindowAt(100, 100, 300, 300, {0, 0, 255});
  XDefineCursor(hostX, window, XCreateFontCursor(hostX, XC_crosshair));
  XWarpPointer(hostX, None, DefaultRootWindow(hostX), 0, 0, 0, 0, 50, 50);
  XSync(hostX, False);

  // The controller's pointer stays away from the view until the end.
  std::string error;
  auto local = X11InputInjector::Open(controller_->name(), &error);
  ASSERT_NE(local, nullptr) << error;
  local->moveTo({700, 500});

  // 400x300 showing the host's 800x600: half size, no bars.
  VideoRenderView view;
  view.setGeometry(0, 0, 400, 300);
  view.setRemoteVideoSize(800, 600);
  view.show();
  ASSERT_TRUE(pumpUntil([&] { return view.isVisible(); }));
  const QPoint origin = view.mapToGlobal(QPoint(0, 0));
  // The SDK's renderer draws green over the whole view, in a window of its own.
  test::PictureRenderer green(80, 60, [](int, int) { return orvan::test::Rgb{0, 255, 0}; });
  ASSERT_NO_FATAL_FAILURE(green.start(view));

  // Host -> texts -> controller, as the dispatcher hands them on.
  RemoteCursorReader reader(&view);
  int shapesSent = 0;
  auto source = X11CursorSource::Open(host.name(), &error);
  ASSERT_NE(source, nullptr) << error;
  HostCursorReporter::Hooks hooks;
  hooks.send = [&](const std::string& text) {
    if (StartsWith(text, kCursorFamily)) {
      ++shapesSent;
      reader.handleCursorMessage(AfterPrefix(text, kCursorFamily));
    } else if (StartsWith(text, kCursorPosFamily)) {
      reader.handleCursorPositionMessage(AfterPrefix(text, kCursorPosFamily));
    }
    return true;
  };
  hooks.geometry = [] { return std::optional<CaptureGeometry>(CaptureGeometry{0, 0, 800, 600, 800, 600}); };
  HostCursorReporter reporter(*source, scheduler_, std::move(hooks));
  reporter.start();

  const MouseOverlay& overlay = view.mouseOverlay();
  const CursorImage rootCursor = CurrentCursor(hostX);
  ASSERT_GT(rootCursor.width, 0);
  // The host's pointer at (50, 50): the centre of that pixel in the view.
  ASSERT_TRUE(pumpUntil([&] { return overlay.isVisible() && overlay.cursorPosition() == QPoint(25, 25); }));
  EXPECT_TRUE(view.remoteCursorHostVisible());
  EXPECT_EQ(overlay.hotspot(), QPoint(rootCursor.hotspotX, rootCursor.hotspotY));

  // The host's pointer goes over the window: its crosshair comes over.
  XWarpPointer(hostX, None, DefaultRootWindow(hostX), 0, 0, 0, 0, 250, 210);
  XSync(hostX, False);
  CursorImage crosshair;
  ASSERT_TRUE(WaitUntil([&] {
    crosshair = CurrentCursor(hostX);
    return crosshair.bgra != rootCursor.bgra;
  }));
  const int before = shapesSent;
  ASSERT_TRUE(pumpUntil([&] {
    return overlay.cursorPosition() == QPoint(125, 105) && overlay.hotspot() == QPoint(crosshair.hotspotX, crosshair.hotspotY) &&
           overlay.cursorImage().width() == crosshair.width;
  }));
  EXPECT_GE(shapesSent, before + 1);
  const QImage& drawn = overlay.cursorImage();
  ASSERT_EQ(drawn.height(), crosshair.height);
  int opaque = 0;
  for (int y = 0; y < crosshair.height; ++y) {
    for (int x = 0; x < crosshair.width; ++x) {
      const uint8_t* p = &crosshair.bgra[(static_cast<size_t>(y) * crosshair.width + x) * 4];
      ASSERT_EQ(drawn.pixel(x, y), qRgba(p[2], p[1], p[0], p[3])) << x << "," << y;
      opaque += p[3] == 255;
    }
  }
  EXPECT_GT(opaque, 0);
  // On the screen: the cursor's opaque pixels over the picture, the picture
  // through its transparent ones, the hotspot at the host pointer's place.
  const QPoint topLeft = QPoint(125, 105) - QPoint(crosshair.hotspotX, crosshair.hotspotY);
  EXPECT_EQ(overlay.geometry().topLeft(), topLeft);
  const Window viewWindow = static_cast<Window>(view.winId());
  EXPECT_TRUE(pumpUntil([&] {
    green.draw();
    const orvan::test::Screenshot shot = controller_->capture(viewWindow);
    if (shot.empty()) return false;
    for (int y = 0; y < crosshair.height; ++y) {
      for (int x = 0; x < crosshair.width; ++x) {
        const uint8_t* p = &crosshair.bgra[(static_cast<size_t>(y) * crosshair.width + x) * 4];
        const orvan::test::Rgb at = shot.at(topLeft.x() + x, topLeft.y() + y);
        if (p[3] == 255 && (std::abs(at.r - p[2]) > 8 || std::abs(at.g - p[1]) > 8 || std::abs(at.b - p[0]) > 8)) {
          return false;
        }
        if (p[3] == 0 && !(at.g > 200 && at.r < 50 && at.b < 50)) return false;
      }
    }
    return true;
  })) << "the overlay does not show the host's cursor over the picture" << [&] {
    const orvan::test::Screenshot shot = controller_->capture(viewWindow);
    std::string map = "\n";
    for (int y = -2; y < crosshair.height + 2 && !shot.empty(); ++y) {
      for (int x = -2; x < crosshair.width + 2; ++x) {
        const orvan::test::Rgb at = shot.at(topLeft.x() + x, topLeft.y() + y);
        const bool inside = x >= 0 && y >= 0 && x < crosshair.width && y < crosshair.height;
        const int alpha = inside ? crosshair.bgra[(static_cast<size_t>(y) * crosshair.width + x) * 4 + 3] : 0;
        const char seen = at.g > 200 && at.r < 50 ? 'g' : at.r > 200 && at.g > 200 ? 'W' : at.r < 50 && at.g < 50 && at.b < 50 ? 'B' : '?';
        map += alpha == 255 ? static_cast<char>(seen - ('A' <= seen && seen <= 'Z' ? 0 : 32)) : seen;
      }
      map += "\n";
    }
    return map;
  }();

  // An unchanged cursor sends nothing more (until the resends after the grant).
  const int settled = shapesSent;
  for (int i = 0; i < 10; ++i) scheduler_.advance(HostCursorReporter::kShapePollSeconds);
  EXPECT_LE(shapesSent, settled + 2);

  // The controller's pointer over the picture leads; the local one hides there.
  local->moveTo({static_cast<double>(origin.x() + 300), static_cast<double>(origin.y() + 200)});
  ASSERT_TRUE(pumpUntil([&] { return overlay.cursorPosition() == QPoint(300, 200) && overlay.isVisible(); }));
  EXPECT_EQ(view.cursor().shape(), Qt::BlankCursor);
  // The server shows no local pointer there (the renderer's window inherits
  // the view's cursor).
  EXPECT_TRUE(pumpUntil([&] {
    const CursorImage shown = CurrentCursor(controller_->display());
    if (shown.bgra.empty()) return false;
    for (size_t i = 3; i < shown.bgra.size(); i += 4) {
      if (shown.bgra[i] != 0) return false;
    }
    return true;
  }));

  // The host hides its cursor: so does the view, and the local pointer is back.
  const std::string id = std::to_string(reporter.shapeId());
  reporter.stop();
  reader.handleCursorMessage("0|0|0|" + id);
  QCoreApplication::processEvents();
  EXPECT_FALSE(overlay.isVisible());
  EXPECT_NE(view.cursor().shape(), Qt::BlankCursor);

  // Shown again, with bars above and below the picture (400x200 at y 50):
  // over a bar neither cursor is drawn by the view.
  reader.handleCursorMessage("0|0|1|" + id);
  view.setRemoteVideoSize(800, 400);
  local->moveTo({static_cast<double>(origin.x() + 200), static_cast<double>(origin.y() + 150)});
  ASSERT_TRUE(pumpUntil([&] { return overlay.cursorPosition() == QPoint(200, 150) && overlay.isVisible(); }));
  local->moveTo({static_cast<double>(origin.x() + 200), static_cast<double>(origin.y() + 20)});
  EXPECT_TRUE(pumpUntil([&] { return !overlay.isVisible() && view.cursor().shape() != Qt::BlankCursor; }));
  green.release();
}

}  // namespace
}  // namespace kestov
