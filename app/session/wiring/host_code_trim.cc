#include "session/wiring/host_code_trim.h"

#include "platform/resident_memory.h"
#include "shell/app_log.h"

namespace kestov {

namespace {

// Long enough for a joined channel's or an ended session's threads to have
// finished what they started.
constexpr int kSettleMs = 3000;

}  // namespace

HostCodeTrim::HostCodeTrim() {
  timer_.setSingleShot(true);
  timer_.setInterval(kSettleMs);
  QObject::connect(&timer_, &QTimer::timeout, [this] { trim(); });
}

void HostCodeTrim::onHostState(bool online, bool controlled) {
  const bool firstOnline = online && !wasOnline_;
  const bool controllerLeft = wasControlled_ && !controlled;
  wasOnline_ = wasOnline_ || online;
  wasControlled_ = controlled;
  if (controlled) {
    timer_.stop();  // a session started: its code is in use
  } else if (firstOnline || controllerLeft) {
    timer_.start();
  }
}

void HostCodeTrim::trim() {
  const CodePageTrim done = TrimCodePages();
  AppLogf("[host] 归还未在用的代码页: %zu 个映射, %zu KiB", done.mappings, done.releasedKiB);
}

}  // namespace kestov
