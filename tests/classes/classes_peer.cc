// One side of a call driven through the engine classes alone, its main thread
// pumping orvan::MainQueue by hand.
//
//   classes_peer --host|--controller --signal URL --channel C --token T
//                --side-channel C2 --side-token T2 --user U --peer P
//                --log-dir DIR [--timeout SECONDS]
//   classes_peer --peer-server URL --api-key K --user U --peer P --log-dir DIR
//
// With --peer-server the program signs in to that peer server as U through
// the engine's peer-server handlers, waits until it sees P there and signs
// out.
//
// Both sides join C on the default connection and C2 on the named connection
// "side" (whose handlers are set before its join), as the same user on both. The controller sends
// numbered messages and data, the five input events and a clipboard text,
// reads statistics, then sends a burst of late messages; the host answers,
// clears the default connection's handlers at the first late message, says
// so on the side connection, and shuts the engine down from its data handler
// at the data "stop" while the controller keeps sending. Every handler checks
// that it runs on the main thread. Each step prints one line; exit 0 when
// everything held, 1 otherwise, 2 on a usage error.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvan/main_queue.h"
#include "orvan/orvan_rtc_connection.h"
#include "orvan/orvan_rtc_engine.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvan::MainQueue;
using orvan::OrvanRTCCallbacksObjc;
using orvan::OrvanRTCConnection;
using orvan::OrvanRTCEngine;

constexpr int kNumbered = 20;    // messages and data sent in order
constexpr int kDataMessages = 5;
constexpr int kLateMessages = 50;  // sent after the host clears its handlers
constexpr int kAfterStop = 30;     // data sent after the host's shutdown begins
// The named connection's id: longer than the first guess of the id list's
// size, so the list has to be read again to come back whole.
const std::string kSide = "side-" + std::string(400, 's');
constexpr const char* kClipboard = "grüße \"quoted\"\n";

std::string g_role = "?";

void Say(const std::string& line) {
  std::cout << g_role << ": " << line << "\n" << std::flush;
}

struct Options {
  int host = -1;
  std::string signal, channel, token, sideChannel, sideToken, user, peer, logDir;
  std::string peerServer, apiKey;
  int timeout = 60;
};

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--host" || a == "--controller") {
      o.host = a == "--host";
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (a == "--signal") o.signal = value;
    else if (a == "--channel") o.channel = value;
    else if (a == "--token") o.token = value;
    else if (a == "--side-channel") o.sideChannel = value;
    else if (a == "--side-token") o.sideToken = value;
    else if (a == "--user") o.user = value;
    else if (a == "--peer") o.peer = value;
    else if (a == "--log-dir") o.logDir = value;
    else if (a == "--timeout") o.timeout = std::atoi(value.c_str());
    else if (a == "--peer-server") o.peerServer = value;
    else if (a == "--api-key") o.apiKey = value;
    else return false;
  }
  if (!o.peerServer.empty()) {
    return !o.apiKey.empty() && !o.user.empty() && !o.peer.empty() && !o.logDir.empty() && o.timeout > 0;
  }
  return o.host >= 0 && !o.signal.empty() && !o.channel.empty() && !o.token.empty() && !o.sideChannel.empty() &&
         !o.sideToken.empty() && !o.user.empty() && !o.peer.empty() && !o.logDir.empty() && o.timeout > 0;
}

// Everything the handlers record. Touched on the main thread only.
struct Call {
  std::thread::id mainThread;
  int offMainThread = 0;
  bool joined = false, sideJoined = false, left = false;
  bool peerPresent = false, sidePeerPresent = false, peerLeft = false, sidePeerLeft = false;
  bool signedIn = false, peerSeen = false;
  int failedCode = 0;  // the last error reported; reported, not fatal
  std::vector<std::string> messages;
  std::vector<std::string> sideMessages;
  std::vector<std::string> data;
  std::vector<orvan::OrvanRTCInputEventObjc> inputs;
  int lateHandled = 0;
  bool stopSeen = false;
  bool shutDown = false;
  int afterShutdown = 0;  // handler calls once the shutdown has begun
};

Call g_call;

// Counts a handler call and where it ran.
void Enter() {
  if (std::this_thread::get_id() != g_call.mainThread || !MainQueue::isMainThread()) ++g_call.offMainThread;
  if (g_call.shutDown) ++g_call.afterShutdown;
}

// Pumps the main queue until `done` holds or the deadline passes.
bool PumpUntil(const std::function<bool()>& done, Clock::time_point deadline) {
  for (;;) {
    MainQueue::runPending();
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void PumpFor(std::chrono::milliseconds span) {
  PumpUntil([] { return false; }, Clock::now() + span);
}

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::shared_ptr<OrvanRTCCallbacksObjc> DefaultCallbacks() {
  auto c = std::make_shared<OrvanRTCCallbacksObjc>();
  c->onJoinChannelSuccess = [](const std::string& channel, const std::string& user, int) {
    Enter();
    Say("joined channel '" + channel + "' as '" + user + "'");
    g_call.joined = true;
  };
  c->onLeaveChannel = [](int) {
    Enter();
    Say("left the channel");
    g_call.left = true;
  };
  c->onUserJoined = [](const std::string& user, int) {
    Enter();
    Say("'" + user + "' is in the channel");
    g_call.peerPresent = true;
  };
  c->onUserLeft = [](const std::string& user, int64_t reason) {
    Enter();
    Say("'" + user + "' left (reason " + std::to_string(reason) + ")");
    g_call.peerLeft = true;
  };
  c->onError = [](int code, const std::optional<std::string>& message) {
    Enter();
    Say("error " + std::to_string(code) + ": " + message.value_or("(none)"));
    g_call.failedCode = code;
  };
  c->onMessageReceived = [](const std::string& from, const std::string& text) {
    Enter();
    if (text.rfind("late-", 0) == 0) {
      ++g_call.lateHandled;
      return;
    }
    g_call.messages.push_back(text);
  };
  return c;
}

std::shared_ptr<OrvanRTCCallbacksObjc> SideCallbacks() {
  auto c = std::make_shared<OrvanRTCCallbacksObjc>();
  c->onJoinChannelSuccess = [](const std::string& channel, const std::string&, int) {
    Enter();
    Say("side joined '" + channel + "'");
    g_call.sideJoined = true;
  };
  c->onUserJoined = [](const std::string& user, int) {
    Enter();
    Say("side: '" + user + "' is in the channel");
    g_call.sidePeerPresent = true;
  };
  c->onUserLeft = [](const std::string& user, int64_t) {
    Enter();
    Say("side: '" + user + "' left");
    g_call.sidePeerLeft = true;
  };
  c->onLeaveChannel = [](int) { Enter(); };
  c->onMessageReceived = [](const std::string& from, const std::string& text) {
    Enter();
    Say("side message from '" + from + "': '" + text + "'");
    g_call.sideMessages.push_back(text);
  };
  return c;
}

// Retries while the data channel to the peer is not open yet or is full.
bool SendData(OrvanRTCConnection& connection, const std::string& to, const std::vector<uint8_t>& bytes,
              Clock::time_point deadline) {
  for (;;) {
    const int rc = connection.sendData(bytes, to, true);
    if (rc == 0) return true;
    if ((rc != ORVAN_ERR_NOT_IN_CHANNEL && rc != ORVAN_ERR_SEND_BUFFER_FULL) || Clock::now() >= deadline) {
      Say("sendData returned " + std::to_string(rc));
      return false;
    }
    PumpFor(std::chrono::milliseconds(50));
  }
}

// The same for text messages (105 while the send buffer is full).
bool SendMessage(OrvanRTCConnection& connection, const std::string& to, const std::string& text,
                 Clock::time_point deadline) {
  for (;;) {
    const int rc = connection.sendMessage(text, to);
    if (rc == 0) return true;
    if (rc != ORVAN_ERR_SEND_BUFFER_FULL || Clock::now() >= deadline) {
      Say("sendMessage returned " + std::to_string(rc));
      return false;
    }
    PumpFor(std::chrono::milliseconds(20));
  }
}

bool InOrder(const std::vector<std::string>& got, const std::string& prefix, int count) {
  if (static_cast<int>(got.size()) < count) return false;
  for (int i = 0; i < count; ++i) {
    if (got[i] != prefix + std::to_string(i + 1)) return false;
  }
  return true;
}

bool RunController(OrvanRTCEngine& engine, const Options& o, Clock::time_point deadline) {
  OrvanRTCConnection& main = *engine.defaultConnection();
  OrvanRTCConnection& side = *engine.connectionWithId(kSide);
  if (!PumpUntil([] { return g_call.peerPresent && g_call.sidePeerPresent; }, deadline)) return false;
  if (!SendData(main, o.peer, Bytes("d1"), deadline)) return false;
  for (int i = 2; i <= kDataMessages; ++i) {
    if (!SendData(main, o.peer, Bytes("d" + std::to_string(i)), deadline)) return false;
  }
  for (int i = 1; i <= kNumbered; ++i) {
    if (!SendMessage(main, o.peer, "m" + std::to_string(i), deadline)) return false;
  }
  const bool inputs = main.sendMouseMoveTo(o.peer, -5, 360, 1920, 1080) && main.sendMouseButtonTo(o.peer, 1, true) &&
                      main.sendMouseScrollTo(o.peer, 0, -120) && main.sendKeyboardTo(o.peer, 65, true, 2) &&
                      main.sendClipboardTo(o.peer, std::string(kClipboard));
  Say(std::string("input events sent: ") + (inputs ? "yes" : "no"));
  Say("side message sent: " + std::to_string(side.sendMessage("side hello", o.peer)));
  if (!PumpUntil([] { return !g_call.messages.empty() && !g_call.sideMessages.empty() && !g_call.data.empty(); },
                 deadline)) {
    return false;
  }
  Say("reply: '" + g_call.messages[0] + "', side reply: '" + g_call.sideMessages[0] + "', data reply: '" +
      g_call.data[0] + "'");

  const auto remote = main.remoteStatsForUser(o.peer);
  const auto local = main.localStats();
  Say(std::string("remote stats: ") + (remote ? "yes" : "no") + ", local stats: " + (local ? "yes" : "no"));
  if (remote) {
    Say(std::string("route known: ") + (remote->localCandidateType.empty() ? "no" : "yes") +
        ", render fps measured or -1: " + (remote->renderFps >= 0 || remote->renderFps == -1 ? "yes" : "no"));
  }
  std::string ids;
  for (const std::string& id : engine.connectionIds()) ids += (ids.empty() ? "" : ",") + id;
  Say("connections: " + std::string(ids == "default," + kSide ? "default and the side connection, whole" : ids));
  Say("channel ids: " + main.channelId().value_or("(none)") + ", side " +
      (side.channelId() == o.sideChannel ? "whole" : "cut: " + side.channelId().value_or("(none)")) +
      "; user id: " + main.userId().value_or("(none)"));
  Say("participants: " + std::to_string(main.participants().size()));
  const auto options = main.currentChannelOptions();
  Say(std::string("options: ") + (options ? (options->publishAudio ? "audio on" : "audio off") : "none"));

  // Handlers the host cleared must not see these, queued or not.
  for (int i = 1; i <= kLateMessages; ++i) main.sendMessage("late-" + std::to_string(i), o.peer);
  if (!PumpUntil([] { return g_call.sideMessages.size() >= 2; }, deadline)) return false;
  Say("host says: '" + g_call.sideMessages[1] + "'");
  if (!SendData(main, o.peer, Bytes("stop"), deadline)) return false;
  for (int i = 1; i <= kAfterStop; ++i) main.sendData(Bytes("after-" + std::to_string(i)), o.peer, true);
  // The host's shutdown leaves both channels.
  if (!PumpUntil([] { return g_call.peerLeft && g_call.sidePeerLeft; }, deadline)) return false;
  return g_call.messages[0] == "ack m1" && g_call.sideMessages[0] == "side ack" && g_call.data[0] == "d1 back" &&
         inputs && remote && local && ids == "default," + kSide;
}

bool RunHost(OrvanRTCEngine& engine, const Options& o, Clock::time_point deadline) {
  OrvanRTCConnection& main = *engine.defaultConnection();
  std::shared_ptr<OrvanRTCConnection> side = engine.connectionWithId(kSide);
  if (!PumpUntil([] { return g_call.messages.size() >= static_cast<size_t>(kNumbered) &&
                             g_call.data.size() >= static_cast<size_t>(kDataMessages) && g_call.inputs.size() >= 5 &&
                             !g_call.sideMessages.empty(); },
                 deadline)) {
    Say("got " + std::to_string(g_call.messages.size()) + " messages, " + std::to_string(g_call.data.size()) +
        " data, " + std::to_string(g_call.inputs.size()) + " input events");
    return false;
  }
  Say("messages in order: " + std::string(InOrder(g_call.messages, "m", kNumbered) ? "yes" : "no"));
  Say("data in order: " + std::string(InOrder(g_call.data, "d", kDataMessages) ? "yes" : "no"));
  const auto& in = g_call.inputs;
  const bool inputsAsSent = in[0].type == 1 && in[0].x == -5 && in[0].y == 360 && in[0].refWidth == 1920 &&
                            in[0].refHeight == 1080 && in[1].type == 2 && in[1].button == 1 && in[1].pressed &&
                            in[2].type == 3 && in[2].deltaX == 0 && in[2].deltaY == -120 && in[3].type == 4 &&
                            in[3].vkCode == 65 && in[3].pressed && in[3].modifiers == 2 && in[4].type == 5 &&
                            in[4].clipboardText == kClipboard && in[4].fromUserId == o.peer;
  Say(std::string("input events as sent: ") + (inputsAsSent ? "yes" : "no"));
  SendMessage(main, o.peer, "ack m1", deadline);
  SendMessage(*side, o.peer, "side ack", deadline);
  SendData(main, o.peer, Bytes("d1 back"), deadline);

  // The first late message clears the handlers from inside its own handler.
  auto cleared = std::make_shared<bool>(false);
  auto callbacks = std::make_shared<OrvanRTCCallbacksObjc>(*DefaultCallbacks());
  callbacks->onMessageReceived = [&main, cleared](const std::string&, const std::string& text) {
    Enter();
    if (text.rfind("late-", 0) != 0) return;
    ++g_call.lateHandled;
    if (!*cleared) {
      main.setCallbacks(nullptr);
      *cleared = true;
    }
  };
  main.setCallbacks(callbacks);
  callbacks.reset();
  if (!PumpUntil([&] { return *cleared; }, deadline)) return false;
  // Whatever was still on its way has time to arrive, and must be dropped.
  PumpFor(std::chrono::milliseconds(1500));
  Say("late messages handled: " + std::to_string(g_call.lateHandled));

  // The data handler shuts the engine down at "stop"; the data after it and
  // the leave events of the shutdown must reach no handler. It is in place
  // before "cleared" goes out: the controller sends "stop" as soon as it reads
  // that, and a handler is taken when the data arrives, so a later one missed
  // a quick "stop" and both sides waited out their time.
  engine.setOnDataReceived([&engine](const std::string&, const std::vector<uint8_t>& bytes) {
    Enter();
    if (std::string(bytes.begin(), bytes.end()) != "stop" || g_call.stopSeen) return;
    g_call.stopSeen = true;
    g_call.shutDown = true;
    engine.shutdown();
  });
  SendMessage(*side, o.peer, "cleared", deadline);
  // Late on purpose, as a loaded machine's main thread may be: "stop" and the
  // data after it are then all queued when the pump starts, and the shutdown
  // at "stop" must keep the queued ones from every handler.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (!PumpUntil([] { return g_call.stopSeen; }, deadline)) return false;
  PumpFor(std::chrono::milliseconds(1500));
  Say("handler calls after shutdown: " + std::to_string(g_call.afterShutdown));
  Say(std::string("after shutdown: valid ") + (engine.isValid() ? "yes" : "no") + ", message " +
      std::to_string(main.sendMessage("x", o.peer)) + ", side in channel " + (side->isInChannel() ? "yes" : "no") +
      ", side engine " + (side->engine() == nullptr ? "gone" : "kept") + ", ids " +
      std::to_string(engine.connectionIds().size()));
  engine.shutdown();
  Say("second shutdown: done");
  return g_call.lateHandled == 1 && g_call.afterShutdown == 0 && inputsAsSent &&
         InOrder(g_call.messages, "m", kNumbered) && InOrder(g_call.data, "d", kDataMessages) && !engine.isValid();
}

// Signs in to the peer server and waits to see the peer there.
bool RunPeerServer(OrvanRTCEngine& engine, const Options& o, Clock::time_point deadline) {
  auto callbacks = std::make_shared<orvan::OrvanRTCPeerCallbacksObjc>();
  callbacks->onConnected = [](int) {
    Enter();
    Say("signed in to the peer server");
    g_call.signedIn = true;
  };
  const std::string peer = o.peer;
  callbacks->onPeerList = [peer](const std::vector<orvan::OrvanRTCPeerInfoObjc>& peers) {
    Enter();
    for (const auto& p : peers) {
      if (p.name != peer) continue;
      Say("'" + peer + "' is listed");
      g_call.peerSeen = true;
    }
  };
  callbacks->onPeerOnline = [peer](int, const std::optional<std::string>& name) {
    Enter();
    if (name != peer) return;
    Say("'" + peer + "' came online");
    g_call.peerSeen = true;
  };
  engine.setPeerCallbacks(callbacks);
  Say(std::string("configured: ") + (engine.configurePeerServerWithDeviceId(o.user + "-device") ? "yes" : "no"));
  const bool connected = engine.connectToPeerServer(o.peerServer, o.user, o.apiKey);
  Say(std::string("connect: ") + (connected ? "yes" : "no"));
  if (!connected || !PumpUntil([] { return g_call.signedIn && g_call.peerSeen; }, deadline)) return false;
  PumpFor(std::chrono::seconds(2));  // until the peer has seen us too
  Say(std::string("disconnect: ") + (engine.disconnectPeerServer() ? "yes" : "no"));
  engine.setPeerCallbacks(nullptr);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: classes_peer --host|--controller --signal URL --channel C --token T "
                 "--side-channel C2 --side-token T2 --user U --peer P --log-dir DIR [--timeout SECONDS]\n"
                 "       classes_peer --peer-server URL --api-key K --user U --peer P --log-dir DIR\n");
    return 2;
  }
  g_role = !o.peerServer.empty() ? o.user : o.host ? "host" : "controller";
  g_call.mainThread = std::this_thread::get_id();
  MainQueue::runPending();  // this thread is the main thread
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(o.timeout);

  auto engine = std::make_unique<OrvanRTCEngine>();
  Say(std::string("valid: ") + (engine->isValid() ? "yes" : "no"));
  Say(std::string("join before initialize: ") +
      (engine->defaultConnection()->joinChannel(o.channel, o.user, o.token, 0, nullptr) ? "accepted" : "refused"));
  orvan::OrvanRTCEngineConfigObjc config;
  config.appId = "classes-peer";
  config.signalingURL = o.peerServer.empty() ? o.signal : "ws://127.0.0.1:9/unused";
  config.logPath = o.logDir;
  config.logMaxFileSizeMB = 5;
  Say(std::string("initialized: ") + (engine->initializeWithConfig(&config) ? "yes" : "no"));

  if (!o.peerServer.empty()) {
    bool ok = RunPeerServer(*engine, o, deadline);
    engine->shutdown();
    ok = ok && g_call.offMainThread == 0;
    Say("handler calls off the main thread: " + std::to_string(g_call.offMainThread));
    Say(ok ? "ok" : "failed");
    return ok ? 0 : 1;
  }
  engine->defaultConnection()->setCallbacks(DefaultCallbacks());
  engine->setOnDataReceived([](const std::string&, const std::vector<uint8_t>& bytes) {
    Enter();
    g_call.data.emplace_back(bytes.begin(), bytes.end());
  });
  if (o.host) {
    engine->setOnInputEventReceived([](const orvan::OrvanRTCInputEventObjc& event) {
      Enter();
      g_call.inputs.push_back(event);
    });
  }
  std::shared_ptr<OrvanRTCConnection> side = engine->connectionWithId(kSide);
  side->setCallbacks(SideCallbacks());  // not in a channel: registered with the join
  Say(std::string("options before the join: ") + (side->currentChannelOptions() ? "some" : "none"));

  // No camera, microphone or screen: messages, data and input need none.
  orvan::OrvanRTCChannelOptionsObjc media;
  media.publishAudio = false;
  media.publishVideo = false;
  media.subscribeRemoteAudio = false;
  media.subscribeRemoteVideo = false;
  bool ok = false;
  const bool joinAccepted = engine->defaultConnection()->joinChannel(o.channel, o.user, o.token, 0, &media) &&
                            side->joinChannel(o.sideChannel, o.user, o.sideToken, 0, &media);
  if (joinAccepted && PumpUntil([] { return g_call.joined && g_call.sideJoined; }, deadline)) {
    ok = o.host ? RunHost(*engine, o, deadline) : RunController(*engine, o, deadline);
  } else {
    Say("join failed: " + std::to_string(g_call.failedCode));
  }
  if (!o.host) {
    g_call.shutDown = true;
    engine->shutdown();
    PumpFor(std::chrono::milliseconds(300));
    Say("handler calls after shutdown: " + std::to_string(g_call.afterShutdown));
  }
  Say("handler calls off the main thread: " + std::to_string(g_call.offMainThread));
  engine.reset();
  ok = ok && g_call.offMainThread == 0;
  Say(ok ? "ok" : "failed");
  return ok ? 0 : 1;
}
