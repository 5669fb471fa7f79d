// A control window's picture and what drives the host from it: the host's
// picture in a VideoRenderView (with the host's cursor) that sends the mouse
// and keys through a RemoteInputHandler, the floating toolbar and its menus
// (control_window_chrome), the statistics, and the components behind the
// menus: the hidden panel's pop-ups and privacy switch, the speaker choice,
// the lock, the dock strip, the host's input sources and dialogs, the focus
// toast, and the session's switches (remote audio, mouse, keyboard,
// clipboard).
// Threads: the Qt main thread.
#pragma once

#include <QElapsedTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "session/cursor/remote_cursor_reader.h"

class QBoxLayout;
class QCheckBox;
class QLabel;
class QMenu;
class QVBoxLayout;
class QWidget;

namespace kestov {

class ConnectionInputSender;
class ControlWindowChrome;
class ControllerInputSources;
class FocusToast;
class IPreferencesStore;
class ISessionScheduler;
class ISessionWindowContext;
class RemoteDialogs;
class RemoteDisplayControls;
class RemoteDockStrip;
class RemoteInputHandler;
class RemoteLockUi;
class RemotePrivacyControls;
class VexiAudioDevicePopup;
class VideoRenderView;

class RemoteControlUi {
 public:
  struct Hooks {
    // The More menu's files place.
    std::function<void(QMenu*)> addFileItems;
    std::function<void()> openSignalingCredentials;
  };

  RemoteControlUi(ISessionWindowContext& window, std::shared_ptr<IPreferencesStore> prefs,
                  ISessionScheduler& scheduler, Hooks hooks);
  ~RemoteControlUi();

  // The rows of controls a control window does not show: the state behind
  // the toolbar's menus (the pop-ups they mirror, the privacy switch, the
  // status text a closing window hands to the home window). `receiveSwitch`
  // makes the window's "允许接收文件" in the panel.
  void buildPanel(QLabel* status, const std::function<QCheckBox*(QWidget* panel)>& receiveSwitch);
  // The picture with the toolbar over it, into the window's column.
  void buildPicture(QVBoxLayout* column);

  // The engine: the picture's input goes through its connection.
  void bindInput();
  // Before the engine goes: the renderer stops and the view sends nothing.
  void cleanupView();
  void unbindView();
  // After it went.
  void dropInput();
  // X11 window id the SDK renders into.
  uintptr_t rendererWindow();
  // A new join: what was known of the last host is forgotten.
  void resetForJoin();
  void onSessionEnded();

  void showStatus(const std::string& text);
  void showStatistics(const std::string& text, bool red);
  void showRemoteVideoSize(int width, int height);
  void onPaired();
  void onUnpaired();
  // Controller: the host follows this machine's Caps Lock.
  void sendCapsLockState();
  bool sendsClipboard() const { return sendClipboard_; }

  // Replies of the host's families.
  void handlePrivacyMessage(const std::string& text);
  void handleScreenMessage(const std::string& text);
  void handleEncoderMessage(const std::string& text);
  void handleInputSourceReply(const std::string& text);
  void handleDialogReply(const std::string& text);
  void handleLockReply(const std::string& text);
  void handleDockReply(const std::string& text);
  void onHostName(const std::string& name);
  void onCursorMessage(const std::string& rest);
  void onCursorPositionMessage(const std::string& rest);
  void onPeerSystem(const std::string& os);

  RemoteDisplayControls& display() { return *displayControls_; }

  // Test hooks of a control window (not the home window): "chrome dump",
  // "chrome 1:1 on|off", "chrome statistics on|off". False for others.
  bool runChromeTestCommand(const std::string& command);
  // Test hooks once paired: as the More menu's items and the toolbar.
  void runPairedTestCommand(const std::string& command);

 private:
  void addSpeakerChoice(QBoxLayout* row);
  void buildChrome();
  void addSessionSwitchItems(QMenu* menu);
  void addInputSourceItems(QMenu* menu);
  void onMuteRemoteAudioChanged(bool on);
  void applyRemoteAudioMute();
  void onInputCheckboxChanged();
  void leaveFromToolbar();
  void onToolbarPrivacy();
  void refreshChrome();
  void refreshVideoSizeFromStatistics();
  void showFocusOf(const std::string& text);
  void dumpChrome();

  ISessionWindowContext& window_;
  const std::shared_ptr<IPreferencesStore> prefs_;
  ISessionScheduler& scheduler_;
  const Hooks hooks_;
  // Never shown (see buildPanel).
  QWidget* panel_ = nullptr;
  QLabel* stats_ = nullptr;
  std::unique_ptr<RemoteLockUi> lockUi_;
  RemoteDockStrip* dockStrip_ = nullptr;
  VexiAudioDevicePopup* speakerPopup_ = nullptr;
  QLabel* audioNote_ = nullptr;
  std::unique_ptr<RemotePrivacyControls> privacyControls_;
  std::unique_ptr<RemoteDisplayControls> displayControls_;
  std::unique_ptr<FocusToast> focusToast_;
  ControlWindowChrome* chrome_ = nullptr;  // a child of the window
  QElapsedTimer pairedClock_;  // since pair:ok, for the statistics box
  bool muteRemoteAudio_ = false;
  bool sendMouse_ = true;
  bool sendKeyboard_ = true;
  bool sendClipboard_ = true;
  std::unique_ptr<ControllerInputSources> inputSources_;
  std::unique_ptr<RemoteDialogs> remoteDialogs_;
  VideoRenderView* view_ = nullptr;
  // The host's cursor, drawn by the view.
  RemoteCursorReader cursorReader_{nullptr};
  std::unique_ptr<ConnectionInputSender> inputSender_;
  std::unique_ptr<RemoteInputHandler> inputHandler_;
  std::string lastStatistics_;
  bool firstFrameSeen_ = false;
  int videoWidth_ = 0;
  int videoHeight_ = 0;
};

}  // namespace kestov
