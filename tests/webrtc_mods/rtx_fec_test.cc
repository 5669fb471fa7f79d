// The FlexFEC receiver fed by hand: media packets restored from
// retransmissions complete an FEC group when the receiver accepts them, and
// its own recovered packets coming back never count twice. Runs against a
// libwebrtc with our rtx-fec change; skips without it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "internal/webrtc_mods.h"

#if __has_include("media/engine/orvan_rtx_fec.h")
#include "modules/include/module_fec_types.h"
#include "modules/rtp_rtcp/include/flexfec_receiver.h"
#include "modules/rtp_rtcp/include/flexfec_sender.h"
#include "modules/rtp_rtcp/source/rtp_packet_received.h"
#include "modules/rtp_rtcp/source/rtp_packet_to_send.h"
#include "system_wrappers/include/clock.h"
#define ORVAN_HAVE_RTX_FEC 1
#endif

namespace orvan::test {
namespace {

#ifdef ORVAN_HAVE_RTX_FEC

constexpr uint32_t kMediaSsrc = 1111;
constexpr uint32_t kFlexfecSsrc = 2222;
constexpr int kFlexfecPayloadType = 118;
constexpr int kMediaPayloadType = 96;
// One frame of this many packets, protected by one FEC packet (a quarter of
// 255 as the rate): it can rebuild exactly one missing packet.
constexpr int kGroup = 4;

// Collects what the receiver rebuilds; optionally hands each packet straight
// back to it, marked recovered, as the video receive path does.
class Recovered : public webrtc::RecoveredPacketReceiver {
 public:
  void OnRecoveredPacket(const uint8_t* data, size_t length) override {
    webrtc::RtpPacketReceived packet;
    ASSERT_TRUE(packet.Parse(data, length));
    sequenceNumbers.insert(packet.SequenceNumber());
    if (loopBack != nullptr) {
      packet.set_recovered(true);
      loopBack->OnRtpPacket(packet);
    }
  }
  std::set<uint16_t> sequenceNumbers;
  webrtc::FlexfecReceiver* loopBack = nullptr;
};

struct Group {
  std::vector<webrtc::RtpPacketReceived> media;
  webrtc::RtpPacketReceived fec;
};

webrtc::RtpPacketReceived Received(const webrtc::RtpPacketToSend& sent) {
  webrtc::RtpPacketReceived packet;
  EXPECT_TRUE(packet.Parse(sent.Buffer()));
  return packet;
}

webrtc::RtpPacketReceived MediaPacket(uint16_t sequenceNumber) {
  webrtc::RtpPacketToSend packet(nullptr);
  packet.SetPayloadType(kMediaPayloadType);
  packet.SetSequenceNumber(sequenceNumber);
  packet.SetTimestamp(3000);
  packet.SetSsrc(kMediaSsrc);
  packet.AllocatePayload(100)[0] = 1;
  return Received(packet);
}

// One protected frame as the sender's FlexFEC makes it, from `first` on.
Group MakeGroup(webrtc::Clock* clock, uint16_t first = 100) {
  webrtc::FlexfecSender sender(kFlexfecPayloadType, kFlexfecSsrc, kMediaSsrc, "", {}, {}, nullptr,
                               clock);
  webrtc::FecProtectionParams params;
  params.fec_rate = 64;
  params.max_fec_frames = 1;
  sender.SetProtectionParameters(params, params);
  Group group;
  for (int i = 0; i < kGroup; ++i) {
    webrtc::RtpPacketToSend packet(nullptr);
    packet.SetPayloadType(kMediaPayloadType);
    packet.SetSequenceNumber(static_cast<uint16_t>(first + i));
    packet.SetTimestamp(9000);
    packet.SetSsrc(kMediaSsrc);
    packet.SetMarker(i == kGroup - 1);
    uint8_t* payload = packet.AllocatePayload(200 + 10 * i);
    for (int b = 0; b < 200 + 10 * i; ++b) payload[b] = static_cast<uint8_t>(i * 31 + b);
    sender.AddPacketAndGenerateFec(packet);
    group.media.push_back(Received(packet));
  }
  std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> fec = sender.GetFecPackets();
  EXPECT_EQ(fec.size(), 1u);
  if (!fec.empty()) group.fec = Received(*fec.front());
  return group;
}

struct Case {
  const char* name;
  bool accept;
  bool restoredFromForeignSsrc;  // the restored packet belongs to another stream
  bool loopBack;                 // rebuilt packets come straight back, marked recovered
  bool rebuilt;                  // the second lost packet comes back through FlexFEC
  int64_t fed;
};

// Packets 101 and 102 are lost; 101 then arrives as a retransmission.
TEST(RtxIntoFlexfec, ARestoredRetransmissionCompletesTheGroupOnlyWhenAccepted) {
  if (!internal::HasWebRtcMod("rtx-fec")) GTEST_SKIP() << "the linked libwebrtc lacks our 'rtx-fec' change";
  const Case cases[] = {
      {"accepted: the retransmission completes the group", true, false, false, true, 1},
      {"not accepted: restored packets stay out of FlexFEC", false, false, false, false, 0},
      {"accepted, but for another stream: ignored, not counted", true, true, false, false, 0},
      {"accepted, own rebuilt packet routed back: not fed again", true, false, true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    webrtc::SimulatedClock clock(1000000);
    const Group group = MakeGroup(&clock);
    ASSERT_EQ(group.media.size(), static_cast<size_t>(kGroup));
    Recovered recovered;
    webrtc::FlexfecReceiver receiver(&clock, kFlexfecSsrc, kMediaSsrc, &recovered, c.accept);
    if (c.loopBack) recovered.loopBack = &receiver;

    receiver.OnRtpPacket(group.media[0]);
    receiver.OnRtpPacket(group.media[3]);
    receiver.OnRtpPacket(group.fec);
    EXPECT_TRUE(recovered.sequenceNumbers.empty()) << "two losses in one group: nothing to rebuild yet";

    webrtc::RtpPacketReceived restored = group.media[1];
    restored.set_recovered(true);
    if (c.restoredFromForeignSsrc) restored.SetSsrc(kMediaSsrc + 1);
    receiver.OnRtpPacket(restored);

    EXPECT_EQ(recovered.sequenceNumbers.count(102) == 1, c.rebuilt);
    EXPECT_EQ(recovered.sequenceNumbers.count(101), 0u) << "a received packet is never rebuilt";
    EXPECT_EQ(receiver.retransmissions_fed(), c.fed);
    EXPECT_EQ(receiver.recovered_by_retransmission(), c.rebuilt ? 1 : 0);
  }
}

// A restored retransmission fed while nothing else is missing rebuilds
// nothing and is still counted; the statistics never go backwards.
TEST(RtxIntoFlexfec, AFedRetransmissionWithNothingMissingRebuildsNothing) {
  if (!internal::HasWebRtcMod("rtx-fec")) GTEST_SKIP() << "the linked libwebrtc lacks our 'rtx-fec' change";
  webrtc::SimulatedClock clock(1000000);
  const Group group = MakeGroup(&clock);
  Recovered recovered;
  webrtc::FlexfecReceiver receiver(&clock, kFlexfecSsrc, kMediaSsrc, &recovered, true);
  for (int i : {0, 2, 3}) receiver.OnRtpPacket(group.media[i]);
  webrtc::RtpPacketReceived restored = group.media[1];
  restored.set_recovered(true);
  receiver.OnRtpPacket(restored);
  receiver.OnRtpPacket(group.fec);
  EXPECT_TRUE(recovered.sequenceNumbers.empty());
  EXPECT_EQ(receiver.retransmissions_fed(), 1);
  EXPECT_EQ(receiver.recovered_by_retransmission(), 0);
}

// A retransmission arriving after the decoder's window has moved on (here 300
// packets behind) must not reset it: the group still waiting for a newer
// retransmission is rebuilt when that one comes.
TEST(RtxIntoFlexfec, ALateRetransmissionLeavesTheHeldGroupsAlone) {
  if (!internal::HasWebRtcMod("rtx-fec")) GTEST_SKIP() << "the linked libwebrtc lacks our 'rtx-fec' change";
  webrtc::SimulatedClock clock(1000000);
  const Group group = MakeGroup(&clock, 1200);
  Recovered recovered;
  webrtc::FlexfecReceiver receiver(&clock, kFlexfecSsrc, kMediaSsrc, &recovered, true);
  // The window full: 200 earlier media packets.
  for (uint16_t seq = 1000; seq < 1200; ++seq) receiver.OnRtpPacket(MediaPacket(seq));
  receiver.OnRtpPacket(group.media[0]);
  receiver.OnRtpPacket(group.media[3]);
  receiver.OnRtpPacket(group.fec);

  webrtc::RtpPacketReceived late = MediaPacket(900);
  late.set_recovered(true);
  receiver.OnRtpPacket(late);
  webrtc::RtpPacketReceived restored = group.media[1];
  restored.set_recovered(true);
  receiver.OnRtpPacket(restored);

  EXPECT_EQ(recovered.sequenceNumbers.count(1202), 1u) << "the held FEC packet was dropped";
  EXPECT_EQ(receiver.retransmissions_fed(), 1) << "the late one is not fed";
  EXPECT_EQ(receiver.recovered_by_retransmission(), 1);
}

#else

TEST(RtxIntoFlexfec, ARestoredRetransmissionCompletesTheGroupOnlyWhenAccepted) {
  GTEST_SKIP() << "the linked libwebrtc lacks our 'rtx-fec' change (its headers have no "
                  "media/engine/orvan_rtx_fec.h)";
}

#endif

}  // namespace
}  // namespace orvan::test
