// The host gives back the pages of code that its start-up, or a session that
// has ended, touched and that sharing the screen does not run: once it is
// first online and again after each controller left (a host waits far longer
// than it shares).
#pragma once

#include <QTimer>

namespace kestov {

class HostCodeTrim {
 public:
  HostCodeTrim();
  // Each published host state. Main thread.
  void onHostState(bool online, bool controlled);

 private:
  void trim();

  bool wasOnline_ = false;
  bool wasControlled_ = false;
  QTimer timer_;
};

}  // namespace kestov
