// The pop-up that picks the SDK's playback or recording device for the whole
// process: "系统默认" first (no device id), then every device the sound
// server lists, the chosen one selected. It lists the devices again just
// before it opens, and after a pick of a device that has gone meanwhile.
//
// Threads: main thread only (a QWidget).
#pragma once

#include <QComboBox>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvan/engine_types.h"

namespace kestov {

// The title of each device's item, in order: its name (its id when the name
// is empty), " (当前默认)" on the system default, and " #2", " #3"... on a
// title already used (by "系统默认" or an earlier device).
std::vector<QString> AudioDeviceItemTitles(const std::vector<orvan::AudioDeviceInfo>& devices);

class VexiAudioDevicePopup : public QComboBox {
 public:
  enum Kind { kPlayback = 0, kRecording = 1 };  // any value but 0 is recording

  // Told after each pick: the switch's result (orvan::AudioDeviceChoiceResult)
  // and statusNote().
  using PickCallback = std::function<void(int result, const QString& note)>;

  static VexiAudioDevicePopup* popupOfKind(int kind, QWidget* parent = nullptr);

  int kind() const { return kind_; }
  int lastResult() const { return last_result_; }
  void setOnPick(PickCallback onPick) { on_pick_ = std::move(onPick); }

  // Lists the devices again and selects the one in use.
  void reload();
  // The selected item's device id; none for the system default.
  std::optional<std::string> selectedDeviceId() const;
  QString statusNote() const;
  // As a person's pick of item `index` (the pop-up's own action).
  void onPicked(int index);

  void showPopup() override;

 private:
  explicit VexiAudioDevicePopup(int kind, QWidget* parent);
  bool recording() const { return kind_ != kPlayback; }

  const int kind_;
  int last_result_ = 0;
  PickCallback on_pick_;
};

}  // namespace kestov
