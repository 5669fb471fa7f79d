#include "rtc/transport_controller_send_factory.h"

#include <utility>

#include "call/rtp_transport_controller_send_factory.h"
#include "rtc_base/network/sent_packet.h"

namespace orvan::internal {
namespace {

// Everything goes to the controller it wraps, but OnSentPacket only for the
// packets the controller uses.
class SentPacketFilter final : public webrtc::RtpTransportControllerSendInterface {
 public:
  explicit SentPacketFilter(std::unique_ptr<webrtc::RtpTransportControllerSendInterface> inner)
      : inner_(std::move(inner)) {}

  void OnSentPacket(const rtc::SentPacket& packet) override {
    if (TransportControllerUsesSentPacket(packet)) inner_->OnSentPacket(packet);
  }

  webrtc::MaybeWorkerThread* GetWorkerQueue() override { return inner_->GetWorkerQueue(); }
  webrtc::PacketRouter* packet_router() override { return inner_->packet_router(); }
  webrtc::RtpVideoSenderInterface* CreateRtpVideoSender(
      const std::map<uint32_t, webrtc::RtpState>& suspended_ssrcs,
      const std::map<uint32_t, webrtc::RtpPayloadState>& states, const webrtc::RtpConfig& rtp_config,
      int rtcp_report_interval_ms, webrtc::Transport* send_transport,
      const webrtc::RtpSenderObservers& observers, webrtc::RtcEventLog* event_log,
      std::unique_ptr<webrtc::FecController> fec_controller,
      const webrtc::RtpSenderFrameEncryptionConfig& frame_encryption_config,
      rtc::scoped_refptr<webrtc::FrameTransformerInterface> frame_transformer) override {
    return inner_->CreateRtpVideoSender(suspended_ssrcs, states, rtp_config, rtcp_report_interval_ms,
                                        send_transport, observers, event_log, std::move(fec_controller),
                                        frame_encryption_config, std::move(frame_transformer));
  }
  void DestroyRtpVideoSender(webrtc::RtpVideoSenderInterface* sender) override {
    inner_->DestroyRtpVideoSender(sender);
  }
  webrtc::NetworkStateEstimateObserver* network_state_estimate_observer() override {
    return inner_->network_state_estimate_observer();
  }
  webrtc::TransportFeedbackObserver* transport_feedback_observer() override {
    return inner_->transport_feedback_observer();
  }
  webrtc::RtpPacketSender* packet_sender() override { return inner_->packet_sender(); }
  void SetAllocatedSendBitrateLimits(webrtc::BitrateAllocationLimits limits) override {
    inner_->SetAllocatedSendBitrateLimits(limits);
  }
  void SetPacingFactor(float factor) override { inner_->SetPacingFactor(factor); }
  void SetQueueTimeLimit(int limitMs) override { inner_->SetQueueTimeLimit(limitMs); }
  webrtc::StreamFeedbackProvider* GetStreamFeedbackProvider() override {
    return inner_->GetStreamFeedbackProvider();
  }
  void RegisterTargetTransferRateObserver(webrtc::TargetTransferRateObserver* observer) override {
    inner_->RegisterTargetTransferRateObserver(observer);
  }
  void OnNetworkRouteChanged(absl::string_view transportName, const rtc::NetworkRoute& route) override {
    inner_->OnNetworkRouteChanged(transportName, route);
  }
  void OnNetworkAvailability(bool available) override { inner_->OnNetworkAvailability(available); }
  webrtc::RtcpBandwidthObserver* GetBandwidthObserver() override { return inner_->GetBandwidthObserver(); }
  int64_t GetPacerQueuingDelayMs() const override { return inner_->GetPacerQueuingDelayMs(); }
  absl::optional<webrtc::Timestamp> GetFirstPacketTime() const override { return inner_->GetFirstPacketTime(); }
  void EnablePeriodicAlrProbing(bool enable) override { inner_->EnablePeriodicAlrProbing(enable); }
  void OnReceivedPacket(const webrtc::ReceivedPacket& packet) override { inner_->OnReceivedPacket(packet); }
  void SetSdpBitrateParameters(const webrtc::BitrateConstraints& constraints) override {
    inner_->SetSdpBitrateParameters(constraints);
  }
  void SetClientBitratePreferences(const webrtc::BitrateSettings& preferences) override {
    inner_->SetClientBitratePreferences(preferences);
  }
  void OnTransportOverheadChanged(size_t overheadPerPacket) override {
    inner_->OnTransportOverheadChanged(overheadPerPacket);
  }
  void AccountForAudioPacketsInPacedSender(bool account) override {
    inner_->AccountForAudioPacketsInPacedSender(account);
  }
  void IncludeOverheadInPacedSender() override { inner_->IncludeOverheadInPacedSender(); }
  void EnsureStarted() override { inner_->EnsureStarted(); }

 private:
  const std::unique_ptr<webrtc::RtpTransportControllerSendInterface> inner_;
};

}  // namespace

bool TransportControllerUsesSentPacket(const rtc::SentPacket& packet) {
  return packet.packet_id != -1 || packet.info.included_in_feedback || packet.info.included_in_allocation;
}

std::unique_ptr<webrtc::RtpTransportControllerSendInterface> SkippingUnusedSentPackets(
    std::unique_ptr<webrtc::RtpTransportControllerSendInterface> controller) {
  return std::make_unique<SentPacketFilter>(std::move(controller));
}

std::unique_ptr<webrtc::RtpTransportControllerSendInterface> TransportControllerSendFactory::Create(
    const webrtc::RtpTransportConfig& config, webrtc::Clock* clock) {
  return SkippingUnusedSentPackets(webrtc::RtpTransportControllerSendFactory().Create(config, clock));
}

}  // namespace orvan::internal
