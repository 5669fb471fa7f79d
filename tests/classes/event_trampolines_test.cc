// The C functions behind the callback objects: raised on another thread, as
// the engine does, they reach the handlers on the main queue only, converted,
// in order, and never after a clear.
#include "classes/event_trampolines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "classes/callback_target.h"
#include "orvan/main_queue.h"

namespace orvan::internal {
namespace {

class EventTrampolinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainQueue::runPending();  // this thread is the main thread; nothing left over
    target_ = CallbackTarget::create();
  }

  // Runs `raise` on a thread of its own, as the engine's event thread would.
  static void OnSdkThread(const std::function<void()>& raise) { std::thread(raise).join(); }

  // Handler calls land here, with whether they ran on the main thread.
  void note(const std::string& what) {
    seen_.push_back(what);
    if (!MainQueue::isMainThread() || std::this_thread::get_id() != mainThread_) ++offMain_;
  }

  std::shared_ptr<CallbackTarget> target_;
  std::vector<std::string> seen_;
  int offMain_ = 0;
  std::thread::id mainThread_ = std::this_thread::get_id();
};

TEST_F(EventTrampolinesTest, OnlyTheHandlersThatExistAreInstalled) {
  OrvanRTCCallbacksObjc callbacks;
  callbacks.onError = [](int, const std::optional<std::string>&) {};
  callbacks.onRemoteVideoFrame = [] {};  // never installed: no C field
  const OrvanEngineEventCallbacks record = EventRecord(&callbacks, target_->userData());
  static_assert(sizeof(OrvanEngineEventCallbacks) == 33 * sizeof(void*), "user_data and 32 functions");
  const auto* fields = reinterpret_cast<void* const*>(&record);
  EXPECT_EQ(fields[0], target_->userData());
  int installed = 0;
  for (int i = 1; i < 33; ++i) installed += fields[i] != nullptr;
  EXPECT_EQ(installed, 1);
  EXPECT_NE(record.on_error, nullptr);

  const OrvanEngineEventCallbacks none = EventRecord(nullptr, target_->userData());
  const auto* empty = reinterpret_cast<void* const*>(&none);
  for (int i = 1; i < 33; ++i) EXPECT_EQ(empty[i], nullptr) << i;
}

TEST_F(EventTrampolinesTest, HandlersRunOnTheMainQueueWithConvertedArguments) {
  auto callbacks = std::make_shared<OrvanRTCCallbacksObjc>();
  callbacks->onError = [this](int code, const std::optional<std::string>& message) {
    note("error " + std::to_string(code) + " " + message.value_or("(none)"));
  };
  callbacks->onUserJoined = [this](const std::string& user, int elapsed) {
    note("joined '" + user + "' " + std::to_string(elapsed));
  };
  callbacks->onUserLeft = [this](const std::string& user, int64_t reason) {
    note("left '" + user + "' " + std::to_string(reason));
  };
  callbacks->onKicked = [this](const std::optional<std::string>& reason, int code,
                               const std::optional<std::string>& rule) {
    note("kicked " + reason.value_or("(none)") + " " + std::to_string(code) + " " + rule.value_or("(none)"));
  };
  callbacks->onAudioVolumeIndication = [this](const std::vector<OrvanRTCVolumeInfoObjc>& volumes) {
    std::string text = "volumes";
    for (const auto& v : volumes) text += " " + v.userId + "=" + std::to_string(v.volume) + (v.isLocal ? "L" : "");
    note(text);
  };
  callbacks->onNetworkQuality = [this](OrvanNetworkQuality a, OrvanNetworkQuality b,
                                       const std::optional<std::string>& user) {
    note("quality " + std::to_string(a) + "," + std::to_string(b) + " " + user.value_or("(none)"));
  };
  target_->setChannel(callbacks);
  const OrvanEngineEventCallbacks record = EventRecord(callbacks.get(), target_->userData());

  OnSdkThread([&] {
    std::string user = "carol";
    record.on_error(record.user_data, 9, nullptr);
    record.on_user_joined(record.user_data, nullptr, 15);
    record.on_user_joined(record.user_data, user.c_str(), 16);
    user = "overwritten";  // the text was copied during the call
    record.on_user_left(record.user_data, "carol", -2);
    record.on_kicked(record.user_data, "banned", 3, nullptr);
    const OrvanAudioVolumeInfo volumes[] = {{"a", 10, 1}, {nullptr, 20, 0}};
    record.on_audio_volume_indication(record.user_data, volumes, 2);
    record.on_audio_volume_indication(record.user_data, nullptr, 0);
    record.on_network_quality(record.user_data, 1, 2, nullptr);
  });
  EXPECT_TRUE(seen_.empty()) << "nothing runs before the main queue does";
  MainQueue::runPending();
  EXPECT_EQ(seen_, std::vector<std::string>({"error 9 (none)", "joined '' 15", "joined 'carol' 16",
                                             "left 'carol' -2", "kicked banned 3 (none)", "volumes a=10L =20",
                                             "volumes", "quality 1,2 (none)"}));
  EXPECT_EQ(offMain_, 0);
}

TEST_F(EventTrampolinesTest, ManyEventsArriveInTheOrderTheyWereRaised) {
  auto callbacks = std::make_shared<OrvanRTCCallbacksObjc>();
  callbacks->onMessageReceived = [this](const std::string&, const std::string& text) { note(text); };
  target_->setChannel(callbacks);
  const OrvanEngineEventCallbacks record = EventRecord(callbacks.get(), target_->userData());
  std::vector<std::string> sent;
  for (int i = 0; i < 500; ++i) sent.push_back("m" + std::to_string(i));
  std::thread raiser([&] {
    for (const std::string& text : sent) record.on_message_received(record.user_data, "bob", text.c_str());
  });
  // Pump while the events come in.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (seen_.size() < sent.size() && std::chrono::steady_clock::now() < deadline) MainQueue::runPending();
  raiser.join();
  EXPECT_EQ(seen_, sent);
  EXPECT_EQ(offMain_, 0);
}

TEST_F(EventTrampolinesTest, AClearDropsWhatIsQueuedAReplacementDoesNot) {
  auto first = std::make_shared<OrvanRTCCallbacksObjc>();
  first->onTokenWillExpire = [this](int seconds) { note("first " + std::to_string(seconds)); };
  auto second = std::make_shared<OrvanRTCCallbacksObjc>();
  second->onTokenWillExpire = [this](int seconds) { note("second " + std::to_string(seconds)); };
  const OrvanEngineEventCallbacks record = EventRecord(first.get(), target_->userData());

  target_->setChannel(first);
  OnSdkThread([&] { record.on_token_will_expire(record.user_data, 1); });
  target_->setChannel(second);  // the queued call keeps the handler it was raised for
  OnSdkThread([&] { record.on_token_will_expire(record.user_data, 2); });
  MainQueue::runPending();
  EXPECT_EQ(seen_, std::vector<std::string>({"first 1", "second 2"}));

  seen_.clear();
  OnSdkThread([&] { record.on_token_will_expire(record.user_data, 3); });
  target_->setChannel(nullptr);
  OnSdkThread([&] { record.on_token_will_expire(record.user_data, 4); });
  MainQueue::runPending();
  EXPECT_TRUE(seen_.empty()) << seen_.front();

  // The same for the engine's handlers, and for everything at once.
  target_->setData([this](const std::string&, const std::vector<uint8_t>&) { note("data"); });
  OnSdkThread([&] { DataTrampoline(target_->userData(), "bob", nullptr, 0); });
  target_->setData(nullptr);
  target_->setInput([this](const OrvanRTCInputEventObjc&) { note("input"); });
  OnSdkThread([&] { InputEventTrampoline(target_->userData(), "bob", 3, nullptr); });
  target_->clearAll();
  MainQueue::runPending();
  EXPECT_TRUE(seen_.empty()) << seen_.front();
}

TEST_F(EventTrampolinesTest, AnInputHandlerForTheRaisingThreadRunsThereInOrder) {
  std::vector<std::string> seen;
  std::vector<std::thread::id> threads;
  auto handler = [&](const OrvanRTCInputEventObjc& event) {
    seen.push_back(std::to_string(event.type) + " " + event.clipboardText);
    threads.push_back(std::this_thread::get_id());
  };
  std::thread::id raiser;
  auto raise = [&](const char* first, const char* second) {
    OnSdkThread([&] {
      raiser = std::this_thread::get_id();
      InputEventTrampoline(target_->userData(), "bob", 5, first);
      InputEventTrampoline(target_->userData(), "bob", 5, second);
    });
  };
  target_->setInput(handler, true);
  raise("a", "b");
  // Played before the main queue ran, on the thread that raised them.
  ASSERT_EQ(seen, std::vector<std::string>({"5 a", "5 b"}));
  for (const std::thread::id& thread : threads) EXPECT_EQ(thread, raiser);

  // Set plainly again: back on the main queue.
  target_->setInput(handler);
  raise("c", "d");
  EXPECT_EQ(seen.size(), 2u);
  MainQueue::runPending();
  ASSERT_EQ(seen, std::vector<std::string>({"5 a", "5 b", "5 c", "5 d"}));
  EXPECT_EQ(threads.back(), mainThread_);

  // Cleared: nothing is called anywhere.
  target_->setInput(handler, true);
  target_->setInput(nullptr);
  raise("e", "f");
  MainQueue::runPending();
  EXPECT_EQ(seen.size(), 4u);
}

TEST_F(EventTrampolinesTest, DataAndInputEventsAreCopiedForTheirHandlers) {
  std::vector<std::vector<uint8_t>> data;
  std::vector<OrvanRTCInputEventObjc> inputs;
  target_->setData([&](const std::string& from, const std::vector<uint8_t>& bytes) {
    note("data from " + from);
    data.push_back(bytes);
  });
  target_->setInput([&](const OrvanRTCInputEventObjc& event) {
    note("input from " + event.fromUserId);
    inputs.push_back(event);
  });
  OnSdkThread([&] {
    std::vector<uint8_t> bytes = {'b', 0, 0xff};
    DataTrampoline(target_->userData(), "bob", bytes.data(), 3);
    bytes.assign(3, 'x');
    DataTrampoline(target_->userData(), "bob", bytes.data(), -1);  // dropped
    DataTrampoline(target_->userData(), nullptr, nullptr, 0);        // an empty message
    std::string text = "abc";
    InputEventTrampoline(target_->userData(), "bob", 5, text.c_str());
    text = "xyz";
  });
  MainQueue::runPending();
  EXPECT_EQ(seen_, std::vector<std::string>({"data from bob", "data from ", "input from bob"}));
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0], std::vector<uint8_t>({'b', 0, 0xff}));
  EXPECT_TRUE(data[1].empty());
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].type, 5);
  EXPECT_EQ(inputs[0].clipboardText, "abc");
  EXPECT_EQ(inputs[0].x + inputs[0].vkCode + inputs[0].button, 0);
}

TEST_F(EventTrampolinesTest, PeerServerEventsReachTheirHandlers) {
  OrvanRTCPeerCallbacksObjc callbacks;
  callbacks.onPeerList = [this](const std::vector<OrvanRTCPeerInfoObjc>& peers) {
    std::string text = "list";
    for (const auto& p : peers) text += " " + std::to_string(p.peerId) + ":" + p.name + (p.connected ? "+" : "");
    note(text);
  };
  callbacks.onIncomingCall = [this](int peer, const std::optional<std::string>& name) {
    note("call " + std::to_string(peer) + " " + name.value_or("(none)"));
  };
  target_->setPeer(std::make_shared<OrvanRTCPeerCallbacksObjc>(callbacks));
  const OrvanPeerServerCallbacks record = PeerServerRecord(callbacks, target_->userData());
  EXPECT_EQ(record.on_peer_online, nullptr);
  EXPECT_EQ(record.on_peer_server_connected, nullptr);
  OnSdkThread([&] {
    OrvanPeerServerInfo peers[2] = {{7, "mac", 1}, {8, "pc", 0}};
    record.on_peer_list(record.user_data, peers, 2);
    record.on_peer_list(record.user_data, nullptr, 0);
    record.on_incoming_call(record.user_data, 7, nullptr);
  });
  MainQueue::runPending();
  EXPECT_EQ(seen_, std::vector<std::string>({"list 7:mac+ 8:pc", "list", "call 7 (none)"}));
}

TEST_F(EventTrampolinesTest, AnEventForATargetThatIsGoneDoesNothing) {
  auto callbacks = std::make_shared<OrvanRTCCallbacksObjc>();
  callbacks->onTokenExpired = [this] { note("expired"); };
  target_->setChannel(callbacks);
  const OrvanEngineEventCallbacks record = EventRecord(callbacks.get(), target_->userData());
  target_->clearAll();
  target_.reset();
  EXPECT_EQ(CallbackTarget::find(record.user_data), nullptr);
  OnSdkThread([&] { record.on_token_expired(record.user_data); });
  MainQueue::runPending();
  EXPECT_TRUE(seen_.empty());
}

}  // namespace
}  // namespace orvan::internal
