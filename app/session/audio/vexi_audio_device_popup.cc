#include "session/audio/vexi_audio_device_popup.h"

#include <set>

#include "orvan/audio_device_choice.h"
#include "shell/app_log.h"

namespace kestov {
namespace {

const QString kSystemDefault = QStringLiteral("系统默认");
constexpr const char* kPlaybackTip = "放音设备(扬声器/耳机)。全进程一个设置,切换时会有一小段静音。";
constexpr const char* kRecordingTip = "采集设备(麦克风)。全进程一个设置。";

}  // namespace

std::vector<QString> AudioDeviceItemTitles(const std::vector<orvan::AudioDeviceInfo>& devices) {
  std::set<QString> used = {kSystemDefault};
  std::vector<QString> titles;
  for (const orvan::AudioDeviceInfo& device : devices) {
    QString title = QString::fromStdString(device.name.empty() ? device.deviceId : device.name);
    if (device.isDefault) title += QStringLiteral(" (当前默认)");
    if (used.count(title)) {
      for (int n = 2;; ++n) {
        const QString numbered = QStringLiteral("%1 #%2").arg(title).arg(n);
        if (!used.count(numbered)) {
          title = numbered;
          break;
        }
      }
    }
    used.insert(title);
    titles.push_back(title);
  }
  return titles;
}

VexiAudioDevicePopup* VexiAudioDevicePopup::popupOfKind(int kind, QWidget* parent) {
  return new VexiAudioDevicePopup(kind, parent);
}

VexiAudioDevicePopup::VexiAudioDevicePopup(int kind, QWidget* parent) : QComboBox(parent), kind_(kind) {
  setToolTip(QString::fromUtf8(recording() ? kRecordingTip : kPlaybackTip));
  connect(this, &QComboBox::activated, this, [this](int index) { onPicked(index); });
  reload();
}

void VexiAudioDevicePopup::reload() {
  const std::string current = orvan::ChosenAudioDevice(recording());
  std::vector<orvan::AudioDeviceInfo> devices = orvan::ListAudioDevices(recording());
  std::erase_if(devices, [](const orvan::AudioDeviceInfo& device) { return device.deviceId.empty(); });
  const std::vector<QString> titles = AudioDeviceItemTitles(devices);
  const QSignalBlocker quiet(this);
  clear();
  addItem(kSystemDefault);
  int selected = 0;
  for (size_t i = 0; i < devices.size(); ++i) {
    addItem(titles[i], QString::fromStdString(devices[i].deviceId));
    if (!current.empty() && devices[i].deviceId == current) selected = count() - 1;
  }
  setCurrentIndex(selected);
}

std::optional<std::string> VexiAudioDevicePopup::selectedDeviceId() const {
  const QVariant id = currentData();
  if (!id.isValid()) return std::nullopt;
  return id.toString().toStdString();
}

QString VexiAudioDevicePopup::statusNote() const {
  const QString word = recording() ? QStringLiteral("采集") : QStringLiteral("放音");
  const QString title = currentIndex() >= 0 ? currentText() : kSystemDefault;
  switch (last_result_) {
    case orvan::AUDIO_DEVICE_CHOICE_GONE:
      return QStringLiteral("%1 设备已不在(被拔了?)—— 未改动,仍用之前那个").arg(word);
    case orvan::AUDIO_DEVICE_CHOICE_MUTED:
      return QStringLiteral("%1 %2 —— 已生效,但该设备被系统静音了,去「系统设置 › 声音」取消静音").arg(word, title);
    case orvan::AUDIO_DEVICE_CHOICE_FAILED:
      // Chosen, but a call or player still uses the previous device: no tick.
      return QStringLiteral("%1 %2 —— 已选中,但正在用的声音没能切过去,请再选一次").arg(word, title);
    default:
      return QStringLiteral("%1 %2 ✓").arg(word, title);
  }
}

void VexiAudioDevicePopup::onPicked(int index) {
  if (index != currentIndex()) setCurrentIndex(index);
  const std::optional<std::string> id = selectedDeviceId();
  last_result_ = orvan::ChooseAudioDevice(recording(), id.value_or(std::string()));
  AppLogf("[音频设备] set %s device = %s -> %d", recording() ? "recording" : "playback",
          id ? id->c_str() : "(system default)", last_result_);
  const QString note = statusNote();
  // The SDK kept the previous device: show it selected again.
  if (last_result_ == orvan::AUDIO_DEVICE_CHOICE_GONE) reload();
  if (on_pick_) on_pick_(last_result_, note);
}

void VexiAudioDevicePopup::showPopup() {
  reload();
  QComboBox::showPopup();
}

}  // namespace kestov
