// orvan-test-public-api-call: two engines made by createInteractiveEngine()
// call each other ONE_TO_ONE and exchange input events, binary data and a
// cursor update through IInteractiveEngine alone. Built with include/orvan as
// its only include folder, so any need of an engine internal fails the build.
//
// Usage: orvan-test-public-api-call --signal URL --channel NAME --alice-token T
//          --bob-token T --turn URL --turn-user U --turn-password P --log-dir DIR
// ICE goes through the TURN server only: the relay-only transport policy comes
// from orvan_sdk_internal.json in $XDG_CONFIG_HOME/OrvanetSDK, which the
// caller provides. Prints one line per failed check and exits 0 when none failed.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvan/cursor_update.h"
#include "orvan/engine_event_handler.h"
#include "orvan/engine_types.h"
#include "orvan/input_events.h"
#include "orvan/interactive_engine.h"
#include "orvan/orvan_types.h"

namespace {

using namespace std::chrono_literals;
using orvan::IInteractiveEngine;

constexpr auto kJoinWait = 20s;
constexpr auto kChannelWait = 30s;
constexpr auto kArrivalWait = 10s;
// Nothing should arrive for a refused send; this long is enough to see a stray one.
constexpr auto kQuietWait = 1500ms;
constexpr size_t kMaxDataBytes = 65536;

int g_failures = 0;

void Fail(const std::string& what) {
  ++g_failures;
  std::printf("FAILED: %s\n", what.c_str());
  std::fflush(stdout);
}

#define CHECK_THAT(cond, what)                                          \
  do {                                                                  \
    if (!(cond)) Fail(std::string(what) + " [" #cond "]");              \
  } while (0)

// What one side received, filled on the engine's threads.
class Inbox final : public orvan::IEngineEventHandler {
 public:
  struct Input {
    std::string from;
    std::string json;
  };
  struct Data {
    std::string from;
    std::vector<uint8_t> bytes;
  };

  void onJoinChannelSuccess(const std::string&, const std::string&, int32_t) override {
    update([&] { joined_ = true; });
  }
  void onLocalConnectionStateChanged(orvan::ConnectionState state) override {
    update([&] { peerConnected_ = state == orvan::CONNECTION_STATE_CONNECTED; });
  }
  void onMessageReceived(const std::string& userId, const std::string& message) override {
    update([&] { messages_.push_back({userId, message}); });
  }
  void onError(orvan::ErrorCode code, const std::string& message) override {
    update([&] { errors_.push_back(std::to_string(code) + " " + message); });
  }

  void onInput(const std::string& from, const std::string& json) {
    update([&] { inputs_.push_back({from, json}); });
  }
  void onData(const std::string& from, const std::vector<uint8_t>& bytes) {
    update([&] { data_.push_back({from, bytes}); });
  }

  bool waitJoined() {
    return waitFor([&] { return joined_; }, kJoinWait);
  }
  bool waitPeerConnected() {
    return waitFor([&] { return peerConnected_; }, kChannelWait);
  }
  bool waitInputs(size_t count) {
    return waitFor([&] { return inputs_.size() >= count; }, kArrivalWait);
  }
  bool waitData(size_t count) {
    return waitFor([&] { return data_.size() >= count; }, kArrivalWait);
  }
  bool waitMessages(size_t count) {
    return waitFor([&] { return messages_.size() >= count; }, kArrivalWait);
  }

  std::vector<Input> inputs() const { return read(inputs_); }
  std::vector<Data> data() const { return read(data_); }
  std::vector<Input> messages() const { return read(messages_); }
  std::vector<std::string> errors() const { return read(errors_); }

 private:
  template <typename F>
  void update(F change) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      change();
    }
    changed_.notify_all();
  }
  template <typename P>
  bool waitFor(P done, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, done);
  }
  template <typename T>
  T read(const T& field) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return field;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool joined_ = false;
  bool peerConnected_ = false;
  std::vector<Input> inputs_;
  std::vector<Data> data_;
  std::vector<Input> messages_;
  std::vector<std::string> errors_;
};

struct Options {
  std::string signal, channel, aliceToken, bobToken, turn, turnUser, turnPassword, logDir;
};

bool ParseOptions(int argc, char** argv, Options& options) {
  const std::map<std::string, std::string*> names = {
      {"--signal", &options.signal},         {"--channel", &options.channel},
      {"--alice-token", &options.aliceToken}, {"--bob-token", &options.bobToken},
      {"--turn", &options.turn},             {"--turn-user", &options.turnUser},
      {"--turn-password", &options.turnPassword}, {"--log-dir", &options.logDir}};
  for (int i = 1; i + 1 < argc; i += 2) {
    const auto it = names.find(argv[i]);
    if (it == names.end()) return false;
    *it->second = argv[i + 1];
  }
  for (const auto& [name, value] : names) {
    if (value->empty()) {
      std::printf("missing %s\n", name.c_str());
      return false;
    }
  }
  return true;
}

// One side of the call: an engine from the public factory and what it received.
// The inbox is declared first so that it outlives the engine that calls it.
struct Side {
  std::string user;
  Inbox inbox;
  std::unique_ptr<IInteractiveEngine> engine;
};

bool StartSide(Side& side, const Options& options) {
  side.engine.reset(orvan::createInteractiveEngine());
  orvan::EngineConfig config;
  config.appId = "public-api-test";
  config.signalingURL = options.signal;
  config.logPath = options.logDir + "/" + side.user;
  config.iceServers.push_back({options.turn, options.turnUser, options.turnPassword});
  const orvan::ErrorCode rc = side.engine->initialize(config);
  if (rc != orvan::ERR_OK) {
    Fail(side.user + ": initialize returned " + std::to_string(rc));
    return false;
  }
  side.engine->setEventHandler(&side.inbox);
  Inbox* inbox = &side.inbox;
  side.engine->setInputEventCallback(
      [inbox](const std::string& from, const std::string& json) { inbox->onInput(from, json); });
  side.engine->setDataCallback([inbox](const std::string& from, const std::vector<uint8_t>& bytes) {
    inbox->onData(from, bytes);
  });
  return true;
}

bool Join(Side& side, const Options& options, const std::string& token) {
  // Input and data need no media: a call without tracks keeps the test off
  // cameras and audio devices.
  orvan::ChannelMediaOptions media;
  media.publishAudio = false;
  media.publishVideo = false;
  media.subscribeRemoteAudio = false;
  media.subscribeRemoteVideo = false;
  const orvan::ErrorCode rc =
      side.engine->joinChannel(options.channel, side.user, token, orvan::ONE_TO_ONE, media);
  if (rc != orvan::ERR_OK) {
    Fail(side.user + ": joinChannel returned " + std::to_string(rc));
    return false;
  }
  if (!side.inbox.waitJoined()) {
    Fail(side.user + ": no onJoinChannelSuccess");
    return false;
  }
  return true;
}

// Every byte value, in an order that is not the identity.
std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    bytes[i] = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

// A refused send never reaches the wire, so retrying until the channel takes
// it delivers `bytes` exactly once.
bool SendDataWhenOpen(Side& from, const std::string& to, const std::vector<uint8_t>& bytes) {
  const auto deadline = std::chrono::steady_clock::now() + kChannelWait;
  int32_t rc = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    rc = from.engine->sendData(bytes.data(), bytes.size(), to, true, "");
    if (rc == orvan::ERR_OK) return true;
    if (rc != orvan::ERR_NOT_IN_CHANNEL) break;
    std::this_thread::sleep_for(50ms);
  }
  Fail(from.user + ": sendData to '" + to + "' never accepted, last rc " + std::to_string(rc));
  return false;
}

std::string Describe(const std::string& text) {
  return text.size() > 200 ? text.substr(0, 200) + "..." : text;
}

// The typed senders and the raw one, from `from` to `to`: each accepted send
// arrives once, in sending order, from the sender's user id, and reads back
// as the record that was sent; refused sends arrive nowhere.
void CheckInputEvents(Side& from, Side& to) {
  const std::string label = from.user + " -> " + to.user + ": ";
  const orvan::MouseMoveEvent move{100, -200, 1920, 1080};
  const orvan::MouseButtonEvent button{2, 1};
  const orvan::MouseScrollEvent scroll{-120, 240};
  const orvan::KeyboardEvent key{0x41, 1, 5};
  const orvan::ClipboardEvent clip{"caf\xc3\xa9 \"quoted\" back\\slash\nline two \xe2\x9c\x93"};
  const orvan::KeyboardEvent rawKey{0x0d, 0, 2};

  IInteractiveEngine& engine = *from.engine;
  const size_t before = to.inbox.inputs().size();
  struct Send {
    const char* name;
    std::function<int32_t()> call;
    int32_t expected;
  };
  const std::vector<Send> sends = {
      {"sendMouseMove", [&] { return engine.sendMouseMove(to.user, move, ""); }, orvan::ERR_OK},
      {"sendMouseButton", [&] { return engine.sendMouseButton(to.user, button, ""); },
       orvan::ERR_OK},
      {"sendMouseScroll", [&] { return engine.sendMouseScroll(to.user, scroll, ""); },
       orvan::ERR_OK},
      {"sendKeyboard", [&] { return engine.sendKeyboard(to.user, key, ""); }, orvan::ERR_OK},
      {"sendClipboard", [&] { return engine.sendClipboard(to.user, clip, ""); }, orvan::ERR_OK},
      // Refused: no recipient, and clipboard text that is not UTF-8.
      {"sendMouseMove without recipient", [&] { return engine.sendMouseMove("", move, ""); },
       orvan::ERR_INVALID_ARGUMENT},
      {"sendKeyboard without recipient", [&] { return engine.sendKeyboard("", key, ""); },
       orvan::ERR_INVALID_ARGUMENT},
      {"sendClipboard of broken UTF-8",
       [&] { return engine.sendClipboard(to.user, orvan::ClipboardEvent{"bad \xff\xfe"}, ""); },
       orvan::ERR_INTERNAL_ERROR},
  };
  for (const Send& send : sends) {
    const int32_t rc = send.call();
    CHECK_THAT(rc == send.expected, label + send.name + " returned " + std::to_string(rc) +
                                        ", expected " + std::to_string(send.expected));
  }
  engine.sendInputEvent(to.user, orvan::serializeKeyboard(rawKey), "", true);

  constexpr size_t kAccepted = 6;
  CHECK_THAT(to.inbox.waitInputs(before + kAccepted), label + "not every input event arrived");
  std::this_thread::sleep_for(kQuietWait);
  const std::vector<Inbox::Input> inputs = to.inbox.inputs();
  CHECK_THAT(inputs.size() == before + kAccepted,
             label + std::to_string(inputs.size() - before) + " input events arrived, expected " +
                 std::to_string(kAccepted));
  if (inputs.size() < before + kAccepted) return;

  for (size_t i = before; i < inputs.size(); ++i) {
    CHECK_THAT(inputs[i].from == from.user, label + "input event from '" + inputs[i].from + "'");
  }
  const auto parsed = [&](size_t index, int expectedType, auto check) {
    const std::string& json = inputs[before + index].json;
    orvan::MouseMoveEvent m;
    orvan::MouseButtonEvent b;
    orvan::MouseScrollEvent s;
    orvan::KeyboardEvent k;
    orvan::ClipboardEvent c;
    const int type = orvan::parseInputEvent(json, m, b, s, k, c);
    CHECK_THAT(type == expectedType, label + "event " + std::to_string(index) + " has type " +
                                         std::to_string(type) + ": " + Describe(json));
    if (type == expectedType) {
      CHECK_THAT(check(m, b, s, k, c), label + "event " + std::to_string(index) +
                                           " differs from what was sent: " + Describe(json));
    }
  };
  parsed(0, orvan::kInputEventMouseMove, [&](auto& m, auto&, auto&, auto&, auto&) {
    return m == move;
  });
  parsed(1, orvan::kInputEventMouseButton, [&](auto&, auto& b, auto&, auto&, auto&) {
    return b == button;
  });
  parsed(2, orvan::kInputEventMouseScroll, [&](auto&, auto&, auto& s, auto&, auto&) {
    return s == scroll;
  });
  parsed(3, orvan::kInputEventKeyboard, [&](auto&, auto&, auto&, auto& k, auto&) {
    return k == key;
  });
  parsed(4, orvan::kInputEventClipboard, [&](auto&, auto&, auto&, auto&, auto& c) {
    return c == clip;
  });
  parsed(5, orvan::kInputEventKeyboard, [&](auto&, auto&, auto&, auto& k, auto&) {
    return k == rawKey;
  });
}

// Binary data from `from` to `to`: exact bytes and sender for the smallest
// and the largest piece, to the named peer and to "every peer"; refused sizes
// arrive nowhere.
void CheckData(Side& from, Side& to) {
  const std::string label = from.user + " -> " + to.user + ": ";
  IInteractiveEngine& engine = *from.engine;
  const size_t before = to.inbox.data().size();
  const std::vector<std::vector<uint8_t>> pieces = {
      {0x00}, Pattern(kMaxDataBytes, 1), Pattern(1000, 2), Pattern(kMaxDataBytes - 1, 3)};
  // Alternately to the named peer and to every peer (the one peer of the call).
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string recipient = i % 2 == 0 ? to.user : std::string();
    const int32_t rc = engine.sendData(pieces[i].data(), pieces[i].size(), recipient, true, "");
    CHECK_THAT(rc == orvan::ERR_OK, label + "sendData of " + std::to_string(pieces[i].size()) +
                                        " bytes returned " + std::to_string(rc));
  }
  const std::vector<uint8_t> tooLarge = Pattern(kMaxDataBytes + 1, 4);
  const std::vector<uint8_t> one = {0x7f};
  struct Refused {
    const char* name;
    const uint8_t* data;
    size_t size;
  };
  for (const Refused& refused : {Refused{"oversized", tooLarge.data(), tooLarge.size()},
                                 Refused{"empty", one.data(), 0},
                                 Refused{"null", nullptr, 1}}) {
    const int32_t rc = engine.sendData(refused.data, refused.size, to.user, true, "");
    CHECK_THAT(rc == orvan::ERR_INVALID_ARGUMENT,
               label + "sendData of " + refused.name + " data returned " + std::to_string(rc));
  }

  CHECK_THAT(to.inbox.waitData(before + pieces.size()), label + "not every data piece arrived");
  std::this_thread::sleep_for(kQuietWait);
  const std::vector<Inbox::Data> data = to.inbox.data();
  CHECK_THAT(data.size() == before + pieces.size(),
             label + std::to_string(data.size() - before) + " data pieces arrived, expected " +
                 std::to_string(pieces.size()));
  for (size_t i = 0; i < pieces.size() && before + i < data.size(); ++i) {
    const Inbox::Data& got = data[before + i];
    CHECK_THAT(got.from == from.user, label + "data from '" + got.from + "'");
    CHECK_THAT(got.bytes == pieces[i], label + "data piece " + std::to_string(i) + " (" +
                                           std::to_string(pieces[i].size()) + " bytes) arrived as " +
                                           std::to_string(got.bytes.size()) + " other bytes");
  }
}

// A cursor update reaches the one peer as a "cursor:" message from the sender.
void CheckCursor(Side& from, Side& to) {
  const std::string label = from.user + " -> " + to.user + ": ";
  const size_t before = to.inbox.messages().size();
  orvan::CursorUpdate update;
  update.x = 640;
  update.y = 360;
  update.visible = true;
  update.cursorId = 7;
  from.engine->sendCursorUpdate(update);
  CHECK_THAT(to.inbox.waitMessages(before + 1), label + "no cursor update arrived");
  const auto messages = to.inbox.messages();
  if (messages.size() <= before) return;
  CHECK_THAT(messages[before].from == from.user,
             label + "cursor update from '" + messages[before].from + "'");
  const std::string& text = messages[before].json;
  CHECK_THAT(text.rfind("cursor:", 0) == 0 && text.find("640") != std::string::npos &&
                 text.find("360") != std::string::npos,
             label + "cursor update arrived as '" + Describe(text) + "'");
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::printf("usage: see the head of public_api_call.cc\n");
    return 2;
  }
  Side alice;
  alice.user = "alice";
  Side bob;
  bob.user = "bob";
  if (!StartSide(alice, options) || !StartSide(bob, options)) return 1;

  if (Join(alice, options, options.aliceToken) && Join(bob, options, options.bobToken)) {
    CHECK_THAT(alice.inbox.waitPeerConnected(), "alice: the call never connected");
    CHECK_THAT(bob.inbox.waitPeerConnected(), "bob: the call never connected");
    // The first piece each way doubles as the wait for the data channels.
    const std::vector<uint8_t> first = Pattern(333, 9);
    if (SendDataWhenOpen(alice, "bob", first) && SendDataWhenOpen(bob, "alice", first)) {
      CHECK_THAT(alice.inbox.waitData(1) && bob.inbox.waitData(1), "first data piece missing");
      for (Side* side : {&alice, &bob}) {
        const auto data = side->inbox.data();
        CHECK_THAT(data.size() == 1 && data[0].bytes == first,
                   side->user + ": the first data piece arrived wrong or more than once");
      }
      CheckInputEvents(alice, bob);
      CheckInputEvents(bob, alice);
      CheckData(alice, bob);
      CheckData(bob, alice);
      CheckCursor(alice, bob);
      CheckCursor(bob, alice);
    }
  }
  for (Side* side : {&alice, &bob}) {
    for (const std::string& error : side->inbox.errors()) Fail(side->user + ": onError " + error);
  }

  for (Side* side : {&alice, &bob}) {
    side->engine->leaveChannel();
    side->engine->setInputEventCallback(nullptr);
    side->engine->setDataCallback(nullptr);
    side->engine->release();
    side->engine.reset();
  }
  std::printf("%s: %d failed checks\n", g_failures == 0 ? "PASSED" : "FAILED", g_failures);
  return g_failures == 0 ? 0 : 1;
}
