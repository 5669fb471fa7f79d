// kestov-test-session-peer: one session side (host or controller) in a
// process of its own, for tests that pair real processes through a real
// signaling server. Prompts are answered from the command line; what the
// session shows is written to stdout as JSON lines:
//   {"event":"ready"} once joined, {"event":"status","text":...},
//   {"event":"prompt","kind":"pin"|"password"}, {"event":"alert","title":...},
//   {"event":"ended","title":...}, {"event":"left"}, {"event":"recent","id":...}
//   (a controller's join recorded among the recent devices).
// The session log goes to --log. SIGTERM ends it.
//
// Options: --role host|controller|relay, --config-home DIR (XDG config and
// data folders), --signal URL, --vhost V, --key K, --channel C, --device-file F,
// --log F, --user-id U (instead of the derived one), --pins A,B,... ("@host" =
// the host's current PIN, read from the shared preferences), --password P
// (answers the password dialog),
// --set-password P (host: the access password), --unpaired-seat-seconds S (host:
// how long a member may sit in the channel unpaired), --pair-key K, --send-input 1
// (a controller sends a mouse move every 100 ms once paired; the relay from
// the start). The host reports each input event that reaches its injector as
// {"event":"input","type":N,"from":user}.
// --send-file F sends F to the peer once paired (host: once a controller has
// access), offered under its own name or --send-as NAME; --receive-dir D takes
// received files into D. Transfers report
// {"event":"transfer-finished","text":...,"ok":...,"path":...} and
// {"event":"file-received","path":...}. --files-only F (controller) sends F in a
// files-only session instead of joining for control (a start it refuses reports
// {"event":"files-only-refused"}; --files-only-again 1 tries a second one at
// once, as a second click would), and reports its end as
// {"event":"files-only-ended","in-channel":...}; --allow-receive 0|1 sets the
// "允许接收文件" switch (shared preferences) before the session starts.
// Role "relay" plays a hostile peer: it asks the host for a same-account
// challenge and answers with a proof made for another host (--relay-channel).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "orvan/main_queue.h"
#include "platform/preferences_store.h"
#include "platform/secret_store.h"
#include "session/controller/main_queue_scheduler.h"
#include "session/controller/main_window_controller.h"
#include "session/controller/receive_switch.h"
#include "orvan/orvan_rtc_connection.h"
#include "session/controller/secret_password_stores.h"
#include "session/controller/session_identity.h"
#include "session/pairing/pairing_proof.h"
#include "wire/join_token.h"

namespace {

std::atomic<bool> g_stop{false};

void Emit(const nlohmann::json& line) {
  // The host's input events come on the SDK's input thread.
  static std::mutex mutex;
  const std::string text = line.dump();
  std::lock_guard<std::mutex> lock(mutex);
  std::cout << text << std::endl;
}

std::deque<std::string> SplitList(const std::string& text) {
  std::deque<std::string> out;
  size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    const size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

class PeerView : public kestov::ISessionView {
 public:
  PeerView(kestov::IPreferencesStore& preferences, std::deque<std::string> pins, std::string password)
      : preferences_(preferences), pins_(std::move(pins)), password_(std::move(password)) {}
  void showStatus(const std::string& text) override { Emit({{"event", "status"}, {"text", text}}); }
  void showAlert(const std::string& title, const std::string&) override { Emit({{"event", "alert"}, {"title", title}}); }
  void promptPin(const std::string& message, std::function<void(std::optional<std::string>)> done) override {
    Emit({{"event", "prompt"}, {"kind", "pin"}, {"message", message}});
    std::optional<std::string> entry;
    if (!pins_.empty()) {
      entry = pins_.front() == "@host" ? hostPin() : pins_.front();
      pins_.pop_front();
    }
    orvan::MainQueue::post([done, entry] { done(entry); });
  }
  void promptPassword(const std::string& message, std::function<void(kestov::PasswordDialogAnswer)> done) override {
    Emit({{"event", "prompt"}, {"kind", "password"}, {"message", message}});
    kestov::PasswordDialogAnswer answer;
    if (!password_.empty()) answer = {true, false, false, password_};
    orvan::MainQueue::post([done, answer] { done(answer); });
  }
  void* remoteVideoView() override { return nullptr; }
  void showSessionEnded(const std::string& title, const std::string&) override {
    Emit({{"event", "ended"}, {"title", title}});
  }
  void showTransferFinished(const std::string& text, bool ok, const std::string& path) override {
    Emit({{"event", "transfer-finished"}, {"text", text}, {"ok", ok}, {"path", path}});
  }
  void showFileReceived(const std::string& path, const std::string&) override {
    Emit({{"event", "file-received"}, {"path", path}});
  }
  void addRecentDevice(const std::string& channelId) override { Emit({{"event", "recent"}, {"id", channelId}}); }

 private:
  std::string hostPin() {
    preferences_.synchronize();
    const auto state = preferences_.value("VexiCaptureHostState");
    return state && state->contains("pin") ? (*state)["pin"].get<std::string>() : std::string();
  }
  kestov::IPreferencesStore& preferences_;
  std::deque<std::string> pins_;
  std::string password_;
};

// The host's injector stand-in: reports what reached it.
class ReportingInputSink : public kestov::IHostInputSink {
 public:
  void onRemoteInput(const orvan::OrvanRTCInputEventObjc& event) override {
    Emit({{"event", "input"}, {"type", event.type}, {"from", event.fromUserId}});
  }
  void releaseAll(const std::string&) override {}
};

void Pump(const std::function<bool()>& until) {
  while (!g_stop && !until()) {
    orvan::MainQueue::runPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The hostile peer: a bare engine in the host's channel.
int RunRelay(std::map<std::string, std::string>& args) {
  orvan::OrvanRTCEngine engine;
  orvan::OrvanRTCEngineConfigObjc config;
  config.appId = "demo-app";
  config.signalingURL = args["signal"];
  config.logPath = args["config-home"];
  if (!engine.initializeWithConfig(&config)) return 3;
  const std::string device = "0123456789abcdef0123456789abcdef";
  const std::string user = "ctlrelay0000";
  auto connection = engine.defaultConnection();
  auto callbacks = std::make_shared<orvan::OrvanRTCCallbacksObjc>();
  bool hostSeen = false;
  callbacks->onUserJoined = [&](const std::string& joined, int) {
    if (joined != kestov::kHostUserId || hostSeen) return;
    hostSeen = true;
    connection->sendMessage("pair:hello=" + device + ",acct", joined);
  };
  callbacks->onMessageReceived = [&](const std::string& from, const std::string& text) {
    Emit({{"event", "message"}, {"text", text}});
    const std::string prefix = "pair:challenge=";
    if (text.rfind(prefix, 0) != 0) return;
    const std::string nonce = text.substr(prefix.size());
    // What a visiting controller of the account answers to another host that
    // relayed this challenge to it.
    const std::string proof = kestov::SameAccountProof(
        args["pair-key"], {args["relay-channel"], "ctlvictim0000", device, nonce});
    connection->sendMessage("pair:proof=" + nonce + "," + proof, from);
  };
  connection->setCallbacks(callbacks);
  orvan::wire::JoinToken token{args["vhost"], args["channel"], user, orvan::wire::UnixSecondsNow() + 3600, true};
  if (!connection->joinChannel(args["channel"], user, orvan::wire::MintJoinToken(token, args["key"]), 0, nullptr)) {
    return 4;
  }
  Emit({{"event", "ready"}});
  auto lastInput = std::chrono::steady_clock::now();
  Pump([&] {
    // A member that never paired tries to drive the host.
    if (hostSeen && args["send-input"] == "1" && std::chrono::steady_clock::now() - lastInput > std::chrono::milliseconds(100)) {
      lastInput = std::chrono::steady_clock::now();
      if (connection->sendMouseMoveTo(kestov::kHostUserId, 10, 20, 100, 100)) Emit({{"event", "input-sent"}});
    }
    return false;
  });
  engine.shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key.rfind("--", 0) != 0) {
      std::cerr << "kestov-test-session-peer: unexpected " << key << "\n";
      return 2;
    }
    args[key.substr(2)] = argv[i + 1];
  }
  if (args["role"].empty() || args["config-home"].empty() || args["signal"].empty()) {
    std::cerr << "usage: kestov-test-session-peer --role host|controller|relay --config-home DIR --signal URL ...\n";
    return 2;
  }
  ::setenv("XDG_CONFIG_HOME", args["config-home"].c_str(), 1);
  ::setenv("XDG_DATA_HOME", (args["config-home"] + "/data").c_str(), 1);
  ::signal(SIGTERM, [](int) { g_stop = true; });
  orvan::MainQueue::runPending();  // this thread is the main thread

  if (args["role"] == "relay") return RunRelay(args);

  std::ofstream logFile(args["log"], std::ios::app);
  kestov::SessionLogSink log = [&logFile](const std::string& line) { logFile << line << std::endl; };
  auto preferences = kestov::CreateJsonPreferencesStore(kestov::DefaultPreferencesPath());
  auto secrets = kestov::CreateFileSecretStore(args["config-home"] + "/data/secrets.json");
  const bool host = args["role"] == "host";
  if (host && !args["set-password"].empty() &&
      !kestov::SecretAccessPasswordStore::write(*secrets, args["set-password"])) {
    std::cerr << "kestov-test-session-peer: cannot store the access password\n";
    return 3;
  }
  kestov::DeviceIdStore deviceIds({args["device-file"], args["device-file"] + ".legacy"}, *preferences, log);
  kestov::MainQueueScheduler scheduler;
  kestov::SecretAccessPasswordStore hostPassword(*secrets);
  kestov::SecretRememberedKeyStore remembered(*secrets);
  PeerView view(*preferences, SplitList(args["pins"]), args["password"]);
  kestov::SessionSettings settings;
  settings.signalingUrl = args["signal"];
  settings.logPath = args["config-home"];
  settings.signalingVhost = args["vhost"];
  settings.signalingKey = args["key"];
  settings.accountPairKey = args["pair-key"];
  if (!args["unpaired-seat-seconds"].empty()) settings.unpairedSeatSeconds = std::stod(args["unpaired-seat-seconds"]);
  {
    kestov::MainWindowController session(!host, settings, deviceIds, scheduler, hostPassword, remembered, view,
                                         log);
    // The test reads the PIN the host shows from here (the application's
    // shell keeps it in the secret store instead).
    session.setHostStatePublisher([&](const kestov::HostStateSnapshot& state) {
      preferences->setValue("VexiCaptureHostState", {{"pid", state.pid}, {"code", state.code}, {"pin", state.pin}});
    });
    ReportingInputSink inputSink;
    session.setInputSink(&inputSink);
    if (!args["receive-dir"].empty()) {
      session.setReceiveFolderSource([dir = args["receive-dir"]] { return dir; });
    }
    if (!args["allow-receive"].empty()) kestov::SetAllowReceiveFiles(*preferences, args["allow-receive"] == "1", log);
    session.setReceiveAllowedSource([&] { return kestov::AllowReceiveFiles(*preferences); });
    bool fileStarted = args["send-file"].empty();
    session.createEngine();
    if (!args["files-only"].empty()) {
      const int starts = args["files-only-again"] == "1" ? 2 : 1;
      for (int i = 0; i < starts; ++i) {
        if (!session.startFilesOnlySession(args["channel"], args["files-only"])) Emit({{"event", "files-only-refused"}});
      }
    } else {
      session.joinChannel(args["channel"], args["user-id"]);
    }
    bool filesOnlyRunning = session.fileOnlySession();
    bool readySent = false;
    bool leftSent = false;
    auto lastInput = std::chrono::steady_clock::now();
    Pump([&] {
      if (!host && args["send-input"] == "1" && session.paired() &&
          std::chrono::steady_clock::now() - lastInput > std::chrono::milliseconds(100)) {
        lastInput = std::chrono::steady_clock::now();
        if (session.engine()->defaultConnection()->sendMouseMoveTo(session.remoteUserId(), 10, 20, 100, 100)) {
          Emit({{"event", "input-sent"}});
        }
      }
      if (!fileStarted && session.paired() && !session.remoteUserId().empty()) {
        fileStarted = true;
        if (session.canStartFileSend()) session.startSendFile(args["send-file"], args["send-as"]);
      }
      if (!readySent && session.inChannel()) {
        readySent = true;
        Emit({{"event", "ready"}});
      }
      if (filesOnlyRunning && !session.fileOnlySession()) {
        filesOnlyRunning = false;
        Emit({{"event", "files-only-ended"}, {"in-channel", session.inChannel()}});
      }
      if (readySent && !leftSent && !session.inChannel()) {
        leftSent = true;
        Emit({{"event", "left"}});
      }
      return false;
    });
    session.teardownEngine();
  }
  return 0;
}
