// orvan-example-call: a remote-control call between two processes, written
// the way an application embeds OrvanetSDK: the public headers
// (include/orvan) and liborvanet.so, nothing else.
//
//   orvan-example-call --host       --signal URL --channel C --user U --token T
//   orvan-example-call --controller --signal URL --channel C --user U --token T
//
// The host waits for the controller, prints every input event and data
// message it receives and answers each data message with "ack: <message>".
// The controller sends a data message and a few input events, waits for the
// ack and leaves; the host ends when the controller has left. Progress goes to
// stdout, one line each; the SDK's own logs go to stderr.
//
// Exit codes: 0 the exchange completed, 1 the call failed (the reason is the
// last line), 2 usage error.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvan/interactive_engine.h"
#include "orvan/orvan_log.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kDefaultTimeoutSeconds = 60;
constexpr char kHello[] = "hello from the controller";
constexpr char kAckPrefix[] = "ack: ";
// Pause between tries of a send the engine refused for want of an open data
// channel; a refused send reaches nobody, so trying again sends it once.
constexpr auto kSendRetryPause = 50ms;
constexpr auto kLeaveWait = 5s;

const char kUsage[] =
    "usage: orvan-example-call (--host | --controller) --signal URL --channel NAME\n"
    "                          --user ID --token TOKEN [--timeout SECONDS] [--log-dir DIR]\n"
    "\n"
    "--host waits for a controller in the channel, prints its input events and data\n"
    "and acknowledges each data message. --controller sends a data message and input\n"
    "events to the host and waits for the acknowledgement. The token must be one the\n"
    "signaling server accepts for this channel and user (orvan-signal-token mints\n"
    "them); the engine joins as the token says. --timeout bounds the whole run\n"
    "(default 60); --log-dir switches the SDK's log files on.\n"
    "Exit codes: 0 done, 1 call failed, 2 usage error.\n";

std::string g_role;

// One progress line on stdout, whole even when engine threads print too.
void Say(const std::string& line) {
  std::printf("%s: %s\n", g_role.c_str(), line.c_str());
  std::fflush(stdout);
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// An input event as a person would read it.
std::string DescribeInput(const std::string& json) {
  orvan::MouseMoveEvent move;
  orvan::MouseButtonEvent button;
  orvan::MouseScrollEvent scroll;
  orvan::KeyboardEvent key;
  orvan::ClipboardEvent clipboard;
  const auto upDown = [](uint8_t pressed) { return pressed ? "down" : "up"; };
  switch (orvan::parseInputEvent(json, move, button, scroll, key, clipboard)) {
    case orvan::kInputEventMouseMove:
      return "mouse move to " + std::to_string(move.x) + "," + std::to_string(move.y) + " of " +
             std::to_string(move.width) + "x" + std::to_string(move.height);
    case orvan::kInputEventMouseButton:
      return "mouse button " + std::to_string(button.button) + " " + upDown(button.pressed);
    case orvan::kInputEventMouseScroll:
      return "scroll by " + std::to_string(scroll.deltaX) + "," + std::to_string(scroll.deltaY);
    case orvan::kInputEventKeyboard:
      return "key " + std::to_string(key.keyCode) + " " + upDown(key.pressed) + " (modifiers " +
             std::to_string(key.modifiers) + ")";
    case orvan::kInputEventClipboard:
      return "clipboard " + Quoted(clipboard.text);
    default:
      return "unreadable input event " + json;  // a newer peer, or a broken one
  }
}

// What the engine reported. The engine calls in on its own threads (events on
// "engine_cb", input and data on "engine_input"), never on main()'s; main()
// waits here for the state it needs, or for a failure.
class CallState final : public orvan::IEngineEventHandler {
 public:
  struct Data {
    std::string from;
    std::string text;
  };
  struct State {
    bool joined = false;
    bool callConnected = false;
    bool left = false;
    std::string peer;
    bool peerLeft = false;
    std::deque<Data> unanswered;  // data messages main() has not taken yet
    int inputs = 0;
    int dataMessages = 0;
    std::string failure;  // the first one; empty while all is well
  };

  // ---- events ----
  void onJoinChannelSuccess(const std::string& channelId, const std::string& userId,
                            int32_t) override {
    Say("joined channel " + Quoted(channelId) + " as " + Quoted(userId));
    update([](State& s) { s.joined = true; });
  }
  // A ONE_TO_ONE call names its peer twice: in the join's roster and when the
  // call is set up (and again after a reconnect). Handlers take repeats.
  void onUserJoined(const std::string& userId, int32_t) override {
    bool news = false;
    update([&](State& s) {
      news = s.peer != userId || s.peerLeft;
      s.peer = userId;
      s.peerLeft = false;
    });
    if (news) Say(Quoted(userId) + " is in the channel");
  }
  void onUserLeave(const std::string& userId, int32_t reason) override {
    Say(Quoted(userId) + " left (reason " + std::to_string(reason) + ")");
    update([&](State& s) { s.peerLeft = s.peerLeft || userId == s.peer; });
  }
  // The peer connection itself: input and data flow only while it is up.
  // FAILED comes once the engine has given up restoring it.
  void onLocalConnectionStateChanged(orvan::ConnectionState state) override {
    if (state == orvan::CONNECTION_STATE_CONNECTED) Say("call connected");
    if (state == orvan::CONNECTION_STATE_FAILED) fail("the call's peer connection failed");
    update([&](State& s) { s.callConnected = state == orvan::CONNECTION_STATE_CONNECTED; });
  }
  // Signaling. The engine reconnects by itself while RECONNECTING; FAILED is
  // final, and onError follows with the reason (e.g. ERR_INVALID_TOKEN).
  void onConnectionStateChanged(orvan::ConnectionState state, int32_t reason,
                                const std::string&) override {
    if (state == orvan::CONNECTION_STATE_RECONNECTING || state == orvan::CONNECTION_STATE_FAILED) {
      Say(std::string("signaling ") +
          (state == orvan::CONNECTION_STATE_FAILED ? "failed" : "reconnecting") + " (reason " +
          std::to_string(reason) + ")");
    }
  }
  void onError(orvan::ErrorCode code, const std::string& message) override {
    Say("error " + std::to_string(code) + ": " + message);
    fail("error " + std::to_string(code) + ": " + message);
  }
  void onKicked(const std::string& reason, int32_t code, const std::string&) override {
    fail("removed from the channel: " + reason + " (" + std::to_string(code) + ")");
  }
  void onLeaveChannel(int32_t) override {
    update([](State& s) { s.left = true; });
  }

  // ---- input and data (installed with setInputEventCallback / setDataCallback) ----
  void onInput(const std::string& from, const std::string& json) {
    Say("input from " + Quoted(from) + ": " + DescribeInput(json));
    update([](State& s) { ++s.inputs; });
  }
  void onData(const std::string& from, const std::vector<uint8_t>& bytes) {
    const std::string text(bytes.begin(), bytes.end());
    Say("data from " + Quoted(from) + ": " + Quoted(text) + " (" + std::to_string(bytes.size()) +
        " bytes)");
    update([&](State& s) {
      s.unanswered.push_back({from, text});
      ++s.dataMessages;
    });
  }

  // ---- for main() ----
  // Waits until `ready(state)` holds (true), or for a failure or the deadline
  // (false; failure() then says why).
  bool waitFor(const std::function<bool(const State&)>& ready, Clock::time_point deadline,
               const std::string& what) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return ready(state_) || !state_.failure.empty(); });
    if (ready(state_)) return true;
    if (state_.failure.empty()) state_.failure = "timed out waiting for " + what;
    return false;
  }
  State snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
  }
  std::deque<Data> takeData() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(state_.unanswered, {});
  }
  std::string failure() const { return snapshot().failure; }
  void fail(const std::string& why) {
    update([&](State& s) {
      if (s.failure.empty()) s.failure = why;
    });
  }

 private:
  void update(const std::function<void(State&)>& change) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      change(state_);
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  State state_;
};

struct Options {
  bool help = false;
  bool host = false;
  bool controller = false;
  std::string signal, channel, user, token, logDir;
  int timeoutSeconds = kDefaultTimeoutSeconds;
};

bool ParseOptions(int argc, char** argv, Options& o, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      return true;
    }
    if (arg == "--host" || arg == "--controller") {
      (arg == "--host" ? o.host : o.controller) = true;
      continue;
    }
    if (i + 1 >= argc) {
      error = "missing value for " + arg;
      return false;
    }
    const std::string value = argv[++i];
    if (arg == "--signal") o.signal = value;
    else if (arg == "--channel") o.channel = value;
    else if (arg == "--user") o.user = value;
    else if (arg == "--token") o.token = value;
    else if (arg == "--log-dir") o.logDir = value;
    else if (arg == "--timeout") o.timeoutSeconds = std::atoi(value.c_str());
    else {
      error = "unknown option " + arg;
      return false;
    }
  }
  if (o.host == o.controller) error = "give one of --host and --controller";
  else if (o.signal.empty() || o.channel.empty() || o.user.empty() || o.token.empty())
    error = "--signal, --channel, --user and --token are required";
  else if (o.timeoutSeconds <= 0) error = "--timeout must be a positive number of seconds";
  return error.empty();
}

// Sends one data message, trying again while the engine has no open data
// channel to the peer yet (ERR_NOT_IN_CHANNEL) or its send buffer is full.
bool SendData(orvan::IInteractiveEngine& engine, const std::string& to, const std::string& text,
              Clock::time_point deadline, CallState& call) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  while (true) {
    const int32_t rc = engine.sendData(bytes, text.size(), to, /*reliable=*/true, "");
    if (rc == orvan::ERR_OK) return true;
    const bool later = rc == orvan::ERR_NOT_IN_CHANNEL || rc == orvan::ERR_SEND_BUFFER_FULL;
    if (!later || Clock::now() >= deadline) {
      call.fail("sendData to " + Quoted(to) + " returned " + std::to_string(rc));
      return false;
    }
    std::this_thread::sleep_for(kSendRetryPause);
  }
}

// The host: answers each data message until the controller leaves.
bool RunHost(orvan::IInteractiveEngine& engine, CallState& call, Clock::time_point deadline) {
  while (true) {
    const auto dataOrLeft = [](const CallState::State& s) {
      return !s.unanswered.empty() || s.peerLeft;
    };
    if (!call.waitFor(dataOrLeft, deadline, "a controller to send data and leave")) return false;
    for (const CallState::Data& data : call.takeData()) {
      if (!SendData(engine, data.from, kAckPrefix + data.text, deadline, call)) return false;
      Say("ack sent to " + Quoted(data.from));
    }
    const CallState::State now = call.snapshot();
    if (now.peerLeft && now.unanswered.empty()) {
      Say("done: " + std::to_string(now.inputs) + " input events, " +
          std::to_string(now.dataMessages) + " data messages");
      if (now.dataMessages == 0) call.fail("the controller left without sending data");
      return now.dataMessages > 0;
    }
  }
}

// The controller: data first (its acceptance shows the data channel is open;
// input events sent before that are dropped), then input, then the ack.
bool RunController(orvan::IInteractiveEngine& engine, CallState& call,
                   Clock::time_point deadline) {
  const auto hostConnected = [](const CallState::State& s) {
    return !s.peer.empty() && s.callConnected;
  };
  if (!call.waitFor(hostConnected, deadline, "the host and a connected call")) return false;
  const std::string host = call.snapshot().peer;
  if (!SendData(engine, host, kHello, deadline, call)) return false;
  Say("data sent to " + Quoted(host));

  // Typed sends return ERR_INVALID_ARGUMENT for an empty recipient and
  // ERR_INTERNAL_ERROR for clipboard text that is not UTF-8.
  const int32_t results[] = {
      engine.sendMouseMove(host, {640, 360, 1920, 1080}, ""),
      engine.sendMouseButton(host, {/*button=*/0, /*pressed=*/1}, ""),
      engine.sendMouseButton(host, {0, 0}, ""),
      engine.sendKeyboard(host, {/*keyCode=*/0x41, /*pressed=*/1, /*modifiers=*/0}, ""),
      engine.sendKeyboard(host, {0x41, 0, 0}, ""),
  };
  for (const int32_t rc : results) {
    if (rc != orvan::ERR_OK) {
      call.fail("an input event send returned " + std::to_string(rc));
      return false;
    }
  }
  Say("input events sent to " + Quoted(host) + ": " + std::to_string(std::size(results)));

  const auto answered = [](const CallState::State& s) { return !s.unanswered.empty(); };
  if (!call.waitFor(answered, deadline, "the host's ack")) return false;
  const CallState::Data ack = call.takeData().front();
  if (ack.text != kAckPrefix + std::string(kHello)) {
    call.fail("unexpected answer " + Quoted(ack.text));
    return false;
  }
  Say("ack from " + Quoted(ack.from) + ": " + Quoted(ack.text));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "orvan-example-call: %s\n\n%s", error.c_str(), kUsage);
    return kExitUsage;
  }
  if (options.help) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  g_role = options.host ? "host" : "controller";
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(options.timeoutSeconds);

  // The handler is declared before the engine so that it outlives it.
  CallState call;
  std::unique_ptr<orvan::IInteractiveEngine> engine(orvan::createInteractiveEngine());

  // The C API's switch wins over the configuration files.
  orvan_set_local_log_enabled(!options.logDir.empty());
  orvan::EngineConfig config;
  config.appId = "orvan-example-call";
  config.signalingURL = options.signal;
  config.logPath = options.logDir;
  if (const orvan::ErrorCode rc = engine->initialize(config); rc != orvan::ERR_OK) {
    Say("failed: initialize returned " + std::to_string(rc));
    return kExitFailed;
  }
  engine->setEventHandler(&call);
  engine->setInputEventCallback(
      [&call](const std::string& from, const std::string& json) { call.onInput(from, json); });
  engine->setDataCallback([&call](const std::string& from, const std::vector<uint8_t>& bytes) {
    call.onData(from, bytes);
  });

  // Input and data need no media: no camera, microphone or screen is opened.
  orvan::ChannelMediaOptions media;
  media.publishAudio = false;
  media.publishVideo = false;
  media.subscribeRemoteAudio = false;
  media.subscribeRemoteVideo = false;
  // The return code covers the arguments only; the outcome of the join
  // arrives later: onJoinChannelSuccess, or a FAILED connection state and onError.
  bool ok = false;
  if (const orvan::ErrorCode rc = engine->joinChannel(options.channel, options.user, options.token,
                                                      orvan::ONE_TO_ONE, media);
      rc != orvan::ERR_OK) {
    call.fail("joinChannel returned " + std::to_string(rc));
  } else if (call.waitFor([](const CallState::State& s) { return s.joined; }, deadline,
                          "the join")) {
    ok = options.host ? RunHost(*engine, call, deadline) : RunController(*engine, call, deadline);
  }

  // Leave so that the peer hears of it at once, then stop the engine; release
  // also detaches the handler, so `call` gets no event after it.
  if (call.snapshot().joined && engine->leaveChannel() == orvan::ERR_OK) {
    call.waitFor([](const CallState::State& s) { return s.left; }, Clock::now() + kLeaveWait,
                 "the leave");
  }
  engine->release();
  engine.reset();

  if (!ok) {
    Say("failed: " + call.failure());
    return kExitFailed;
  }
  return kExitOk;
}
