// A home view shown on Qt's offscreen platform, fed with sample records,
// recording every callback it fires.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QMouseEvent>

#include <memory>
#include <string>
#include <vector>

#include "home/home_view.h"
#include "support/temp_dir.h"

namespace kestov::test {

class HomeViewFixture {
 public:
  HomeViewFixture() : view_(std::make_unique<VexiHomeView>(nullptr, CoverCache(covers_.path()))) {
    HomeViewCallbacks callbacks;
    auto record = [this](const char* name) {
      return [this, name](const std::string& id) { calls.push_back(std::string(name) + ":" + id); };
    };
    auto record0 = [this](const char* name) { return [this, name] { calls.push_back(name); }; };
    callbacks.onConnect = record("connect");
    callbacks.onSendFile = record("sendFile");
    callbacks.onDisconnect = record("disconnect");
    callbacks.onRemoveRecent = record("removeRecent");
    callbacks.onAddMyDevice = record("addMyDevice");
    callbacks.onRemoveMyDevice = record("removeMyDevice");
    // onRename left unset: its menu item is disabled.
    callbacks.onLogin = record0("login");
    callbacks.onLogout = record0("logout");
    callbacks.onRefreshPin = record0("refreshPin");
    callbacks.onEditPassword = record0("editPassword");
    callbacks.onEditRemoteUnlock = record0("editRemoteUnlock");
    callbacks.onHostSendFile = record0("hostSendFile");
    callbacks.onHostDisconnect = record0("hostDisconnect");
    callbacks.onStartHost = record0("startHost");
    view_->setCallbacks(std::move(callbacks));
    view_->resize(1200, 800);
    view_->show();
    view_->activateWindow();
    QCoreApplication::processEvents();
  }

  // Signed in, host running and controlled, three tiles (the second offline,
  // the third with an open session) and two recent devices.
  void populate() {
    view().setLocalId("999999999");
    view().setHostRunning(true, "123456", true, true);
    view().setAccount("me@example.com");
    std::vector<VexiHomeDevice> tiles;
    tiles.push_back(VexiHomeDevice::deviceWithId("111111111", "● 书房", QImage()));
    tiles.push_back(VexiHomeDevice::deviceWithId("222222222", "○ 客厅", QImage()));
    tiles[1].offline = true;
    tiles[1].detail = "离线";
    tiles.push_back(VexiHomeDevice::deviceWithId("333333333", "● 办公室", QImage()));
    view().setMyDevices(tiles);
    view().setActiveSessionDevices({"333333333"});
    view().setRecent({"444444444", "999999999", "555555555"});
  }

  VexiHomeView& view() { return *view_; }
  const std::string& coverFolder() const { return covers_.path(); }

  void mouse(QEvent::Type type, QPointF point, Qt::MouseButton button = Qt::LeftButton) {
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
    QMouseEvent event(type, point, view_->mapToGlobal(point), button, held, Qt::NoModifier);
    QCoreApplication::sendEvent(view_.get(), &event);
  }
  void click(QPointF point) {
    mouse(QEvent::MouseButtonPress, point);
    mouse(QEvent::MouseButtonRelease, point);
  }
  void move(QPointF point) {
    QMouseEvent event(QEvent::MouseMove, point, view_->mapToGlobal(point), Qt::NoButton, Qt::NoButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(view_.get(), &event);
  }

  std::vector<std::string> calls;

 private:
  orvan::test::TempDir covers_;
  std::unique_ptr<VexiHomeView> view_;
};

}  // namespace kestov::test
