// A handler that records the room events (members, remote media, permissions,
// kicks, tokens, messages) as short texts, and a fixture that feeds envelopes
// to one session's dispatcher on "engine_ctrl", as the signaling client would.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_join_test_support.h"

namespace orvan::test {

class RoomRecorder : public JoinRecorder {
 public:
  void onUserLeave(const std::string& userId, int32_t reason) override {
    record("left:" + userId + ":" + std::to_string(reason));
  }
  void onRemoteVideoEnabled(const std::string& userId, bool enabled) override {
    record("videoEnabled:" + userId + ":" + (enabled ? "1" : "0"));
  }
  void onRemoteAudioEnabled(const std::string& userId, bool enabled) override {
    record("audioEnabled:" + userId + ":" + (enabled ? "1" : "0"));
  }
  void onRemoteVideoStateChanged(const std::string& userId, RemoteVideoState state,
                                 RemoteMediaStateReason reason) override {
    record("videoState:" + userId + ":" + std::to_string(state) + ":" + std::to_string(reason));
  }
  void onRemoteAudioStateChanged(const std::string& userId, RemoteAudioState state,
                                 RemoteMediaStateReason reason) override {
    record("audioState:" + userId + ":" + std::to_string(state) + ":" + std::to_string(reason));
  }
  void onRemoteScreenShareStateChanged(const std::string& userId,
                                       ScreenShareState state) override {
    record("screen:" + userId + ":" + std::to_string(state));
  }
  void onLocalPublishPermissionChanged(bool audio, bool video, const std::string& source) override {
    record(std::string("permission:") + (audio ? "1" : "0") + ":" + (video ? "1" : "0") + ":" +
           source);
  }
  void onKicked(const std::string& reason, int32_t code, const std::string& ruleId) override {
    record("kicked:" + reason + ":" + std::to_string(code) + ":" + ruleId);
  }
  void onTokenWillExpire(int32_t seconds) override {
    record("tokenWillExpire:" + std::to_string(seconds));
  }
  void onTokenExpired() override { record("tokenExpired"); }
  void onMessageReceived(const std::string& userId, const std::string& message) override {
    record("message:" + userId + ":" + message);
  }

  // Events after the first `from`.
  std::vector<std::string> since(size_t from) const {
    const auto all = events();
    return from >= all.size() ? std::vector<std::string>{}
                              : std::vector<std::string>(all.begin() + from, all.end());
  }
};

class RoomHandlersTest : public EngineTest {
 protected:
  static constexpr char kSelf[] = "alice";
  static constexpr char kChannel[] = "room";

  void SetUp() override {
    engine_ = makeEngine();
    initialize(*engine_);
    engine_->setEventHandler(&handler_);
    session_ = engine_->sessions().ensureSession("default");
    engine_->postControl([this] { session_->setJoinIdentity(kChannel, kSelf, ""); });
    engine_->drainCallbackQueue();
  }
  void TearDown() override { engine_->release(); }

  // Runs `work` on "engine_ctrl", then waits until the events it posted ran.
  void onCtrl(const std::function<void()>& work) {
    std::promise<void> done;
    engine_->postControl([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
    engine_->drainCallbackQueue();
  }

  void deliver(const std::string& type, const std::string& from, const nlohmann::json& payload) {
    const std::string text = nlohmann::json{{"type", type},
                                            {"from", from},
                                            {"to", kSelf},
                                            {"channelName", kChannel},
                                            {"seq", 0},
                                            {"payload", payload}}
                                 .dump();
    onCtrl([&] { engine_->dispatcher().onSignalingMessage(session_, type, text); });
  }

  // The events that delivering this envelope produced.
  std::vector<std::string> eventsOf(const std::string& type, const std::string& from,
                                    const nlohmann::json& payload) {
    const size_t before = handler_.events().size();
    deliver(type, from, payload);
    return handler_.since(before);
  }

  std::unique_ptr<InteractiveEngineImpl> engine_;
  InteractiveEngineImpl::SessionPtr session_;
  RoomRecorder handler_;
};

}  // namespace orvan::test
