#include "session/dock/host_dock_reader.h"

#include <unistd.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QPainter>

#include <map>

#include "wire/base64.h"

namespace kestov {
namespace {

std::string PngBase64(const QImage& source) {
  if (source.isNull()) return {};
  QImage canvas(kDockIconPixels, kDockIconPixels, QImage::Format_ARGB32);
  canvas.fill(Qt::transparent);
  const QImage scaled =
      source.scaled(kDockIconPixels, kDockIconPixels, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  QPainter painter(&canvas);
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  painter.drawImage((kDockIconPixels - scaled.width()) / 2, (kDockIconPixels - scaled.height()) / 2, scaled);
  painter.end();
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!canvas.save(&buffer, "PNG")) return {};
  return orvan::wire::Base64Encode(reinterpret_cast<const uint8_t*>(png.constData()), static_cast<size_t>(png.size()));
}

std::string ExecutableOf(long pid) {
  if (pid <= 0) return {};
  char target[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  return std::string(target, static_cast<size_t>(n));
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
  return name;
}

}  // namespace

std::string DockIconFromArgb(int width, int height, const std::vector<uint32_t>& argb) {
  if (width <= 0 || height <= 0 || argb.size() < static_cast<size_t>(width) * static_cast<size_t>(height)) return {};
  QImage image(width, height, QImage::Format_ARGB32);
  for (int y = 0; y < height; ++y) {
    auto* line = reinterpret_cast<uint32_t*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) line[x] = argb[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
  }
  return PngBase64(image);
}

std::string DockIconFromName(const std::string& icon) {
  if (icon.empty()) return {};
  std::vector<std::string> candidates;
  if (icon[0] == '/') {
    candidates.push_back(icon);
  } else if (icon.find('/') == std::string::npos) {
    for (const char* size : {"64x64", "128x128", "48x48", "256x256", "32x32"}) {
      candidates.push_back(std::string("/usr/share/icons/hicolor/") + size + "/apps/" + icon + ".png");
    }
    candidates.push_back("/usr/share/pixmaps/" + icon + ".png");
  }
  for (const std::string& path : candidates) {
    QImage image(QString::fromStdString(path));
    if (!image.isNull()) return PngBase64(image);
  }
  return {};
}

HostDockReader::HostDockReader(X11AppWindows& windows, std::vector<std::string> favourites,
                               std::vector<std::string> folders)
    : windows_(windows), favourites_(std::move(favourites)), folders_(std::move(folders)) {}

DockSnapshot HostDockReader::read(const std::set<std::string>& skipIcons) {
  struct Item {
    DockEntry entry;
    unsigned long window = 0;
    std::vector<std::string> command;
    const AppWindow* app = nullptr;
    std::string iconName;
  };
  const std::vector<AppWindow> running = windows_.windows();
  std::vector<Item> favourites;
  for (const std::string& path : favourites_) {
    std::optional<DesktopEntry> entry = ReadDesktopEntry(path);
    if (!entry) continue;
    Item item;
    item.entry.title = entry->name;
    item.entry.path = path;
    item.iconName = entry->icon;
    if (auto args = SplitExec(entry->exec)) item.command = *args;
    favourites.push_back(std::move(item));
  }
  std::vector<Item> others;
  std::map<std::string, size_t> byPath;
  for (size_t i = 0; i < favourites.size(); ++i) byPath[favourites[i].entry.path] = i;
  for (const AppWindow& app : running) {
    std::optional<DesktopEntry> entry = FindEntryForWindow(folders_, app.instance, app.wmClass);
    // A favourite matches by its own StartupWMClass or file name too.
    std::string path = entry ? entry->path : std::string();
    if (path.empty()) {
      for (const Item& f : favourites) {
        std::optional<DesktopEntry> fe = ReadDesktopEntry(f.entry.path);
        if (fe && !app.wmClass.empty() && (fe->startupWmClass == app.wmClass || fe->startupWmClass == app.instance)) {
          path = f.entry.path;
        }
      }
    }
    if (path.empty()) path = ExecutableOf(app.pid);
    if (path.empty()) continue;
    auto known = byPath.find(path);
    Item* item = nullptr;
    if (known != byPath.end()) {
      item = known->second < favourites.size() ? &favourites[known->second] : &others[known->second - favourites.size()];
    } else {
      Item fresh;
      fresh.entry.path = path;
      fresh.entry.title = entry ? entry->name : !app.title.empty() ? app.title : BaseName(path);
      if (entry) {
        fresh.iconName = entry->icon;
        if (auto args = SplitExec(entry->exec)) fresh.command = *args;
      }
      others.push_back(std::move(fresh));
      byPath[path] = favourites.size() + others.size() - 1;
      item = &others.back();
    }
    if (!item->entry.running) {
      item->entry.running = true;
      item->window = app.id;
      item->app = &app;
    }
  }
  DockSnapshot snapshot;
  long x = 0;
  auto add = [&](Item& item) {
    item.entry.x = x++;
    if (!skipIcons.count(item.entry.path)) {
      if (item.app && !item.app->iconArgb.empty()) {
        item.entry.iconBase64 = DockIconFromArgb(item.app->iconWidth, item.app->iconHeight, item.app->iconArgb);
      }
      if (item.entry.iconBase64.empty()) item.entry.iconBase64 = DockIconFromName(item.iconName);
    }
    snapshot.entries.push_back(item.entry);
    snapshot.windows.push_back(item.window);
    snapshot.commands.push_back(item.command);
  };
  for (Item& item : favourites) add(item);
  if (!favourites.empty() && !others.empty()) {
    DockEntry separator;
    separator.separator = true;
    separator.x = x++;
    snapshot.entries.push_back(separator);
    snapshot.windows.push_back(0);
    snapshot.commands.emplace_back();
  }
  for (Item& item : others) add(item);
  return snapshot;
}

}  // namespace kestov
