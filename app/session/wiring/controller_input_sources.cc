#include "session/wiring/controller_input_sources.h"

#include <cstdlib>

#include "orvan/main_queue.h"
#include "session/ime/input_source_list.h"

namespace kestov {

ControllerInputSources::ControllerInputSources(Hooks hooks)
    : hooks_(std::move(hooks)),
      alive_(std::make_shared<bool>(true)),
      remote_(RemoteInputSources::Hooks{hooks_.paired, hooks_.send, hooks_.status, hooks_.log, nullptr}) {}

ControllerInputSources::~ControllerInputSources() {
  *alive_ = false;
  // The backend's watcher stops before the watch goes.
  local_.reset();
}

void ControllerInputSources::onPaired() {
  if (hooks_.send) hooks_.send(std::string(kInputSourceGet));
  if (watch_) return;
  const char* display = std::getenv("DISPLAY");
  std::string error;
  local_ = X11InputSources::Open(display ? display : "", &error);
  if (!local_) {
    if (hooks_.log) hooks_.log("[输入法] 读不到本机的键盘布局,切换键不转给对方: " + error);
    return;
  }
  LocalSwitchKeyWatch::Hooks watchHooks;
  watchHooks.keyboardGoesToHost = hooks_.keyboardGoesToHost;
  watchHooks.hostListKnown = [this] { return remote_.listReceived(); };
  watchHooks.sendNext = [this] {
    if (hooks_.send) hooks_.send(std::string(kInputSourceNext));
  };
  watchHooks.log = hooks_.log;
  watch_ = std::make_unique<LocalSwitchKeyWatch>(*local_, std::move(watchHooks));
  std::weak_ptr<bool> alive = alive_;
  local_->setChangeHandler([this, alive] {
    orvan::MainQueue::post([this, alive] {
      if (alive.expired() || !*alive.lock() || !watch_) return;
      watch_->onLocalSourcesChanged();
    });
  });
  watch_->start();
}

void ControllerInputSources::onUnpaired() { remote_.clear(); }

}  // namespace kestov
