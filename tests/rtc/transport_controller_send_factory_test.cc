// The send-side transport controller gets the sent packets it uses, and only
// those; everything else reaches it as before.
#include "rtc/transport_controller_send_factory.h"

#include <gtest/gtest.h>

#include <memory>

#include "call/rtp_transport_controller_send_interface.h"
#include "rtc_base/network/sent_packet.h"

namespace orvan::internal {
namespace {

// A controller that counts what reaches two of its entries.
class CountingController final : public webrtc::RtpTransportControllerSendInterface {
 public:
  int sentPackets = 0;
  int availabilityChanges = 0;

  void OnSentPacket(const rtc::SentPacket&) override { ++sentPackets; }
  void OnNetworkAvailability(bool) override { ++availabilityChanges; }

  webrtc::MaybeWorkerThread* GetWorkerQueue() override { return nullptr; }
  webrtc::PacketRouter* packet_router() override { return nullptr; }
  webrtc::RtpVideoSenderInterface* CreateRtpVideoSender(
      const std::map<uint32_t, webrtc::RtpState>&, const std::map<uint32_t, webrtc::RtpPayloadState>&,
      const webrtc::RtpConfig&, int, webrtc::Transport*, const webrtc::RtpSenderObservers&, webrtc::RtcEventLog*,
      std::unique_ptr<webrtc::FecController>, const webrtc::RtpSenderFrameEncryptionConfig&,
      rtc::scoped_refptr<webrtc::FrameTransformerInterface>) override {
    return nullptr;
  }
  void DestroyRtpVideoSender(webrtc::RtpVideoSenderInterface*) override {}
  webrtc::NetworkStateEstimateObserver* network_state_estimate_observer() override { return nullptr; }
  webrtc::TransportFeedbackObserver* transport_feedback_observer() override { return nullptr; }
  webrtc::RtpPacketSender* packet_sender() override { return nullptr; }
  void SetAllocatedSendBitrateLimits(webrtc::BitrateAllocationLimits) override {}
  void SetPacingFactor(float) override {}
  void SetQueueTimeLimit(int) override {}
  webrtc::StreamFeedbackProvider* GetStreamFeedbackProvider() override { return nullptr; }
  void RegisterTargetTransferRateObserver(webrtc::TargetTransferRateObserver*) override {}
  void OnNetworkRouteChanged(absl::string_view, const rtc::NetworkRoute&) override {}
  webrtc::RtcpBandwidthObserver* GetBandwidthObserver() override { return nullptr; }
  int64_t GetPacerQueuingDelayMs() const override { return 0; }
  absl::optional<webrtc::Timestamp> GetFirstPacketTime() const override { return absl::nullopt; }
  void EnablePeriodicAlrProbing(bool) override {}
  void OnReceivedPacket(const webrtc::ReceivedPacket&) override {}
  void SetSdpBitrateParameters(const webrtc::BitrateConstraints&) override {}
  void SetClientBitratePreferences(const webrtc::BitrateSettings&) override {}
  void OnTransportOverheadChanged(size_t) override {}
  void AccountForAudioPacketsInPacedSender(bool) override {}
  void IncludeOverheadInPacedSender() override {}
  void EnsureStarted() override {}
};

TEST(TransportControllerSendTest, OnlyTheSentPacketsTheControllerUsesReachIt) {
  struct Case {
    const char* packet;
    int64_t packetId;
    bool inFeedback;
    bool inAllocation;
    rtc::PacketType type;
    bool reaches;
  };
  const Case cases[] = {
      {"SCTP (data channel)", -1, false, false, rtc::PacketType::kData, false},
      {"STUN connectivity check", -1, false, false, rtc::PacketType::kIceConnectivityCheck, false},
      {"RTP with a transport-wide sequence number", 7, false, false, rtc::PacketType::kData, true},
      {"RTP marked for feedback", -1, true, false, rtc::PacketType::kData, true},
      {"RTP counted in the allocation (no transport feedback)", -1, false, true, rtc::PacketType::kData, true},
  };
  auto counting = std::make_unique<CountingController>();
  CountingController& seen = *counting;
  const auto controller = SkippingUnusedSentPackets(std::move(counting));
  for (const Case& c : cases) {
    rtc::PacketInfo info;
    info.included_in_feedback = c.inFeedback;
    info.included_in_allocation = c.inAllocation;
    info.packet_type = c.type;
    info.packet_size_bytes = 1200;
    const int before = seen.sentPackets;
    controller->OnSentPacket(rtc::SentPacket(c.packetId, 1000, info));
    EXPECT_EQ(seen.sentPackets - before, c.reaches ? 1 : 0) << c.packet;
  }
  controller->OnNetworkAvailability(true);
  EXPECT_EQ(seen.availabilityChanges, 1) << "other calls pass through";
}

}  // namespace
}  // namespace orvan::internal
