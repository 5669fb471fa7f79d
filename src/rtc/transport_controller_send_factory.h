// The send-side transport controller of the SDK's calls: libwebrtc's own,
// spared the sent packets it has no use for.
#pragma once

#include <memory>

#include "call/rtp_transport_controller_send_factory_interface.h"

namespace rtc {
struct SentPacket;
}

namespace orvan::internal {

// Whether libwebrtc's send-side controller does anything with `packet`: it
// keeps packets that carry a transport-wide sequence number or are marked for
// feedback, and counts packets marked as part of the bit-rate allocation;
// every other packet (SCTP's, STUN's, RTP without transport feedback) it
// takes onto its task queue only to drop it.
bool TransportControllerUsesSentPacket(const rtc::SentPacket& packet);

// `controller` with every call passed on, but OnSentPacket only for the
// packets it uses.
std::unique_ptr<webrtc::RtpTransportControllerSendInterface> SkippingUnusedSentPackets(
    std::unique_ptr<webrtc::RtpTransportControllerSendInterface> controller);

// Makes libwebrtc's RtpTransportControllerSend, wrapped so that sent packets
// it would only drop never reach it. Every sent packet is reported on the
// network thread and each is a task posted to the controller's own thread:
// with media bundled beside a data channel, every SCTP packet was one
// wake-up of that thread, twice over (the audio and the video channel each
// pass it on), for nothing.
class TransportControllerSendFactory : public webrtc::RtpTransportControllerSendFactoryInterface {
 public:
  std::unique_ptr<webrtc::RtpTransportControllerSendInterface> Create(
      const webrtc::RtpTransportConfig& config, webrtc::Clock* clock) override;
};

}  // namespace orvan::internal
