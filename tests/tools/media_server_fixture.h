// The media server (tools/orvan-media) as a real process on 127.0.0.1 with
// libwebrtc clients as publishers and players: the fixture its tests share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/webrtc_compat.h"
#include "media_server_process.h"
#include "media_test_peer.h"
#include "rtc/call_codecs.h"
#include "rtc/rtc_stack.h"
#include "support/wait_until.h"

namespace orvan::test {

constexpr auto kMediaWait = std::chrono::seconds(20);
const PatternColour kAlice{150, 60, 200};
const PatternColour kBob{90, 200, 70};
const PatternColour kBobLow{200, 100, 100};
constexpr char kKey[] = "a1b2c3d4e5f60718293a4b5c6d7e8f90";

// The publisher's pulsed noise (mean power about 5e-4), not the silence the
// server's audio senders encode before their payload is swapped (about 1e-9).
inline bool HeardSound(const MediaTestPeer::AudioReceived& audio) {
  return audio.seconds > 0.5 && audio.energy / audio.seconds > 1e-5;
}

class MediaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    webrtc::LogMessage::LogToDebug(webrtc::LS_NONE);
    ASSERT_TRUE(stack_.build(LoopbackH264StackOptions("test")));
  }

  std::unique_ptr<MediaTestPeer> publisher(int port, const std::string& stream, std::vector<PatternColour> tracks,
                                           const std::string& key = "", bool audio = false) {
    auto peer = std::make_unique<MediaTestPeer>(stack_);
    for (auto colour : tracks) peer->addPatternTrack(colour);
    if (audio) peer->addAudioTrack();
    if (!key.empty()) peer->scrambleSending(key);
    peer->setBearerToken(MediaServer::token(stream));
    const RawAnswer answer = peer->negotiate(port, "/whip/live/" + stream);
    EXPECT_EQ(answer.status, 201) << answer.head << answer.body;
    EXPECT_EQ(peer->resource().rfind("/whip/resource/", 0), 0u) << peer->resource();
    return peer;
  }

  std::unique_ptr<MediaTestPeer> player(int port, const std::string& target, int slots, const std::string& key = "") {
    auto peer = std::make_unique<MediaTestPeer>(stack_);
    peer->addReceiveSlots(slots);
    peer->unscrambleReceiving(key);
    const RawAnswer answer = peer->negotiate(port, target);
    EXPECT_EQ(answer.status, 201) << answer.head << answer.body;
    return peer;
  }

  // Waits for `count` more frames with a readable time code in `tally`.
  static bool MoreCodedFrames(const FrameTally& tally, int count) {
    const int start = tally.codedFrames();
    return WaitUntil([&] { return tally.codedFrames() >= start + count; }, kMediaWait);
  }

  // A publisher on `codecStack` (which sends and receives only `codec`)
  // reaches its viewers in that codec, forwarded as it came (scrambled with
  // `key` when given): a player and a session slot show its frames; a viewer
  // that cannot take the codec, and a slot already answered in H.264, are
  // refused with 415. The publisher, stream "alice", is left in `alice`.
  void ExpectForwardedInItsOwnCodec(MediaServer& server, internal::RtcStack& codecStack, const std::string& codec,
                                    const std::string& key, std::unique_ptr<MediaTestPeer>* alice) {
    *alice = std::make_unique<MediaTestPeer>(codecStack);
    (*alice)->addPatternTrack(kAlice);
    if (!key.empty()) (*alice)->scrambleSending(key);
    (*alice)->setBearerToken(MediaServer::token("alice"));
    ASSERT_EQ((*alice)->negotiate(server.port(), "/whip/live/alice").status, 201);
    EXPECT_EQ(server.streams()["streams"][0]["codec"], codec) << server.streams().dump();

    MediaTestPeer viewer(codecStack);
    viewer.addReceiveSlots(1);
    viewer.unscrambleReceiving(key);
    ASSERT_EQ(viewer.negotiate(server.port(), "/whep/live/alice").status, 201);
    // On failure: whether alice's frames reached the server, and what the viewer had.
    ASSERT_TRUE(MoreCodedFrames(viewer.slot(0), 30))
        << "viewer: " << viewer.slot(0).codedFrames() << " coded frames; " << server.streams().dump() << "\n"
        << server.log();
    EXPECT_TRUE(SameColour(viewer.slot(0).lastColour(), kAlice));
    EXPECT_EQ(viewer.slot(0).width(), kPatternWidth);

    // A session whose offer has only this codec is answered in it and takes alice.
    MediaTestPeer session(codecStack);
    session.addReceiveSlots(1);
    session.unscrambleReceiving(key);
    ASSERT_EQ(session.negotiate(server.port(), "/whep/live/session?session=1").status, 201);
    const RawAnswer bind = session.slotRequest(server.port(), "slot=0&stream=alice");
    EXPECT_EQ(bind.status, 200) << bind.head;
    EXPECT_EQ(bind.header("X-Webrtc-Slot-Codecs"), codec);
    ASSERT_TRUE(MoreCodedFrames(session.slot(0), 30))
        << "session: " << session.slot(0).codedFrames() << " coded frames; " << server.streams().dump() << "\n"
        << server.log();
    EXPECT_TRUE(SameColour(session.slot(0).lastColour(), kAlice));

    // An H.264-only player cannot take the stream; an H.264 slot refuses it.
    MediaTestPeer h264Viewer(stack_);
    h264Viewer.addReceiveSlots(1);
    EXPECT_EQ(h264Viewer.negotiate(server.port(), "/whep/live/alice").status, 415);
    auto h264Session = player(server.port(), "/whep/live/session?session=1", 1);
    const RawAnswer refused = h264Session->slotRequest(server.port(), "slot=0&stream=alice");
    EXPECT_EQ(refused.status, 415) << refused.head;
    EXPECT_NE(refused.header("X-Webrtc-Slot-Reject").find(codec), std::string::npos) << refused.head;
  }

  // A stack of its own whose video is `codecs` only: a peer that cannot
  // take the others.
  static bool BuildStackWithVideo(internal::RtcStack& stack, const std::string& name,
                                  const std::vector<std::string>& codecs) {
    auto options = LoopbackH264StackOptions(name);
    options.videoEncoders = internal::CreateCallVideoEncoderFactory(codecs);
    options.videoDecoders = internal::CreateCallVideoDecoderFactory(codecs);
    return stack.build(std::move(options));
  }

  // One track of `colour` published as `stream` from `stack`.
  static std::unique_ptr<MediaTestPeer> PublisherOn(internal::RtcStack& stack, int port, const std::string& stream,
                                                    PatternColour colour) {
    auto peer = std::make_unique<MediaTestPeer>(stack);
    peer->addPatternTrack(colour);
    peer->setBearerToken(MediaServer::token(stream));
    EXPECT_EQ(peer->negotiate(port, "/whip/live/" + stream).status, 201) << stream;
    return peer;
  }

  // A session playing `stream` on slot 0 sends a re-offer adding slot 1,
  // rewritten by `edit`, which is answered `status`. A refused one leaves the
  // session as it was: slot 0 goes on, slot 1 is not negotiated (its bind
  // waits), and the next offer is answered, slot 1 then carrying the stream.
  // The answer to the rewritten offer.
  RawAnswer ReOfferOfASession(MediaServer& server, const std::string& stream,
                              const std::function<std::string(const std::string&)>& edit, int status) {
    auto session = player(server.port(), "/whep/live/session?session=1", 1);
    const std::string bind = "slot=0&stream=" + stream;
    EXPECT_EQ(session->slotRequest(server.port(), bind).status, 200);
    EXPECT_TRUE(MoreCodedFrames(session->slot(0), 10)) << server.log();
    session->addReceiveSlots(1);
    const RawAnswer reOffered = session->renegotiate(server.port(), edit);
    EXPECT_EQ(reOffered.status, status) << reOffered.head << reOffered.body;
    EXPECT_TRUE(MoreCodedFrames(session->slot(0), 10)) << "the session's slot stopped\n" << server.log();
    const std::string bindSecond = "slot=1&stream=" + stream;
    EXPECT_EQ(session->slotRequest(server.port(), bindSecond).status, reOffered.status == 200 ? 200 : 202);

    const RawAnswer next = session->renegotiate(server.port());
    EXPECT_EQ(next.status, 200) << next.head << next.body << server.log();
    EXPECT_EQ(session->slotRequest(server.port(), bindSecond).status, 200);
    EXPECT_TRUE(MoreCodedFrames(session->slot(1), 10)) << server.log();
    EXPECT_TRUE(MoreCodedFrames(session->slot(0), 10)) << server.log();
    return reOffered;
  }

  internal::RtcStack stack_;
};

}  // namespace orvan::test
