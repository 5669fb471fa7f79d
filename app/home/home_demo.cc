// kestov-home-demo: the home view with sample devices, for a developer to
// look at and click through (callbacks print what they were asked), or
// painted into a PNG without a display.
#include <QApplication>
#include <QImage>
#include <QPainter>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "account/account_records.h"
#include "home/home_samples.h"
#include "home/home_tiles.h"
#include "home/home_view.h"

namespace {

constexpr const char* kUsage =
    "usage: kestov-home-demo [--png FILE] [--width W] [--height H] [--devices N]\n"
    "  Shows the home view with N sample devices (default 7); with --png, paints\n"
    "  it into FILE instead (no display needed) and exits.\n";

bool ParseInt(const char* text, int min, int max, int& out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (!end || *end || value < min || value > max) return false;
  out = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string png;
  int width = 1200, height = 800, count = 7;
  for (int i = 1; i < argc; ++i) {
    const bool more = i + 1 < argc;
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!std::strcmp(argv[i], "--png") && more) {
      png = argv[++i];
    } else if (!std::strcmp(argv[i], "--width") && more && ParseInt(argv[i + 1], 320, 8192, width)) {
      ++i;
    } else if (!std::strcmp(argv[i], "--height") && more && ParseInt(argv[i + 1], 240, 16384, height)) {
      ++i;
    } else if (!std::strcmp(argv[i], "--devices") && more && ParseInt(argv[i + 1], 0, 1000, count)) {
      ++i;
    } else {
      std::fprintf(stderr, "kestov-home-demo: bad argument %s\n%s", argv[i], kUsage);
      return 2;
    }
  }
  if (!png.empty()) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);

  std::vector<kestov::VexiAccountDevice> devices;
  for (int i = 0; i < count; ++i) {
    kestov::VexiAccountDevice device;
    device.deviceId = std::to_string(100000000 + i * 12345679);
    device.name = i % 3 == 0 ? "" : "设备 " + std::to_string(i + 1);
    device.mine = true;
    device.online = i % 4 != 1;
    device.controlled = device.online && i % 5 == 2;
    devices.push_back(device);
  }
  kestov::HomeTiles tiles = kestov::MakeHomeTiles(devices, nullptr, kestov::CoverCache());
  for (size_t i = 0; i < tiles.tiles.size(); ++i) {
    if (i % 2 == 0) tiles.tiles[i].cover = kestov::SampleCover(static_cast<int>(i));
  }

  kestov::VexiHomeView view;
  kestov::HomeViewCallbacks callbacks;
  auto print = [](const char* name) {
    return [name](const std::string& id) { std::fprintf(stderr, "%s %s\n", name, id.c_str()); };
  };
  auto print0 = [](const char* name) { return [name] { std::fprintf(stderr, "%s\n", name); }; };
  callbacks.onConnect = print("connect");
  callbacks.onSendFile = print("sendFile");
  callbacks.onDisconnect = print("disconnect");
  callbacks.onRemoveRecent = print("removeRecent");
  callbacks.onRename = print("rename");
  callbacks.onAddMyDevice = print("addMyDevice");
  callbacks.onRemoveMyDevice = print("removeMyDevice");
  callbacks.onLogin = print0("login");
  callbacks.onLogout = print0("logout");
  callbacks.onRefreshPin = print0("refreshPin");
  callbacks.onEditPassword = print0("editPassword");
  callbacks.onEditRemoteUnlock = print0("editRemoteUnlock");
  callbacks.onHostSendFile = print0("hostSendFile");
  callbacks.onHostDisconnect = print0("hostDisconnect");
  callbacks.onStartHost = print0("startHost");
  view.setCallbacks(std::move(callbacks));
  view.resize(width, height);
  view.setLocalId("987654321");
  view.setHostRunning(true, "482915", true, false);
  view.setAccessPassword("kestov2026");
  view.setAccount("demo@example.com");
  view.setDeviceNames({{"555000111", "家里的电脑"}});
  view.setMyDevices(tiles.tiles);
  if (count > 2) view.setActiveSessionDevices({devices[2].deviceId});
  view.setRecent({"555000111", "987654321", "a1b2c3d4e5f60718293a4b5c6d7e8f90"});
  view.setStatus("已登录");

  if (!png.empty()) {
    QImage image(view.size(), QImage::Format_RGB32);
    QPainter painter(&image);
    view.paintTo(painter);
    painter.end();
    if (!image.save(QString::fromStdString(png), "PNG")) {
      std::fprintf(stderr, "kestov-home-demo: cannot write %s\n", png.c_str());
      return 1;
    }
    return 0;
  }
  view.setWindowTitle(QStringLiteral("LorrumVexi"));
  view.show();
  return app.exec();
}
