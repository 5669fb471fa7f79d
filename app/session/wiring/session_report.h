// What an unattended session leaves behind when VEXI_SESSION_REPORT names a
// folder: some seconds after the first remote frame, a screenshot of the
// control-session window (controller.png) and report.json (the wall-clock
// time of the first frame in milliseconds since the epoch, the statistics
// line). With VEXI_QUIT_AFTER_REPORT=1 the application then quits.
// Threads: the Qt main thread.
#pragma once

#include <functional>
#include <string>

class QWidget;

namespace kestov {

class SessionReport {
 public:
  // The first remote frame reached `window`; `statistics` gives the
  // statistics line when the report is written.
  static void firstFrame(QWidget* window, std::function<std::string()> statistics);
};

}  // namespace kestov
