// OrvanetManager's process-wide audio-device methods against a private
// PulseAudio server: device events handed to the main queue (and to the
// handler in place when they run there), the recording and playback device
// tests with their status, and the microphone and speaker choice as the
// class reports it. Null sinks and sources are added and removed with pactl.
#include "orvan/orvanet_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvan/main_queue.h"
#include "orvan/orvan_audio_devices.h"
#include "orvan/orvan_types.h"
#include "platform/audio_hal.h"
#include "streaming/audio_devices/audio_device_control.h"
#include "support/pulse_server.h"
#include "support/wait_until.h"

namespace orvan {
namespace {

using test::PulseServer;
using test::WaitUntil;

// While it lives, the main queue hands its tasks here instead of running
// them: a test sees what was posted without running it. release() unbinds
// and runs what was held, on the calling thread, in order.
class HeldMainQueueTasks {
 public:
  HeldMainQueueTasks() {
    // The poster keeps the list alive: a post already past the queue's lock
    // may still call it after unbind.
    MainQueue::bind([tasks = tasks_](MainQueue::Task task) {
      std::lock_guard<std::mutex> lock(tasks->mutex);
      tasks->list.push_back(std::move(task));
    });
  }
  ~HeldMainQueueTasks() { release(); }
  size_t count() const {
    std::lock_guard<std::mutex> lock(tasks_->mutex);
    return tasks_->list.size();
  }
  size_t release() {
    if (released_) return 0;
    released_ = true;
    MainQueue::unbind();
    std::vector<MainQueue::Task> list;
    {
      std::lock_guard<std::mutex> lock(tasks_->mutex);
      list.swap(tasks_->list);
    }
    for (MainQueue::Task& task : list) task();
    return list.size();
  }

 private:
  struct Tasks {
    mutable std::mutex mutex;
    std::vector<MainQueue::Task> list;
  };
  const std::shared_ptr<Tasks> tasks_ = std::make_shared<Tasks>();
  bool released_ = false;
};

class OrvanetManagerDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    internal::ReplaceProcessAudioHal(internal::CreatePulseAudioHal(server_.address()));
    // The class's device family runs on a control made once per process on
    // the HAL of then: an earlier test's server is gone.
    internal::AudioDeviceControl::restartInstanceForTesting();
  }
  void TearDown() override {
    OrvanetManager::setAudioDeviceEventHandler(nullptr);
    OrvanetManager::stopRecordingDeviceTest();
    OrvanetManager::stopPlaybackDeviceTest();
    MainQueue::runPending();
  }

  // Runs the main queue until `done` holds.
  bool pumpUntil(const std::function<bool()>& done) {
    return WaitUntil([&] {
      MainQueue::runPending();
      return done();
    });
  }

  PulseServer server_{{
      "load-module module-null-sink sink_name=spk_a rate=48000 sink_properties=device.description=SpeakerA",
      "load-module module-null-source source_name=mic_a rate=48000 description=MicA",
      "set-default-sink spk_a",
      "set-default-source mic_a",
  }};
};

TEST_F(OrvanetManagerDevicesTest, DeviceEventsArriveOnTheMainQueueForTheCurrentHandler) {
  std::vector<OrvanAudioDeviceEventObjc> events;
  std::vector<bool> onMainThread;
  ASSERT_EQ(OrvanetManager::setAudioDeviceEventHandler([&](const OrvanAudioDeviceEventObjc& event) {
              events.push_back(event);
              onMainThread.push_back(MainQueue::isMainThread());
            }),
            0);
  EXPECT_TRUE(events.empty()) << "the present devices wait for the main queue";
  ASSERT_TRUE(pumpUntil([&] { return events.size() >= 4; }));
  EXPECT_EQ(events[0].type, ORVAN_AUDIO_DEVICE_EVENT_PRESENT);
  EXPECT_EQ(events[0].deviceId, "spk_a");
  EXPECT_EQ(events[0].name, "SpeakerA");
  EXPECT_EQ(events[0].description(), "<OrvanAudioDeviceEventObjc type=4 output state=1 role=0 id=spk_a name=SpeakerA>");

  // A microphone comes and goes.
  const size_t before = events.size();
  const int module = test::LoadNullSource(server_, "mic_b", "MicB");
  ASSERT_GE(module, 0);
  ASSERT_TRUE(pumpUntil([&] {
    return std::any_of(events.begin() + static_cast<long>(before), events.end(), [](const auto& e) {
      return e.type == ORVAN_AUDIO_DEVICE_EVENT_ADDED && e.deviceId == "mic_b";
    });
  }));
  const auto added = std::find_if(events.begin() + static_cast<long>(before), events.end(),
                                  [](const auto& e) { return e.deviceId == "mic_b"; });
  EXPECT_TRUE(added->isInput);
  EXPECT_EQ(added->name, "MicB");
  EXPECT_EQ(added->description(), "<OrvanAudioDeviceEventObjc type=0 input state=1 role=0 id=mic_b name=MicB>");
  const std::vector<OrvanAudioDeviceObjc> microphones = OrvanetManager::availableMicrophones();
  EXPECT_TRUE(std::any_of(microphones.begin(), microphones.end(), [](const auto& d) { return d.deviceId == "mic_b"; }));

  ASSERT_EQ(server_.pactl("unload-module " + std::to_string(module)), 0);
  ASSERT_TRUE(pumpUntil([&] {
    return std::any_of(events.begin(), events.end(), [](const auto& e) {
      return e.type == ORVAN_AUDIO_DEVICE_EVENT_REMOVED && e.deviceId == "mic_b" && e.state == 4;
    });
  }));
  EXPECT_TRUE(std::all_of(onMainThread.begin(), onMainThread.end(), [](bool b) { return b; }));
  for (const auto& d : OrvanetManager::availableMicrophones()) EXPECT_NE(d.deviceId, "mic_b");

  // An event already posted when the handler is cleared reaches nobody: its
  // task runs on the main queue and finds no handler. The queue is bound to a
  // holder meanwhile, so the event is seen posted (however long the server
  // takes on a busy machine) and is run only after the handler is gone.
  const size_t seen = events.size();
  HeldMainQueueTasks held;
  const int sink = test::LoadNullSink(server_, "spk_c", "SpeakerC");
  const bool posted = sink >= 0 && WaitUntil([&] { return held.count() > 0; });
  const int cleared = OrvanetManager::setAudioDeviceEventHandler(nullptr);
  const size_t ran = held.release();
  ASSERT_GE(sink, 0);
  EXPECT_TRUE(posted) << "the event was posted";
  EXPECT_EQ(cleared, 0);
  EXPECT_GE(ran, 1u);
  EXPECT_EQ(events.size(), seen);
}

TEST_F(OrvanetManagerDevicesTest, DeviceTestsReportTheirStatusThroughTheClass) {
  OrvanAudioDeviceTestStatusObjc status;
  EXPECT_FALSE(OrvanetManager::audioDeviceTestStatusForInput(true, nullptr));

  // The playback test's tone, heard by a recording test on the sink's monitor.
  ASSERT_EQ(OrvanetManager::startPlaybackDeviceTest("spk_a", 0.5f), 0);
  EXPECT_EQ(OrvanetManager::startPlaybackDeviceTest("spk_a", 0.5f), ERR_INVALID_STATE);
  ASSERT_FALSE(server_.pactlText("load-module module-remap-source master=spk_a.monitor source_name=loop "
                                 "source_properties=device.description=Loop")
                   .empty());
  ASSERT_EQ(OrvanetManager::startRecordingDeviceTest("loop"), 0);
  EXPECT_TRUE(WaitUntil([&] {
    return OrvanetManager::audioDeviceTestStatusForInput(true, &status) && status.running && status.frames > 9600 &&
           std::fabs(status.peak - 0.5f) < 0.03f && std::fabs(status.rms - 0.3536f) < 0.03f;
  })) << "last peak " << status.peak << ", rms " << status.rms << ", frames " << status.frames;
  ASSERT_TRUE(OrvanetManager::audioDeviceTestStatusForInput(false, &status));
  EXPECT_TRUE(status.running);
  EXPECT_FLOAT_EQ(status.peak, 0.5f);
  EXPECT_EQ(status.error, 0);

  OrvanetManager::stopPlaybackDeviceTest();
  OrvanetManager::stopRecordingDeviceTest();
  for (bool input : {true, false}) {
    ASSERT_TRUE(OrvanetManager::audioDeviceTestStatusForInput(input, &status));
    EXPECT_FALSE(status.running) << input;
    EXPECT_GT(status.frames, 0u) << "a stopped test keeps its values";
  }

  // A device that goes away ends its test with its not-found code.
  const int source = test::LoadNullSource(server_, "mic_gone", "Gone");
  ASSERT_GE(source, 0);
  ASSERT_EQ(OrvanetManager::startRecordingDeviceTest("mic_gone"), 0);
  ASSERT_EQ(server_.pactl("unload-module " + std::to_string(source)), 0);
  ASSERT_TRUE(WaitUntil([&] {
    return OrvanetManager::audioDeviceTestStatusForInput(true, &status) && !status.running;
  }));
  EXPECT_EQ(status.error, ERR_MICROPHONE_NOT_FOUND);
}

TEST_F(OrvanetManagerDevicesTest, DeviceChoiceAnswersInTheClassCodes) {
  EXPECT_EQ(OrvanetManager::recordingDevice(), "") << "the system default is followed";
  ASSERT_GE(test::LoadNullSource(server_, "mic_b", "MicB"), 0);
  ASSERT_GE(test::LoadNullSink(server_, "spk_b", "SpeakerB"), 0);
  ASSERT_TRUE(WaitUntil([] {
    const auto list = OrvanetManager::availableSpeakers();
    return std::any_of(list.begin(), list.end(), [](const auto& d) { return d.deviceId == "spk_b"; });
  }));
  ASSERT_EQ(server_.pactl("set-source-mute mic_b 1"), 0);
  ASSERT_EQ(server_.pactl("set-sink-mute spk_b 1"), 0);
  struct Case {
    bool input;
    std::string id;
    int code;
    std::string chosen;
  };
  const Case cases[] = {
      {true, "mic_a", 0, "mic_a"},  {true, "mic_b", 1, "mic_b"},     {true, "no_such_mic", 2, "mic_b"},
      {true, "", 0, ""},            {false, "spk_b", 1, "spk_b"},    {false, "nope", 2, "spk_b"},
      {false, "spk_a", 0, "spk_a"}, {false, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.input ? "microphone '" : "speaker '") + c.id + "'");
    EXPECT_EQ(c.input ? OrvanetManager::setRecordingDevice(c.id) : OrvanetManager::setPlaybackDevice(c.id), c.code);
    EXPECT_EQ(c.input ? OrvanetManager::recordingDevice() : OrvanetManager::playbackDevice(), c.chosen);
  }
}

}  // namespace
}  // namespace orvan
