// Two engines in separate processes exchanging input events, user messages,
// cursor updates and binary data: over the data channels of a ONE_TO_ONE call,
// and through the real signaling server when no channel is open or in a
// GROUP call.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/messaging/data_channel_wire.h"
#include "engine_host_messaging.h"
#include "engine_host_fixture.h"
#include "support/engine_host_process.h"
#include "support/sanitizers.h"
#include "support/signal_server_process.h"
#include "support/wait_until.h"

namespace orvan::test {
namespace {

using Json = nlohmann::json;
using Host = EngineHostProcess;
using namespace std::chrono_literals;

constexpr char kVhost[] = "messaging";
constexpr int kOneToOne = 0;
constexpr int kGroup = 1;
constexpr size_t kPiece = 65536;
constexpr size_t kLargeTransfer = 16u << 20;
// Generous ceilings for a loaded 2-core machine; conditions end the waits.
constexpr auto kConnectWait = 40s;
constexpr auto kDeliveryWait = 20s;

// One event of every input type, as the test hands it to the sender.
const std::vector<Json>& EveryInputType() {
  static const std::vector<Json> events = {
      {{"t", 1}, {"x", -5}, {"y", 200}, {"w", 1920}, {"h", 1080}},
      {{"t", 2}, {"b", 1}, {"a", 1}},
      {{"t", 3}, {"dx", 0}, {"dy", -120}},
      {{"t", 4}, {"k", 65}, {"a", 1}, {"m", 3}},
      {{"t", 5}, {"text", "Grüße \"quoted\"\n\\"}},
  };
  return events;
}

// The stream hash the host reports for sendData and data events, computed as
// its description in support/engine_host_process.h says, by a peer that
// never saw StreamHash: words read little-endian, the tail byte by byte.
std::string DocumentedStreamHash(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  const uint64_t prime = 0x100000001b3ull;
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word = 0;
    for (int b = 7; b >= 0; --b) word = (word << 8) | bytes[i + b];
    h = (h ^ word) * prime;
  }
  for (; i < bytes.size(); ++i) h = (h ^ bytes[i]) * prime;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

TEST(StreamHashTest, IsTheDocumentedWordHashHoweverTheStreamIsCut) {
  EXPECT_EQ(StreamHash().hex(), "cbf29ce484222325");
  {
    // Under eight bytes it is plain FNV-1a 64 ("a").
    StreamHash hash;
    const uint8_t a = 'a';
    hash.add(&a, 1);
    EXPECT_EQ(hash.hex(), "af63dc4c8601ec8c");
  }
  struct Case {
    size_t size;
    std::vector<size_t> pieces;  // how the stream is cut; the rest in one piece
  };
  const Case cases[] = {
      {7, {}}, {8, {}}, {9, {}}, {23, {3, 1, 9}}, {64, {8, 8, 8}}, {1000, {1, 2, 3, 5, 8, 13, 500}}, {65537, {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<uint8_t> bytes(c.size);
    FillPattern(bytes.data(), bytes.size(), 0, 7);
    StreamHash hash;
    size_t at = 0;
    for (size_t piece : c.pieces) {
      hash.add(bytes.data() + at, piece);
      at += piece;
    }
    hash.add(bytes.data() + at, bytes.size() - at);
    EXPECT_EQ(hash.hex(), DocumentedStreamHash(bytes));
  }
}

class MessagingTest : public EngineHostFixture {
 protected:
  void join(Host& host, const std::string& user, int callType) {
    const Json reply = host.request({{"cmd", "join"},
                                     {"channel", channel_},
                                     {"user", user},
                                     {"token", server_->mintToken(kVhost, channel_, user)},
                                     {"callType", callType}});
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    ASSERT_FALSE(host.waitFor(Host::is("joinSuccess"), kConnectWait).is_null()) << host.name();
  }

  static bool dataChannelOpen(Host& host, const std::string& peer) {
    return DataChannelOpen(host, peer, kConnectWait);
  }

  // alice and bob in a ONE_TO_ONE call with both data channels open.
  void connectPair(Host& alice, Host& bob) {
    join(alice, "alice", kOneToOne);
    join(bob, "bob", kOneToOne);
    ASSERT_TRUE(dataChannelOpen(alice, "bob"));
    ASSERT_TRUE(dataChannelOpen(bob, "alice"));
  }

  // alice and bob in a GROUP call, each told of the other.
  void joinGroup(Host& alice, Host& bob) {
    join(alice, "alice", kGroup);
    join(bob, "bob", kGroup);
  }

  static Json send(Host& host, Json command) {
    const Json reply = host.request(std::move(command));
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
    return reply;
  }

  // The `count` events named `event` from index `from` on, waiting for them.
  static std::vector<Json> collect(Host& host, const std::string& event, size_t count, size_t from,
                                   std::chrono::milliseconds timeout = kDeliveryWait) {
    std::vector<Json> found;
    WaitUntil(
        [&] {
          found.clear();
          const std::vector<Json> all = host.events();
          for (size_t i = from; i < all.size(); ++i) {
            if (all[i].value("event", "") == event) found.push_back(all[i]);
          }
          return found.size() >= count;
        },
        timeout);
    return found;
  }

  static bool logged(Host& host, const std::string& text, size_t from = 0) {
    return !host.waitFor(
                    [&](const Json& e) {
                      return e.value("event", "") == "log" &&
                             e.value("text", "").find(text) != std::string::npos;
                    },
                    10s, from)
                .is_null();
  }

  // Sends every input type from alice to bob; true when bob's input callback
  // got each text exactly as alice sent it, in order, from alice.
  void expectEveryInputTypeArrives(Host& alice, Host& bob) {
    const size_t mark = bob.eventCount();
    std::vector<std::string> sent;
    for (const Json& event : EveryInputType()) {
      const Json reply = send(alice, {{"cmd", "sendInput"}, {"to", "bob"}, {"event", event}});
      EXPECT_EQ(reply.value("result", -1), 0) << event.dump();
      sent.push_back(reply.value("json", ""));
    }
    const std::vector<Json> got = collect(bob, "input", sent.size(), mark);
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(got[i].value("json", ""), sent[i]);
      EXPECT_EQ(got[i].value("from", ""), "alice");
      EXPECT_EQ(got[i].value("type", 0), EveryInputType()[i].value("t", -1)) << sent[i];
    }
  }
};

TEST_F(MessagingTest, InputEventsOfEveryTypeArriveOverTheDataChannelExactlyAsSent) {
  Host& alice = startHost("alice");
  Host& bob = startHost("bob");
  ASSERT_NO_FATAL_FAILURE(connectPair(alice, bob));
  ASSERT_NO_FATAL_FAILURE(expectEveryInputTypeArrives(alice, bob));
  // The bytes on the wire are the compact, key-ordered forms.
  const std::vector<Json> got = collect(bob, "input", 5, 0);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].value("json", ""), R"({"h":1080,"t":1,"w":1920,"x":-5,"y":200})");
  EXPECT_EQ(got[3].value("json", ""), R"({"a":1,"k":65,"m":3,"t":4})");
  EXPECT_EQ(got[4].value("json", ""), "{\"t\":5,\"text\":\"Grüße \\\"quoted\\\"\\n\\\\\"}");

  // Clipboard text that is not UTF-8 cannot be sent.
  const Json bad =
      send(alice, {{"cmd", "sendInput"}, {"to", "bob"}, {"event", {{"t", 5}, {"hex", "41ff42"}}}});
  EXPECT_EQ(bad.value("result", -1), 900);
}

TEST_F(MessagingTest, UserMessagesAndCursorUpdatesArriveOverTheDataChannel) {
  Host& alice = startHost("alice");
  Host& bob = startHost("bob");
  ASSERT_NO_FATAL_FAILURE(connectPair(alice, bob));
  alice.request({{"cmd", "watchLog"}, {"text", "Send message to"}});
  const size_t mark = bob.eventCount();

  EXPECT_EQ(
      send(alice, {{"cmd", "sendMessage"}, {"to", "bob"}, {"text", "ping ✓"}}).value("result", -1),
      0);
  send(alice, {{"cmd", "sendCursor"}, {"x", 120}, {"y", 45}, {"visible", true}, {"cursorId", 7}});
  const size_t imageBytes = 32 * 32 * 4;
  send(alice, {{"cmd", "sendCursor"},
               {"x", -3},
               {"y", 45},
               {"visible", false},
               {"cursorId", 8},
               {"kind", 1},
               {"width", 32},
               {"height", 32},
               {"hotspotX", 4},
               {"hotspotY", 4},
               {"imageSize", imageBytes}});

  const std::vector<Json> got = collect(bob, "message", 3, mark);
  ASSERT_EQ(got.size(), 3u);
  std::vector<uint8_t> image;
  for (size_t i = 0; i < imageBytes; ++i) image.push_back(PatternByte(i, 0));
  EXPECT_EQ(got[0].value("text", ""), "ping ✓");
  EXPECT_EQ(got[1].value("text", ""), "cursor:120|45|1|7");
  EXPECT_EQ(got[2].value("text", ""),
            "cursor:-3|45|0|8|32|32|4|4|" + internal::Base64Encode(image.data(), image.size()));
  for (const Json& message : got) EXPECT_EQ(message.value("from", ""), "alice");
  EXPECT_TRUE(logged(alice, "[default] Send message to bob (via DataChannel)"));
}

TEST_F(MessagingTest, BinaryDataOfOneByte64KiBAnd16MiBArrivesIntactAndInOrder) {
  Host& alice = startHost("alice");
  Host& bob = startHost("bob");
  ASSERT_NO_FATAL_FAILURE(connectPair(alice, bob));
  const size_t mark = bob.eventCount();

  StreamHash expected;
  size_t pieces = 0;
  uint64_t total = 0;
  uint32_t seed = 1;
  for (const size_t size : {size_t{1}, kPiece, kLargeTransfer}) {
    const Json reply =
        send(alice, {{"cmd", "sendData"}, {"to", "bob"}, {"size", size}, {"seed", seed}});
    ASSERT_EQ(reply.value("result", -1), 0) << reply.dump();
    ASSERT_EQ(reply.value("sent", uint64_t{0}), size);
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = PatternByte(i, seed);
    expected.add(bytes.data(), bytes.size());
    pieces += reply.value("chunks", size_t{0});
    total += size;
    ++seed;
  }
  EXPECT_EQ(pieces, 2 + kLargeTransfer / kPiece);

  const std::vector<Json> got = collect(bob, "data", pieces, mark, 60s);
  ASSERT_EQ(got.size(), pieces);
  EXPECT_EQ(got[0].value("size", 0), 1);
  EXPECT_EQ(got[1].value("size", size_t{0}), kPiece);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].value("seq", size_t{0}), i);
    EXPECT_EQ(got[i].value("from", ""), "alice");
  }
  EXPECT_EQ(got.back().value("total", uint64_t{0}), total);
  EXPECT_EQ(got.back().value("totalHash", ""), expected.hex());

  // One byte over the largest piece is refused before anything is sent.
  const Json over = send(
      alice, {{"cmd", "sendData"}, {"to", "bob"}, {"size", kPiece + 1}, {"chunk", kPiece + 1}});
  EXPECT_EQ(over.value("result", -1), 1);
}

TEST_F(MessagingTest, WithoutADataChannelMessagesGoThroughTheServerAndInputAndDataHaveNoPath) {
  Host& alice = startHost("alice");
  Host& bob = startHost("bob");
  ASSERT_NO_FATAL_FAILURE(connectPair(alice, bob));
  alice.request({{"cmd", "watchLog"}, {"text", "Send"}});
  ASSERT_TRUE(send(alice, {{"cmd", "closeDataChannels"}, {"peer", "bob"}}).value("ok", false));
  ASSERT_TRUE(WaitUntil([&] {
    const Json peers = alice.request({{"cmd", "peers"}}).value("peers", Json::array());
    return peers.size() == 1 && !peers[0].value("dataChannel", true);
  }));
  const size_t mark = bob.eventCount();

  EXPECT_EQ(send(alice, {{"cmd", "sendMessage"}, {"to", "bob"}, {"text", "via the server"}})
                .value("result", -1),
            0);
  const std::vector<Json> got = collect(bob, "message", 1, mark);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value("text", ""), "via the server");
  EXPECT_EQ(got[0].value("from", ""), "alice");
  EXPECT_TRUE(logged(alice, "[default] Send message to bob (via signaling)"));

  // A peer call has no server path for input or data.
  send(alice, {{"cmd", "sendInput"}, {"to", "bob"}, {"event", EveryInputType()[1]}});
  EXPECT_EQ(send(alice, {{"cmd", "sendData"}, {"to", "bob"}, {"size", 10}}).value("result", -1), 4);
  EXPECT_TRUE(logged(alice, "[default] Send data to bob failed (10 bytes): data channel not open"));
  // A message sent after them arrives alone.
  send(alice, {{"cmd", "sendMessage"}, {"to", "bob"}, {"text", "last"}});
  ASSERT_EQ(collect(bob, "message", 2, mark).size(), 2u);
  EXPECT_EQ(bob.count(Host::is("input")), 0);
  EXPECT_EQ(bob.count(Host::is("data")), 0);
}

TEST_F(MessagingTest, GroupCallCarriesInputMessagesAndBinaryThroughTheServer) {
  Host& alice = startHost("alice");
  Host& bob = startHost("bob");
  ASSERT_NO_FATAL_FAILURE(joinGroup(alice, bob));
  alice.request({{"cmd", "watchLog"}, {"text", "via signaling)"}});

  ASSERT_NO_FATAL_FAILURE(expectEveryInputTypeArrives(alice, bob));

  const size_t mark = bob.eventCount();
  send(alice, {{"cmd", "sendMessage"}, {"to", "bob"}, {"text", "group hello"}});
  StreamHash expected;
  for (const size_t size : {size_t{1}, kPiece}) {
    const Json reply =
        send(alice, {{"cmd", "sendData"}, {"to", "bob"}, {"size", size}, {"seed", 9}});
    ASSERT_EQ(reply.value("result", -1), 0) << reply.dump();
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = PatternByte(i, 9);
    expected.add(bytes.data(), bytes.size());
  }
  const std::vector<Json> messages = collect(bob, "message", 1, mark);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].value("text", ""), "group hello");
  const std::vector<Json> data = collect(bob, "data", 2, mark);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].value("size", 0), 1);
  EXPECT_EQ(data[1].value("size", size_t{0}), kPiece);
  EXPECT_EQ(data[1].value("totalHash", ""), expected.hex());
  EXPECT_EQ(data[1].value("from", ""), "alice");
  EXPECT_TRUE(logged(alice, "[default] Send data to bob (65536 bytes, reliable, via signaling)"));
}

// A click with a member nested 100,000 levels deep (200 KB), as a peer on
// another stack could send it, on every road an input record takes to the
// host. Each is refused as malformed text is (a bare text becomes a user
// message, a text on the input sub-channel is no event), and the host goes on.
TEST_F(MessagingTest, DeeplyNestedInputRecordsFromAPeerAreRefused) {
  Host& alice = startHost("alice");
  Host& bob = startHost("bob");
  ASSERT_NO_FATAL_FAILURE(connectPair(alice, bob));
  constexpr size_t kDepth = 100000;
  const std::string deep =
      R"({"a":1,"b":1,"t":2,"z":)" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
  struct Case {
    const char* name;
    const char* via;
    const char* ch;
    std::string text;
    const char* arrivesAs;  // "message", or "input" with no type
  };
  const Case cases[] = {
      {"bare on the data channel", "dataChannel", "", deep, "message"},
      {"in the data channel's input envelope", "dataChannel", "", Json{{"ch", "input"}, {"m", deep}}.dump(),
       "input"},
      {"bare through the server", "signaling", "", deep, "message"},
      {"on the server's input sub-channel", "signaling", "input", deep, "input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t mark = bob.eventCount();
    EXPECT_EQ(send(alice, {{"cmd", "sendRaw"}, {"to", "bob"}, {"via", c.via}, {"ch", c.ch}, {"text", c.text}})
                  .value("result", -1),
              0);
    const std::vector<Json> got = collect(bob, c.arrivesAs, 1, mark);
    EXPECT_EQ(got.size(), 1u);
    for (const Json& event : got) {
      EXPECT_EQ(event.value(c.arrivesAs == std::string("input") ? "json" : "text", ""), deep);
      EXPECT_EQ(event.value("type", 0), 0);
    }
  }
  ASSERT_NO_FATAL_FAILURE(expectEveryInputTypeArrives(alice, bob));
}

// With the server's acknowledgements withheld, a reliable event is sent again
// until acknowledged (the server relays every copy) and an unreliable one once.
TEST_F(MessagingTest, ThroughTheServerClicksAreRetriedAndMovesAreSentOnce) {
  // Retransmissions every 300 ms instead of every 3 s.
  Host& alice = startHost("alice", {{"signalingTimeSpeed", 10.0}});
  Host& bob = startHost("bob");
  ASSERT_NO_FATAL_FAILURE(joinGroup(alice, bob));
  ASSERT_TRUE(server_->withholdReplies(kVhost, channel_, "alice", {"MESSAGE"}).ok());
  const size_t mark = bob.eventCount();

  send(alice, {{"cmd", "sendInput"}, {"to", "bob"}, {"event", EveryInputType()[0]}});
  send(alice, {{"cmd", "sendInput"}, {"to", "bob"}, {"event", EveryInputType()[2]}});
  send(alice, {{"cmd", "sendInput"}, {"to", "bob"}, {"event", EveryInputType()[1]}});
  const auto countOf = [&](int type) {
    int n = 0;
    const std::vector<Json> all = bob.events();
    for (size_t i = mark; i < all.size(); ++i) {
      n += Host::is("input", {{"type", type}})(all[i]) ? 1 : 0;
    }
    return n;
  };
  EXPECT_TRUE(WaitUntil([&] { return countOf(2) >= 3; }, kDeliveryWait));
  EXPECT_EQ(countOf(1), 1);
  EXPECT_EQ(countOf(3), 1);
  server_->releaseReplies(kVhost, channel_, "alice");
}

}  // namespace
}  // namespace orvan::test
