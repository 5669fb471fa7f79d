// The test engine host's output: JSON lines on stdout, watched log lines and
// the engine's events, each one line.
#pragma once

#include <dirent.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtcstats_objects.h"
#include "orvan/orvan_c.h"
#include "engine/group_session_controller.h"
#include "engine/sessions/channel_session.h"
#include "engine/interactive_engine_impl.h"
#include "engine/stats/call_monitor.h"
#include "engine/synthetic_camera.h"
#include "engine_host_messaging.h"
#include "engine_host_view.h"
#include "engine_host_views.h"
#include "c_api/field_trials.h"
#include "internal/internal_config.h"
#include "internal/webrtc_mods.h"
#include "system_wrappers/include/field_trial.h"
#include "internal/webrtc_compat.h"
#include "platform/pattern_desktop_capturer.h"
#include "platform/platform_factories.h"
#include "streaming/audio_device_module/sdk_audio_device_module.h"
#include "support/impaired_link.h"
#include "support/packet_dropper.h"
#include "support/renderer_stub.h"

namespace orvan::test {

using json = nlohmann::json;

inline int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Every line the host writes; each carries "ms", the sender's steady clock.
class Output {
 public:
  void emit(json event) {
    event["ms"] = SteadyMs();
    const std::string line = event.dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

// Forwards log lines that contain a watched text as "log" events.
class LogWatch : public webrtc::LogSink {
 public:
  explicit LogWatch(Output& out) : out_(out) {}
  void add(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.push_back(text);
  }
  void OnLogMessage(const std::string& message) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      bool wanted = false;
      for (const std::string& text : texts_) wanted |= message.find(text) != std::string::npos;
      if (!wanted) return;
    }
    std::string line = message;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    out_.emit({{"event", "log"}, {"text", line}});
  }

 private:
  Output& out_;
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

class EventRelay : public IEngineEventHandler {
 public:
  explicit EventRelay(Output& out) : out_(out) {}
  void onJoinChannelSuccess(const std::string& channelId, const std::string& userId,
                            int32_t) override {
    out_.emit({{"event", "joinSuccess"}, {"channel", channelId}, {"user", userId}});
  }
  void onLeaveChannel(int32_t seconds) override {
    out_.emit({{"event", "leave"}, {"seconds", seconds}});
  }
  void onConnectionStateChanged(ConnectionState state, int32_t reason,
                                const std::string& message) override {
    out_.emit({{"event", "connectionState"},
               {"state", static_cast<int>(state)},
               {"reason", reason},
               {"message", message}});
  }
  void onLocalConnectionStateChanged(ConnectionState state) override {
    out_.emit({{"event", "localConnectionState"}, {"state", static_cast<int>(state)}});
  }
  void onError(ErrorCode code, const std::string& message) override {
    out_.emit({{"event", "error"}, {"code", static_cast<int>(code)}, {"message", message}});
  }
  void onRemoteVideoEnabled(const std::string& userId, bool enabled) override {
    out_.emit({{"event", "remoteVideoEnabled"}, {"user", userId}, {"enabled", enabled}});
  }
  void onRemoteAudioEnabled(const std::string& userId, bool enabled) override {
    out_.emit({{"event", "remoteAudioEnabled"}, {"user", userId}, {"enabled", enabled}});
  }
  void onMessageReceived(const std::string& userId, const std::string& message) override {
    out_.emit({{"event", "message"}, {"from", userId}, {"text", message}});
  }

  void onUserJoined(const std::string& userId, int32_t) override {
    out_.emit({{"event", "userJoined"}, {"user", userId}});
  }
  void onUserLeave(const std::string& userId, int32_t reason) override {
    out_.emit({{"event", "userLeave"}, {"user", userId}, {"reason", reason}});
  }
  void onRemoteVideoStateChanged(const std::string& userId, RemoteVideoState state,
                                 RemoteMediaStateReason reason) override {
    out_.emit({{"event", "remoteVideoState"},
               {"user", userId},
               {"state", static_cast<int>(state)},
               {"reason", static_cast<int>(reason)}});
  }
  void onRemoteAudioStateChanged(const std::string& userId, RemoteAudioState state,
                                 RemoteMediaStateReason reason) override {
    out_.emit({{"event", "remoteAudioState"},
               {"user", userId},
               {"state", static_cast<int>(state)},
               {"reason", static_cast<int>(reason)}});
  }
  void onRemoteScreenShareStateChanged(const std::string& userId, ScreenShareState state) override {
    out_.emit({{"event", "remoteScreenShare"}, {"user", userId}, {"state", static_cast<int>(state)}});
  }
  void onRemotePublishChanged(const std::string& userId, bool publishing) override {
    out_.emit({{"event", "remotePublish"}, {"user", userId}, {"publishing", publishing}});
  }
  void onLocalPublishPermissionChanged(bool audioAllowed, bool videoAllowed,
                                       const std::string& source) override {
    out_.emit({{"event", "publishPermission"},
               {"audio", audioAllowed},
               {"video", videoAllowed},
               {"source", source}});
  }
  void onPublishStateChanged(PublishState state, PublishStateReason reason) override {
    out_.emit({{"event", "publishState"},
               {"state", static_cast<int>(state)},
               {"reason", static_cast<int>(reason)}});
  }
  void onKicked(const std::string& reason, int32_t code, const std::string& ruleId) override {
    out_.emit({{"event", "kicked"}, {"reason", reason}, {"code", code}, {"ruleId", ruleId}});
  }
  void onTokenWillExpire(int32_t seconds) override {
    out_.emit({{"event", "tokenWillExpire"}, {"seconds", seconds}});
  }
  void onTokenExpired() override { out_.emit({{"event", "tokenExpired"}}); }
  void onNetworkQuality(NetworkQuality uplink, NetworkQuality downlink,
                        const std::string& userId) override {
    out_.emit({{"event", "networkQuality"},
               {"uplink", static_cast<int>(uplink)},
               {"downlink", static_cast<int>(downlink)},
               {"user", userId}});
  }
  void onFirstRemoteVideoFrame(const std::string& userId, int32_t width, int32_t height,
                               int32_t elapsedMs) override {
    out_.emit({{"event", "firstRemoteVideoFrame"},
               {"user", userId},
               {"width", width},
               {"height", height},
               {"elapsedMs", elapsedMs}});
  }
  void onFirstRemoteVideoFrameArrived(const std::string& userId, int32_t elapsedMs) override {
    out_.emit({{"event", "firstRemoteVideo"}, {"user", userId}, {"elapsedMs", elapsedMs}});
  }
  void onFirstRemoteAudioFrame(const std::string& userId, int32_t elapsedMs) override {
    out_.emit({{"event", "firstRemoteAudio"}, {"user", userId}, {"elapsedMs", elapsedMs}});
  }
  void onRemoteVideoSizeChanged(const std::string& userId, int32_t width,
                                int32_t height) override {
    out_.emit({{"event", "remoteVideoSize"}, {"user", userId}, {"width", width}, {"height", height}});
  }
  void onFirstLocalVideoFramePublished(int32_t elapsedMs) override {
    out_.emit({{"event", "firstLocalVideo"}, {"elapsedMs", elapsedMs}});
  }
  void onLocalAudioStateChanged(LocalAudioState state, LocalAudioStateReason reason) override {
    out_.emit({{"event", "localAudioState"}, {"state", static_cast<int>(state)}, {"reason", static_cast<int>(reason)}});
  }
  void onFirstLocalAudioFramePublished(int32_t elapsedMs) override {
    out_.emit({{"event", "firstLocalAudio"}, {"elapsedMs", elapsedMs}});
  }
  void onQoeLocalReceiveChanged(const std::string& userId, bool isVideo, bool enabled) override {
    out_.emit({{"event", "localReceive"}, {"user", userId}, {"video", isVideo}, {"enabled", enabled}});
  }
  void onPeerServerConnected(int32_t myPeerId) override {
    out_.emit({{"event", "peerServerConnected"}, {"peer", myPeerId}});
  }
  void onPeerServerDisconnected() override { out_.emit({{"event", "peerServerDisconnected"}}); }
  void onPeerList(const std::vector<PeerServerInfo>& peers) override {
    json list = json::array();
    for (const PeerServerInfo& p : peers) {
      list.push_back({{"peer", p.peerId}, {"name", p.name}, {"online", p.online}});
    }
    out_.emit({{"event", "peerList"}, {"peers", list}});
  }
  void onPeerOnline(int32_t peerId, const std::string& name) override {
    out_.emit({{"event", "peerOnline"}, {"peer", peerId}, {"name", name}});
  }
  void onPeerOffline(int32_t peerId) override {
    out_.emit({{"event", "peerOffline"}, {"peer", peerId}});
  }
  void onIncomingCall(int32_t peerId, const std::string& name) override {
    out_.emit({{"event", "incomingCall"}, {"peer", peerId}, {"name", name}});
  }
  void onScreenShareStarted() override { out_.emit({{"event", "screenShareStarted"}}); }
  void onScreenShareStopped(int32_t reason) override {
    out_.emit({{"event", "screenShareStopped"}, {"reason", reason}});
  }

 private:
  Output& out_;
};

}  // namespace orvan::test
