// Engines in separate processes calling each other through the real signaling
// server: the microphone switch against the audio bytes on the wire and what
// CONTROL tells the other side, receive mutes, media scrambling keys, dual
// stream in GROUP rooms, and candidates that name only their m-line index.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine_host_fixture.h"
#include "support/engine_host_process.h"
#include "support/signal_server_process.h"
#include "support/wait_until.h"

namespace orvan::test {
namespace {

using Json = nlohmann::json;
using Host = EngineHostProcess;
using namespace std::chrono_literals;

constexpr char kVhost[] = "media";
constexpr int kOneToOne = 0;
constexpr int kGroup = 1;
constexpr int kInvalidState = 6;
constexpr int kInvalidArgument = 1;
constexpr char kKey[] = "3f9a5c7e11d04b62";
constexpr char kOtherKey[] = "c0ffee00deadbeef";
// Generous ceilings for a loaded 2-core machine; conditions end the waits.
constexpr auto kWait = 40s;
// How long a byte rate is measured over.
constexpr auto kRateWindow = 2s;

class MediaControlTest : public EngineHostFixture {
 protected:
  SignalServerOptions serverOptions() const override {
    SignalServerOptions options;
    options.verbose = true;
    return options;
  }

  void join(Host& host, const std::string& user, int callType) {
    joinChannel(host, kVhost, user, callType);
  }

  // alice and bob in a ONE_TO_ONE call, connected both ways.
  void connectPair(Host& alice, Host& bob) {
    ASSERT_NO_FATAL_FAILURE(join(alice, "alice", kOneToOne));
    ASSERT_NO_FATAL_FAILURE(join(bob, "bob", kOneToOne));
    for (auto [host, peer] : {std::pair{&alice, "bob"}, std::pair{&bob, "alice"}}) {
      ASSERT_FALSE(
          host->waitFor(Host::is("peerState", {{"peer", peer}, {"state", "connected"}}), kWait)
              .is_null());
    }
  }

  static Json stats(Host& host, const std::string& peer) {
    return host.request({{"cmd", "stats"}, {"peer", peer}}).value("stats", Json::object());
  }

  // Bytes per second of `field` in the host's statistics towards `peer`.
  static double rate(Host& host, const std::string& peer, const std::string& field) {
    const auto start = std::chrono::steady_clock::now();
    const double before = stats(host, peer).value(field, 0.0);
    std::this_thread::sleep_for(kRateWindow);
    const double after = stats(host, peer).value(field, 0.0);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return (after - before) / elapsed.count();
  }

  static Json peer(Host& host, const std::string& id) {
    for (const Json& entry : host.request({{"cmd", "peers"}}).value("peers", Json::array())) {
      if (entry.value("peer", "") == id) return entry;
    }
    return Json();
  }

  static Json videoSeen(Host& host) {
    return host.request({{"cmd", "videoSeen"}}).value("video", Json::object());
  }

  static Json room(Host& host) { return host.request({{"cmd", "room"}}).value("room", Json::object()); }
};

// The microphone switch starts and stops what goes out (off, the senders
// carry no audio track), and CONTROL tells the other side each change.
TEST_F(MediaControlTest, MicrophoneSwitchChangesTheAudioOnTheWireAndWhatControlAnnounces) {
  Host& alice = startHost("alice");
  Host& bob = startHost("bob");
  ASSERT_NO_FATAL_FAILURE(connectPair(alice, bob));
  // Off by default: no audio on the wire.
  const double offSent = rate(alice, "bob", "audioBytesSent");

  size_t mark = bob.eventCount();
  alice.request({{"cmd", "microphone"}, {"enabled", true}});
  EXPECT_FALSE(
      bob.waitFor(Host::is("remoteAudioEnabled", {{"user", "alice"}, {"enabled", true}}), kWait, mark)
          .is_null());
  ASSERT_TRUE(WaitUntil([&] { return stats(bob, "alice").value("audioBytesReceived", 0) > 0; },
                        kWait));
  const double onSent = rate(alice, "bob", "audioBytesSent");
  const double onReceived = rate(bob, "alice", "audioBytesReceived");
  EXPECT_GT(onSent, 4 * offSent) << "on " << onSent << " B/s, off " << offSent << " B/s";
  EXPECT_GT(onReceived, 4 * offSent) << "received " << onReceived << " B/s";

  mark = bob.eventCount();
  alice.request({{"cmd", "microphone"}, {"enabled", false}});
  EXPECT_FALSE(
      bob.waitFor(Host::is("remoteAudioEnabled", {{"user", "alice"}, {"enabled", false}}), kWait, mark)
          .is_null());
  const double mutedSent = rate(alice, "bob", "audioBytesSent");
  const double mutedReceived = rate(bob, "alice", "audioBytesReceived");
  EXPECT_LT(4 * mutedSent, onSent) << "muted " << mutedSent << " B/s, on " << onSent << " B/s";
  EXPECT_LT(4 * mutedReceived, onReceived) << "muted received " << mutedReceived << " B/s";
}

// Receive mutes reach the peer connection's switches (the sender keeps
// sending: a receive mute is the receiver's own), stop the picture, and a
// receive switched off at join cannot be reopened by an unmute.
TEST_F(MediaControlTest, RemoteMutesStopWhatIsShownAndReportTheLocalReceiveDecision) {
  Host& alice = startHost("alice");
  Host& bob = startHost("bob");
  ASSERT_NO_FATAL_FAILURE(connectPair(alice, bob));
  ASSERT_TRUE(bob.request({{"cmd", "watchVideo"}, {"peer", "alice"}}).value("ok", false));
  ASSERT_TRUE(WaitUntil([&] { return videoSeen(bob).value("pictures", 0) > 3; }, kWait))
      << videoSeen(bob).dump();

  size_t mark = bob.eventCount();
  EXPECT_EQ(bob.request({{"cmd", "muteRemote"}, {"user", "alice"}, {"video", true}})
                .value("result", -1),
            0);
  EXPECT_EQ(bob.request({{"cmd", "muteRemote"}, {"user", "alice"}, {"video", false}})
                .value("result", -1),
            0);
  EXPECT_FALSE(bob.waitFor(Host::is("localReceive", {{"user", "alice"}, {"video", true},
                                                      {"enabled", false}}),
                           kWait, mark)
                   .is_null());
  EXPECT_FALSE(bob.waitFor(Host::is("localReceive", {{"user", "alice"}, {"video", false},
                                                      {"enabled", false}}),
                           kWait, mark)
                   .is_null());
  const Json muted = peer(bob, "alice");
  EXPECT_FALSE(muted.value("receivesVideo", true)) << muted.dump();
  EXPECT_FALSE(muted.value("receivesAudio", true)) << muted.dump();
  bob.request({{"cmd", "sync"}});
  const int64_t shown = videoSeen(bob).value("frames", int64_t{0});
  const double bytesWhileMuted = rate(bob, "alice", "videoBytesReceived");
  EXPECT_EQ(videoSeen(bob).value("frames", int64_t{0}), shown);
  EXPECT_GT(bytesWhileMuted, 0.0);

  mark = bob.eventCount();
  EXPECT_EQ(bob.request({{"cmd", "muteRemote"}, {"user", "alice"}, {"video", true}, {"mute", false}})
                .value("result", -1),
            0);
  EXPECT_FALSE(bob.waitFor(Host::is("localReceive", {{"user", "alice"}, {"video", true},
                                                      {"enabled", true}}),
                           kWait, mark)
                   .is_null());
  EXPECT_TRUE(WaitUntil([&] { return videoSeen(bob).value("frames", int64_t{0}) > shown; }, kWait));
  EXPECT_TRUE(peer(bob, "alice").value("receivesVideo", false));
}

// Scrambling keys: the same key on both sides shows the picture, another key
// shows none although the packets arrive.
TEST_F(MediaControlTest, SameXorKeyShowsTheVideoAndAnotherKeyShowsNone) {
  struct Case {
    const char* aliceKey;
    const char* bobKey;
    bool pictureShown;
  };
  for (const Case& c : {Case{kKey, kKey, true}, Case{kKey, kOtherKey, false}}) {
    SCOPED_TRACE(std::string(c.aliceKey) + " / " + c.bobKey);
    channel_ += "x";
    Host& alice = startHost("alice");
    Host& bob = startHost("bob");
    EXPECT_EQ(alice.request({{"cmd", "xorKey"}, {"key", c.aliceKey}}).value("result", -1), 0);
    EXPECT_EQ(bob.request({{"cmd", "xorKey"}, {"key", c.bobKey}}).value("result", -1), 0);
    EXPECT_EQ(bob.request({{"cmd", "xorKey"}, {"key", "abc"}}).value("result", -1), 1);
    ASSERT_NO_FATAL_FAILURE(connectPair(alice, bob));
    ASSERT_TRUE(bob.request({{"cmd", "watchVideo"}, {"peer", "alice"}}).value("ok", false));
    ASSERT_TRUE(alice.request({{"cmd", "watchVideo"}, {"peer", "bob"}}).value("ok", false));
    if (c.pictureShown) {
      EXPECT_TRUE(WaitUntil([&] { return videoSeen(bob).value("pictures", 0) >= 10; }, kWait))
          << videoSeen(bob).dump();
      EXPECT_TRUE(WaitUntil([&] { return videoSeen(alice).value("pictures", 0) >= 10; }, kWait))
          << videoSeen(alice).dump();
    } else {
      ASSERT_TRUE(WaitUntil(
          [&] { return stats(bob, "alice").value("videoBytesReceived", 0) > 20000; }, kWait));
      EXPECT_EQ(videoSeen(bob).value("pictures", -1), 0) << videoSeen(bob).dump();
      EXPECT_EQ(videoSeen(alice).value("pictures", -1), 0) << videoSeen(alice).dump();
    }
    for (Host* host : {&alice, &bob}) host->request({{"cmd", "leave"}});
    hosts_.clear();
  }
}

// Dual stream is set before joining a GROUP room, announced to the others
// (they see the member's low stream), and refused while in the conference.
// Stream types exist only with a GROUP media controller.
TEST_F(MediaControlTest, DualStreamReachesTheOtherGroupMembers) {
  Host& bob = startHost("bob");
  Host& alice = startHost("alice");
  EXPECT_EQ(bob.request({{"cmd", "dualStream"}, {"width", 320}, {"height", 0}}).value("result", -1),
            1);
  EXPECT_EQ(bob.request({{"cmd", "dualStream"}, {"width", 321}, {"height", 181}, {"fps", 15},
                         {"kbps", 200}})
                .value("result", -1),
            0);
  // bob first: alice learns of him from her JOIN_OK's roster.
  ASSERT_NO_FATAL_FAILURE(join(bob, "bob", kGroup));
  ASSERT_NO_FATAL_FAILURE(join(alice, "alice", kGroup));
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const Json& p : room(alice).value("participants", Json::array())) {
          if (p.value("user", "") == "bob") return p.value("lowStream", -1) == 1;
        }
        return false;
      },
      kWait))
      << room(alice).dump();
  EXPECT_EQ(bob.request({{"cmd", "dualStream"}, {"enabled", false}}).value("result", -1),
            kInvalidState);
  // The call has its media controller, but this server hands out no media
  // URLs: bob has no stream alice could switch.
  EXPECT_EQ(alice.request({{"cmd", "streamType"}, {"user", "bob"}}).value("result", -1),
            kInvalidArgument);
}

// A candidate that names only its m-line index (as some peers send it) is
// added to that section; one for a section that does not exist is reported
// as refused, not as added.
TEST_F(MediaControlTest, CandidateWithoutMidIsAddedByItsMLineIndex) {
  Host& alice = startHost("alice");
  Host& bob = startHost("bob");
  ASSERT_NO_FATAL_FAILURE(connectPair(alice, bob));
  alice.request({{"cmd", "watchLog"}, {"text", "remote ICE candidate for"}});
  alice.request({{"cmd", "watchLog"}, {"text", "Added remote ICE candidate for bob"}});
  const auto inject = [&](const Json& payload) {
    const AdminResult sent = server_->adminRequest("POST", "/inject",
                                                   Json{{"vhost", kVhost},
                                                        {"channel", channel_},
                                                        {"user", "alice"},
                                                        {"type", "ICE"},
                                                        {"from", "bob"},
                                                        {"payload", payload}}
                                                       .dump());
    ASSERT_TRUE(sent.ok()) << sent.body;
  };
  constexpr char kCandidate[] = "candidate:7 1 udp 2122260223 127.0.0.1 40007 typ host";
  // The watched lines logged since `from`, once the engine handled the injection.
  const auto logsSince = [&](size_t from) {
    alice.request({{"cmd", "sync"}});
    std::string text;
    const auto events = alice.events();
    for (size_t i = from; i < events.size(); ++i) {
      if (events[i].value("event", "") == "log") text += events[i].value("text", "") + "\n";
    }
    return text;
  };

  size_t mark = alice.eventCount();
  ASSERT_NO_FATAL_FAILURE(inject({{"candidate", kCandidate}, {"sdpMLineIndex", 0}}));
  EXPECT_TRUE(WaitUntil(
      [&] {
        return logsSince(mark).find("Added remote ICE candidate for bob (m-line 0)") !=
               std::string::npos;
      },
      kWait))
      << logsSince(mark);

  mark = alice.eventCount();
  ASSERT_NO_FATAL_FAILURE(inject({{"candidate", kCandidate}, {"sdpMLineIndex", 9}}));
  EXPECT_TRUE(WaitUntil(
      [&] { return logsSince(mark).find("candidate for m-line 9 rejected") != std::string::npos; },
      kWait))
      << logsSince(mark);
  EXPECT_EQ(logsSince(mark).find("(m-line 9)"), std::string::npos) << logsSince(mark);
}

// A renewed token goes to the server as AUTH on the session's connection; the
// server checks it like any token.
TEST_F(MediaControlTest, RenewedTokenIsSentToTheServer) {
  Host& alice = startHost("alice");
  ASSERT_NO_FATAL_FAILURE(join(alice, "alice", kOneToOne));
  EXPECT_EQ(alice.request({{"cmd", "renewToken"}, {"token", "t"}, {"connection", "nowhere"}})
                .value("result", -1),
            4);
  const auto logged = [&](const std::string& text) {
    return WaitUntil([&] { return server_->logText().find(text) != std::string::npos; }, kWait);
  };
  EXPECT_EQ(alice.request({{"cmd", "renewToken"},
                           {"token", server_->mintToken(kVhost, channel_, "alice")}})
                .value("result", -1),
            0);
  EXPECT_TRUE(logged("alice -> AUTH"));
  EXPECT_FALSE(server_->logText().find("for AUTH") != std::string::npos) << server_->logText();
  // Someone else's token is refused by the server, not taken by the engine's word.
  EXPECT_EQ(alice.request({{"cmd", "renewToken"},
                           {"token", server_->mintToken(kVhost, channel_, "mallory")}})
                .value("result", -1),
            0);
  EXPECT_TRUE(logged("ERROR forbidden to alice for AUTH"));
}

}  // namespace
}  // namespace orvan::test
