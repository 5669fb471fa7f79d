#include "session/host/host_focus_reporter.h"

#include <algorithm>

namespace kestov {
namespace {

constexpr const char* kFocusPrefix = "scr:focus=";
constexpr const char* kEllipsis = "…";

bool IsUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

HostFocusReporter::HostFocusReporter(ISessionScheduler& scheduler, Hooks hooks)
    : scheduler_(scheduler), hooks_(std::move(hooks)), alive_(std::make_shared<bool>(true)) {}

HostFocusReporter::~HostFocusReporter() {
  *alive_ = false;
  stop();
}

void HostFocusReporter::start() {
  watching_ = true;
  reported_.clear();
  reportedFor_.reset();
}

void HostFocusReporter::stop() {
  watching_ = false;
  if (task_ != 0) scheduler_.cancel(task_);
  task_ = 0;
}

void HostFocusReporter::muteFor(double seconds) { muteUntil_ = scheduler_.now() + seconds; }

void HostFocusReporter::onForegroundChanged(const FocusWindow& window) {
  foreground_ = window;
  if (!watching_) return;
  if (task_ != 0) scheduler_.cancel(task_);
  std::weak_ptr<bool> alive = alive_;
  task_ = scheduler_.postDelayed(kCoalesceSeconds, [this, alive] {
    if (alive.expired() || !*alive.lock()) return;
    task_ = 0;
    report();
  });
}

std::vector<uint32_t> HostFocusReporter::cachedScreenIds() {
  const double now = scheduler_.now();
  if (screenIdsAt_ < 0 || now - screenIdsAt_ > kScreenIdsSeconds) {
    screenIds_ = hooks_.screenIds ? hooks_.screenIds() : std::vector<uint32_t>{};
    screenIdsAt_ = now;
  }
  return screenIds_;
}

std::string HostFocusReporter::FocusMessage(uint32_t screenId, const std::string& title) {
  std::string shown;
  size_t characters = 0;
  size_t at = 0;
  for (; at < title.size(); ++at) {
    if (!IsUtf8Continuation(title[at]) && characters++ == kTitleCharacters) break;
    shown += title[at];
  }
  if (at < title.size()) shown += kEllipsis;
  for (char& c : shown) {
    if (c == ';' || c == ',' || c == '|' || c == '=' || c == '\n' || c == '\r') c = ' ';
  }
  return kFocusPrefix + std::to_string(screenId) + "," + shown;
}

void HostFocusReporter::report() {
  const std::string peer = hooks_.fullAccessPeer ? hooks_.fullAccessPeer() : std::string();
  const std::optional<uint32_t> captured = hooks_.capturedScreen ? hooks_.capturedScreen() : std::nullopt;
  if (!watching_ || peer.empty() || !captured || !foreground_ || foreground_->window == 0) return;
  const std::vector<uint32_t> screens = cachedScreenIds();
  if (screens.size() < 2 || scheduler_.now() < muteUntil_) return;
  if (foreground_->ours || foreground_->desktopWindow) return;
  if (reportedFor_ != captured) {
    reportedFor_ = captured;
    reported_.clear();
  }
  const FocusWindow& window = *foreground_;
  if (window.width < kMinWindowSide || window.height < kMinWindowSide || window.screenId == 0 ||
      std::find(screens.begin(), screens.end(), window.screenId) == screens.end()) {
    return;
  }
  if (window.screenId == *captured) {
    reported_.clear();
    return;
  }
  if (window.title.empty()) return;
  const std::string key = std::to_string(window.screenId) + ":" + std::to_string(window.window);
  if (!reported_.insert(key).second) return;
  if (hooks_.send) hooks_.send(peer, FocusMessage(window.screenId, window.title));
}

}  // namespace kestov
