#include "engine/engine_test_doubles.h"

#include <pthread.h>

#include <chrono>
#include <future>
#include <utility>

#include "internal/executor.h"
#include "platform/sleep_prevention.h"

namespace orvan::test {
namespace {

std::string CurrentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

}  // namespace

void RecordingHandler::onConnectionStateChanged(ConnectionState state, int32_t reason,
                                                const std::string& message) {
  record("state:" + std::to_string(state) + ":" + std::to_string(reason) + ":" + message);
}

void RecordingHandler::onError(ErrorCode code, const std::string& message) {
  record("error:" + std::to_string(code) + ":" + message);
}

void RecordingHandler::onWarning(WarningCode code, const std::string& message) {
  record("warning:" + std::to_string(code) + ":" + message);
}

void RecordingHandler::onUserJoined(const std::string& userId, int32_t elapsedMs) {
  record("joined:" + userId);
}

void RecordingHandler::onLocalVideoStateChanged(LocalVideoState state,
                                                LocalVideoStateReason reason) {
  record("localVideo:" + std::to_string(state) + ":" + std::to_string(reason));
}

void RecordingHandler::onDuration(int64_t seconds) { record("duration:" + std::to_string(seconds)); }

void RecordingHandler::record(std::string event) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(event));
  threads_.push_back(CurrentThreadName());
  changed_.notify_all();
}

std::vector<std::string> RecordingHandler::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingHandler::threads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

bool RecordingHandler::waitForEvents(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

void Gate::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  opened_.wait(lock, [this] { return open_; });
}

void Gate::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
  opened_.notify_all();
}

EngineTest::EngineTest() {
  // No system assertion from tests; the recording stand-in tells what was asked.
  internal::SetSleepAssertionBackend(std::make_unique<internal::RecordingSleepAssertionBackend>());
  writeInternalConfig("{}");
}

EngineTest::~EngineTest() = default;

internal::EngineServices EngineTest::services() {
  internal::EngineServices services;
  services.createCameraCapturer = [log = devices_]() -> std::unique_ptr<IVideoCapturer> {
    ++log->camerasMade;
    if (log->failCamera) return nullptr;
    return std::make_unique<FakeCameraCapturer>(log);
  };
  services.createAudioDevice = [log = devices_]() -> std::unique_ptr<IAudioDevice> {
    ++log->audioDevicesMade;
    if (log->failAudio) return nullptr;
    return std::make_unique<FakeAudioDevice>(log);
  };
  services.tarvik = &tarvik_;
  services.config = &config_;
  services.audioSelection = &audioSelection_;
  services.timeSpeed = timeSpeed_;
  return services;
}

std::unique_ptr<InteractiveEngineImpl> EngineTest::makeEngine() {
  return std::make_unique<InteractiveEngineImpl>(services());
}

void EngineTest::writeInternalConfig(const std::string& json) {
  config_.setConfigPath(dir_.write("orvan_sdk_internal.json", json));
}

void EngineTest::initialize(InteractiveEngineImpl& engine, EngineConfig config) {
  if (config.logPath.empty()) config.logPath = dir_.file("logs");
  ASSERT_EQ(engine.initialize(config), ERR_OK);
}

std::shared_ptr<Gate> EngineTest::holdCallbackQueue(InteractiveEngineImpl& engine) {
  auto gate = std::make_shared<Gate>();
  auto entered = std::make_shared<Gate>();
  engine.postCallback([gate, entered] {
    entered->release();
    gate->wait();
  });
  entered->wait();
  return gate;
}

void RunOnControlThread(InteractiveEngineImpl& engine, const std::function<void()>& task) {
  std::promise<void> done;
  engine.postControl([&] {
    task();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace orvan::test
