// The controller's notice that the host's foreground window is on another
// display: a small label over the top of the picture, "「<window>」在「<display>」上
// · 点击切过去", that switches the host's capture there when clicked and hides
// itself after 8 s. It is a native window of its own, so that it stays above
// the renderer's window.
// Threads: the Qt main thread.
#pragma once

#include <functional>
#include <string>

class QPushButton;
class QTimer;
class QWidget;

namespace kestov {

class FocusToast {
 public:
  // Placed over `picture` (a child of `window`); `switchTo` gets the display
  // id of a click.
  FocusToast(QWidget* window, QWidget* picture, std::function<void(int screenId)> switchTo);

  // showFocusToastForScreen:title: `screenName` is the display's title in
  // the display pop-up (nothing shown without one).
  void show(int screenId, const std::string& screenName, const std::string& title);
  void hide();
  // Where the toast may start inside the picture (below a toolbar over it).
  void setTopInPicture(std::function<int()> top) { topInPicture_ = std::move(top); }
  // A "scr:" text of the paired host: "scr:focus=<id>,<title>" shows the
  // toast unless `id` is the display shown (`currentScreenId`), which hides
  // it, as "scr:cur=" does. `screenTitle` names a display ("" when unlisted).
  void followScreenMessage(const std::string& text, int currentScreenId,
                           const std::function<std::string(int)>& screenTitle);
  // -1 while hidden.
  int screenId() const { return screenId_; }
  bool visible() const;
  std::string text() const;

  static constexpr int kHideAfterMs = 8000;

 private:
  QWidget* window_;
  QWidget* picture_;
  std::function<void(int)> switchTo_;
  QPushButton* label_ = nullptr;
  QTimer* hideTimer_ = nullptr;
  int screenId_ = -1;
  std::function<int()> topInPicture_;
};

}  // namespace kestov
