#include "support/loopback_peers.h"

#include <future>
#include <thread>

#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/set_local_description_observer_interface.h"
#include "api/set_remote_description_observer_interface.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "rtc_base/network_constants.h"

namespace orvan::test {
namespace {

class SdpObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    std::string sdp;
    desc->ToString(&sdp);
    delete desc;
    result.set_value(sdp);
  }
  void OnFailure(webrtc::RTCError) override { result.set_value(""); }
  std::promise<std::string> result;
};

class SetObserver : public webrtc::SetLocalDescriptionObserverInterface,
                    public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override {
    result.set_value(error.ok());
  }
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override {
    result.set_value(error.ok());
  }
  std::promise<bool> result;
};

// The local description with the candidates gathered so far, so no trickling.
std::string Describe(LoopbackPeer& peer, webrtc::Thread& signalingThread, bool offer) {
  auto created = rtc::make_ref_counted<SdpObserver>();
  auto sdp = created->result.get_future();
  if (offer) {
    peer.pc->CreateOffer(created.get(), {});
  } else {
    peer.pc->CreateAnswer(created.get(), {});
  }
  if (sdp.wait_for(kPeerWait) != std::future_status::ready) return "";
  auto set = rtc::make_ref_counted<SetObserver>();
  auto done = set->result.get_future();
  peer.pc->SetLocalDescription(
      webrtc::CreateSessionDescription(offer ? webrtc::SdpType::kOffer : webrtc::SdpType::kAnswer,
                                       sdp.get()),
      set);
  if (done.wait_for(kPeerWait) != std::future_status::ready || !done.get()) return "";
  if (!WaitUntil([&] { return peer.candidates > 0; }, kPeerWait)) return "";
  std::string withCandidates;
  signalingThread.BlockingCall([&] { peer.pc->local_description()->ToString(&withCandidates); });
  return withCandidates;
}

class StatsObserver : public webrtc::RTCStatsCollectorCallback {
 public:
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    result.set_value(report);
  }
  std::promise<rtc::scoped_refptr<const webrtc::RTCStatsReport>> result;
};

bool Accept(LoopbackPeer& peer, const std::string& sdp, webrtc::SdpType type) {
  auto set = rtc::make_ref_counted<SetObserver>();
  auto done = set->result.get_future();
  peer.pc->SetRemoteDescription(webrtc::CreateSessionDescription(type, sdp), set);
  return done.wait_for(kPeerWait) == std::future_status::ready && done.get();
}

}  // namespace

void UseLoopbackOnly(webrtc::PeerConnectionFactoryInterface& factory) {
  webrtc::PeerConnectionFactoryInterface::Options options;
  options.network_ignore_mask = rtc::ADAPTER_TYPE_ETHERNET | rtc::ADAPTER_TYPE_WIFI |
                                rtc::ADAPTER_TYPE_CELLULAR | rtc::ADAPTER_TYPE_VPN |
                                rtc::ADAPTER_TYPE_ANY;
  factory.SetOptions(options);
}

webrtc::PeerConnectionInterface::RTCConfiguration UnifiedPlanConfig() {
  webrtc::PeerConnectionInterface::RTCConfiguration config;
  config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  return config;
}

std::unique_ptr<LoopbackPeer> MakeLoopbackPeer(
    webrtc::PeerConnectionFactoryInterface& factory,
    const webrtc::PeerConnectionInterface::RTCConfiguration& config) {
  auto peer = std::make_unique<LoopbackPeer>();
  webrtc::PeerConnectionDependencies deps(peer.get());
  auto made = factory.CreatePeerConnectionOrError(config, std::move(deps));
  if (!made.ok()) return nullptr;
  peer->pc = made.MoveValue();
  return peer;
}

std::string Negotiate(LoopbackPeer& caller, LoopbackPeer& callee,
                      webrtc::Thread& signalingThread) {
  return Negotiate(caller, signalingThread, callee, signalingThread);
}

std::string Negotiate(LoopbackPeer& caller, webrtc::Thread& callerSignaling,
                      LoopbackPeer& callee, webrtc::Thread& calleeSignaling,
                      const std::function<std::string(const std::string&)>& rewriteOffer) {
  std::string offer = Describe(caller, callerSignaling, true);
  if (!offer.empty() && rewriteOffer) offer = rewriteOffer(offer);
  if (offer.empty() || !Accept(callee, offer, webrtc::SdpType::kOffer)) return "";
  const std::string answer = Describe(callee, calleeSignaling, false);
  if (answer.empty() || !Accept(caller, answer, webrtc::SdpType::kAnswer)) return "";
  return WaitUntil([&] { return caller.connected && callee.connected; }, kPeerWait) ? answer : "";
}

rtc::scoped_refptr<const webrtc::RTCStatsReport> StatsReport(webrtc::PeerConnectionInterface& pc) {
  auto observer = rtc::make_ref_counted<StatsObserver>();
  auto report = observer->result.get_future();
  pc.GetStats(observer.get());
  if (report.wait_for(kPeerWait) != std::future_status::ready) return nullptr;
  return report.get();
}

}  // namespace orvan::test
