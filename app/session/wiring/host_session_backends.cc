#include "session/wiring/host_session_backends.h"

#include <cstdlib>

#include "orvan/engine_types.h"
#include "orvan/input_events.h"
#include "orvan/main_queue.h"
#include "session/cursor/host_cursor_reporter.h"
#include "session/host/host_focus_reporter.h"
#include "session/host/host_display_responder.h"
#include "session/host/host_privacy_responder.h"
#include "session/host/privacy_shield_manager.h"
#include "session/host/screen_capture_manager.h"
#include "session/host/virtual_display_manager.h"
#include "session/host/x11_cursor_source.h"
#include "session/host/x11_display_change_watch.h"
#include "session/host/x11_focus_watch.h"
#include "session/host/x11_input_injector.h"
#include "session/host/x11_local_input_guard.h"
#include "session/ime/host_input_source_responder.h"
#include "session/ime/x11_input_sources.h"
#include "session/input/engine_input_bridge.h"
#include "session/input/injection_queue.h"
#include "session/input/input_stamps.h"
#include "session/input/remote_input_handler.h"
#include "session/dock/host_dock_reader.h"
#include "session/dock/host_dock_responder.h"
#include "session/dock/x11_app_windows.h"
#include "session/lock/host_lock_responder.h"
#include "session/lock/login_password_store.h"
#include "session/lock/remote_unlock.h"
#include "session/lock/screen_locker.h"
#include "shell/channel_settings.h"
#include "shell/app_log.h"

namespace kestov {
namespace {

constexpr double kCaptureWatchSeconds = 0.25;
// A burst of monitor changes gives one new list.
constexpr double kScreenPushDelaySeconds = 0.8;
// After the controller switched the display, the foreground is not reported
// for a moment (the switch itself moves it).
constexpr double kFocusMuteAfterSwitchSeconds = 1;
// X event types of what the local input guard saw, for its log line.
constexpr int kXKeyPress = 2;
constexpr int kXButtonPress = 4;

std::string CurrentDisplayName() {
  const char* display = std::getenv("DISPLAY");
  return display ? display : "";
}

}  // namespace

HostSessionBackends::HostSessionBackends(Hooks hooks, ISessionScheduler& scheduler,
                                         VirtualDisplayManager* virtualDisplay)
    : hooks_(std::move(hooks)),
      scheduler_(scheduler),
      virtualDisplay_(virtualDisplay),
      alive_(std::make_shared<bool>(true)) {
  HostDisplayResponder::Backend backend;
  backend.screens = [this] {
    return engine_ ? engine_->availableScreens() : std::vector<orvan::OrvanScreenInfoObjc>{};
  };
  backend.currentScreenId = [this] { return capture_ ? capture_->currentScreenId() : 0u; };
  backend.switchToScreen = [this](uint32_t id) {
    const bool switched = capture_ && capture_->switchToScreen(id);
    if (switched && focus_) focus_->muteFor(kFocusMuteAfterSwitchSeconds);
    return switched;
  };
  backend.applyEncoder = [this](const HostEncoderSettings& settings) {
    if (!engine_) return false;
    orvan::OrvanRTCVideoEncoderConfigObjc config;
    config.width = settings.width;
    config.height = settings.height;
    config.fps = settings.fps;
    config.maxBitrateKbps = settings.kbps;
    return engine_->setVideoEncoderConfig(&config);
  };
  backend.send = hooks_.sendToPeer;
  backend.status = hooks_.status;
  display_ = std::make_unique<HostDisplayResponder>(std::move(backend));
  HostFocusReporter::Hooks focusHooks;
  focusHooks.fullAccessPeer = hooks_.fullAccessPeer;
  focusHooks.capturedScreen = [this]() -> std::optional<uint32_t> {
    if (!capture_ || !capture_->isCapturing()) return std::nullopt;
    return capture_->currentScreenId();
  };
  focusHooks.screenIds = [this] {
    std::vector<uint32_t> ids;
    if (engine_) {
      for (const auto& screen : engine_->availableScreens()) ids.push_back(screen.screenId);
    }
    return ids;
  };
  focusHooks.send = [this](const std::string&, const std::string& text) {
    if (hooks_.sendToPeer) hooks_.sendToPeer(text);
  };
  focus_ = std::make_unique<HostFocusReporter>(scheduler_, std::move(focusHooks));
}

HostSessionBackends::~HostSessionBackends() {
  *alive_ = false;
  dock_.reset();
  appWindows_.reset();
  lock_.reset();
  unlock_.reset();
  stopLocalInputGuard();
  focusWatch_.reset();
  releaseAll("host session ends");
  stopCapture();
  cursor_.reset();
}

RemoteInputHandler* HostSessionBackends::inputHandlerLocked() {
  if (handler_ || injectorFailed_) return handler_.get();
  std::string error;
  std::unique_ptr<X11InputInjector> injector = X11InputInjector::Open(CurrentDisplayName(), &error);
  if (!injector) {
    // Once: every later event would fail the same way.
    injectorFailed_ = true;
    AppLogf("[注入] 打不开显示 %s: %s", CurrentDisplayName().c_str(), error.c_str());
    return nullptr;
  }
  injection_ = std::make_unique<InjectionQueue>(std::move(injector));
  // Called under inputMutex_, on whichever thread plays.
  handler_ = std::make_unique<RemoteInputHandler>(injection_.get(), [this]() -> std::optional<CaptureGeometry> {
    if (geometryEngine_ == nullptr) return std::nullopt;
    return GeometryOf(geometryEngine_->captureGeometry());
  });
  return handler_.get();
}

void HostSessionBackends::onRemoteInput(const orvan::OrvanRTCInputEventObjc& event) {
  if (event.type == orvan::kInputEventClipboard) {
    // Not input: the clipboard sync lives on the main thread.
    std::weak_ptr<bool> alive = alive_;
    orvan::MainQueue::post([this, alive, from = event.fromUserId, text = event.clipboardText] {
      if (alive.expired() || !*alive.lock()) return;
      if (hooks_.clipboardText) hooks_.clipboardText(from, text);
    });
    return;
  }
  const int64_t received = InputStampsOn() ? MonotonicMicros() : 0;
  {
    std::lock_guard<std::mutex> lock(inputMutex_);
    RemoteInputHandler* handler = inputHandlerLocked();
    if (!handler) return;
    // The route let only the controller with full access through.
    handler->setAuthorizedPeer(event.fromUserId);
    PlayEngineInputEvent(*handler, event);
  }
  if (received != 0 && event.type == orvan::kInputEventMouseButton && event.pressed) {
    AppLogf("[输入计时] 被控端按下 in_us=%lld played_us=%lld", static_cast<long long>(received),
            static_cast<long long>(MonotonicMicros()));
  }
}

void HostSessionBackends::releaseAll(const std::string& reason) {
  std::lock_guard<std::mutex> lock(inputMutex_);
  if (injection_) injection_->cancelText();
  if (handler_) handler_->releaseAllInput(reason);
}

void HostSessionBackends::startLocalInputGuard() {
  if (localGuard_) return;
  std::weak_ptr<bool> alive = alive_;
  auto guard = std::make_unique<X11LocalInputGuard>(CurrentDisplayName(), [this, alive](X11LocalInputGuard::Kind kind) {
    // The guard's thread: the release happens on the main thread.
    const int type = kind == X11LocalInputGuard::Kind::kKeyPress ? kXKeyPress : kXButtonPress;
    orvan::MainQueue::post([this, alive, type] {
      if (alive.expired() || !*alive.lock() || !localGuard_) return;
      releaseAll("本机真实输入 type=" + std::to_string(type));
    });
  });
  if (!guard->start()) {
    AppLogf("[注入] 本机输入保护开不了(显示 %s 没有 XInput 2)", CurrentDisplayName().c_str());
    return;
  }
  localGuard_ = std::move(guard);
}

void HostSessionBackends::stopLocalInputGuard() { localGuard_.reset(); }

void HostSessionBackends::onCapsLock(bool on) {
  std::lock_guard<std::mutex> lock(inputMutex_);
  if (RemoteInputHandler* handler = inputHandlerLocked()) handler->setCapsLock(on);
}

void HostSessionBackends::onKeyboardMessage(const std::string& from, const std::string& text) {
  const std::optional<std::string> typed = TypedTextOf(text);
  if (!typed) return;
  std::lock_guard<std::mutex> lock(inputMutex_);
  RemoteInputHandler* handler = inputHandlerLocked();
  if (!handler) return;
  handler->setAuthorizedPeer(hooks_.authorizedPeer());
  handler->handleText(from, *typed);
}

void HostSessionBackends::startCapture(orvan::OrvanRTCEngine& engine) {
  stopCapture();
  engine_ = &engine;
  std::weak_ptr<bool> alive = alive_;
  ScreenCaptureManager::Events events;
  events.privacyStateChanged = [this] {
    if (privacy_) privacy_->sendState();
  };
  events.privacyFailed = [this] {
    if (privacy_) privacy_->onPrivacyFailed();
  };
  // The controller's display list follows the captured display.
  events.displayReady = [this] {
    if (hooks_.sendToPeer) hooks_.sendToPeer(display_->buildScreenListReply());
  };
  auto shields = [this, alive] {
    return std::make_unique<PrivacyShieldManager>(CurrentDisplayName(), [this, alive] {
      // The watcher thread: the switch happens on the main thread.
      orvan::MainQueue::post([this, alive] {
        if (alive.expired() || !*alive.lock() || !privacy_) return;
        if (hooks_.status) hooks_.status(privacy_->onEmergency());
      });
    });
  };
  capture_ = std::make_unique<ScreenCaptureManager>(&engine, &scheduler_, virtualDisplay_, shields, events);
  {
    std::lock_guard<std::mutex> lock(inputMutex_);
    geometryEngine_ = &engine;
  }
  privacy_ = std::make_unique<HostPrivacyResponder>(*capture_, hooks_.sendToPeer);
  captureConfirmed_ = false;
  capture_->startCapture();
  watchCapture();
  // Access granted: the controller learns the encoder settings in force.
  if (hooks_.sendToPeer) hooks_.sendToPeer(display_->buildEncoderReply());
  startCursor();
  watchDisplays();
  startFocusWatch();
  if (HostInputSourceResponder* sources = inputSources()) sources->sendList();
  lock()->onFullAccess();
}

// A monitor added, removed or resized: the shields cover the new layout and
// the controller gets the new list, once per burst of changes.
void HostSessionBackends::watchDisplays() {
  if (displayWatch_) return;
  std::weak_ptr<bool> alive = alive_;
  displayWatch_ = X11DisplayChangeWatch::Start(CurrentDisplayName(), [this, alive] {
    orvan::MainQueue::post([this, alive] {
      if (alive.expired() || !*alive.lock() || !capture_) return;
      capture_->refreshPrivacyShields();
      if (screenPushTask_ != 0) scheduler_.cancel(screenPushTask_);
      screenPushTask_ = scheduler_.postDelayed(kScreenPushDelaySeconds, [this, alive] {
        if (alive.expired() || !*alive.lock()) return;
        screenPushTask_ = 0;
        pushScreenListIfAuthorized();
      });
    });
  });
  if (!displayWatch_) AppLogf("[host] 看不到显示器变化(显示 %s 没有 XRandR)", CurrentDisplayName().c_str());
}

void HostSessionBackends::pushScreenListIfAuthorized() {
  if (!capture_ || !hooks_.authorizedPeer || hooks_.authorizedPeer().empty() || !hooks_.sendToPeer) return;
  capture_->refreshCaptureDisplay();
  const std::string reply = display_->buildScreenListReply();
  AppLog("[host] 显示器配置变了,主动推送新列表: " + reply);
  hooks_.sendToPeer(reply);
}

void HostSessionBackends::startCursor() {
  if (!cursorSource_ && !cursorSourceFailed_) {
    std::string error;
    cursorSource_ = X11CursorSource::Open(CurrentDisplayName(), &error);
    if (!cursorSource_) {
      // Once: the controller then draws its own arrow.
      cursorSourceFailed_ = true;
      AppLogf("[host] 读不到光标形状: %s", error.c_str());
      return;
    }
  }
  if (!cursorSource_) return;
  if (!cursor_) {
    HostCursorReporter::Hooks hooks;
    hooks.send = hooks_.sendCursorToPeer;
    hooks.geometry = [this]() -> std::optional<CaptureGeometry> {
      if (!engine_ || !capture_ || !capture_->isCapturing()) return std::nullopt;
      return GeometryOf(engine_->captureGeometry());
    };
    hooks.lastInjectedPoint = [this]() -> std::optional<PointF> {
      std::lock_guard<std::mutex> lock(inputMutex_);
      return handler_ ? handler_->lastInjectedPoint() : std::nullopt;
    };
    hooks.log = [](const std::string& line) { AppLog(line); };
    cursor_ = std::make_unique<HostCursorReporter>(*cursorSource_, scheduler_, std::move(hooks));
  }
  cursor_->start();
}

void HostSessionBackends::watchCapture() {
  watchTask_ = 0;
  if (!capture_ || !engine_) return;
  if (engine_->isScreenCapturing() && (!captureConfirmed_ || capture_->privacyPending())) {
    captureConfirmed_ = true;
    capture_->captureDidStart();
  }
  std::weak_ptr<bool> alive = alive_;
  watchTask_ = scheduler_.postDelayed(kCaptureWatchSeconds, [this, alive] {
    if (alive.expired() || !*alive.lock()) return;
    watchCapture();
  });
}

void HostSessionBackends::stopCapture() {
  if (focus_) focus_->stop();
  focusWatch_.reset();
  if (cursor_) cursor_->stop();
  displayWatch_.reset();
  if (screenPushTask_ != 0) scheduler_.cancel(screenPushTask_);
  screenPushTask_ = 0;
  if (watchTask_ != 0) scheduler_.cancel(watchTask_);
  watchTask_ = 0;
  privacy_.reset();
  if (capture_) capture_->stopCapture();
  capture_.reset();
  engine_ = nullptr;
  std::lock_guard<std::mutex> lock(inputMutex_);
  geometryEngine_ = nullptr;
}

void HostSessionBackends::onLocalVideoState(int state) {
  if (!capture_) return;
  if (state == orvan::LOCAL_VIDEO_STATE_CAPTURING) {
    capture_->captureDidStart();
  } else if (state == orvan::LOCAL_VIDEO_STATE_FAILED) {
    capture_->captureDidFail();
  }
}

void HostSessionBackends::onPrivacyMessage(const std::string& from, const std::string& text) {
  if (privacy_) {
    privacy_->handleMessage(text);
  } else if (hooks_.sendToPeer && text != "prv:get") {
    hooks_.sendToPeer("prv:cur=0");
  }
}

void HostSessionBackends::onScreenMessage(const std::string& from, const std::string& text) {
  display_->handleScreenMessage(text);
}

void HostSessionBackends::onEncoderMessage(const std::string& from, const std::string& text) {
  display_->handleEncoderMessage(text);
}

void HostSessionBackends::startFocusWatch() {
  focus_->start();
  if (focusWatch_) return;
  std::weak_ptr<bool> alive = alive_;
  auto watch = std::make_unique<X11FocusWatch>(CurrentDisplayName(), [this, alive](const FocusWindow& window) {
    // The watch's thread: the report happens on the main thread.
    orvan::MainQueue::post([this, alive, window] {
      if (alive.expired() || !*alive.lock() || !focus_) return;
      focus_->onForegroundChanged(window);
    });
  });
  if (!watch->start()) {
    AppLogf("[host] 看不到前台窗口(显示 %s 打不开),不报焦点所在的屏幕", CurrentDisplayName().c_str());
    return;
  }
  focusWatch_ = std::move(watch);
}

HostInputSourceResponder* HostSessionBackends::inputSources() {
  if (inputSources_ || inputSourcesFailed_) return inputSources_.get();
  std::string error;
  inputSourcesBackend_ = X11InputSources::Open(CurrentDisplayName(), &error);
  if (!inputSourcesBackend_) {
    // Once: the controller's menu then says the list cannot be read.
    inputSourcesFailed_ = true;
    AppLogf("[输入法] 读不到键盘布局: %s", error.c_str());
    return nullptr;
  }
  HostInputSourceResponder::Hooks hooks;
  hooks.fullAccessPeer = hooks_.fullAccessPeer;
  hooks.send = [this](const std::string&, const std::string& text) {
    if (hooks_.sendToPeer) hooks_.sendToPeer(text);
  };
  hooks.log = [](const std::string& line) { AppLog(line); };
  inputSources_ = std::make_unique<HostInputSourceResponder>(*inputSourcesBackend_, scheduler_, std::move(hooks));
  std::weak_ptr<bool> alive = alive_;
  inputSourcesBackend_->setChangeHandler([this, alive] {
    orvan::MainQueue::post([this, alive] {
      if (alive.expired() || !*alive.lock() || !inputSources_) return;
      inputSources_->onSourcesChanged();
    });
  });
  return inputSources_.get();
}

void HostSessionBackends::onInputSourceMessage(const std::string& from, const std::string& text) {
  if (HostInputSourceResponder* sources = inputSources()) {
    sources->handleMessage(from, text);
  } else if (text == "ime:get" && hooks_.sendToPeer) {
    // Nothing readable: an empty list, not silence (silence reads as a
    // host that does not know the family).
    hooks_.sendToPeer("ime:list=[]");
  }
}

bool HostSessionBackends::privacyEnabled() const { return capture_ && capture_->privacyEnabled(); }

void HostSessionBackends::loginSessionResignedActive() {
  if (capture_) capture_->setPrivacyModeEnabled(false);
}

}  // namespace kestov

namespace kestov {

HostLockResponder* HostSessionBackends::lock() {
  if (lock_) return lock_.get();
  loginPasswords_ = std::make_unique<LoginPasswordStore>(*ChannelSettings::sharedSecrets());
  std::string why;
  locker_ = DetectScreenLocker(CurrentDisplayName(), &why);
  if (locker_) {
    AppLog("[host] 锁屏程序: " + locker_->name());
    RemoteUnlock::Hooks unlockHooks;
    unlockHooks.openInjector = []() -> std::unique_ptr<IInputInjector> {
      std::string error;
      return X11InputInjector::Open(CurrentDisplayName(), &error);
    };
    unlockHooks.postToMain = [](std::function<void()> task) { orvan::MainQueue::post(std::move(task)); };
    unlockHooks.log = [](const std::string& line) { AppLog(line); };
    unlock_ = std::make_unique<RemoteUnlock>(*locker_, *loginPasswords_, std::move(unlockHooks));
  } else {
    // The controller's entries then say the feature is off here.
    AppLog("[host] 没有锁屏程序,远程锁屏解锁用不了: " + why);
  }
  HostLockResponder::Hooks hooks;
  hooks.fullAccessPeer = hooks_.fullAccessPeer;
  hooks.send = [this](const std::string&, const std::string& text) {
    if (hooks_.sendToPeer) hooks_.sendToPeer(text);
  };
  hooks.log = [](const std::string& line) { AppLog(line); };
  lock_ = std::make_unique<HostLockResponder>(locker_.get(), unlock_.get(), *loginPasswords_, scheduler_,
                                              std::move(hooks));
  return lock_.get();
}

void HostSessionBackends::onLockMessage(const std::string& from, const std::string& text) {
  lock()->handleMessage(from, text);
}

void HostSessionBackends::onLockSettingChanged() { lock()->sendCap(); }

}  // namespace kestov

namespace kestov {
namespace {

// The dock's favourites: KESTOVVEXI_DOCK_FAVORITES (.desktop paths separated
// by ":"), else the shared preference "VexiDockFavorites" (an array of paths).
std::vector<std::string> DockFavourites() {
  std::vector<std::string> paths;
  if (const char* list = std::getenv("KESTOVVEXI_DOCK_FAVORITES")) {
    std::string rest = list;
    size_t start = 0;
    while (start <= rest.size()) {
      const size_t end = rest.find(':', start);
      const std::string path = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!path.empty()) paths.push_back(path);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return paths;
  }
  const auto value = ChannelSettings::sharedPreferences()->value("VexiDockFavorites");
  if (value && value->is_array()) {
    for (const auto& item : *value) {
      if (item.is_string()) paths.push_back(item.get<std::string>());
    }
  }
  return paths;
}

}  // namespace

HostDockResponder* HostSessionBackends::dock() {
  if (dock_) return dock_.get();
  std::string error;
  appWindows_ = X11AppWindows::Open(CurrentDisplayName(), &error);
  if (appWindows_) {
    dockReader_ = std::make_unique<HostDockReader>(*appWindows_, DockFavourites(), ApplicationFolders());
  } else {
    AppLog("[远程程序坞] 读不到窗口: " + error);
  }
  HostDockResponder::Backend backend;
  HostDockReader* reader = dockReader_.get();
  X11AppWindows* windows = appWindows_.get();
  backend.read = [reader](const std::set<std::string>& skip) {
    if (reader) return reader->read(skip);
    DockSnapshot none;
    none.error = "nodock";
    return none;
  };
  backend.activate = [windows](unsigned long window) { return windows && windows->activate(window); };
  backend.launch = [](const std::vector<std::string>& command) { return LaunchDetached(command); };
  std::weak_ptr<bool> alive = alive_;
  backend.startWatch = [this, alive, windows] {
    if (!windows) return;
    windows->watch([this, alive] {
      // The watcher's thread: the push is decided on the main thread.
      orvan::MainQueue::post([this, alive] {
        if (alive.expired() || !*alive.lock() || !dock_) return;
        dock_->onAppsChanged();
      });
    });
  };
  HostDockResponder::Hooks hooks;
  hooks.fullAccessPeer = hooks_.fullAccessPeer;
  hooks.send = [this](const std::string&, const std::string& text) {
    if (hooks_.sendToPeer) hooks_.sendToPeer(text);
  };
  hooks.log = [](const std::string& line) { AppLog(line); };
  dock_ = std::make_unique<HostDockResponder>(std::move(backend), scheduler_, std::move(hooks));
  return dock_.get();
}

void HostSessionBackends::onDockMessage(const std::string& from, const std::string& text) {
  dock()->handleMessage(from, text);
}

}  // namespace kestov
