// orvan-hello-cpp: joins a channel through the signaling server, says hello
// to one peer and waits for the peer's hello. The C++ interface.
//
//   orvan-hello-cpp SIGNAL_URL CHANNEL USER PEER TOKEN
//
// Prints what happens; exit 0 once the peer's message arrived, 1 when the
// call failed or nothing came within 60 seconds, 2 on a usage error.
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "orvan/interactive_engine.h"

namespace {

// Events arrive on the SDK's event thread; main waits for them.
class Call : public orvan::IEngineEventHandler {
 public:
  explicit Call(std::string peer) : peer_(std::move(peer)) {}

  void onJoinChannelSuccess(const std::string& channel, const std::string& user, int32_t elapsedMs) override {
    std::cout << "joined '" << channel << "' as '" << user << "' in " << elapsedMs << " ms" << std::endl;
    set(joined_);
  }
  void onUserJoined(const std::string& user, int32_t) override {
    if (user != peer_) return;
    std::cout << "'" << user << "' is here" << std::endl;
    set(peerHere_);
  }
  void onMessageReceived(const std::string& from, const std::string& text) override {
    std::cout << "message from '" << from << "': " << text << std::endl;
    set(gotMessage_);
  }
  void onError(orvan::ErrorCode code, const std::string& message) override {
    std::cout << "error " << code << ": " << message << std::endl;
    set(failed_);
  }
  void onLeaveChannel(int32_t) override { set(left_); }

  // True once `flag` is set; false after the deadline or a failure.
  bool waitFor(const bool& flag, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return flag || failed_; });
    return flag;
  }

  bool joined_ = false, peerHere_ = false, gotMessage_ = false, failed_ = false, left_ = false;

 private:
  void set(bool& flag) {
    std::lock_guard<std::mutex> lock(mutex_);
    flag = true;
    changed_.notify_all();
  }

  const std::string peer_;
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: " << argv[0] << " SIGNAL_URL CHANNEL USER PEER TOKEN" << std::endl;
    return 2;
  }
  const std::string signal = argv[1], channel = argv[2], user = argv[3], peer = argv[4], token = argv[5];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::cout << "OrvanetSDK " << orvan::getSdkVersion() << std::endl;

  Call call(peer);  // declared first: outlives the engine
  std::unique_ptr<orvan::IInteractiveEngine> engine(orvan::createInteractiveEngine());
  orvan::EngineConfig config;
  config.appId = "orvan-hello-cpp";
  config.signalingURL = signal;
  if (const orvan::ErrorCode rc = engine->initialize(config); rc != orvan::ERR_OK) {
    std::cout << "initialize: " << rc << std::endl;
    return 1;
  }
  engine->setEventHandler(&call);

  orvan::ChannelMediaOptions media;  // text messages need no camera or microphone
  media.publishAudio = media.publishVideo = false;
  media.subscribeRemoteAudio = media.subscribeRemoteVideo = false;
  if (engine->joinChannel(channel, user, token, orvan::ONE_TO_ONE, media) == orvan::ERR_OK &&
      call.waitFor(call.joined_, deadline) && call.waitFor(call.peerHere_, deadline)) {
    const std::string hello = "hello from " + user;
    std::cout << "sent '" << hello << "': " << engine->sendMessage(hello, peer, "") << std::endl;
    call.waitFor(call.gotMessage_, deadline);
  }

  if (call.waitFor(call.joined_, std::chrono::steady_clock::now()) && engine->leaveChannel() == orvan::ERR_OK) {
    call.waitFor(call.left_, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }
  engine->release();  // detaches the handler too
  const bool ok = call.waitFor(call.gotMessage_, std::chrono::steady_clock::now());
  std::cout << (ok ? "done" : "failed") << std::endl;
  return ok ? 0 : 1;
}
