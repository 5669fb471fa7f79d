// Two real peer connections of one factory calling each other over the
// loopback interface, with the candidates carried inside the descriptions.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "api/peer_connection_interface.h"
#include "api/stats/rtc_stats_report.h"
#include "internal/webrtc_compat.h"
#include "support/wait_until.h"

namespace orvan::test {

inline constexpr auto kPeerWait = std::chrono::seconds(20);

// Only the loopback adapter: keeps the machine's other networks out of tests.
void UseLoopbackOnly(webrtc::PeerConnectionFactoryInterface& factory);

// A peer connection and the observer counting its candidates.
class LoopbackPeer : public webrtc::PeerConnectionObserver {
 public:
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  void OnIceCandidate(const webrtc::IceCandidateInterface*) override { ++candidates; }
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override {
    if (state == webrtc::PeerConnectionInterface::PeerConnectionState::kConnected) {
      connected = true;
    }
  }

  std::atomic<int> candidates{0};
  std::atomic<bool> connected{false};
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
};

// Unified plan with everything else left at libwebrtc's defaults.
webrtc::PeerConnectionInterface::RTCConfiguration UnifiedPlanConfig();

// Empty when the factory refuses the configuration.
std::unique_ptr<LoopbackPeer> MakeLoopbackPeer(
    webrtc::PeerConnectionFactoryInterface& factory,
    const webrtc::PeerConnectionInterface::RTCConfiguration& config = UnifiedPlanConfig());

// Offer from `caller`, answer from `callee`; returns the answer once both
// sides are connected, empty otherwise. `signalingThread` is the factory's:
// the local descriptions are read there, as candidate gathering writes them
// on it.
std::string Negotiate(LoopbackPeer& caller, LoopbackPeer& callee,
                      webrtc::Thread& signalingThread);
// The same for peers of two factories, each with its own signaling thread;
// `rewriteOffer`, when set, changes the offer on its way to the callee.
std::string Negotiate(LoopbackPeer& caller, webrtc::Thread& callerSignaling,
                      LoopbackPeer& callee, webrtc::Thread& calleeSignaling,
                      const std::function<std::string(const std::string&)>& rewriteOffer = {});

// The connection's statistics; null when none arrive in time.
rtc::scoped_refptr<const webrtc::RTCStatsReport> StatsReport(webrtc::PeerConnectionInterface& pc);

}  // namespace orvan::test
