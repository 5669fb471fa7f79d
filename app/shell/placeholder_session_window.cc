#include "shell/placeholder_session_window.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <random>

#include "shell/channel_settings.h"
#include "shell/host_assist.h"

namespace kestov {
namespace {

constexpr const char* kDeviceIdKey = "VexiCapture.deviceId";
constexpr int kWindowWidth = 960;
constexpr int kWindowHeight = 600;

std::string NewDeviceId() {
  std::random_device random;
  static const char* digits = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 32; ++i) id.push_back(digits[random() % 16]);
  return id;
}

class PlaceholderSessionWindow : public ISessionWindow {
 public:
  explicit PlaceholderSessionWindow(bool controller) : controller_(controller) {
    window_ = std::make_unique<QWidget>();
    window_->setWindowTitle("LorrumVexi");
    window_->resize(kWindowWidth, kWindowHeight);
    auto* layout = new QVBoxLayout(window_.get());
    label_ = new QLabel(window_.get());
    label_->setAlignment(Qt::AlignCenter);
    layout->addWidget(label_);
    updateLabel();
  }

  QWidget* window() override { return window_.get(); }

  std::string deviceId() override {
    if (!device_id_.empty()) return device_id_;
    auto prefs = ChannelSettings::sharedPreferences();
    device_id_ = prefs->stringValue(kDeviceIdKey);
    if (device_id_.size() != 32) {
      device_id_ = NewDeviceId();
      prefs->setValue(kDeviceIdKey, device_id_);
    }
    return device_id_;
  }

  bool hasActiveSessionForDevice(const std::string& id) override {
    return !shutting_down_ && join_pending_ && joined_ == id;
  }
  std::string joinedChannelId() override { return joined_; }
  void connectToDevice(const std::string& id) override {
    if (join_pending_ || shutting_down_) return;
    channel_ = id;
    window_->setWindowTitle(QString::fromStdString(id));
    joinChannel();
  }
  void joinChannel() override {
    if (channel_.empty()) return;
    joined_ = channel_;
    join_pending_ = true;
    updateLabel();
  }
  std::string channelId() override { return channel_; }
  void setChannelId(const std::string& id) override { channel_ = id; }
  bool hasEngine() override { return false; }
  void teardownEngine() override {
    shutting_down_ = true;
    join_pending_ = false;
  }
  bool shuttingDown() override { return shutting_down_; }
  void refreshRecentDevices() override {}

  std::string prepareHostChannelId() override {
    auto& settings = ChannelSettings::shared();
    HostAssist assist(ChannelSettings::sharedPreferences(), ChannelSettings::sharedSecrets(), nullptr);
    // No account service yet: only a cached code counts, else the device id.
    auto code = assist.resolveDeviceCode(deviceId(), settings.signalingVhost(), nullptr);
    channel_ = code ? *code : deviceId();
    return channel_;
  }
  void startHostAssist() override {}
  void enableHostAutoRejoin() override {}
  bool hostIsControlled() override { return false; }
  std::string authorizedPeer() override { return {}; }
  void hostSendFileAtPath(const std::string&) override {}
  void hostDisconnectController() override {}

  bool stressPaired() override { return false; }
  bool stressInChannel() override { return join_pending_; }
  int stressScreenCount() override { return 0; }
  void stressSelectScreen(int) override {}
  void stressSelectEncoder(int, int) override {}
  std::string stressEncoderSummary() override { return "? / ? / ?"; }

 private:
  void updateLabel() {
    std::string text = controller_ ? "LorrumVexi" : "LorrumVexi 远程协助";
    if (!joined_.empty()) text += "\n" + joined_;
    label_->setText(QString::fromStdString(text));
  }

  const bool controller_;
  std::unique_ptr<QWidget> window_;
  QLabel* label_ = nullptr;
  std::string device_id_;
  std::string channel_;
  std::string joined_;
  bool join_pending_ = false;
  bool shutting_down_ = false;
};

SessionWindowFactory& Factory() {
  static SessionWindowFactory factory;
  return factory;
}

}  // namespace

std::unique_ptr<ISessionWindow> CreatePlaceholderSessionWindow(bool controller) {
  return std::make_unique<PlaceholderSessionWindow>(controller);
}

void SetSessionWindowFactory(SessionWindowFactory factory) { Factory() = std::move(factory); }

std::unique_ptr<ISessionWindow> MakeSessionWindow(bool controller) {
  if (Factory()) return Factory()(controller);
  return CreatePlaceholderSessionWindow(controller);
}

namespace {

struct ReceiveDirectoryHooks {
  std::function<std::string()> title;
  std::function<void()> choose;
};

ReceiveDirectoryHooks& DirectoryHooks() {
  static ReceiveDirectoryHooks hooks;
  return hooks;
}

}  // namespace

void SetReceiveDirectoryHooks(std::function<std::string()> title, std::function<void()> choose) {
  DirectoryHooks() = {std::move(title), std::move(choose)};
}

std::string ReceiveDirectoryMenuTitle() {
  return DirectoryHooks().title ? DirectoryHooks().title() : "接收文件:未接通";
}

void ChooseReceiveDirectory() {
  if (DirectoryHooks().choose) DirectoryHooks().choose();
}

}  // namespace kestov
