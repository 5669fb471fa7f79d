// What the shell needs of a session window (the home window and each
// control-session window in the GUI, the one host window in the host). The
// remote-session code provides the real one through SetSessionWindowFactory;
// until then the shell uses an empty window (placeholder_session_window.h).
// Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QWidget;

namespace kestov {

class ISessionWindow {
 public:
  virtual ~ISessionWindow() = default;

  virtual QWidget* window() = 0;
  // This installation's device id (32 lower-case hex digits, persisted).
  virtual std::string deviceId() = 0;

  // Sessions.
  virtual bool hasActiveSessionForDevice(const std::string& deviceId) = 0;
  virtual std::string joinedChannelId() = 0;
  virtual void connectToDevice(const std::string& deviceId) = 0;
  virtual void joinChannel() = 0;
  virtual std::string channelId() = 0;
  virtual void setChannelId(const std::string& id) = 0;
  virtual bool hasEngine() = 0;
  virtual void teardownEngine() = 0;
  virtual bool shuttingDown() = 0;
  virtual void refreshRecentDevices() = 0;
  // The GUI's main window shows the home view (device code box, devices,
  // recent connections, this machine's host panel) over its session content.
  virtual void becomeHome() {}

  // Host mode.
  virtual std::string prepareHostChannelId() = 0;
  virtual void startHostAssist() = 0;
  virtual void enableHostAutoRejoin() = 0;
  virtual bool hostIsControlled() = 0;
  virtual std::string authorizedPeer() = 0;
  virtual void hostSendFileAtPath(const std::string& path) = 0;
  virtual void hostDisconnectController() = 0;

  // Files. The home window's send of one file over this window's connection
  // to its device; false when that connection cannot send now.
  virtual bool sendFileFromHome(const std::string& path) { return false; }
  // The "允许接收文件" switch (one setting for the GUI and the host); nullopt
  // when this window has none.
  virtual std::optional<bool> allowsFileReceive() { return std::nullopt; }
  virtual void setAllowFileReceive(bool on) {}

  // The stress runner's view of a controller window.
  virtual bool stressPaired() = 0;
  virtual bool stressInChannel() = 0;
  virtual int stressScreenCount() = 0;
  virtual void stressSelectScreen(int index) = 0;
  virtual void stressSelectEncoder(int resolutionIndex, int fpsIndex) = 0;
  virtual std::string stressEncoderSummary() = 0;
};

// Makes a session window; `controller` false for the host's.
using SessionWindowFactory = std::function<std::unique_ptr<ISessionWindow>(bool controller)>;
void SetSessionWindowFactory(SessionWindowFactory factory);
std::unique_ptr<ISessionWindow> MakeSessionWindow(bool controller);

// The folder that receives files, as a menu title, and its chooser. The
// remote-session code provides them through SetReceiveDirectoryHooks; until
// then the title says that files are not received and the chooser does nothing.
std::string ReceiveDirectoryMenuTitle();
void ChooseReceiveDirectory();
void SetReceiveDirectoryHooks(std::function<std::string()> title, std::function<void()> choose);

}  // namespace kestov
