// A recording handler for the join, leave and dispatch tests, and a bounded
// condition wait.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "engine/engine_test_doubles.h"
#include "support/wait_until.h"

namespace orvan::test {

// RecordingHandler plus the join, leave and publish events.
class JoinRecorder : public RecordingHandler {
 public:
  void onJoinChannelSuccess(const std::string& channelId, const std::string& userId,
                            int32_t) override {
    record("joinSuccess:" + channelId + ":" + userId);
  }
  void onLeaveChannel(int32_t seconds) override { record("leave:" + std::to_string(seconds)); }
  void onPublishStateChanged(PublishState state, PublishStateReason reason) override {
    record("publishState:" + std::to_string(state) + ":" + std::to_string(reason));
  }
  void onRemotePublishChanged(const std::string& userId, bool publishing) override {
    record("remotePublish:" + userId + ":" + (publishing ? "1" : "0"));
  }

  // Index of the first event starting with `prefix`, or -1.
  int indexOf(const std::string& prefix) const {
    const auto all = events();
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
  }
  bool has(const std::string& prefix) const { return indexOf(prefix) >= 0; }
  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& event : events()) n += event.rfind(prefix, 0) == 0;
    return n;
  }
  bool waitFor(const std::string& prefix,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return WaitUntil([&] { return has(prefix); }, timeout);
  }
};

}  // namespace orvan::test
