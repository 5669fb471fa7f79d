#include "session/wiring/remote_display_controls.h"

#include <QBoxLayout>
#include <QComboBox>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/preferences_store.h"
#include "session/protocol/control_message.h"

namespace kestov {
namespace {

constexpr const char* kNativeSize = "原生 (不缩放)";
constexpr const char* kNotConnected = "(未连接)";
constexpr std::string_view kScreenList = "scr:list=";
constexpr std::string_view kScreenCurrent = "scr:cur=";
constexpr std::string_view kScreenError = "scr:err=";
constexpr std::string_view kEncoderCurrent = "cfg:cur=";
constexpr std::string_view kEncoderError = "cfg:err=";
constexpr const char* kLastScreenKeyPrefix = "VexiCaptureLastScreen.";
// The item data holding a display's signature (its id is Qt::UserRole).
constexpr int kSignatureRole = Qt::UserRole + 1;

// The leading-integer value of a text (0 without a leading number).
int LeadingInt(const std::string& text) { return std::atoi(text.c_str()); }

// What a host's "cfg:err=" or "scr:err=" says after `failure`: our host
// sends its reason as text ("参数非法"), which is shown as it came; a host
// that sends a number gets it shown as an error code.
std::string FailureText(const std::string& failure, const std::string& rest) {
  const size_t digit = !rest.empty() && rest[0] == '-' ? 1 : 0;
  if (digit < rest.size() && rest[digit] >= '0' && rest[digit] <= '9') {
    return failure + ", 错误码: " + std::to_string(LeadingInt(rest));
  }
  return rest.empty() ? failure : failure + ": " + rest;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

QComboBox* MakePopup(QWidget* parent, QBoxLayout* row, const std::vector<std::string>& titles, int selected) {
  auto* popup = new QComboBox(parent);
  for (const std::string& title : titles) popup->addItem(QString::fromStdString(title));
  popup->setCurrentIndex(selected);
  row->addWidget(popup);
  return popup;
}

// Selects `title`, adding it first when the pop-up lacks it.
void SelectTitle(QComboBox* popup, const std::string& title) {
  int index = popup->findText(QString::fromStdString(title));
  if (index < 0) {
    popup->addItem(QString::fromStdString(title));
    index = popup->count() - 1;
  }
  popup->setCurrentIndex(index);
}

std::string SizeText(int width, int height) {
  return width == 0 && height == 0 ? "原生分辨率" : std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace

RemoteDisplayControls::RemoteDisplayControls(QWidget* parent, QBoxLayout* row, Hooks hooks)
    : hooks_(std::move(hooks)) {
  screen_ = MakePopup(parent, row, {kNotConnected}, 0);
  screen_->setEnabled(false);
  resolution_ = MakePopup(parent, row, {kNativeSize, "1280x720", "1600x900", "1920x1080", "2560x1440", "3840x2160"}, 3);
  fps_ = MakePopup(parent, row, {"15 fps", "24 fps", "30 fps", "60 fps"}, 3);
  bitrate_ = MakePopup(parent, row, {"1500 kbps", "3000 kbps", "6000 kbps", "10000 kbps", "20000 kbps"}, 2);
  // activated: a person's pick only, never a selection made in code.
  QObject::connect(screen_, &QComboBox::activated, screen_, [this](int) { onScreenPopupChanged(); });
  for (QComboBox* popup : {resolution_, fps_, bitrate_}) {
    QObject::connect(popup, &QComboBox::activated, popup, [this](int) { onEncoderSettingChanged(); });
  }
}

void RemoteDisplayControls::status(const std::string& text) const {
  if (hooks_.status) hooks_.status(text);
}

void RemoteDisplayControls::onEncoderSettingChanged() {
  if (!hooks_.paired || !hooks_.paired() || !hooks_.send) return;
  const std::string size = resolution_->currentText().toStdString();
  int width = 0;
  int height = 0;
  if (size != kNativeSize) {
    char rest = 0;
    if (std::sscanf(size.c_str(), "%dx%d%c", &width, &height, &rest) != 2 || width <= 0 || height <= 0) return;
  }
  const int fps = LeadingInt(fps_->currentText().toStdString());
  const int kbps = LeadingInt(bitrate_->currentText().toStdString());
  if (fps <= 0 || kbps <= 0) return;
  hooks_.send("cfg:enc=" + std::to_string(width) + "," + std::to_string(height) + "," + std::to_string(fps) + "," +
              std::to_string(kbps));
  status("正在应用 " + SizeText(width, height) + "@" + std::to_string(fps) + "fps / " + std::to_string(kbps) +
         "kbps...");
}

void RemoteDisplayControls::handleEncoderMessage(const std::string& text) {
  if (StartsWith(text, kEncoderCurrent)) {
    int w = 0, h = 0, fps = 0, kbps = 0;
    if (std::sscanf(text.c_str() + kEncoderCurrent.size(), "%d,%d,%d,%d", &w, &h, &fps, &kbps) != 4) return;
    applyEncoderSettings(w, h, fps, kbps);
    status("远端编码档: " + std::to_string(w) + "x" + std::to_string(h) + "@" + std::to_string(fps) + "fps / " +
           std::to_string(kbps) + "kbps");
  } else if (StartsWith(text, kEncoderError)) {
    applyEncoderSettings(encWidth_, encHeight_, encFps_, encKbps_);
    status(FailureText("远端设置编码档失败", text.substr(kEncoderError.size())));
  }
}

void RemoteDisplayControls::applyEncoderSettings(int width, int height, int fps, int kbps) {
  encWidth_ = width;
  encHeight_ = height;
  encFps_ = fps;
  encKbps_ = kbps;
  SelectTitle(resolution_, width == 0 && height == 0 ? kNativeSize : std::to_string(width) + "x" + std::to_string(height));
  SelectTitle(fps_, std::to_string(fps) + " fps");
  SelectTitle(bitrate_, std::to_string(kbps) + " kbps");
}

void RemoteDisplayControls::handleScreenMessage(const std::string& text) {
  if (StartsWith(text, kScreenList)) {
    updateScreenPopupWithPayload(text.substr(kScreenList.size()));
  } else if (StartsWith(text, kScreenCurrent)) {
    const int id = LeadingInt(text.substr(kScreenCurrent.size()));
    selectScreenInPopup(id);
    if (id == pendingScreenId_ || screenRestoreTried_) {
      pendingScreenId_ = -1;
      rememberRemoteScreen(id);
    }
    status("远端已切到屏幕 " + std::to_string(id));
  } else if (StartsWith(text, kScreenError)) {
    pendingScreenId_ = -1;
    selectScreenInPopup(currentScreenId_);
    status(FailureText("远端切屏失败", text.substr(kScreenError.size())));
  }
}

void RemoteDisplayControls::updateScreenPopupWithPayload(const std::string& payload) {
  std::string list = payload;
  int current = -1;
  if (const size_t at = payload.rfind("|cur="); at != std::string::npos) {
    list = payload.substr(0, at);
    current = LeadingInt(payload.substr(at + 5));
  }
  screen_->clear();
  for (const std::string& entry : Split(list, ';')) {
    const std::vector<std::string> fields = Split(entry, ',');
    if (entry.empty() || fields.size() < 4) continue;
    std::string name;
    for (size_t i = 4; i < fields.size(); ++i) name += (i > 4 ? "," : "") + fields[i];
    const int id = LeadingInt(fields[0]);
    std::string title = "屏幕 " + std::to_string(id) + "  " + std::to_string(LeadingInt(fields[1])) + "x" +
                        std::to_string(LeadingInt(fields[2]));
    if (LeadingInt(fields[3]) != 0) title += "  (主屏)";
    if (!name.empty()) title += "  " + name;
    screen_->addItem(QString::fromStdString(title), id);
    screen_->setItemData(screen_->count() - 1,
                         QString::fromStdString(ScreenSignature(LeadingInt(fields[1]), LeadingInt(fields[2]), name)),
                         kSignatureRole);
  }
  const int count = screen_->count();
  screen_->setEnabled(count > 0);
  if (count > 0) {
    if (current >= 0) selectScreenInPopup(current);
  } else {
    screen_->addItem(QStringLiteral("(无)"));
  }
  status("远端共 " + std::to_string(count) + " 块屏幕");
  if (count > 0) restoreRemoteScreenIfNeeded();
}

void RemoteDisplayControls::selectScreenInPopup(int id) {
  const int index = screen_->findData(id);
  if (index < 0) return;
  screen_->setCurrentIndex(index);
  currentScreenId_ = id;
}

void RemoteDisplayControls::onScreenPopupChanged() {
  if (!hooks_.paired || !hooks_.paired() || !hooks_.send) return;
  const QVariant tag = screen_->currentData();
  if (!tag.isValid()) return;
  const int id = tag.toInt();
  if (id == currentScreenId_) return;
  pendingScreenId_ = id;
  hooks_.send("scr:set=" + std::to_string(id));
  status("正在切换到屏幕 " + std::to_string(id) + "...");
}

void RemoteDisplayControls::resetScreenPopup() {
  screen_->clear();
  screen_->addItem(QString::fromUtf8(kNotConnected));
  screen_->setEnabled(false);
  currentScreenId_ = -1;
  pendingScreenId_ = -1;
  screenRestoreTried_ = false;
}

std::string RemoteDisplayControls::screenTitle(int id) const {
  const int index = screen_->findData(id);
  return index < 0 ? std::string() : screen_->itemText(index).toStdString();
}

void RemoteDisplayControls::switchRemoteScreenTo(int id) {
  const int index = screen_->findData(id);
  if (index < 0) return;
  screen_->setCurrentIndex(index);
  onScreenPopupChanged();
}

int RemoteDisplayControls::screenCount() const { return screen_->isEnabled() ? screen_->count() : 0; }

void RemoteDisplayControls::selectScreen(int index) {
  if (index < 0 || index >= screen_->count()) return;
  screen_->setCurrentIndex(index);
  onScreenPopupChanged();
}

void RemoteDisplayControls::selectEncoder(int resolutionIndex, int fpsIndex) {
  if (resolution_->count() == 0 || fps_->count() == 0) return;
  resolution_->setCurrentIndex(resolutionIndex % resolution_->count());
  fps_->setCurrentIndex(fpsIndex % fps_->count());
  onEncoderSettingChanged();
}

std::string RemoteDisplayControls::encoderSummary() const {
  auto title = [](QComboBox* popup) {
    return popup->currentIndex() < 0 ? std::string("?") : popup->currentText().toStdString();
  };
  return title(resolution_) + " / " + title(fps_) + " / " + title(bitrate_);
}

}  // namespace kestov

namespace kestov {

std::string RemoteDisplayControls::RememberedScreenKey(const std::string& channelId) {
  return kLastScreenKeyPrefix + channelId;
}

std::string RemoteDisplayControls::ScreenSignature(int width, int height, const std::string& name) {
  return std::to_string(width) + "," + std::to_string(height) + "," + name;
}

// The display shown now, for the next session with this device.
void RemoteDisplayControls::rememberRemoteScreen(int id) {
  const std::string channel = hooks_.channelId ? hooks_.channelId() : std::string();
  if (channel.empty() || !hooks_.preferences) return;
  const int index = screen_->findData(id);
  if (index < 0) return;
  const QVariant signature = screen_->itemData(index, kSignatureRole);
  if (!signature.isValid()) return;
  hooks_.preferences->setValue(RememberedScreenKey(channel),
                               {{"id", id}, {"sig", signature.toString().toStdString()}});
}

// Once per session, after the first list: back to the display remembered
// for this device, by its id and signature, or by its signature alone (its
// id may have changed since).
void RemoteDisplayControls::restoreRemoteScreenIfNeeded() {
  const std::string channel = hooks_.channelId ? hooks_.channelId() : std::string();
  if (screenRestoreTried_ || !hooks_.paired || !hooks_.paired() || channel.empty() || !hooks_.preferences) return;
  screenRestoreTried_ = true;
  const std::optional<nlohmann::json> stored = hooks_.preferences->value(RememberedScreenKey(channel));
  if (!stored || !stored->is_object() || !stored->contains("sig") || !(*stored)["sig"].is_string()) {
    rememberRemoteScreen(currentScreenId_);
    return;
  }
  const QString signature = QString::fromStdString((*stored)["sig"].get<std::string>());
  const auto storedId = stored->contains("id") && (*stored)["id"].is_number_integer()
                            ? std::optional<int64_t>((*stored)["id"].get<int64_t>())
                            : std::nullopt;
  int found = -1;
  for (int i = 0; i < screen_->count() && found < 0; ++i) {
    if (storedId && screen_->itemData(i).toLongLong() == *storedId &&
        screen_->itemData(i, kSignatureRole).toString() == signature) {
      found = i;
    }
  }
  for (int i = 0; i < screen_->count() && found < 0; ++i) {
    if (screen_->itemData(i, kSignatureRole).toString() == signature) found = i;
  }
  if (found < 0) return;
  const int id = screen_->itemData(found).toInt();
  if (id == currentScreenId_ || !hooks_.send) return;
  pendingScreenId_ = id;
  hooks_.send("scr:set=" + std::to_string(id));
  status("切回上次用的屏幕 " + std::to_string(id) + "...");
}

}  // namespace kestov
