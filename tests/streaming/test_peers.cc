#include "streaming/test_peers.h"

#include <cmath>
#include <future>

#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/set_local_description_observer_interface.h"
#include "api/set_remote_description_observer_interface.h"
#include "api/video/i420_buffer.h"
#include "rtc_base/network_constants.h"
#include "rtc_base/time_utils.h"

namespace orvan::test {
namespace {

constexpr auto kFrameInterval = std::chrono::milliseconds(33);
// How far a decoded block's mean luma may stray from the source's.
constexpr double kLumaTolerance = 24.0;

int GradientLuma(int x, int width) { return 16 + (x * 219) / width; }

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

std::string Describe(Peer& peer, bool offer) {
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
  if (!WaitUntil([&] { return peer.candidates > 0; })) return "";
  std::string withCandidates;
  peer.pc->local_description()->ToString(&withCandidates);
  return withCandidates;
}

bool Accept(Peer& peer, const std::string& sdp, webrtc::SdpType type) {
  auto set = rtc::make_ref_counted<SetObserver>();
  auto done = set->result.get_future();
  peer.pc->SetRemoteDescription(webrtc::CreateSessionDescription(type, sdp), set);
  return done.wait_for(kPeerWait) == std::future_status::ready && done.get();
}

double BlockMean(const webrtc::I420BufferInterface& y, int centerX, int centerY) {
  constexpr int kHalf = 4;
  double sum = 0;
  for (int row = centerY - kHalf; row < centerY + kHalf; ++row) {
    for (int col = centerX - kHalf; col < centerX + kHalf; ++col) {
      sum += y.DataY()[row * y.StrideY() + col];
    }
  }
  return sum / (4 * kHalf * kHalf);
}

}  // namespace

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void UseLoopbackOnly(webrtc::PeerConnectionFactoryInterface& factory) {
  webrtc::PeerConnectionFactoryInterface::Options options;
  options.network_ignore_mask = rtc::ADAPTER_TYPE_ETHERNET | rtc::ADAPTER_TYPE_WIFI |
                                rtc::ADAPTER_TYPE_CELLULAR | rtc::ADAPTER_TYPE_VPN |
                                rtc::ADAPTER_TYPE_ANY;
  factory.SetOptions(options);
}

void GradientVideoSource::start() {
  running_ = true;
  feeder_ = std::thread([this] {
    while (running_) {
      auto buffer = webrtc::I420Buffer::Create(kWidth, kHeight);
      for (int row = 0; row < kHeight; ++row) {
        for (int col = 0; col < kWidth; ++col) {
          buffer->MutableDataY()[row * buffer->StrideY() + col] =
              static_cast<uint8_t>(GradientLuma(col, kWidth));
        }
      }
      for (int row = 0; row < buffer->ChromaHeight(); ++row) {
        for (int col = 0; col < buffer->ChromaWidth(); ++col) {
          buffer->MutableDataU()[row * buffer->StrideU() + col] = 128;
          buffer->MutableDataV()[row * buffer->StrideV() + col] = 128;
        }
      }
      OnFrame(webrtc::VideoFrame::Builder()
                  .set_video_frame_buffer(buffer)
                  .set_timestamp_us(rtc::TimeMicros())
                  .set_rotation(webrtc::kVideoRotation_0)
                  .build());
      ++pushed_;
      std::this_thread::sleep_for(kFrameInterval);
    }
  });
}

void GradientVideoSource::stop() {
  running_ = false;
  if (feeder_.joinable()) feeder_.join();
}

void GradientSink::OnFrame(const webrtc::VideoFrame& frame) {
  ++frames;
  const auto i420 = frame.video_frame_buffer()->ToI420();
  if (!i420 || i420->width() < 32 || i420->height() < 16) return;
  const int midY = i420->height() / 2;
  for (int percent : {10, 50, 90}) {
    const int x = i420->width() * percent / 100;
    const double want = GradientLuma(x, i420->width());
    if (std::fabs(BlockMean(*i420, x, midY) - want) > kLumaTolerance) return;
  }
  ++gradientFrames;
}

std::unique_ptr<Peer> MakePeer(webrtc::PeerConnectionFactoryInterface& factory) {
  auto peer = std::make_unique<Peer>();
  webrtc::PeerConnectionInterface::RTCConfiguration config;
  config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  webrtc::PeerConnectionDependencies deps(peer.get());
  auto made = factory.CreatePeerConnectionOrError(config, std::move(deps));
  if (!made.ok()) return nullptr;
  peer->pc = made.MoveValue();
  return peer;
}

bool Negotiate(Peer& caller, Peer& callee) {
  const std::string offer = Describe(caller, true);
  if (offer.empty() || !Accept(callee, offer, webrtc::SdpType::kOffer)) return false;
  const std::string answer = Describe(callee, false);
  if (answer.empty() || !Accept(caller, answer, webrtc::SdpType::kAnswer)) return false;
  return WaitUntil([&] { return caller.connected && callee.connected; });
}

}  // namespace orvan::test
