// What a control window shows over the remote picture: the floating toolbar
// (status dot, device name, 切换屏幕, 画质, 隐私屏, 更多, 断开, and ▲ that folds it
// into a ▼ tab), the statistics box in the bottom-right corner, and the menus
// that mirror the window's pop-ups entry for entry. The widgets are children
// of the picture's container and keep their places when it resizes.
// Threads: the main thread.
#pragma once

#include <QObject>
#include <QPushButton>

#include <functional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QMenu;
class QPushButton;
class QWidget;

namespace kestov {

class SessionChrome : public QObject {
 public:
  struct Actions {
    // Menus pop up just below the button that asked for them.
    std::function<void(QPushButton* anchor)> screens;
    std::function<void(QPushButton* anchor)> quality;
    std::function<void(QPushButton* anchor)> more;
    std::function<void()> privacy;
    std::function<void()> disconnect;
  };

  SessionChrome(QWidget* container, Actions actions);
  ~SessionChrome() override;

  // The device's stored name, else its code ("123 456 789" for nine
  // characters).
  static std::string DisplayName(const std::string& channelId, const std::string& storedName);

  void setName(const std::string& name);
  void setPaired(bool paired);
  // The window's last status text, as the tip of the dot and the name (a
  // control window has no status line).
  void setStatusText(const std::string& text);
  std::string statusText() const { return status_; }
  // The 隐私屏 button: green while on, dimmed while the host has not confirmed
  // that it can.
  void setPrivacy(bool enabled, bool on, const std::string& toolTip);
  // Empty hides the box.
  void setStatistics(const std::string& text);

  void collapse();
  void expand();
  bool collapsed() const { return collapsed_; }
  // Where something placed under the toolbar may start (the bar's bottom, or
  // the tab's while folded).
  int belowToolbar() const;

  // For tests and the window's menus.
  QWidget* bar() const { return bar_; }
  QWidget* tab() const { return tab_; }
  QLabel* statisticsBox() const { return stats_; }
  QPushButton* button(const std::string& text) const;
  std::string name() const { return name_; }
  bool dotGreen() const { return paired_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void layout();

  QWidget* const container_;
  const Actions actions_;
  QWidget* bar_ = nullptr;
  QWidget* dot_ = nullptr;
  QLabel* nameLabel_ = nullptr;
  QPushButton* privacy_ = nullptr;
  std::vector<QWidget*> tail_;
  QPushButton* tab_ = nullptr;
  QLabel* stats_ = nullptr;
  std::string name_;
  std::string status_;
  bool paired_ = false;
  bool collapsed_ = false;
};

// Adds one checkable item per entry of `popup` to `menu`: the selected one
// ticked, each enabled as the pop-up is; choosing one selects that entry and
// runs the pop-up's own action, exactly as a pick in the pop-up would.
void AddPopupItemsToMenu(QComboBox* popup, QMenu* menu);

}  // namespace kestov
