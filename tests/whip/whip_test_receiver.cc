#include "whip_test_receiver.h"

#include <algorithm>
#include <chrono>
#include <future>

#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/set_local_description_observer_interface.h"
#include "api/set_remote_description_observer_interface.h"
#include "streaming/frame_crypto.h"
#include "support/wait_until.h"

namespace orvan::test {
namespace {

constexpr auto kStepWait = std::chrono::seconds(5);
// The answer carries the candidates gathered by then (no trickle); on
// loopback they are all there well within this.
constexpr auto kGatherWait = std::chrono::milliseconds(1500);
constexpr char kResource[] = "/whip-test/resource/1";

class CreateObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    result.set_value(std::unique_ptr<webrtc::SessionDescriptionInterface>(desc));
  }
  void OnFailure(webrtc::RTCError) override { result.set_value(nullptr); }
  std::promise<std::unique_ptr<webrtc::SessionDescriptionInterface>> result;
};

class SetObserver : public webrtc::SetLocalDescriptionObserverInterface,
                    public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override { result.set_value(error.ok()); }
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override { result.set_value(error.ok()); }
  std::promise<bool> result;
};

template <typename T>
bool Ready(std::future<T>& future) {
  return future.wait_for(kStepWait) == std::future_status::ready;
}

ScriptedReply Refusal(int status, const std::string& why) { return {status, why + "\n", ""}; }

}  // namespace

WhipTestReceiver::WhipTestReceiver(internal::RtcStack& stack)
    : stack_(stack),
      heard_(std::make_unique<HeardAudio>()),
      http_(std::make_unique<ScriptedHttpServer>([this](const SeenRequest& request) { return answer(request); })) {}

WhipTestReceiver::~WhipTestReceiver() {
  http_.reset();
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  rtc::scoped_refptr<webrtc::AudioTrackInterface> track;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pc = std::move(pc_);
    track = std::move(heardTrack_);
  }
  if (pc) pc->Close();
  if (track) track->RemoveSink(heard_.get());
}

std::string WhipTestReceiver::offer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return offer_;
}

void WhipTestReceiver::unscrambleWith(const std::string& hexKey) {
  std::lock_guard<std::mutex> lock(mutex_);
  receiveKey_ = hexKey;
}

std::vector<double> WhipTestReceiver::heard(double seconds, int* rate) const { return heard_->last(seconds, rate); }

void WhipTestReceiver::OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) {
  if (state == webrtc::PeerConnectionInterface::kIceGatheringComplete) gathered_ = true;
}

void WhipTestReceiver::OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) {
  connected_ = state == webrtc::PeerConnectionInterface::PeerConnectionState::kConnected;
}

void WhipTestReceiver::OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) {
  if (transceiver->media_type() != cricket::MEDIA_TYPE_AUDIO) return;
  // The receiver's reference stays with `any`: the audio track takes one of its own.
  const rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> any = transceiver->receiver()->track();
  auto track = rtc::scoped_refptr<webrtc::AudioTrackInterface>(static_cast<webrtc::AudioTrackInterface*>(any.get()));
  std::lock_guard<std::mutex> lock(mutex_);
  if (heardTrack_ || !track) return;
  heardTrack_ = track;
  heardTrack_->AddSink(heard_.get());
}

ScriptedReply WhipTestReceiver::answer(const SeenRequest& request) {
  if (request.method == "DELETE") return {200, "", ""};
  if (request.method != "POST") return Refusal(405, "only POST and DELETE");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pc_) return Refusal(409, "one publish per receiver");
    offer_ = request.body;
  }
  webrtc::SdpParseError error;
  std::unique_ptr<webrtc::SessionDescriptionInterface> offer =
      webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, request.body, &error);
  if (!offer) return Refusal(400, "offer does not parse: " + error.description);

  webrtc::PeerConnectionInterface::RTCConfiguration config;
  config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  config.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
  auto created = stack_.factory()->CreatePeerConnectionOrError(config, webrtc::PeerConnectionDependencies(this));
  if (!created.ok()) return Refusal(500, "no peer connection");
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = created.MoveValue();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pc_ = pc;
  }
  auto remote = rtc::make_ref_counted<SetObserver>();
  auto remoteDone = remote->result.get_future();
  pc->SetRemoteDescription(std::move(offer), remote);
  if (!Ready(remoteDone) || !remoteDone.get()) return Refusal(400, "offer refused");

  auto create = rtc::make_ref_counted<CreateObserver>();
  auto created_answer = create->result.get_future();
  pc->CreateAnswer(create.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  if (!Ready(created_answer)) return Refusal(500, "no answer");
  std::unique_ptr<webrtc::SessionDescriptionInterface> answer = created_answer.get();
  if (!answer) return Refusal(500, "no answer");
  auto local = rtc::make_ref_counted<SetObserver>();
  auto localDone = local->result.get_future();
  pc->SetLocalDescription(std::move(answer), local);
  if (!Ready(localDone) || !localDone.get()) return Refusal(500, "answer refused");
  std::string key;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    key = receiveKey_;
  }
  // After negotiation: libwebrtc keeps a decryptor set earlier only with
  // require_frame_encryption.
  if (!key.empty()) {
    for (const auto& receiver : pc->GetReceivers()) internal::AttachXorDecryptor(receiver, key, "test/whip-receiver");
  }
  WaitUntil([&] { return gathered_.load(); }, kGatherWait);
  std::string sdp;
  if (const auto* description = pc->local_description()) description->ToString(&sdp);
  return {201, sdp, std::string("Content-Type: application/sdp\r\nLocation: ") + kResource + "\r\n"};
}

}  // namespace orvan::test
