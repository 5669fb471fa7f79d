#include "session/wiring/session_report.h"

#include <QCoreApplication>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "files/user_file.h"
#include "shell/app_log.h"

namespace kestov {
namespace {

constexpr const char* kReportEnv = "VEXI_SESSION_REPORT";
constexpr const char* kQuitEnv = "VEXI_QUIT_AFTER_REPORT";
// Long enough for a statistics line over a settled picture.
constexpr int kReportDelayMs = 3000;

int64_t EpochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void SessionReport::firstFrame(QWidget* window, std::function<std::string()> statistics) {
  const char* folder = std::getenv(kReportEnv);
  if (!folder || !*folder || !window) return;
  const std::string dir = folder;
  const int64_t firstFrameMs = EpochMs();
  QTimer::singleShot(kReportDelayMs, window, [window, dir, firstFrameMs, statistics] {
    const std::string shot = dir + "/controller.png";
    QPixmap pixmap = window->screen()->grabWindow(window->winId());
    const bool saved = pixmap.save(QString::fromStdString(shot), "PNG");
    nlohmann::json report = {{"first_frame_epoch_ms", firstFrameMs},
                             {"statistics", statistics ? statistics() : std::string()},
                             {"screenshot", saved ? shot : std::string()}};
    const bool written = WriteUserFileAtomically(dir + "/report.json", report.dump(2) + "\n");
    AppLogf("[会话] 报告: %s/report.json (%s)", dir.c_str(), written ? "OK" : "写入失败");
    const char* quit = std::getenv(kQuitEnv);
    if (quit && std::string(quit) == "1") QCoreApplication::quit();
  });
}

}  // namespace kestov
