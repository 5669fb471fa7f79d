// Data-channel messaging inside one engine: how received frames are
// classified and delivered, and which sends are refused before any path is
// chosen. Real calls are in engine_messaging_test.cc.
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engine_test_doubles.h"
#include "support/sanitizers.h"

namespace orvan::test {
namespace {

using Engine = InteractiveEngineImpl;

// Records user messages next to the events RecordingHandler keeps.
class MessageHandler : public RecordingHandler {
 public:
  void onMessageReceived(const std::string& userId, const std::string& message) override {
    record("message:" + userId + ":" + message);
  }
};

class EngineDataChannelsTest : public EngineTest {
 protected:
  void SetUp() override {
    engine_ = makeEngine();
    initialize(*engine_);
    engine_->setEventHandler(&handler_);
    engine_->setInputEventCallback([this](const std::string& from, const std::string& json) {
      remember("input:" + from + ":" + json);
    });
    engine_->setDataCallback([this](const std::string& from, const std::vector<uint8_t>& data) {
      remember("data:" + from + ":" + std::string(data.begin(), data.end()));
    });
  }

  void remember(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    deliveries_.push_back(std::move(text));
  }

  // Everything delivered so far: input and data callbacks, then events.
  std::vector<std::string> delivered() {
    engine_->drainCallbackQueue();
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> all = deliveries_;
    const std::vector<std::string> events = handler_.events();
    all.insert(all.end(), events.begin() + static_cast<long>(eventsSeen_), events.end());
    eventsSeen_ = events.size();
    deliveries_.clear();
    return all;
  }

  void receiveBinary(const std::vector<uint8_t>& frame) {
    engine_->messaging().onDataChannelBinary("peer", frame.data(), frame.size());
  }

  std::unique_ptr<Engine> engine_;
  MessageHandler handler_;
  std::mutex mutex_;
  std::vector<std::string> deliveries_;
  size_t eventsSeen_ = 0;
};

TEST_F(EngineDataChannelsTest, TextFramesAreDeliveredByTheirShape) {
  struct Case {
    std::string text;
    std::string delivery;
  };
  const std::vector<Case> cases = {
      {"hello", "message:peer:hello"},
      {R"({"ch":"user","m":"hi"})", "message:peer:hi"},
      {R"({"ch":"user"})", "message:peer:"},
      {R"({"ch":"cursor","m":"1|2|1|9"})", "message:peer:cursor:1|2|1|9"},
      {R"({"ch":"input","m":"{\"b\":1,\"a\":1,\"t\":2}"})", R"(input:peer:{"b":1,"a":1,"t":2})"},
      {R"({"ch":"bin","m":"AAEC"})", std::string("data:peer:") + std::string("\0\1\2", 3)},
      {R"({"ch":"elsewhere","m":"x"})", "message:peer:x"},
      // An envelope whose "m" is not a string is a user message as a whole.
      {R"({"ch":"input","m":5})", R"(message:peer:{"ch":"input","m":5})"},
      {R"({"h":1080,"t":1,"w":1920,"x":100,"y":200})",
       R"(input:peer:{"h":1080,"t":1,"w":1920,"x":100,"y":200})"},
      // Missing "h", a fractional type, a string where a number belongs, or
      // a value out of its field's range: no input event.
      {R"({"t":1,"w":1920,"x":100,"y":200})", R"(message:peer:{"t":1,"w":1920,"x":100,"y":200})"},
      {R"({"h":1,"t":1.0,"w":1,"x":1,"y":1})", R"(message:peer:{"h":1,"t":1.0,"w":1,"x":1,"y":1})"},
      {R"({"k":"65","a":1,"m":0,"t":4})", R"(message:peer:{"k":"65","a":1,"m":0,"t":4})"},
      {R"({"b":1,"a":7,"t":2})", R"(message:peer:{"b":1,"a":7,"t":2})"},
      {R"({"t":5,"text":"clip"})", R"(input:peer:{"t":5,"text":"clip"})"},
  };
  for (const Case& c : cases) {
    engine_->messaging().onDataChannelMessage("peer", c.text);
    EXPECT_EQ(delivered(), std::vector<std::string>{c.delivery}) << c.text;
  }
}

TEST_F(EngineDataChannelsTest, BinaryFramesReachTheDataCallbackOnlyAsUserData) {
  LogCapture log;
  receiveBinary({1, 'a', 'b'});
  receiveBinary({1});
  receiveBinary({2, 'x'});
  receiveBinary({});
  EXPECT_EQ(delivered(), (std::vector<std::string>{"data:peer:ab", "data:peer:"}));
  EXPECT_TRUE(
      log.contains("DataChannel binary frame from peer with unknown type 2 dropped (2 bytes)"));
}

TEST_F(EngineDataChannelsTest, WithoutCallbacksInputAndDataAreDroppedWithAWarning) {
  LogCapture log;
  engine_->setInputEventCallback(nullptr);
  engine_->setDataCallback(nullptr);
  engine_->messaging().onDataChannelMessage("peer", R"({"b":1,"a":0,"t":2})");
  receiveBinary({1, 'a'});
  engine_->messaging().deliverBinaryMessage("peer", "YQ==");
  EXPECT_TRUE(delivered().empty());
  EXPECT_TRUE(log.contains("[onDataChannelMessage] No inputEventCallback set! Message dropped."));
  EXPECT_EQ(log.count("Binary data from peer dropped: no data callback set"), 2);
}

TEST_F(EngineDataChannelsTest, MalformedBase64IsDroppedWithoutDeliveringAnything) {
  LogCapture log;
  for (const char* text : {"AAE", "AA E", "A===", "AAF="}) {
    engine_->messaging().deliverBinaryMessage("peer", text);
  }
  EXPECT_TRUE(delivered().empty());
  EXPECT_TRUE(log.contains("Binary data from peer dropped: malformed base64 (3 chars)"));
  EXPECT_EQ(log.count("dropped: malformed base64 (4 chars)"), 3);
}

TEST_F(EngineDataChannelsTest, UserMessagesWithoutAnyHandlerAreDroppedSilently) {
  engine_->setEventHandler(nullptr);
  LogCapture log;
  engine_->messaging().onDataChannelMessage("peer", "private words");
  engine_->drainCallbackQueue();
  EXPECT_TRUE(handler_.events().empty());
  EXPECT_FALSE(log.contains("private words"));
}

TEST_F(EngineDataChannelsTest, SendsAreRefusedBeforeAnyPathIsChosen) {
  LogCapture log;
  const std::vector<uint8_t> limit(65536, 7);
  const std::vector<uint8_t> over(65537, 7);
  EXPECT_EQ(engine_->sendData(nullptr, 4, "bob", true, ""), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(engine_->sendData(limit.data(), 0, "bob", true, ""), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(engine_->sendData(over.data(), over.size(), "bob", true, ""), ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("sendData rejected: 65537 bytes exceeds the 65536-byte limit"));
  // The largest piece passes the size check; not in a channel it has no path.
  EXPECT_EQ(engine_->sendData(limit.data(), limit.size(), "bob", true, ""), ERR_NOT_IN_CHANNEL);
  EXPECT_EQ(engine_->sendMessage("hi", "bob", ""), ERR_NOT_IN_CHANNEL);
  EXPECT_EQ(engine_->sendMessage(std::string(256 * 1024 + 1, 'x'), "bob", ""), ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("sendMessage rejected: 262145 bytes exceeds the 262144-byte limit"));
  EXPECT_EQ(engine_->sendMessage("hi", "bob", "no-such-connection"), ERR_NOT_IN_CHANNEL);
  EXPECT_EQ(engine_->sendMouseMove("", MouseMoveEvent{}, ""), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(engine_->sendClipboard("bob", ClipboardEvent{"\xff\xfe"}, ""), ERR_INTERNAL_ERROR);
  EXPECT_EQ(engine_->sendKeyboard("bob", KeyboardEvent{65, 1, 0}, ""), ERR_OK);
}

// A transfer's 64 KiB buffers come and go by the thousand: once an engine
// exists, freeing a few MiB of them does not hand their pages back to the
// kernel only for the next ones to fault them in again.
TEST_F(EngineDataChannelsTest, FreedBulkBuffersAreReusedWithoutFaultingTheirPagesInAgain) {
  if (!kGlibcAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps its own thresholds";
  constexpr size_t kBuffer = 65537;  // a 64 KiB payload and its frame byte
  constexpr size_t kInFlight = 48;   // 3 MiB, what a sender keeps queued
  constexpr int kRounds = 20;
  volatile uint8_t sink = 0;
  const auto round = [&] {
    std::vector<uint8_t*> buffers;
    for (size_t i = 0; i < kInFlight; ++i) {
      auto* buffer = static_cast<uint8_t*>(std::malloc(kBuffer));
      std::memset(buffer, static_cast<int>(i), kBuffer);
      buffers.push_back(buffer);
    }
    for (uint8_t* buffer : buffers) {
      sink = sink + buffer[kBuffer - 1];
      std::free(buffer);
    }
  };
  round();  // maps what the later rounds reuse
  rusage before {};
  ASSERT_EQ(::getrusage(RUSAGE_THREAD, &before), 0);
  for (int i = 1; i < kRounds; ++i) round();
  rusage after {};
  ASSERT_EQ(::getrusage(RUSAGE_THREAD, &after), 0);
  const long pagesPerRound = static_cast<long>(kInFlight * kBuffer / 4096);
  EXPECT_LT(after.ru_minflt - before.ru_minflt, pagesPerRound);
}

}  // namespace
}  // namespace orvan::test
