// A control-session window's pop-ups for the host's display and encoder
// settings (the scr: and cfg: families, controller side): the display list
// the host sends, the switch to another display, and resolution, frame rate
// and bit rate, which change only once the host confirms them ("cfg:cur=").
// Selections made here in code never send anything; a person's pick does,
// while paired. Threads: the main thread.
#pragma once

#include <functional>
#include <string>

class QBoxLayout;
class QComboBox;
class QWidget;

namespace kestov {

class IPreferencesStore;

class RemoteDisplayControls {
 public:
  struct Hooks {
    std::function<bool()> paired;
    // A control message to the host.
    std::function<void(const std::string&)> send;
    std::function<void(const std::string&)> status;
    // The host's device code (the joined channel), for the display
    // remembered per device; empty while not joined.
    std::function<std::string()> channelId;
    // Where the remembered display is kept (the shared preferences); none:
    // nothing is remembered.
    IPreferencesStore* preferences = nullptr;
  };

  // The pop-ups are children of `parent`, added to `row` in order.
  RemoteDisplayControls(QWidget* parent, QBoxLayout* row, Hooks hooks);

  void handleScreenMessage(const std::string& text);
  void handleEncoderMessage(const std::string& text);
  // At join and when the session ends: the display pop-up back to "(未连接)".
  void resetScreenPopup();

  // For the stress runner: items of the display pop-up while it is enabled;
  // a pick by index; resolution i and frame rate j (each modulo its count);
  // "<resolution> / <fps> / <bitrate>".
  int screenCount() const;
  void selectScreen(int index);
  void selectEncoder(int resolutionIndex, int fpsIndex);
  std::string encoderSummary() const;

  // The display shown now (-1 when none), the pop-up title of a display
  // ("" when it is not listed), and a switch to a display as a person's pick.
  int currentScreenId() const { return currentScreenId_; }
  std::string screenTitle(int id) const;
  void switchRemoteScreenTo(int id);

  // The key of the display remembered for a device, and the signature a
  // display is recognised by when its id changed: "<width>,<height>,<name>".
  static std::string RememberedScreenKey(const std::string& channelId);
  static std::string ScreenSignature(int width, int height, const std::string& name);

  QComboBox* screenPopup() const { return screen_; }
  QComboBox* resolutionPopup() const { return resolution_; }
  QComboBox* fpsPopup() const { return fps_; }
  QComboBox* bitratePopup() const { return bitrate_; }

 private:
  void onScreenPopupChanged();
  void onEncoderSettingChanged();
  void updateScreenPopupWithPayload(const std::string& payload);
  void selectScreenInPopup(int id);
  void applyEncoderSettings(int width, int height, int fps, int kbps);
  void rememberRemoteScreen(int id);
  void restoreRemoteScreenIfNeeded();
  void status(const std::string& text) const;

  Hooks hooks_;
  QComboBox* screen_;
  QComboBox* resolution_;
  QComboBox* fps_;
  QComboBox* bitrate_;
  int currentScreenId_ = -1;
  int pendingScreenId_ = -1;
  bool screenRestoreTried_ = false;
  int encWidth_ = 1920;
  int encHeight_ = 1080;
  int encFps_ = 60;
  int encKbps_ = 6000;
};

}  // namespace kestov
