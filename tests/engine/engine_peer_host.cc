// orvan-test-engine-host: one interactive engine in a process of its own, for
// tests and benchmarks that need several engines calling each other through a
// real signaling server. It speaks JSON lines: commands on stdin, events and
// replies on stdout (one object per line). See tests/support/engine_host_process.h
// for the protocol.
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
#include "engine_host_events.h"
#include "engine_host_renderers.h"
#include "engine_host_stats.h"

namespace orvan::test {
namespace {

using json = nlohmann::json;
using PeerState = webrtc::PeerConnectionInterface::PeerConnectionState;

constexpr auto kCtrlWait = std::chrono::seconds(10);
constexpr auto kStatsWait = std::chrono::seconds(10);
constexpr int kDefaultPeerPollMs = 20;

int64_t SteadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t CpuUs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

// CPU time of the engine's WebRTC threads ("ie_net", "ie_work", "ie_sig") so
// far, from /proc (clock-tick resolution).
int64_t WebRtcThreadsCpuUs() {
  static const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  int64_t ticks = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (line.compare(open + 1, 3, "ie_") != 0) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    // Fields after the name: state is the first; utime and stime the 12th and 13th.
    int64_t utime = 0;
    int64_t stime = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
      if (i == 12) utime = std::stoll(field);
      if (i == 13) stime = std::stoll(field);
    }
    ticks += utime + stime;
  }
  closedir(tasks);
  return ticks * 1'000'000 / ticksPerSecond;
}

// Hands the report on; with a holder, first through the holder's own
// condensing, on the signaling thread as the engine's reports are.
class StatsWaiter
 : public webrtc::RTCStatsCollectorCallback {
 public:
  explicit StatsWaiter(std::shared_ptr<PeerHolder> holder = nullptr,
                       std::shared_ptr<std::atomic<int64_t>> handlingUs = nullptr)
      : holder_(std::move(holder)), handlingUs_(std::move(handlingUs)) {}
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    if (holder_) {
      const int64_t start = CpuUs(CLOCK_THREAD_CPUTIME_ID);
      holder_->handleStatsReport(report);
      if (handlingUs_) handlingUs_->fetch_add(CpuUs(CLOCK_THREAD_CPUTIME_ID) - start);
    }
    promise_.set_value(report);
  }
  std::future<rtc::scoped_refptr<const webrtc::RTCStatsReport>> future() {
    return promise_.get_future();
  }

 private:
  std::promise<rtc::scoped_refptr<const webrtc::RTCStatsReport>> promise_;
  const std::shared_ptr<PeerHolder> holder_;
  const std::shared_ptr<std::atomic<int64_t>> handlingUs_;
};


class Host {
 public:
  // The log watch is registered on the first watchLog: with any sink
  // registered libwebrtc builds every line, even those no sink takes.
  Host() : logWatch_(out_), relay_(out_) {}
  ~Host() {
    stopPolling();
    if (engine_) engine_->release();
    engine_.reset();
    if (logWatchRegistered_) rtc::LogMessage::RemoveLogToStream(&logWatch_);
  }

  // Returns false when the host should exit.
  bool handle(const std::string& line) {
    json command = json::parse(line, nullptr, false);
    if (!command.is_object()) {
      out_.emit({{"event", "reply"}, {"ok", false}, {"error", "not a JSON object"}});
      return true;
    }
    json reply = {{"event", "reply"}, {"cmd", command.value("cmd", "")}, {"ok", true}};
    if (command.contains("id")) reply["id"] = command["id"];
    const std::string name = command.value("cmd", "");
    bool keepGoing = true;
    try {
      const auto it = commands().find(name);
      if (it == commands().end()) {
        reply["ok"] = false;
        reply["error"] = "unknown command: " + name;
      } else {
        keepGoing = (this->*(it->second))(command, reply);
      }
    } catch (const std::exception& e) {
      reply["ok"] = false;
      reply["error"] = e.what();
    }
    out_.emit(reply);
    return keepGoing;
  }

 private:
  using Command = bool (Host::*)(const json&, json&);

  static const std::map<std::string, Command>& commands() {
    static const std::map<std::string, Command> table = {
        {"init", &Host::init},       {"join", &Host::join},
        {"leave", &Host::leave},     {"peers", &Host::peers},
        {"stats", &Host::stats},     {"closePeer", &Host::closePeer},
        {"meshOffer", &Host::meshOffer},
        {"watchLog", &Host::watchLog}, {"quit", &Host::quit},
        {"room", &Host::room},       {"mediaOptions", &Host::mediaOptions},
        {"sendInput", &Host::sendInput}, {"sendInputBurst", &Host::sendInputBurst},
        {"sendMessage", &Host::sendMessage}, {"sendCursor", &Host::sendCursor},
        {"sendData", &Host::sendData}, {"inputCallback", &Host::inputCallback},
        {"dataCallback", &Host::dataCallback}, {"takeInputRecord", &Host::takeInputRecord},
        {"closeDataChannels", &Host::closeDataChannels}, {"sync", &Host::sync},
        {"engineStats", &Host::engineStats}, {"sendCap", &Host::sendCap},
        {"loss", &Host::loss}, {"impair", &Host::impair}, {"statsCost", &Host::statsCost},
        {"microphone", &Host::microphone}, {"audioSource", &Host::audioSource},
        {"xorKey", &Host::xorKey},
        {"muteRemote", &Host::muteRemote}, {"dualStream", &Host::dualStream},
        {"streamType", &Host::streamType}, {"groupWatch", &Host::groupWatch},
        {"firstFrames", &Host::firstFrames},
        {"groupSeen", &Host::groupSeen}, {"groupStats", &Host::groupStats},
        {"groupParticipants", &Host::groupParticipants}, {"watchVideo", &Host::watchVideo},
        {"videoSeen", &Host::videoSeen}, {"renewToken", &Host::renewToken},
        {"peerConfigure", &Host::peerConfigure}, {"peerConnect", &Host::peerConnect},
        {"peerDisconnect", &Host::peerDisconnect}, {"callPeer", &Host::callPeer},
        {"answerPeer", &Host::answerPeer}, {"hangupPeer", &Host::hangupPeer},
        {"view", &Host::view}, {"setupRemoteVideo", &Host::setupRemoteVideo},
        {"clearRemoteVideo", &Host::clearRemoteVideo}, {"setupLocalVideo", &Host::setupLocalVideo},
        {"viewStats", &Host::viewStats}, {"destroyWindow", &Host::destroyWindow},
        {"releaseView", &Host::releaseView}, {"cameraEnabled", &Host::cameraEnabled},
        {"screenShare", &Host::screenShare}, {"stopScreenShare", &Host::stopScreenShare},
        {"encoderConfig", &Host::encoderConfig}, {"geometry", &Host::geometry},
        {"showRemote", &Host::showRemote}, {"remoteShown", &Host::remoteShown},
        {"timeCodes", &Host::timeCodes}, {"takeTimeCodes", &Host::takeTimeCodes},
        {"watchRemoteCodes", &Host::watchRemoteCodes},
        {"sendRaw", &Host::sendRaw},
        {"heap", &Host::heap},
    };
    return table;
  }

  // Runs `work` on "engine_ctrl" and returns its result.
  template <typename Work>
  auto onCtrl(Work work) -> decltype(work()) {
    auto promise = std::make_shared<std::promise<decltype(work())>>();
    auto future = promise->get_future();
    engine_->postControl([promise, work] { promise->set_value(work()); });
    if (future.wait_for(kCtrlWait) != std::future_status::ready) {
      throw std::runtime_error("engine_ctrl did not answer");
    }
    return future.get();
  }

  InteractiveEngineImpl& engine() {
    if (!engine_) throw std::runtime_error("send init first");
    return *engine_;
  }

  bool init(const json& command, json& reply) {
    if (engine_) throw std::runtime_error("already initialised");
    internal::EngineServices services;
    const json camera = command.value("camera", json::object());
    SyntheticCameraSize size;
    size.width = camera.value("width", size.width);
    size.height = camera.value("height", size.height);
    size.fps = camera.value("fps", size.fps);
    size.noisy = camera.value("noisy", false);
    size.noiseAmplitude = camera.value("noiseAmplitude", size.noiseAmplitude);
    size.timeCode = camera.value("timeCode", false);
    if (size.timeCode) {
      // The camera notes its own frames: the capture end of the delay.
      size.observer = [log = capturedCodes_](const IVideoFrame& frame) { log->note(frame); };
    }
    size.u = static_cast<uint8_t>(camera.value("u", 96));
    size.v = static_cast<uint8_t>(camera.value("v", 160));
    const bool cameraOn = camera.value("enabled", true);
    if (camera.value("fake", false)) {
      // The platform's capturer over the fake cameras ORVAN_FAKE_CAMERAS describes.
      services.createCameraCapturer = [] { return createPlatformVideoCapturer(); };
    } else {
      services.createCameraCapturer = [size]() -> std::unique_ptr<IVideoCapturer> {
        return std::make_unique<SyntheticCamera>(size);
      };
    }
    if (command.value("desktop", "pattern") == "pattern") {
      services.createDesktopCapturer = []() -> std::unique_ptr<IDesktopCapturer> {
        return std::make_unique<internal::PatternDesktopCapturer>();
      };
    } else {
      services.createDesktopCapturer = [] { return createPlatformDesktopCapturer(); };
    }
    services.timeSpeed = command.value("timeSpeed", 1.0);
    services.iceTimeSpeed = command.value("iceTimeSpeed", 1.0);
    services.signalingTimeSpeed = command.value("signalingTimeSpeed", 1.0);
    services.loopbackNetworkOnly = command.value("loopbackOnly", true);
    // The SDK audio device modules on the sound server of PULSE_SERVER.
    if (command.value("sdkAudio", false)) {
      services.createSdkAudioDevice = internal::CreateSdkAudioDeviceForStack;
    }
    if (command.value("packetDropper", false)) {
      services.createNetworkSocketServer = [dropper = dropper_] {
        return std::make_unique<DroppingSocketServer>(dropper);
      };
    } else if (command.value("impairment", false)) {
      services.createNetworkSocketServer = [impairment = impairment_] {
        return std::make_unique<ImpairingSocketServer>(impairment);
      };
    }
    // The HTTP proxy of calls' TCP traffic, as orvan_set_media_proxy sets it.
    if (command.contains("mediaProxy")) {
      const json proxy = command["mediaProxy"];
      reply["mediaProxyResult"] = orvan_set_media_proxy(proxy.value("url", "").c_str(),
                                                        proxy.value("username", "").c_str(),
                                                        proxy.value("password", "").c_str());
    }
    internalConfig_.setConfigPath(command.value("internalConfig", ""));
    services.config = &internalConfig_;
    // As the application does (orvan_set_internal_config_path): the audio
    // modules read the process-wide configuration, the microphone echo
    // processor's [audio].aec among it.
    if (command.contains("internalConfig")) {
      internal::InternalConfig::instance().setConfigPath(command.value("internalConfig", ""));
    }
    if (command.contains("fieldTrials")) {
      const json& trials = command["fieldTrials"];
      installFieldTrials(trials.value("orvanMods", true), trials.value("referenceDiagnostics", false),
                         trials.value("without", std::vector<std::string>{}));
    }
    engine_ = std::make_unique<InteractiveEngineImpl>(std::move(services));

    EngineConfig config;
    config.appId = "engine-host";
    config.signalingURL = command.value("signalUrl", "");
    config.logPath = command.value("logPath", "");
    for (const json& server : command.value("iceServers", json::array())) {
      config.iceServers.push_back({server.value("url", ""), server.value("username", ""),
                                   server.value("credential", "")});
    }
    engine_->setEventHandler(&relay_);
    messaging_.attach(*engine_);
    // Chosen before initialize, as the application does.
    if (command.contains("audioSource")) {
      json chosen;
      audioSource({{"type", command.value("audioSource", 0)}}, chosen);
      reply["audioSourceResult"] = chosen["result"];
    }
    const ErrorCode result = engine_->initialize(config);
    reply["result"] = static_cast<int>(result);
    reply["ok"] = result == ERR_OK;
    // The camera switch is engine state the routing reads; the public
    // operation is not built yet.
    engine_->media().setCameraEnabledFlag(cameraOn);
    pollInterval_ = std::chrono::milliseconds(std::max(1, command.value("peerPollMs", kDefaultPeerPollMs)));
    if (command.value("microphone", false)) engine_->setMicrophoneEnabled(true);
    startPolling();
    return true;
  }

  // Without "connection", or with an empty one, the default connection.
  bool join(const json& command, json& reply) {
    const auto type = static_cast<CallType>(command.value("callType", 0));
    ChannelMediaOptions options;
    options.separateScreenTrack = command.value("separateScreenTrack", false);
    const ErrorCode result =
        engine().joinChannelEx(command.value("connection", ""), command.value("channel", ""),
                               command.value("user", ""), command.value("token", ""), type, options,
                               /*handler=*/nullptr);
    reply["result"] = static_cast<int>(result);
    reply["ok"] = result == ERR_OK;
    return true;
  }

  // The default connection's publish switches; the others keep their defaults.
  bool mediaOptions(const json& command, json& reply) {
    ChannelMediaOptions options;
    options.publishAudio = command.value("publishAudio", true);
    options.publishVideo = command.value("publishVideo", true);
    options.publishStream = command.value("publishStream", true);
    const ErrorCode result = engine().updateChannelMediaOptions(options, "default");
    reply["result"] = static_cast<int>(result);
    reply["ok"] = result == ERR_OK;
    return true;
  }

  bool leave(const json& command, json& reply) {
    reply["result"] = static_cast<int>(engine().leaveChannelEx(command.value("connection", "")));
    return true;
  }

  struct PeerSnapshot {
    std::string peer;
    uint64_t holder = 0;  // serial number of the holder object
    std::string state;
    bool dataChannelOpen = false;
    bool receivesAudio = true;
    bool receivesVideo = true;
  };

  // Read on "engine_ctrl": holders and their connections are only touched there.
  std::vector<PeerSnapshot> snapshotPeers() {
    InteractiveEngineImpl& e = engine();
    return onCtrl([this, &e] {
      std::vector<PeerSnapshot> peers;
      const auto targets = e.statsTargets();
      for (const auto& entry : targets->peers) {
        const auto holder = entry.lock();
        if (!holder) continue;
        const auto pc = holder->peerConnection();
        const std::string state =
            pc ? std::string(webrtc::PeerConnectionInterface::AsString(pc->peer_connection_state()))
               : "none";
        peers.push_back({holder->peerId(), holder->serial(), state, holder->isDataChannelOpen(),
                         holder->remoteAudioEnabled(), holder->remoteVideoEnabled()});
      }
      return peers;
    });
  }

  bool peers(const json&, json& reply) {
    json list = json::array();
    for (const PeerSnapshot& peer : snapshotPeers()) {
      list.push_back({{"peer", peer.peer},
                      {"holder", peer.holder},
                      {"state", peer.state},
                      {"dataChannel", peer.dataChannelOpen},
                      {"receivesAudio", peer.receivesAudio},
                      {"receivesVideo", peer.receivesVideo}});
    }
    reply["peers"] = list;
    return true;
  }

  bool stats(const json& command, json& reply) {
    const std::string wanted = command.value("peer", "");
    auto waiter = rtc::make_ref_counted<StatsWaiter>();
    auto report = waiter->future();
    InteractiveEngineImpl& e = engine();
    const bool asked = onCtrl([&e, wanted, waiter] {
      const auto holder = e.peers().peerHolder(wanted);
      const auto pc = holder ? holder->peerConnection() : nullptr;
      if (!pc) return false;
      pc->GetStats(waiter.get());
      return true;
    });
    if (!asked) throw std::runtime_error("no peer connection with " + wanted);
    if (report.wait_for(kStatsWait) != std::future_status::ready) {
      throw std::runtime_error("no statistics report");
    }
    reply["stats"] = Summarize(*report.get());
    return true;
  }

  // Closes one peer connection behind the engine's back, as a crash of the
  // connection would.
  bool closePeer(const json& command, json& reply) {
    const std::string wanted = command.value("peer", "");
    InteractiveEngineImpl& e = engine();
    const bool closed = onCtrl([&e, wanted] {
      const auto holder = e.peers().peerHolder(wanted);
      const auto pc = holder ? holder->peerConnection() : nullptr;
      if (!pc) return false;
      pc->Close();
      return true;
    });
    reply["ok"] = closed;
    return true;
  }

  // The engine's own MESH re-offer to one member (kept when connected).
  bool meshOffer(const json& command, json&) {
    const std::string peer = command.value("peer", "");
    InteractiveEngineImpl& e = engine();
    onCtrl([&e, peer] {
      if (const auto session = e.media().oneToOneSession()) e.peers().meshReofferUnlessConnected(session, peer);
      return true;
    });
    return true;
  }

  // ---- messaging (engine_host_messaging.h) ----
  bool view(const json& c, json& r) { return views_.view(c, r), true; }
  bool setupRemoteVideo(const json& c, json& r) { return views_.setupRemoteVideo(engine(), c, r), true; }
  bool clearRemoteVideo(const json& c, json& r) { return views_.clearRemoteVideo(engine(), c, r), true; }
  bool setupLocalVideo(const json& c, json& r) { return views_.setupLocalVideo(engine(), c, r), true; }
  bool viewStats(const json& c, json& r) { return views_.viewStats(c, r), true; }
  bool destroyWindow(const json& c, json&) { return views_.destroyWindow(c), true; }
  bool releaseView(const json& c, json&) { return views_.releaseView(c), true; }
  bool cameraEnabled(const json& c, json& r) {
    r["result"] = static_cast<int>(engine().setCameraEnabled(c.value("enabled", true)));
    return true;
  }
  bool sendInput(const json& c, json& r) { return messaging_.sendInput(engine(), c, r), true; }
  bool sendInputBurst(const json& c, json& r) {
    return messaging_.sendInputBurst(engine(), c, r), true;
  }
  bool sendMessage(const json& c, json& r) { return messaging_.sendMessage(engine(), c, r), true; }
  bool sendCursor(const json& c, json&) { return messaging_.sendCursor(engine(), c), true; }
  bool sendData(const json& c, json& r) { return messaging_.sendData(engine(), c, r), true; }
  bool inputCallback(const json& c, json&) { return messaging_.setInputMode(engine(), c), true; }
  bool dataCallback(const json& c, json&) { return messaging_.setDataCallback(engine(), c), true; }
  bool takeInputRecord(const json&, json& r) { return messaging_.takeInputRecord(r), true; }

  // Sends "text" to peer "to" as it is, past the engine's own writers, as a
  // peer on another stack could: over the data channel, or with "via":
  // "signaling" as a MESSAGE on sub-channel "ch" (none when empty).
  bool sendRaw(const json& command, json& reply) {
    const std::string to = command.value("to", "");
    const std::string text = command.value("text", "");
    const std::string ch = command.value("ch", "");
    const bool viaSignaling = command.value("via", "") == "signaling";
    InteractiveEngineImpl& e = engine();
    reply["result"] = onCtrl([&e, to, text, ch, viaSignaling] {
      if (viaSignaling) {
        const auto session = e.sessions().defaultSession();
        SignalingClient* signaling = session ? session->signaling() : nullptr;
        return signaling ? signaling->sendMessage(text, to, nullptr, ch, true) : -1;
      }
      const auto holder = e.peers().peerHolder(to);
      return holder ? holder->sendDataChannelMessage(text) : -1;
    });
    return true;
  }

  // Closes both data channels to one peer, as a channel failure would; the
  // engine's sends then take their no-channel paths.
  bool closeDataChannels(const json& command, json& reply) {
    const std::string wanted = command.value("peer", "");
    InteractiveEngineImpl& e = engine();
    reply["ok"] = onCtrl([&e, wanted] {
      const auto holder = e.peers().peerHolder(wanted);
      if (!holder) return false;
      for (bool bulk : {false, true}) {
        if (const auto channel = holder->channelRef(bulk)) channel->Close();
      }
      return true;
    });
    return true;
  }

  // ---- statistics ----

  static json StatsJson(const StreamStats& st) {
    return {{"userId", st.userId},
            {"width", st.width},
            {"height", st.height},
            {"fps", st.fps},
            {"videoBitrateKbps", st.videoBitrateKbps},
            {"audioBitrateKbps", st.audioBitrateKbps},
            {"targetBitrateKbps", st.targetBitrateKbps},
            {"rttMs", st.rttMs},
            {"packetLossRate", st.packetLossRate},
            {"jitterMs", st.jitterMs},
            {"packetsLost", st.packetsLost},
            {"packets", st.packets},
            {"videoCodec", st.videoCodec},
            {"audioCodec", st.audioCodec},
            {"codecImplementation", st.codecImplementation},
            {"localCandidateType", st.localCandidateType},
            {"remoteCandidateType", st.remoteCandidateType},
            {"mediaTransport", st.mediaTransport},
            {"framesDecoded", st.framesDecoded},
            {"videoBytesSent", st.videoBytesSent},
            {"videoBytesReceived", st.videoBytesReceived},
            {"audioBytesSent", st.audioBytesSent},
            {"audioBytesReceived", st.audioBytesReceived},
            {"audioPacketsReceived", st.audioPacketsReceived},
            {"audioLevel", st.audioLevel}};
  }

  // The engine's own statistics getters for the default connection.
  bool engineStats(const json& command, json& reply) {
    InteractiveEngineImpl& e = engine();
    reply["local"] = StatsJson(e.getLocalStats(""));
    reply["remote"] = StatsJson(e.getRemoteStats(command.value("peer", ""), ""));
    reply["downlink"] = StatsJson(e.getDownlinkStats(""));
    return true;
  }

  // Caps the camera sender of every peer connection, as the send caps do.
  bool sendCap(const json& command, json& reply) {
    const int bps = command.value("bps", 0);
    const double scale = command.value("scaleDownBy", 1.0);
    InteractiveEngineImpl& e = engine();
    reply["peers"] = onCtrl([&e, bps, scale] {
      int n = 0;
      for (const auto& holder : e.peers().holders()) {
        holder->setVideoSendCap(bps, 0, 0, false, scale);
        ++n;
      }
      return n;
    });
    return true;
  }

  // CPU time of `requests` statistics reports, one every `spacingMs`, on one
  // peer connection: libwebrtc's GetStats alone, then the engine's whole road
  // (GetStats, condensing, the snapshot). Counted on the WebRTC threads
  // ("ie_..."), where both run, against the same threads over the same wall
  // time without requests, since media keeps flowing meanwhile. The engine's
  // own share on the signaling thread and the call monitor's pass on
  // "engine_ctrl" are also timed on their own threads.
  bool statsCost(const json& command, json& reply) {
    const std::string peer = command.value("peer", "");
    const int requests = std::max(1, command.value("requests", 100));
    const int rounds = std::max(1, command.value("rounds", 3));
    // libwebrtc hands out its last report again within 50 ms: requests are
    // spaced further apart, so every one is collected anew.
    const auto spacing = std::chrono::milliseconds(std::max(60, command.value("spacingMs", 60)));
    InteractiveEngineImpl& e = engine();
    const auto holder = onCtrl([&e, peer] { return e.peers().peerHolder(peer); });
    const auto pc = holder ? holder->peerConnection() : nullptr;
    if (!pc) throw std::runtime_error("no peer connection with " + peer);

    auto condenseUs = std::make_shared<std::atomic<int64_t>>(0);
    const auto measure = [&](bool engineRoad) {
      const int64_t wallStart = SteadyUs();
      const int64_t cpuStart = WebRtcThreadsCpuUs();
      const auto first = std::chrono::steady_clock::now();
      for (int i = 0; i < requests; ++i) {
        std::this_thread::sleep_until(first + i * spacing);
        auto waiter = rtc::make_ref_counted<StatsWaiter>(engineRoad ? holder : nullptr,
                                                         engineRoad ? condenseUs : nullptr);
        auto report = waiter->future();
        pc->GetStats(waiter.get());
        if (report.wait_for(kStatsWait) != std::future_status::ready) {
          throw std::runtime_error("no statistics report");
        }
      }
      const int64_t cpu = WebRtcThreadsCpuUs() - cpuStart;
      const int64_t wall = SteadyUs() - wallStart;
      const int64_t idleStart = WebRtcThreadsCpuUs();
      std::this_thread::sleep_for(std::chrono::microseconds(wall));
      const int64_t idle = WebRtcThreadsCpuUs() - idleStart;
      return static_cast<double>(cpu - idle) / requests;
    };
    json bare = json::array();
    json road = json::array();
    for (int r = 0; r < rounds; ++r) {
      bare.push_back(measure(false));
      road.push_back(measure(true));
    }
    // Monitor passes, each a second apart on the engine's clock.
    const int64_t start = e.nowMs();
    const double tickUs = onCtrl([&e, requests, start] {
      const int64_t cpuStart = CpuUs(CLOCK_THREAD_CPUTIME_ID);
      for (int i = 1; i <= requests; ++i) e.monitor().tick(start + i * 1000, 0);
      return static_cast<double>(CpuUs(CLOCK_THREAD_CPUTIME_ID) - cpuStart) / requests;
    });
    reply["bareUs"] = bare;
    reply["engineUs"] = road;
    reply["condenseUs"] = static_cast<double>(condenseUs->load()) / (requests * rounds);
    reply["monitorTickUs"] = tickUs;
    return true;
  }

  // Delay and loss of every datagram this engine sends (init with
  // "impairment": true).
  bool impair(const json& command, json& reply) {
    ImpairmentSettings settings;
    settings.delayMs = command.value("delayMs", 0);
    settings.randomLossPercent = command.value("randomLossPercent", 0.0);
    settings.burstLossPercent = command.value("burstLossPercent", 0.0);
    impairment_->set(settings);
    reply["sent"] = impairment_->sent();
    reply["lost"] = impairment_->lost();
    return true;
  }

  // The share of outgoing datagrams the network thread drops (init with
  // "packetDropper": true).
  bool loss(const json& command, json& reply) {
    dropper_->setDropPercent(command.value("percent", 0));
    reply["dropped"] = dropper_->dropped();
    return true;
  }

  // The SDK's field-trial text, built from this host's [bwe] settings as the C
  // interface builds it; without our own trials for a reference run (but for
  // the diagnostics trial, which only writes lines, with referenceDiagnostics), and
  // without the trials named in `without` (a peer that lacks a feature). Once
  // per process, before the first factory; libwebrtc keeps the pointer.
  void installFieldTrials(bool orvanMods, bool referenceDiagnostics, const std::vector<std::string>& without) {
    static std::string* installed = nullptr;
    if (installed != nullptr) return;
    const std::string full = capi::BuildWebRtcFieldTrials(
        [this](const std::string& key) { return internalConfig_.getString("bwe", key); });
    std::string text;
    // Entries are name/value/ pairs.
    for (size_t at = 0; at < full.size();) {
      const size_t nameEnd = full.find('/', at);
      const size_t valueEnd = nameEnd == std::string::npos ? nameEnd : full.find('/', nameEnd + 1);
      if (valueEnd == std::string::npos) break;
      const std::string entry = full.substr(at, valueEnd + 1 - at);
      const std::string name = entry.substr(0, entry.find('/'));
      const bool dropped = std::find(without.begin(), without.end(), name) != without.end();
      const bool ours = entry.rfind("WebRTC-Orvan-", 0) == 0;
      const bool lines = referenceDiagnostics && name == "WebRTC-Orvan-BweDiagnostics";
      if (!dropped && (orvanMods || !ours || lines)) text += entry;
      at = valueEnd + 1;
    }
    // Burst pacing runs at its default cap even without its trial entry: the
    // reference switches it off explicitly, so it is upstream's pacer.
    if (!orvanMods) text += "WebRTC-Orvan-VideoBurst/rate:0/";
    installed = new std::string(text);
    webrtc::field_trial::InitFieldTrialsFromString(installed->c_str());
    RTC_LOG(LS_WARNING) << "SDK: WebRTC field trials set: " << *installed;
    internal::LogAbsentWebRtcModsOnce();
  }

  bool watchLog(const json& command, json&) {
    logWatch_.add(command.value("text", ""));
    if (!logWatchRegistered_) {
      rtc::LogMessage::AddLogToStream(&logWatch_, rtc::LS_INFO);
      logWatchRegistered_ = true;
    }
    return true;
  }

  // What the default session knows about the room, read on "engine_ctrl".
  bool room(const json&, json& reply) {
    InteractiveEngineImpl& e = engine();
    reply["room"] = onCtrl([&e] {
      json out = json::object();
      const auto session = e.sessions().sessionFor("");
      if (!session) return out;
      out["inChannel"] = session->inChannel();
      out["publishState"] = session->publishState();
      json participants = json::array();
      if (session->callSession()) {
        for (const Participant& p : session->callSession()->getAllParticipants()) {
          participants.push_back(
              {{"user", p.userId}, {"lowStream", p.lowStream}, {"publishing", p.publishing}});
        }
      }
      out["participants"] = participants;
      json media = json::array();
      session->withMedia([&](const ChannelSession::MediaState& state) {
        out["audioAllowed"] = state.audioAllowed;
        out["videoAllowed"] = state.videoAllowed;
        for (const auto& [user, remote] : state.remoteMedia) {
          media.push_back({{"user", user},
                           {"videoEnabled", remote.videoEnabled},
                           {"audioEnabled", remote.audioEnabled},
                           {"screen", remote.screenSource},
                           {"videoState", static_cast<int>(remote.videoState)},
                           {"audioState", static_cast<int>(remote.audioState)}});
        }
      });
      out["remoteMedia"] = media;
      return out;
    });
    return true;
  }

  bool quit(const json&, json&) { return false; }

  // ---- media control ----
  bool microphone(const json& command, json& reply) {
    reply["result"] = static_cast<int>(engine().setMicrophoneEnabled(command.value("enabled", true)));
    return true;
  }
  // Through the public interface, as an application calls it.
  bool audioSource(const json& command, json& reply) {
    IInteractiveEngine& publicEngine = engine();
    reply["result"] = static_cast<int>(
        publicEngine.setAudioSourceType(static_cast<AudioSourceType>(command.value("type", 0))));
    return true;
  }
  bool xorKey(const json& command, json& reply) {
    reply["result"] = static_cast<int>(engine().setXorKey(command.value("key", "")));
    return true;
  }
  bool muteRemote(const json& command, json& reply) {
    const std::string user = command.value("user", "");
    const bool mute = command.value("mute", true);
    reply["result"] = static_cast<int>(
        command.value("video", true) ? engine().muteRemoteVideoStream(user, mute, "")
                                     : engine().muteRemoteAudioStream(user, mute, ""));
    return true;
  }
  bool dualStream(const json& command, json& reply) {
    reply["result"] = static_cast<int>(engine().enableDualStreamMode(
        command.value("enabled", true), command.value("width", 0), command.value("height", 0),
        command.value("fps", 0), command.value("kbps", 0)));
    return true;
  }
  bool streamType(const json& command, json& reply) {
    reply["result"] = static_cast<int>(engine().setRemoteVideoStreamType(
        command.value("user", ""), command.value("low", true) ? VIDEO_STREAM_LOW : VIDEO_STREAM_HIGH,
        ""));
    return true;
  }
  // Draws member `user`'s video of the default GROUP session into a renderer
  // that looks for the colour (u, v) of that member's camera.
  bool groupWatch(const json& command, json& reply) {
    const std::string user = command.value("user", "");
    auto renderer = std::make_shared<GroupPictureRenderer>(command.value("u", 96), command.value("v", 160));
    InteractiveEngineImpl& e = engine();
    // "local": the preview of what this member publishes (kept under "").
    if (command.value("local", false)) {
      reply["ok"] = e.setupLocalVideo(renderer) == ERR_OK;
      std::lock_guard<std::mutex> lock(groupWatchMutex_);
      groupWatches_[""] = renderer;
      return true;
    }
    reply["ok"] = onCtrl([&e, user, renderer] {
      const auto session = e.sessions().defaultSession();
      if (!session) return false;
      session->setRemoteVideoRenderer(user, renderer);
      if (const auto group = session->group()) group->setParticipantRenderer(user, renderer);
      return true;
    });
    std::lock_guard<std::mutex> lock(groupWatchMutex_);
    groupWatches_[user] = renderer;
    return true;
  }
  // Binds a fresh view to each of `users` (any call type) whose first frame
  // comes as the firstRemoteVideoFrame event.
  bool firstFrames(const json& command, json& reply) {
    bool ok = true;
    for (const auto& user : command.value("users", json::array())) {
      ok = engine().setupRemoteVideo(user.get<std::string>(), std::make_shared<FirstFrameRenderer>(), "") == ERR_OK && ok;
    }
    reply["ok"] = ok;
    return true;
  }
  bool groupSeen(const json& command, json& reply) {
    std::lock_guard<std::mutex> lock(groupWatchMutex_);
    const auto it = groupWatches_.find(command.value("user", ""));
    reply["video"] = it == groupWatches_.end() ? json::object() : it->second->counts();
    return true;
  }
  // The GROUP controller's receive figures (one per subscribed member) and uplink.
  bool groupStats(const json&, json& reply) {
    InteractiveEngineImpl& e = engine();
    json remote = json::array();
    json uplink = json::object();
    onCtrl([&e, &remote, &uplink] {
      const auto session = e.sessions().defaultSession();
      const auto group = session ? session->group() : nullptr;
      if (!group) return false;
      for (const StreamStats& s : group->remoteStats()) {
        remote.push_back({{"user", s.userId}, {"width", s.width}, {"height", s.height},
                          {"framesDecoded", s.framesDecoded}, {"videoBytes", s.videoBytesReceived},
                          {"audioPackets", s.audioPacketsReceived}, {"codec", s.videoCodec}});
      }
      StreamStats up;
      if (group->uplinkStats(up)) {
        uplink = {{"width", up.width},          {"height", up.height},
                  {"videoBytes", up.videoBytesSent}, {"codec", up.videoCodec},
                  {"kbps", up.videoBitrateKbps},   {"targetKbps", up.targetBitrateKbps}};
      }
      return true;
    });
    reply["remote"] = remote;
    reply["uplink"] = uplink;
    return true;
  }
  bool groupParticipants(const json&, json& reply) {
    InteractiveEngineImpl& e = engine();
    json list = json::array();
    onCtrl([&e, &list] {
      const auto session = e.sessions().defaultSession();
      const auto group = session ? session->group() : nullptr;
      if (!group) return false;
      for (const auto& [user, state] : group->participantSnapshot()) {
        list.push_back({{"user", user}, {"subscribed", (state & 1) != 0}, {"publishing", (state & 2) != 0}});
      }
      return true;
    });
    reply["participants"] = list;
    return true;
  }
  // Draws the remote camera of `peer` into a renderer that checks the picture.
  bool watchVideo(const json& command, json& reply) {
    const std::string wanted = command.value("peer", "");
    InteractiveEngineImpl& e = engine();
    auto renderer = std::make_shared<CameraPictureRenderer>();
    reply["ok"] = onCtrl([&e, wanted, renderer] {
      const auto holder = e.peers().peerHolder(wanted);
      if (!holder) return false;
      holder->setVideoRenderer(renderer);
      return true;
    });
    videoWatch_ = renderer;
    return true;
  }
  bool renewToken(const json& command, json& reply) {
    reply["result"] = static_cast<int>(engine().renewToken(
        command.value("token", ""), 0, command.value("connection", "")));
    return true;
  }
  // Peer-server mode.
  bool peerConfigure(const json& command, json& reply) {
    reply["result"] = static_cast<int>(engine().configurePeerServer(command.value("deviceId", "")));
    return true;
  }
  bool peerConnect(const json& command, json& reply) {
    reply["result"] = static_cast<int>(engine().connectPeerServer(
        command.value("url", ""), command.value("name", ""), command.value("apiKey", "")));
    return true;
  }
  bool peerDisconnect(const json&, json& reply) {
    reply["result"] = static_cast<int>(engine().disconnectPeerServer());
    return true;
  }
  bool callPeer(const json& command, json& reply) {
    reply["result"] = static_cast<int>(engine().callPeer(command.value("peer", -1), ChannelMediaOptions{}));
    return true;
  }
  bool answerPeer(const json& command, json& reply) {
    reply["result"] = static_cast<int>(
        engine().answerPeerCall(command.value("peer", -1), command.value("accept", true)));
    return true;
  }
  bool hangupPeer(const json&, json& reply) {
    reply["result"] = static_cast<int>(engine().hangupPeer());
    return true;
  }
  // ---- screen sharing ----

  bool screenShare(const json& command, json& reply) {
    DesktopCaptureConfig config;
    config.width = command.value("width", 0);
    config.height = command.value("height", 0);
    config.fps = command.value("fps", 30);
    config.regionX = command.value("regionX", 0);
    config.regionY = command.value("regionY", 0);
    config.regionWidth = command.value("regionWidth", 0);
    config.regionHeight = command.value("regionHeight", 0);
    reply["result"] = static_cast<int>(
        engine().startScreenCapture(command.value("screenId", 0), config));
    return true;
  }
  bool stopScreenShare(const json&, json& reply) {
    reply["result"] = static_cast<int>(engine().stopScreenShare());
    return true;
  }
  bool encoderConfig(const json& command, json& reply) {
    VideoEncoderConfig config;
    config.width = command.value("width", config.width);
    config.height = command.value("height", config.height);
    config.frameRate = command.value("fps", config.frameRate);
    config.maxBitrate = command.value("maxBitrate", config.maxBitrate);
    reply["result"] = static_cast<int>(engine().setVideoEncoderConfiguration(config));
    return true;
  }
  bool geometry(const json&, json& reply) {
    const CaptureGeometry g = engine().getCaptureGeometry();
    reply["geometry"] = {{"valid", g.valid},           {"screenLeft", g.screenLeft},
                         {"screenTop", g.screenTop},   {"screenWidth", g.screenWidth},
                         {"screenHeight", g.screenHeight}, {"encodedWidth", g.encodedWidth},
                         {"encodedHeight", g.encodedHeight}};
    return true;
  }
  bool showRemote(const json& command, json& reply) {
    if (remoteView_) throw std::runtime_error("a remote view is shown already");
    auto view = std::make_shared<RemoteView>();
    const std::string error = view->open(command.value("display", ""), command.value("width", 0),
                                         command.value("height", 0));
    if (!error.empty()) throw std::runtime_error(error);
    remoteView_ = view;
    reply["window"] = view->window();
    engine().setRenderFrameInterceptor(
        [view](const std::shared_ptr<IVideoFrame>& frame, const std::string&) {
          view->draw(frame);
          return false;  // drawn here, not again by a renderer of the holder
        });
    return true;
  }
  bool remoteShown(const json&, json& reply) {
    reply["frames"] = remoteView_ ? remoteView_->framesDrawn() : 0;
    reply["width"] = remoteView_ ? remoteView_->lastWidth() : 0;
    reply["height"] = remoteView_ ? remoteView_->lastHeight() : 0;
    return true;
  }

  // Captured frames' time codes are noted by a capture interceptor.
  bool timeCodes(const json& command, json& reply) {
    if (!command.value("enabled", true)) {
      engine().setCaptureFrameInterceptor({});
      return true;
    }
    auto log = capturedCodes_;
    engine().setCaptureFrameInterceptor([log](const std::shared_ptr<IVideoFrame>& frame) {
      if (frame) log->note(*frame);
      return frame;
    });
    reply["ok"] = true;
    return true;
  }
  // Notes the time codes of remote frames as they reach rendering, without a
  // window: the end of the impaired calls' glass-to-glass measure.
  bool watchRemoteCodes(const json&, json& reply) {
    auto log = renderedCodes_;
    engine().setRenderFrameInterceptor(
        [log](const std::shared_ptr<IVideoFrame>& frame, const std::string&) {
          if (frame) log->note(*frame);
          return true;  // rendered as usual
        });
    reply["ok"] = true;
    return true;
  }
  bool takeTimeCodes(const json&, json& reply) {
    const auto rows = [](const std::vector<TimeCodeLog::Entry>& entries) {
      json out = json::array();
      for (const auto& e : entries) out.push_back({e.code, e.us, e.frameUs});
      return out;
    };
    reply["captured"] = rows(capturedCodes_->take());
    reply["rendered"] = rows(renderedCodes_->take());
    reply["shown"] = rows(remoteView_ ? remoteView_->shownCodes().take()
                                      : std::vector<TimeCodeLog::Entry>{});
    reply["presented"] = rows(remoteView_ ? remoteView_->presentedCodes().take()
                                          : std::vector<TimeCodeLog::Entry>{});
    return true;
  }

  bool videoSeen(const json&, json& reply) {
    reply["video"] = videoWatch_ ? videoWatch_->counts() : json::object();
    return true;
  }

  // Everything the engine queued before this command has run, and its
  // events are written before the reply.
  bool sync(const json&, json&) {
    onCtrl([] { return true; });
    engine().drainCallbackQueue();
    return true;
  }

  // The allocator's view of this process: bytes in live allocations, and
  // bytes it holds from the system (arenas and mapped blocks).
  bool heap(const json&, json& reply) {
    const struct mallinfo2 info = mallinfo2();
    reply["liveBytes"] = info.uordblks + info.hblkhd;
    reply["heldBytes"] = info.arena + info.hblkhd;
    return true;
  }


  // ---- peer-state events ----

  // Polls the holders and reports each (holder, state) change as "peerState",
  // and a peer without a holder any more as "peerGone".
  void startPolling() {
    polling_ = true;
    poller_ = std::thread([this] {
      std::map<std::string, std::pair<uint64_t, std::string>> last;
      while (polling_.load()) {
        std::map<std::string, std::pair<uint64_t, std::string>> now;
        try {
          for (const PeerSnapshot& peer : snapshotPeers()) {
            now[peer.peer] = {peer.holder, peer.state};
          }
        } catch (const std::exception&) {
          // The control queue is gone (release): nothing to report.
        }
        for (const auto& [peer, value] : now) {
          if (last.count(peer) == 0 || last[peer] != value) {
            out_.emit({{"event", "peerState"},
                       {"peer", peer},
                       {"holder", value.first},
                       {"state", value.second}});
          }
        }
        for (const auto& [peer, value] : last) {
          if (now.count(peer) == 0) out_.emit({{"event", "peerGone"}, {"peer", peer}});
        }
        last = std::move(now);
        std::this_thread::sleep_for(pollInterval_);
      }
    });
  }

  void stopPolling() {
    polling_ = false;
    if (poller_.joinable()) poller_.join();
  }

  Output out_;
  LogWatch logWatch_;
  bool logWatchRegistered_ = false;  // on the command thread
  EventRelay relay_;
  HostMessaging messaging_{[this](json event) { out_.emit(std::move(event)); }};
  HostViews views_;
  internal::InternalConfig internalConfig_;
  const std::shared_ptr<PacketDropper> dropper_ = std::make_shared<PacketDropper>();
  const std::shared_ptr<LinkImpairment> impairment_ = std::make_shared<LinkImpairment>();
  // Outlives the engine, whose render interceptor draws into it.
  std::shared_ptr<RemoteView> remoteView_;
  const std::shared_ptr<TimeCodeLog> capturedCodes_ = std::make_shared<TimeCodeLog>();
  const std::shared_ptr<TimeCodeLog> renderedCodes_ = std::make_shared<TimeCodeLog>();
  std::unique_ptr<InteractiveEngineImpl> engine_;
  std::shared_ptr<CameraPictureRenderer> videoWatch_;
  std::mutex groupWatchMutex_;
  std::map<std::string, std::shared_ptr<GroupPictureRenderer>> groupWatches_;
  // How often peer states are read (on "engine_ctrl"); a benchmark that
  // measures the engine's CPU asks for less.
  std::chrono::milliseconds pollInterval_{kDefaultPeerPollMs};
  std::atomic<bool> polling_{false};
  std::thread poller_;
};

}  // namespace
}  // namespace orvan::test

int main() {
  auto host = std::make_unique<orvan::test::Host>();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    if (!host->handle(line)) break;
  }
  host.reset();
  return 0;
}
