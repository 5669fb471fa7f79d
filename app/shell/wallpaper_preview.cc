#include "shell/wallpaper_preview.h"

#include <sys/stat.h>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QUrl>

#include <algorithm>
#include <cstdio>

namespace kestov {
namespace {

constexpr int kLongestSideBeforeScaling = 640;
constexpr int kQualities[] = {80, 70, 60, 50, 40, 30, 20};

std::string Unquote(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front())
    text = text.substr(1, text.size() - 2);
  return text;
}

}  // namespace

std::string WallpaperPath(IProcessRunner& runner) {
  ProcessResult result =
      runner.run("gsettings", {"get", "org.gnome.desktop.background", "picture-uri"}, true);
  if (result.status != 0) return {};
  QUrl url(QString::fromStdString(Unquote(result.output)));
  if (!url.isLocalFile()) return {};
  return url.toLocalFile().toStdString();
}

std::string WallpaperSignature(const std::string& path) {
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  char text[64];
  snprintf(text, sizeof text, "|%.0f", static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9);
  return path + text;
}

std::optional<std::string> WallpaperThumbnailJpeg(const std::string& path) {
  QImageReader reader(QString::fromStdString(path));
  reader.setAutoTransform(true);  // the orientation the picture asks for
  QSize size = reader.size();
  if (size.isValid() && std::max(size.width(), size.height()) > kLongestSideBeforeScaling)
    reader.setScaledSize(size.scaled(kLongestSideBeforeScaling, kLongestSideBeforeScaling, Qt::KeepAspectRatio));
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;

  QImage canvas(kPreviewWidth, kPreviewHeight, QImage::Format_RGB888);
  canvas.fill(Qt::black);
  double scale = std::max(static_cast<double>(kPreviewWidth) / image.width(),
                          static_cast<double>(kPreviewHeight) / image.height());
  QSizeF drawn(image.width() * scale, image.height() * scale);
  QRectF target((kPreviewWidth - drawn.width()) / 2, (kPreviewHeight - drawn.height()) / 2, drawn.width(),
                drawn.height());
  {
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, image);
  }
  for (int quality : kQualities) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!canvas.save(&buffer, "JPEG", quality)) return std::nullopt;
    if (static_cast<size_t>(bytes.size()) <= kPreviewMaxBytes) return bytes.toStdString();
  }
  return std::nullopt;
}

}  // namespace kestov
