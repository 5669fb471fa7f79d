// The home window's content: the left panel about this machine as a host
// (device code, PIN, access password, remote lock, host state, account box)
// and the scrolled right area (the connect card with the device-code input,
// the account's device tiles, the recent connections). One custom-drawn
// widget: it lays out its controls itself (home_layout.h), paints them
// (home_painter.h) and hands every action to its owner through callbacks.
// The owner feeds it state through the setters.
//
// Threads: main thread only (a QWidget).
#pragma once

#include <QImage>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "home/cover_cache.h"
#include "home/home_device.h"
#include "home/home_layout.h"
#include "home/home_menu.h"
#include "home/home_model.h"
#include "home/home_painter.h"

class QLineEdit;
class QMenu;

namespace kestov {

// What the view asks of its owner. An unset callback leaves its control
// doing nothing (and its menu item disabled).
struct HomeViewCallbacks {
  std::function<void(const std::string& deviceId)> onConnect;         // connect button, Return, tile, card, "连接"
  std::function<void(const std::string& deviceId)> onSendFile;        // a tile's "传文件", "传文件…"
  std::function<void(const std::string& deviceId)> onDisconnect;      // a tile's "断开连接"
  std::function<void(const std::string& deviceId)> onRemoveRecent;    // "从列表移除"
  std::function<void(const std::string& deviceId)> onRename;          // "重命名…"
  std::function<void()> onLogin;                                      // account button, signed out
  std::function<void()> onLogout;                                     // account button, signed in
  std::function<void(const std::string& deviceId)> onAddMyDevice;     // "加入我的设备"
  std::function<void(const std::string& deviceId)> onRemoveMyDevice;  // "从我的设备移除"
  std::function<void()> onRefreshPin;
  std::function<void()> onEditPassword;
  std::function<void()> onEditRemoteUnlock;
  std::function<void()> onHostSendFile;    // "发送文件给对方"
  std::function<void()> onHostDisconnect;  // "断开"
  std::function<void()> onStartHost;       // "开启远程协助"
};

class VexiHomeView : public QWidget {
 public:
  // `covers` is where recent devices' covers are read from.
  explicit VexiHomeView(QWidget* parent = nullptr, CoverCache covers = CoverCache());
  ~VexiHomeView() override;

  void setCallbacks(HomeViewCallbacks callbacks) { callbacks_ = std::move(callbacks); }

  // This machine's device code (or its install id until the code is known).
  void setLocalId(const std::string& id);
  // No change (and no redraw) when all four are as shown.
  void setHostRunning(bool running, const std::string& pin, bool online, bool controlled);
  // Recent device ids, newest first; their covers are read again.
  void setRecent(const std::vector<std::string>& ids);
  void setMyDevices(const std::vector<VexiHomeDevice>& devices);
  // The signed-in e-mail; "" signs out and drops the device tiles.
  void setAccount(const std::string& email);
  // Display names of recent devices.
  void setDeviceNames(const std::map<std::string, std::string>& names);
  // Devices with an open control session (overlay, "断开连接").
  void setActiveSessionDevices(const std::set<std::string>& ids);
  void setAccessPassword(const std::string& password);
  void setRemoteUnlockEnabled(bool enabled);
  // The status line at the bottom of the left panel.
  void setStatus(const std::string& status);
  // Reads the covers of the recent devices from the cover cache again.
  void reloadCovers();
  void focusInput();
  bool loggedIn() const { return model_.loggedIn(); }

  // For the owner's tools and tests.
  const HomeModel& model() const { return model_; }
  const HomeLayout& layout() const { return layout_; }
  HomeHit hot() const { return hot_; }
  HomeHit hitTestPoint(QPointF point) const;
  QLineEdit* input() const { return edit_; }
  // The context menu at `point` (none where there is no menu).
  std::unique_ptr<QMenu> menuAt(QPointF point);
  // Paints the view into `painter` as on screen (offscreen images).
  void paintTo(QPainter& painter, std::vector<HomeDrawnText>* texts = nullptr) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void apply(HomeChange change);
  void relayout();
  void layoutHome();
  HomeHitState hitState() const;
  void setHot(HomeHit hit);
  QRectF hitRect(HomeHit hit) const;  // what changes when `hit` is hovered
  void activate(HomeHit hit);
  void runMenuAction(HomeMenuAction action, const std::string& deviceId);
  void connectText(const QString& text);
  void connectTo(const std::string& deviceId);
  void copyHostDetails();

  HomeModel model_;
  HomeLayout layout_;
  mutable HomeImageCache images_;  // covers ready to draw
  CoverCache covers_;
  HomeViewCallbacks callbacks_;
  QLineEdit* edit_ = nullptr;
  QTimer copiedTimer_;
  double scrollY_ = 0;
  HomeHit hot_, pressed_;
};

}  // namespace kestov
