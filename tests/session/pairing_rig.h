// An in-memory channel for the session's rules: one host and any number of
// controllers, each with its dispatcher, joined to a bus that stamps every
// message with its real sender (as the signaling server does) and delivers it
// when the test pumps. Prompts are answered from scripts; every log line and
// loggable status is kept, to check that no secret reaches them.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_scheduler.h"
#include "session/pairing/controller_pairing.h"
#include "session/pairing/host_pairing.h"
#include "session/protocol/control_dispatcher.h"

namespace kestov::testing {

inline constexpr char kHostUser[] = "controlled";
inline constexpr char kHostChannel[] = "123456789";

// An access password, a salt and the key derived from them (checked against
// an independent PBKDF2 in access_password_test.cc), and an account's pairing key.
inline constexpr char kSalt[] = "00112233445566778899aabbccddeeff";
inline constexpr char kPassword[] = "correct horse";
inline constexpr char kKey[] = "0e2ef528f5149532a7002288b257d0fd098066c69ca76d04899929ac8fd8933f";
inline constexpr char kPairKey[] = "account-pair-key";

struct Delivery {
  std::string from, to, text;
};

class Bus {
 public:
  std::deque<Delivery> queue;
  std::vector<Delivery> sent;  // everything ever sent, in order
  std::map<std::string, ControlDispatcher*> members;
  std::vector<std::string> log;

  SessionLogSink logSink() {
    return [this](const std::string& line) { log.push_back(line); };
  }
  // Delivers until nothing is left.
  void pump() {
    while (!queue.empty()) {
      Delivery d = queue.front();
      queue.pop_front();
      auto it = members.find(d.to);
      if (it != members.end()) it->second->dispatch(d.from, d.text);
    }
  }
  // The texts `to` received from `from`, in order.
  std::vector<std::string> textsTo(const std::string& to, const std::string& from = kHostUser) const {
    std::vector<std::string> out;
    for (const Delivery& d : sent) {
      if (d.to == to && d.from == from) out.push_back(d.text);
    }
    return out;
  }
  bool logMentions(const std::string& secret) const {
    for (const std::string& line : log) {
      if (line.find(secret) != std::string::npos) return true;
    }
    return false;
  }
};

class BusTransport : public IControlTransport {
 public:
  BusTransport(Bus& bus, std::string self) : bus_(bus), self_(std::move(self)) {}
  bool inChannel() const override { return joined; }
  int sendText(const std::string& toUser, const std::string& text) override {
    bus_.queue.push_back({self_, toUser, text});
    bus_.sent.push_back({self_, toUser, text});
    return 0;
  }
  bool joined = true;

 private:
  Bus& bus_;
  std::string self_;
};

class MemoryPasswordStore : public IAccessPasswordStore, public IRememberedKeyStore {
 public:
  std::optional<PasswordKey> hostKey;
  std::map<std::string, PasswordKey> remembered;
  std::optional<PasswordKey> load() override { return hostKey; }
  std::optional<PasswordKey> load(const std::string& deviceId) override {
    auto it = remembered.find(deviceId);
    if (it == remembered.end()) return std::nullopt;
    return it->second;
  }
  bool save(const std::string& deviceId, const PasswordKey& key) override {
    remembered[deviceId] = key;
    return true;
  }
  void forget(const std::string& deviceId) override { remembered.erase(deviceId); }
};

// Routes that record what passed the gate.
class RecordingRoutes : public IControlRoutes {
 public:
  std::vector<std::string> routed;
  std::vector<std::string> statuses;
  std::function<void(const std::string&, const std::string&)> pair;
  void onPairMessage(const std::string& from, const std::string& text) override {
    if (pair) pair(from, text);
  }
  void onCursorMessage(const std::string& rest) override { routed.push_back("cursor:" + rest); }
  void onCursorPositionMessage(const std::string& rest) override { routed.push_back("cpos:" + rest); }
  void onClipMessage(const std::string&, const std::string& text) override { routed.push_back(text); }
  void onPrivacyMessage(const std::string&, const std::string& text) override { routed.push_back(text); }
  void onPeerSystem(const std::string& os) override { routed.push_back("sys:os=" + os); }
  void onCapsLock(bool on) override { routed.push_back(on ? "caps on" : "caps off"); }
  void onKeyboardMessage(const std::string&, const std::string& text) override { routed.push_back(text); }
  void onScreenMessage(const std::string&, const std::string& text) override { routed.push_back(text); }
  void onEncoderMessage(const std::string&, const std::string& text) override { routed.push_back(text); }
  void onFileMessage(const std::string&, const std::string& text) override { routed.push_back(text); }
  void onLockMessage(const std::string&, const std::string& text) override { routed.push_back(text); }
  void onInputSourceMessage(const std::string&, const std::string& text) override { routed.push_back(text); }
  void onStatus(const std::string& text) override { statuses.push_back(text); }
};

class HostSide : public IHostPairingDelegate {
 public:
  HostSide(Bus& bus, FakeScheduler& scheduler, MemoryPasswordStore& store)
      : bus_(bus),
        transport(bus, kHostUser),
        channel(transport, bus.logSink()),
        pairing(channel, scheduler, store, *this, bus.logSink()),
        dispatcher(SessionRole::kHost, channel, pairing, routes, bus.logSink()) {
    routes.pair = [this](const std::string& from, const std::string& text) { pairing.handle(from, text); };
    pairing.setHostChannelId(kHostChannel);
    bus.members[kHostUser] = &dispatcher;
  }
  void onAccessGranted(const std::string& user, bool filesOnly) override { grants.push_back(user); }
  void onAccessRevoked(const std::string& user) override { revocations.push_back(user); }
  void onPinChanged(const std::string& pin) override { pins.push_back(pin); }
  void onStatus(const std::string& shown, const std::string& loggable) override {
    statuses.push_back(shown);
    bus_.log.push_back("[状态] " + loggable);
  }

  Bus& bus_;
  BusTransport transport;
  ControlChannel channel;
  RecordingRoutes routes;
  HostPairing pairing;
  ControlDispatcher dispatcher;
  std::vector<std::string> grants, revocations, pins, statuses;
};

class ControllerSide : public IControllerPairingDelegate, public IPeerGate {
 public:
  ControllerSide(Bus& bus, FakeScheduler& scheduler, MemoryPasswordStore& keys, std::string user,
                 std::string deviceId, std::string pairKey = {}, bool filesOnly = false)
      : bus_(bus),
        user_(std::move(user)),
        transport(bus, user_),
        channel(transport, bus.logSink()),
        pairing(channel, scheduler, keys, *this, bus.logSink()),
        dispatcher(SessionRole::kController, channel, *this, routes, bus.logSink()) {
    routes.pair = [this](const std::string&, const std::string& text) { pairing.handle(text); };
    channel.setRemoteUserId(kHostUser);
    bus.members[user_] = &dispatcher;
    pairing.startJoin({kHostChannel, user_, std::move(deviceId), std::move(pairKey), filesOnly});
  }

  // IPeerGate (controller side reads only paired()).
  bool paired() const override { return pairing.paired(); }
  std::string authorizedPeer() const override { return {}; }
  bool authorizedFilesOnly() const override { return false; }
  bool takeLostPeerNotice(const std::string&) override { return false; }

  void onStatus(const std::string& text) override {
    statuses.push_back(text);
    bus_.log.push_back("[状态] " + text);
  }
  void promptPin(const std::string& message, std::function<void(std::optional<std::string>)> done) override {
    pinPrompts.push_back(message);
    std::optional<std::string> entry;
    if (pinSource) {
      entry = pinSource(pinPrompts.size());
    } else if (!pinAnswers.empty()) {
      entry = pinAnswers.front();
      pinAnswers.pop_front();
    }
    done(entry);
  }
  void promptPassword(const std::string& message, std::function<void(PasswordDialogAnswer)> done) override {
    passwordPrompts.push_back(message);
    PasswordDialogAnswer answer;
    if (!passwordAnswers.empty()) {
      answer = passwordAnswers.front();
      passwordAnswers.pop_front();
    }
    done(answer);
  }
  void showAlert(const std::string& title, const std::string& text) override { alerts.push_back(title); }
  void leaveChannel() override {
    left = true;
    transport.joined = false;
    pairing.onLeft();
  }
  void onPaired() override { ++pairedCount; }
  void onSessionEnded(const std::string& title, const std::string& text) override { ended.push_back(title); }
  void onMediaLost(const std::string& reason) override { lost.push_back(reason); }
  void onFilesOnlyRefused(const std::string& text) override { refusals.push_back(text); }

  Bus& bus_;
  std::string user_;
  BusTransport transport;
  ControlChannel channel;
  RecordingRoutes routes;
  ControllerPairing pairing;
  ControlDispatcher dispatcher;
  std::deque<std::optional<std::string>> pinAnswers;
  // When set, answers the n-th PIN prompt (from 1) instead of pinAnswers.
  std::function<std::optional<std::string>(size_t)> pinSource;
  std::deque<PasswordDialogAnswer> passwordAnswers;
  std::vector<std::string> statuses, pinPrompts, passwordPrompts, alerts, ended, lost, refusals;
  int pairedCount = 0;
  bool left = false;
};

}  // namespace kestov::testing
