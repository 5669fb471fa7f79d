// A control window's picture area: the host's picture in a scroll area
// (fitted to the area keeping its aspect ratio, or shown 1:1 and scrolled
// when larger than the area), with the floating toolbar, its menus and the
// statistics box over it.
// The picture is an X window the SDK's renderer draws into, in the top
// level's window (see renderer_host_window.h: the view, its scroll area and
// this area have no windows of their own, so a click waits for no
// activation), so everything over it is a native X window too: siblings of
// the picture's window in the top level's, above it. X stacks sibling
// windows without a compositor (Xvfb included) and clips the renderer's
// drawing to what they leave visible; Qt widgets without a window of their
// own would be painted under the renderer's window and never seen.
// Threads: the Qt main thread.
#pragma once

#include <QObject>
#include <QMenu>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QEvent;

class QPushButton;
class QScrollArea;
class QWidget;

namespace kestov {

class RemoteDisplayControls;
class SessionChrome;
class VideoRenderView;

class ControlWindowChrome : public QObject {
 public:
  struct Hooks {
    std::function<void()> disconnect;
    // The toolbar's 隐私屏.
    std::function<void()> privacy;
  };

  // Places of the More menu, in their order. Each place is filled by one
  // provider (setMoreItems); a place nobody filled adds nothing.
  enum class MoreSlot { kSession, kReceiveFolder, kDock, kLock, kHostTools, kApplication, kCount };

  // `view` moves into the picture area; `display` holds the pop-ups the
  // screen and quality menus mirror.
  ControlWindowChrome(QWidget* parent, VideoRenderView* view, RemoteDisplayControls* display, Hooks hooks);
  ~ControlWindowChrome() override;

  // The widget to put in the window's layout.
  QWidget* area() const { return area_; }
  SessionChrome& chrome() const { return *chrome_; }

  void setMoreItems(MoreSlot slot, std::function<void(QMenu*)> addItems);

  // The host's picture size (0 x 0 until known).
  void setRemoteVideoSize(int width, int height);
  // 1:1 display: the picture in its own pixels, scrolled from its top-left
  // corner; off: fitted to the area.
  void setPixelPerfect(bool on);
  bool pixelPerfect() const { return pixelPerfect_; }
  // The statistics box, while there are statistics and the person wants it.
  void setStatisticsWanted(bool on);
  bool statisticsWanted() const { return statisticsWanted_; }
  // The box's text now (empty hides it).
  void setStatistics(const std::string& text);
  std::string statisticsText() const;

  QScrollArea* scrollArea() const { return scroll_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void adjustPicture();
  void popUp(QMenu* menu, QPushButton* anchor);
  void showScreensMenu(QPushButton* anchor);
  void showQualityMenu(QPushButton* anchor);
  void showMoreMenu(QPushButton* anchor);

  QWidget* area_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  VideoRenderView* view_ = nullptr;
  RemoteDisplayControls* display_ = nullptr;
  Hooks hooks_;
  SessionChrome* chrome_ = nullptr;  // a child of the area
  std::vector<std::function<void(QMenu*)>> more_;
  int remoteWidth_ = 0;
  int remoteHeight_ = 0;
  bool pixelPerfect_ = false;
  bool statisticsWanted_ = true;
  std::string statistics_;
};

}  // namespace kestov
