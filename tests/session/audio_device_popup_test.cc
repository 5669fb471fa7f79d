// The audio device pop-up against a private PulseAudio server: the devices it
// lists (titles made unique), and picks that switch the SDK's process-wide
// device, including a device that has gone and one the system mutes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "orvan/audio_device_choice.h"
#include "session/audio/vexi_audio_device_popup.h"
#include "support/pulse_server.h"

namespace kestov {
namespace {

orvan::AudioDeviceInfo Device(const std::string& id, const std::string& name, bool isDefault = false) {
  orvan::AudioDeviceInfo device;
  device.deviceId = id;
  device.name = name;
  device.isDefault = isDefault;
  return device;
}

std::vector<std::string> Strings(const std::vector<QString>& titles) {
  std::vector<std::string> out;
  for (const QString& title : titles) out.push_back(title.toStdString());
  return out;
}

TEST(AudioDeviceItemTitles, NamesAreMadeUniqueInOrder) {
  struct Case {
    const char* what;
    std::vector<orvan::AudioDeviceInfo> devices;
    std::vector<std::string> titles;
  };
  const std::vector<Case> cases = {
      {"two of a name", {Device("a", "Mic"), Device("b", "Mic")}, {"Mic", "Mic #2"}},
      {"three of a name", {Device("a", "Mic"), Device("b", "Mic"), Device("c", "Mic")}, {"Mic", "Mic #2", "Mic #3"}},
      {"the system default's title", {Device("a", "系统默认")}, {"系统默认 #2"}},
      {"a number already taken", {Device("a", "Mic #2"), Device("b", "Mic"), Device("c", "Mic")},
       {"Mic #2", "Mic", "Mic #3"}},
      {"no name: the id", {Device("hw:1", "")}, {"hw:1"}},
      {"the default marked", {Device("a", "Mic", true), Device("b", "Mic")}, {"Mic (当前默认)", "Mic"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Strings(AudioDeviceItemTitles(c.devices)), c.titles) << c.what;
  }
}

std::vector<std::string> Items(const VexiAudioDevicePopup& popup) {
  std::vector<std::string> items;
  for (int i = 0; i < popup.count(); ++i) items.push_back(popup.itemText(i).toStdString());
  return items;
}

int IndexOf(const VexiAudioDevicePopup& popup, const std::string& id) {
  if (id.empty()) return 0;
  return popup.findData(QString::fromStdString(id));
}

// One server for the process: the SDK's sound-server connection is made once.
class AudioDevicePopupOnPulse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new orvan::test::PulseServer({
        "load-module module-null-sink sink_name=spk_a rate=48000 sink_properties=device.description=Speakers",
        "load-module module-null-sink sink_name=spk_b rate=48000 sink_properties=device.description=Speakers",
        "load-module module-null-sink sink_name=spk_c rate=48000 sink_properties=device.description=系统默认",
        "load-module module-null-sink sink_name=spk_d rate=48000 sink_properties=device.description=Other",
        "load-module module-null-source source_name=mic_a rate=48000 description=DeskMic",
        "load-module module-null-source source_name=mic_b rate=48000 description=DeskMic",
        "set-default-sink spk_d",
        "set-default-source mic_a",
    });
    if (server_->ok()) setenv("PULSE_SERVER", server_->address().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->ok()) << server_->error(); }

  static orvan::test::PulseServer* server_;
};

orvan::test::PulseServer* AudioDevicePopupOnPulse::server_ = nullptr;

TEST_F(AudioDevicePopupOnPulse, ListsTheServersDevicesUnderUniqueTitles) {
  std::unique_ptr<VexiAudioDevicePopup> playback(VexiAudioDevicePopup::popupOfKind(VexiAudioDevicePopup::kPlayback));
  const std::vector<std::string> items = Items(*playback);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0], "系统默认");
  EXPECT_FALSE(playback->itemData(0).isValid());
  for (const char* title : {"Speakers", "Speakers #2", "系统默认 #2", "Other (当前默认)"}) {
    EXPECT_NE(std::find(items.begin(), items.end(), title), items.end()) << title << " in " << ::testing::PrintToString(items);
  }
  EXPECT_EQ(playback->itemText(IndexOf(*playback, "spk_b")).toStdString(), "Speakers #2");
  EXPECT_EQ(playback->toolTip().toStdString(), "放音设备(扬声器/耳机)。全进程一个设置,切换时会有一小段静音。");

  std::unique_ptr<VexiAudioDevicePopup> recording(VexiAudioDevicePopup::popupOfKind(VexiAudioDevicePopup::kRecording));
  EXPECT_EQ(recording->itemText(IndexOf(*recording, "mic_a")).toStdString(), "DeskMic (当前默认)")
      << ::testing::PrintToString(Items(*recording));
  EXPECT_EQ(recording->itemText(IndexOf(*recording, "mic_b")).toStdString(), "DeskMic")
      << ::testing::PrintToString(Items(*recording));
  EXPECT_EQ(recording->toolTip().toStdString(), "采集设备(麦克风)。全进程一个设置。");
}

TEST_F(AudioDevicePopupOnPulse, APickSwitchesTheProcesssDeviceAndSaysHowItWent) {
  std::unique_ptr<VexiAudioDevicePopup> popup(VexiAudioDevicePopup::popupOfKind(VexiAudioDevicePopup::kPlayback));
  int told = -1;
  QString toldNote;
  popup->setOnPick([&](int result, const QString& note) {
    told = result;
    toldNote = note;
  });
  struct Pick {
    const char* what;
    std::string device;     // "" the system default
    const char* before;     // pactl command run first, or null
    int result;
    std::string chosen;     // the SDK's device afterwards
    std::string selected;   // the pop-up's selection afterwards ("" the default)
    std::string note;
  };
  const std::vector<Pick> picks = {
      {"a device", "spk_b", nullptr, orvan::AUDIO_DEVICE_CHOICE_APPLIED, "spk_b", "spk_b", "放音 Speakers #2 ✓"},
      {"a device the system mutes", "spk_a", "set-sink-mute spk_a 1", orvan::AUDIO_DEVICE_CHOICE_MUTED, "spk_a",
       "spk_a", "放音 Speakers —— 已生效,但该设备被系统静音了,去「系统设置 › 声音」取消静音"},
      {"back to one that works", "spk_b", nullptr, orvan::AUDIO_DEVICE_CHOICE_APPLIED, "spk_b", "spk_b",
       "放音 Speakers #2 ✓"},
      {"a device unplugged since the list was made", "spk_c", "unload-module module-null-sink-spk_c",
       orvan::AUDIO_DEVICE_CHOICE_GONE, "spk_b", "spk_b", "放音 设备已不在(被拔了?)—— 未改动,仍用之前那个"},
      {"the system default", "", nullptr, orvan::AUDIO_DEVICE_CHOICE_APPLIED, "", "", "放音 系统默认 ✓"},
  };
  for (const Pick& pick : picks) {
    SCOPED_TRACE(pick.what);
    popup->reload();
    const int index = IndexOf(*popup, pick.device);
    ASSERT_GE(index, 0) << ::testing::PrintToString(Items(*popup));
    if (pick.before) {
      std::string command = pick.before;
      // Unplugging: the module that made the sink.
      if (command.rfind("unload-module module-null-sink-", 0) == 0) {
        std::string modules;
        ASSERT_EQ(server_->pactl("list short modules", &modules), 0);
        const std::string sink = "sink_name=" + command.substr(std::string("unload-module module-null-sink-").size());
        const size_t at = modules.find(sink);
        ASSERT_NE(at, std::string::npos) << modules;
        const size_t line = modules.rfind('\n', at);
        command = "unload-module " + modules.substr(line == std::string::npos ? 0 : line + 1,
                                                    modules.find('\t', line == std::string::npos ? 0 : line + 1) -
                                                        (line == std::string::npos ? 0 : line + 1));
      }
      ASSERT_EQ(server_->pactl(command), 0) << command << "\n" << server_->log();
    }
    told = -1;
    popup->onPicked(index);
    EXPECT_EQ(popup->lastResult(), pick.result);
    EXPECT_EQ(told, pick.result);
    EXPECT_EQ(toldNote.toStdString(), pick.note);
    EXPECT_EQ(orvan::ChosenAudioDevice(false), pick.chosen);
    EXPECT_EQ(popup->selectedDeviceId().value_or(""), pick.selected);
  }
}

}  // namespace
}  // namespace kestov
