#include "session/wiring/remote_control_ui.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWidget>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "orvan/orvan_rtc_connection.h"
#include "platform/preferences_store.h"
#include "session/audio/vexi_audio_device_popup.h"
#include "session/controller/main_window_controller.h"
#include "session/controller/session_identity.h"
#include "session/controller/session_statistics.h"
#include "session/dialogs/remote_dialogs.h"
#include "session/input/engine_input_bridge.h"
#include "session/input/remote_input_handler.h"
#include "session/view/local_caps_lock.h"
#include "session/view/video_render_view.h"
#include "session/wiring/control_window_chrome.h"
#include "session/wiring/controller_input_sources.h"
#include "session/wiring/focus_toast.h"
#include "session/wiring/peer_dialog_menu.h"
#include "session/wiring/remote_display_controls.h"
#include "session/wiring/remote_dock_strip.h"
#include "session/wiring/remote_lock_ui.h"
#include "session/wiring/remote_privacy_controls.h"
#include "session/wiring/session_chrome.h"
#include "session/wiring/session_report.h"
#include "session/wiring/session_window_context.h"
#include "shell/app_delegate.h"
#include "shell/app_log.h"
#include "shell/channel_settings.h"
#include "wire/terminal_text.h"

namespace kestov {

RemoteControlUi::RemoteControlUi(ISessionWindowContext& window, std::shared_ptr<IPreferencesStore> prefs,
                                 ISessionScheduler& scheduler, Hooks hooks)
    : window_(window), prefs_(std::move(prefs)), scheduler_(scheduler), hooks_(std::move(hooks)) {}

RemoteControlUi::~RemoteControlUi() = default;

void RemoteControlUi::buildPanel(QLabel* status, const std::function<QCheckBox*(QWidget* panel)>& receiveSwitch) {
  MainWindowController& session = window_.session();
  panel_ = new QWidget(window_.widget());
  panel_->hide();
  auto* panelColumn = new QVBoxLayout(panel_);
  status->setParent(panel_);
  auto* row = new QHBoxLayout();
  panelColumn->addLayout(row);
  RemotePrivacyControls::Hooks privacyHooks;
  privacyHooks.paired = [&session] { return session.paired(); };
  privacyHooks.send = [this](const std::string& text) { window_.sendToPeer(kHostUserId, text); };
  privacyHooks.status = [&session](const std::string& text) { session.updateStatus(text); };
  privacyHooks.log = [](const std::string& line) { AppLog(line); };
  privacyControls_ = std::make_unique<RemotePrivacyControls>(panel_, row, scheduler_, std::move(privacyHooks));
  RemoteLockUi::Hooks lockHooks;
  lockHooks.paired = [&session] { return session.paired() && !session.fileOnlySession(); };
  lockHooks.send = [this](const std::string& text) { window_.sendToPeer(kHostUserId, text); };
  lockHooks.status = [&session](const std::string& text) { session.updateStatus(text); };
  lockHooks.channelId = [&session] { return session.joinedChannelId(); };
  lockUi_ = std::make_unique<RemoteLockUi>(window_.widget(), std::move(lockHooks));
  RemoteDisplayControls::Hooks hooks;
  hooks.paired = [&session] { return session.paired(); };
  hooks.send = [this](const std::string& text) { window_.sendToPeer(kHostUserId, text); };
  hooks.channelId = [&session] { return session.joinedChannelId(); };
  hooks.preferences = prefs_.get();
  hooks.status = [&session](const std::string& text) { session.updateStatus(text); };
  displayControls_ = std::make_unique<RemoteDisplayControls>(panel_, row, std::move(hooks));
  addSpeakerChoice(row);
  row->addWidget(receiveSwitch(panel_));
  panelColumn->addWidget(status);
  stats_ = new QLabel(panel_);
  panelColumn->addWidget(stats_);
}

// "声音 (远端系统声音)": the device the remote audio plays on (one for the
// whole process), and a note on how the last pick went. The panel is not
// shown: the More menu offers the pop-up's items, and the note is logged.
void RemoteControlUi::addSpeakerChoice(QBoxLayout* row) {
  speakerPopup_ = VexiAudioDevicePopup::popupOfKind(VexiAudioDevicePopup::kPlayback, panel_);
  audioNote_ = new QLabel(speakerPopup_->statusNote(), panel_);
  speakerPopup_->setOnPick([this](int /*result*/, const QString& note) {
    audioNote_->setText(note);
    AppLog("[音频] 放音设备: " + speakerPopup_->statusNote().toStdString());
  });
  row->addWidget(speakerPopup_);
  row->addWidget(audioNote_);
}

void RemoteControlUi::buildPicture(QVBoxLayout* column) {
  MainWindowController& session = window_.session();
  QWidget* const window = window_.widget();
  view_ = new VideoRenderView(window);
  view_->setFocusPolicy(Qt::StrongFocus);
  buildChrome();
  column->addWidget(chrome_->area(), 1);
  cursorReader_.setView(view_);
  focusToast_ = std::make_unique<FocusToast>(window, chrome_->area(), [this](int id) {
    if (displayControls_) displayControls_->switchRemoteScreenTo(id);
  });
  focusToast_->setTopInPicture([this] { return chrome_->chrome().belowToolbar(); });
  ControllerInputSources::Hooks imeHooks;
  imeHooks.paired = [&session] { return session.paired(); };
  imeHooks.send = [this](const std::string& text) { window_.sendToPeer(kHostUserId, text); };
  imeHooks.status = [&session](const std::string& text) { session.updateStatus(text); };
  imeHooks.log = [](const std::string& line) { AppLog(line); };
  imeHooks.keyboardGoesToHost = [this, &session, window] {
    return session.paired() && window->isActiveWindow() && view_->hasFocus() && view_->canForwardInput();
  };
  inputSources_ = std::make_unique<ControllerInputSources>(std::move(imeHooks));
  RemoteDialogs::Hooks dialogHooks;
  dialogHooks.paired = [&session] { return session.paired(); };
  dialogHooks.send = [this](const std::string& text) { window_.sendToPeer(kHostUserId, text); };
  dialogHooks.status = [&session](const std::string& text) { session.updateStatus(text); };
  dialogHooks.alert = [this](const std::string& title, const std::string& text) { window_.alert(title, text); };
  remoteDialogs_ = std::make_unique<RemoteDialogs>(std::move(dialogHooks));
  RemoteDockStrip::Hooks dockHooks;
  dockHooks.paired = [&session] { return session.paired() && !session.fileOnlySession(); };
  dockHooks.send = [this](const std::string& text) { window_.sendToPeer(kHostUserId, text); };
  dockHooks.status = [&session](const std::string& text) { session.updateStatus(text); };
  dockHooks.log = [](const std::string& line) { AppLog(line); };
  dockHooks.shown = [this] { return prefs_->boolValue("VexiShowRemoteDock", true); };
  dockHooks.setShown = [this](bool on) { prefs_->setValue("VexiShowRemoteDock", on); };
  dockStrip_ = new RemoteDockStrip(window, std::move(dockHooks));
}

// The toolbar, its menus and the statistics box over the picture.
void RemoteControlUi::buildChrome() {
  QWidget* const window = window_.widget();
  ControlWindowChrome::Hooks hooks;
  hooks.disconnect = [this] { leaveFromToolbar(); };
  hooks.privacy = [this] { onToolbarPrivacy(); };
  chrome_ = new ControlWindowChrome(window, view_, displayControls_.get(), std::move(hooks));
  using Slot = ControlWindowChrome::MoreSlot;
  chrome_->setMoreItems(Slot::kSession, [this, window](QMenu* menu) {
    addSessionSwitchItems(menu);
    // The speaker choice of the panel, which control windows do not show:
    // its list read anew, as the pop-up does before it opens.
    if (speakerPopup_) {
      speakerPopup_->reload();
      AddPopupItemsToMenu(speakerPopup_, menu->addMenu(QStringLiteral("声音 (远端系统声音)")));
    }
    QAction* oneToOne = menu->addAction(QStringLiteral("1:1 显示"));
    oneToOne->setCheckable(true);
    oneToOne->setChecked(chrome_->pixelPerfect());
    QObject::connect(oneToOne, &QAction::triggered, window,
                     [this] { chrome_->setPixelPerfect(!chrome_->pixelPerfect()); });
    QAction* statistics = menu->addAction(QStringLiteral("显示统计信息"));
    statistics->setCheckable(true);
    statistics->setChecked(chrome_->statisticsWanted());
    QObject::connect(statistics, &QAction::triggered, window,
                     [this] { chrome_->setStatisticsWanted(!chrome_->statisticsWanted()); });
  });
  chrome_->setMoreItems(Slot::kReceiveFolder, hooks_.addFileItems);
  chrome_->setMoreItems(Slot::kDock, [this](QMenu* menu) {
    if (dockStrip_) dockStrip_->addMenuItem(menu);
  });
  chrome_->setMoreItems(Slot::kLock, [this](QMenu* menu) {
    if (lockUi_) lockUi_->addMenuItems(menu);
  });
  chrome_->setMoreItems(Slot::kHostTools, [this](QMenu* menu) {
    addInputSourceItems(menu);
    if (remoteDialogs_) AddPeerDialogItemsToMenu(*menu, *remoteDialogs_);
  });
  chrome_->setMoreItems(Slot::kApplication, [this, window](QMenu* menu) {
    QAction* credentials = menu->addAction(QStringLiteral("信令凭据…"));
    QObject::connect(credentials, &QAction::triggered, window, [this] { hooks_.openSignalingCredentials(); });
    QAction* update = menu->addAction(QString::fromStdString("检查更新(当前 " + CurrentAppVersion() + ")"));
    AppDelegate* app = AppDelegate::current();
    update->setEnabled(app != nullptr);
    QObject::connect(update, &QAction::triggered, menu, [] {
      if (AppDelegate* current = AppDelegate::current()) current->onCheckUpdateMenu();
    });
  });
}

// The session's switches (the More menu): remote audio muted, and which of
// the mouse, the keyboard and the clipboard go to the host. They hold for
// this window's session.
void RemoteControlUi::addSessionSwitchItems(QMenu* menu) {
  auto addSwitch = [this, menu](const char* title, bool on, std::function<void(bool)> changed) {
    QAction* item = menu->addAction(QString::fromUtf8(title));
    item->setCheckable(true);
    item->setChecked(on);
    QObject::connect(item, &QAction::triggered, window_.widget(), [changed](bool checked) { changed(checked); });
  };
  addSwitch("静音远端声音", muteRemoteAudio_, [this](bool on) { onMuteRemoteAudioChanged(on); });
  addSwitch("发送鼠标事件", sendMouse_, [this](bool on) {
    sendMouse_ = on;
    onInputCheckboxChanged();
  });
  addSwitch("发送键盘事件", sendKeyboard_, [this](bool on) {
    sendKeyboard_ = on;
    onInputCheckboxChanged();
  });
  addSwitch("发送剪贴板 (Cmd+V 同步)", sendClipboard_, [this](bool on) {
    sendClipboard_ = on;
    onInputCheckboxChanged();
  });
}

void RemoteControlUi::onMuteRemoteAudioChanged(bool on) {
  muteRemoteAudio_ = on;
  applyRemoteAudioMute();
  window_.session().updateStatus(on ? "已静音远端声音" : "已取消静音");
}

// Muted: the remote audio is not subscribed to (the host keeps sending).
// Also applied once paired, so that a switch set before joining holds.
void RemoteControlUi::applyRemoteAudioMute() {
  MainWindowController& session = window_.session();
  if (!session.engine() || window_.closing()) return;
  auto connection = session.engine()->defaultConnection();
  std::optional<orvan::OrvanRTCChannelOptionsObjc> options = connection->currentChannelOptions();
  if (!options) return;
  options->autoSubscribeAudio = !muteRemoteAudio_;
  const bool ok = connection->updateChannelOptions(&*options);
  AppLogf("[音频] 收端静音 %s -> %s", muteRemoteAudio_ ? "ON" : "OFF", ok ? "ok" : "失败");
}

void RemoteControlUi::onInputCheckboxChanged() {
  if (inputHandler_) {
    inputHandler_->setSendMouse(sendMouse_);
    inputHandler_->setSendKeyboard(sendKeyboard_);
  }
  AppLogf("[注入] 发送鼠标 %d 键盘 %d 剪贴板 %d", sendMouse_ ? 1 : 0, sendKeyboard_ ? 1 : 0, sendClipboard_ ? 1 : 0);
}

// The host's input sources: the current one in the title, the list as
// its submenu (disabled with the reason when there is none).
void RemoteControlUi::addInputSourceItems(QMenu* menu) {
  if (!inputSources_) return;
  const RemoteInputSources& remote = inputSources_->remote();
  QMenu* sub = menu->addMenu(QString::fromStdString(remote.menuTitle()));
  sub->setEnabled(window_.session().paired() && remote.menuEnabled());
  const auto& entries = remote.entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    QAction* item = sub->addAction(QString::fromStdString(entries[i].name));
    item->setCheckable(true);
    item->setChecked(entries[i].cur);
    QObject::connect(item, &QAction::triggered, window_.widget(), [this, i] {
      if (inputSources_) inputSources_->select(i);
    });
  }
}

void RemoteControlUi::leaveFromToolbar() {
  AppLog("[工具栏] 断开");
  // As closing the window: the session ends with it.
  window_.widget()->close();
}

// 隐私屏: a switch while the host has confirmed it can; otherwise ask it again.
void RemoteControlUi::onToolbarPrivacy() {
  if (!privacyControls_) return;
  if (privacyControls_->checkBox()->isEnabled()) {
    privacyControls_->checkBox()->click();
  } else {
    window_.session().updateStatus("隐私屏暂不可用:被控端还没确认支持");
    privacyControls_->requestStatus();
  }
  refreshChrome();
}

// Name, dot, 隐私屏 and the statistics box; every second and after changes.
void RemoteControlUi::refreshChrome() {
  if (!chrome_ || window_.closing()) return;
  MainWindowController& session = window_.session();
  SessionChrome& bar = chrome_->chrome();
  const std::string id = session.joinedChannelId().empty() ? window_.channel() : session.joinedChannelId();
  const auto names = ChannelSettings::shared().deviceNames();
  const auto stored = names.find(id);
  const std::string name = SessionChrome::DisplayName(id, stored == names.end() ? std::string() : stored->second);
  if (name != bar.name()) bar.setName(name);
  bar.setPaired(session.paired());
  if (privacyControls_) {
    QCheckBox* box = privacyControls_->checkBox();
    // The tip also says what the host last answered (the hidden switch's note).
    QString tip = box->toolTip();
    const QString note = privacyControls_->label()->text();
    if (!note.isEmpty()) tip = tip.isEmpty() ? note : tip + QStringLiteral("\n") + note;
    bar.setPrivacy(box->isEnabled(), privacyControls_->remotePrivacyEnabled(), tip.toStdString());
  }
  std::optional<orvan::OrvanRTCCallStatsObjc> stats;
  if (session.paired() && session.engine() && !session.remoteUserId().empty()) {
    stats = session.engine()->defaultConnection()->remoteStatsForUser(session.remoteUserId());
  }
  const long elapsed = pairedClock_.isValid() ? static_cast<long>(pairedClock_.elapsed() / 1000) : 0;
  chrome_->setStatistics(pairedClock_.isValid() ? FormatStatisticsBox(stats, elapsed) : std::string());
}

void RemoteControlUi::bindInput() {
  inputSender_ = std::make_unique<ConnectionInputSender>(window_.session().engine()->defaultConnection().get());
  inputHandler_ = std::make_unique<RemoteInputHandler>(inputSender_.get());
  inputHandler_->setSendMouse(sendMouse_);
  inputHandler_->setSendKeyboard(sendKeyboard_);
  view_->setInputHandler(inputHandler_.get());
  view_->setRemoteUserId(kHostUserId);
}

void RemoteControlUi::cleanupView() { view_->cleanup(); }

void RemoteControlUi::unbindView() { view_->setInputHandler(nullptr); }

void RemoteControlUi::dropInput() {
  inputHandler_.reset();
  inputSender_.reset();
}

uintptr_t RemoteControlUi::rendererWindow() { return static_cast<uintptr_t>(view_->setupRenderer()); }

void RemoteControlUi::resetForJoin() {
  displayControls_->resetScreenPopup();
  privacyControls_->reset();
  cursorReader_.reset();
}

void RemoteControlUi::onSessionEnded() {
  view_->cleanup();
  displayControls_->resetScreenPopup();
  privacyControls_->reset();
}

void RemoteControlUi::showStatus(const std::string& text) {
  // A control window has no status line: the toolbar's name shows it as its tip.
  if (chrome_) chrome_->chrome().setStatusText(text);
}

void RemoteControlUi::showStatistics(const std::string& text, bool red) {
  if (!stats_) return;
  refreshVideoSizeFromStatistics();
  stats_->setText(QString::fromStdString(text));
  stats_->setStyleSheet(red ? QStringLiteral("color: #c62828") : QString());
  if (!text.empty()) lastStatistics_ = text;
  refreshChrome();
}

void RemoteControlUi::showRemoteVideoSize(int width, int height) {
  if (!view_) return;
  // The decode statistics announce the first frame without its size; the
  // receive statistics carry it then.
  if (width > 0 && height > 0) {
    videoWidth_ = width;
    videoHeight_ = height;
    view_->setRemoteVideoSize(width, height);
    chrome_->setRemoteVideoSize(width, height);
    AppLogf("[会话] 画面尺寸 %dx%d", width, height);
  } else {
    refreshVideoSizeFromStatistics();
  }
  if (!firstFrameSeen_) {
    firstFrameSeen_ = true;
    AppLogf("[会话] 首帧画面 %dx%d", width, height);
    SessionReport::firstFrame(window_.widget(), [this] { return lastStatistics_; });
  }
}

void RemoteControlUi::refreshVideoSizeFromStatistics() {
  MainWindowController& session = window_.session();
  if (!view_ || !session.engine() || session.remoteUserId().empty()) return;
  auto stats = session.engine()->defaultConnection()->remoteStatsForUser(session.remoteUserId());
  if (!stats || stats->width <= 0 || stats->height <= 0) return;
  if (stats->width == videoWidth_ && stats->height == videoHeight_) return;
  videoWidth_ = stats->width;
  videoHeight_ = stats->height;
  view_->setRemoteVideoSize(videoWidth_, videoHeight_);
  if (chrome_) chrome_->setRemoteVideoSize(videoWidth_, videoHeight_);
  AppLogf("[会话] 画面尺寸 %dx%d", videoWidth_, videoHeight_);
}

void RemoteControlUi::onPaired() {
  MainWindowController& session = window_.session();
  if (session.paired()) lockUi_->controls().onPaired();
  if (session.paired() && !session.fileOnlySession()) dockStrip_->onPaired();
  sendCapsLockState();
  if (session.paired()) inputSources_->onPaired();
  if (session.paired()) pairedClock_.start();
  if (muteRemoteAudio_) applyRemoteAudioMute();
  refreshChrome();
  if (session.paired()) remoteDialogs_->requestList();
}

void RemoteControlUi::onUnpaired() {
  lockUi_->controls().onUnpaired();
  dockStrip_->onUnpaired();
  inputSources_->onUnpaired();
  remoteDialogs_->clear();
  focusToast_->hide();
  pairedClock_.invalidate();
  refreshChrome();
}

void RemoteControlUi::sendCapsLockState() {
  MainWindowController& session = window_.session();
  if (!session.paired() || session.fileOnlySession()) return;
  if (const std::optional<bool> on = LocalCapsLockOn()) {
    window_.sendToPeer(session.remoteUserId(), *on ? "kbd:caps=1" : "kbd:caps=0");
  }
}

void RemoteControlUi::handlePrivacyMessage(const std::string& text) { privacyControls_->handleMessage(text); }

void RemoteControlUi::handleScreenMessage(const std::string& text) {
  displayControls_->handleScreenMessage(text);
  showFocusOf(text);
}

// The host's foreground on another display than the one shown: the toast;
// on this one, or once the host switched, none.
void RemoteControlUi::showFocusOf(const std::string& text) {
  if (!focusToast_ || !window_.session().paired()) return;
  focusToast_->followScreenMessage(text, displayControls_->currentScreenId(),
                                   [this](int id) { return displayControls_->screenTitle(id); });
}

void RemoteControlUi::handleEncoderMessage(const std::string& text) { displayControls_->handleEncoderMessage(text); }

void RemoteControlUi::handleInputSourceReply(const std::string& text) { inputSources_->handleReply(text); }

void RemoteControlUi::handleDialogReply(const std::string& text) { remoteDialogs_->handleReply(text); }

void RemoteControlUi::handleLockReply(const std::string& text) { lockUi_->controls().handleReply(text); }

void RemoteControlUi::handleDockReply(const std::string& text) { dockStrip_->handleReply(text); }

void RemoteControlUi::onHostName(const std::string& name) {
  lockUi_->onHostName(name);
  // The toolbar takes the name now rather than at its next second's
  // refresh: its buttons move with the name's width, and a second later
  // they would move under a pointer already on its way to one of them.
  refreshChrome();
}

void RemoteControlUi::onCursorMessage(const std::string& rest) { cursorReader_.handleCursorMessage(rest); }

void RemoteControlUi::onCursorPositionMessage(const std::string& rest) {
  cursorReader_.handleCursorPositionMessage(rest);
}

void RemoteControlUi::onPeerSystem(const std::string& os) {
  // Command and Control change places only towards a Windows host.
  if (inputHandler_) {
    const bool swapped = inputHandler_->setPeerSystem(os);
    AppLog("[注入] 对端系统 " + orvan::wire::EscapeControlBytes(os, orvan::wire::LineBreaks::kEscape) + ",⌘/⌃ " +
           (swapped ? "互换" : "不换"));
  }
  privacyControls_->requestStatus();
}

bool RemoteControlUi::runChromeTestCommand(const std::string& command) {
  if (command == "chrome dump") {
    dumpChrome();
    return true;
  }
  // "chrome 1:1 on|off", "chrome statistics on|off": as the More menu's items.
  if (command.rfind("chrome ", 0) == 0) {
    const bool on = command.size() > 3 && command.compare(command.size() - 3, 3, " on") == 0;
    if (command.rfind("chrome 1:1 ", 0) == 0) chrome_->setPixelPerfect(on);
    if (command.rfind("chrome statistics ", 0) == 0) chrome_->setStatisticsWanted(on);
    return true;
  }
  return false;
}

void RemoteControlUi::runPairedTestCommand(const std::string& command) {
  if (command == "privacy on") window_.sendToPeer(kHostUserId, "prv:set=1");
  if (command == "privacy off") window_.sendToPeer(kHostUserId, "prv:set=0");
  // As a pick of button <b> of the host's dialog <d> in the More menu.
  static const std::string kDialogPress = "dialog press ";
  if (command.rfind(kDialogPress, 0) == 0) {
    unsigned long dialog = 0, button = 0;
    if (std::sscanf(command.c_str() + kDialogPress.size(), "%lu,%lu", &dialog, &button) == 2) {
      const auto entries = remoteDialogs_->menuEntries();
      if (dialog < entries.size() && button < entries[dialog].buttons.size())
        remoteDialogs_->act(entries[dialog].buttons[button].action);
    }
    return;
  }
  // As a click on the dock strip's entry <index>.
  static const std::string kDockClick = "dock click ";
  if (command.rfind(kDockClick, 0) == 0) {
    dockStrip_->openItem(static_cast<size_t>(std::strtoul(command.c_str() + kDockClick.size(), nullptr, 10)));
  }
  // As the More menu's entries; "lock menu" logs them as the menu shows them.
  if (command == "lock screen") lockUi_->controls().lockScreen();
  if (command == "lock unlock") lockUi_->controls().unlockScreen();
  if (command == "lock menu") {
    QMenu menu;
    lockUi_->addMenuItems(&menu);
    for (QAction* action : menu.actions()) {
      AppLog("[test] 菜单项: " + action->text().toStdString() + (action->isEnabled() ? "" : " (灰)"));
    }
  }
  // As a pick in the window's list of the host's input sources.
  static const std::string kImeSelect = "ime select ";
  if (command.rfind(kImeSelect, 0) == 0) {
    inputSources_->select(static_cast<size_t>(std::strtoul(command.c_str() + kImeSelect.size(), nullptr, 10)));
  }
}

// "chrome dump" (test hooks): where the toolbar's buttons and the open
// menus' items are on the screen, and what the picture area shows, as one
// JSON log line, for tests that click them as a person would.
void RemoteControlUi::dumpChrome() {
  MainWindowController& session = window_.session();
  auto rectOf = [](QWidget* widget, const QRect& local) {
    const QPoint at = widget->mapToGlobal(local.topLeft());
    return nlohmann::json::array({at.x(), at.y(), local.width(), local.height()});
  };
  nlohmann::json dump;
  SessionChrome& bar = chrome_->chrome();
  for (const char* title : {"切换屏幕", "画质", "隐私屏", "更多", "断开", "▲", "▼"}) {
    QPushButton* button = bar.button(title);
    if (button && button->isVisible()) dump["buttons"][title] = rectOf(button, button->rect());
  }
  for (QWidget* top : QApplication::topLevelWidgets()) {
    auto* menu = qobject_cast<QMenu*>(top);
    if (!menu || !menu->isVisible()) continue;
    nlohmann::json items = nlohmann::json::array();
    for (QAction* action : menu->actions()) {
      if (action->isSeparator()) continue;
      items.push_back({{"text", action->text().toStdString()},
                       {"enabled", action->isEnabled()},
                       {"checked", action->isChecked()},
                       {"rect", rectOf(menu, menu->actionGeometry(action))}});
    }
    dump["menus"].push_back(items);
  }
  // An open file dialog's name field.
  for (QWidget* top : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QFileDialog*>(top);
    if (!dialog || !dialog->isVisible()) continue;
    if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")); name && name->isVisible()) {
      dump["fileName"] = rectOf(name, name->rect());
    }
  }
  QScrollArea* scroll = chrome_->scrollArea();
  dump["statistics"] = chrome_->statisticsText();
  dump["pixelPerfect"] = chrome_->pixelPerfect();
  dump["view"] = rectOf(view_, view_->rect());
  dump["viewport"] = rectOf(scroll->viewport(), scroll->viewport()->rect());
  dump["scroll"] = {scroll->horizontalScrollBar()->maximum(), scroll->verticalScrollBar()->maximum()};
  dump["bar"] = rectOf(bar.bar(), bar.bar()->rect());
  // The window's inside and the picture's area in it, and the status the
  // toolbar shows as its tip.
  dump["window"] = rectOf(window_.widget(), window_.widget()->rect());
  dump["area"] = rectOf(chrome_->area(), chrome_->area()->rect());
  dump["status"] = bar.statusText();
  dump["name"] = bar.name();
  if (speakerPopup_) {
    dump["speaker"] = {{"current", speakerPopup_->currentText().toStdString()},
                       {"note", audioNote_->text().toStdString()}};
  }
  if (session.paired() && session.engine() && !session.remoteUserId().empty()) {
    if (auto stats = session.engine()->defaultConnection()->remoteStatsForUser(session.remoteUserId())) {
      dump["engine"] = {{"width", stats->width}, {"height", stats->height}, {"fps", stats->fps},
                        {"renderFps", stats->renderFps}, {"kbps", stats->videoBitrateKbps},
                        {"rttMs", stats->rttMs}, {"loss", stats->packetLossRate}, {"codec", stats->videoCodec}};
    }
  }
  AppLog("[工具栏] 测试 " + dump.dump());
}

}  // namespace kestov
