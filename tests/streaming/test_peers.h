// Two real peer connections of one factory talking over the loopback
// interface, a video source that pushes I420 frames with a horizontal luma
// gradient, and a sink that counts frames showing that gradient.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "api/peer_connection_interface.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "internal/webrtc_compat.h"

namespace orvan::test {

inline constexpr auto kPeerWait = std::chrono::seconds(15);

bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = kPeerWait);

// Only the loopback adapter: keeps the machine's other networks out of tests.
void UseLoopbackOnly(webrtc::PeerConnectionFactoryInterface& factory);

class GradientVideoSource : public webrtc::AdaptedVideoTrackSource {
 public:
  static constexpr int kWidth = 320;
  static constexpr int kHeight = 240;

  ~GradientVideoSource() override { stop(); }
  // Pushes a frame about every 33 ms on a thread of its own until stop().
  void start();
  void stop();
  int framesPushed() const { return pushed_; }

  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return false; }
  absl::optional<bool> needs_denoising() const override { return false; }

 private:
  std::atomic<bool> running_{false};
  std::atomic<int> pushed_{0};
  std::thread feeder_;
};

// Counts decoded frames, and those whose luma reproduces the source gradient.
class GradientSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override;
  std::atomic<int> frames{0};
  std::atomic<int> gradientFrames{0};
};

class Peer : public webrtc::PeerConnectionObserver {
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

std::unique_ptr<Peer> MakePeer(webrtc::PeerConnectionFactoryInterface& factory);

// Offer from `caller`, answer from `callee`, candidates inside the
// descriptions; true once both sides are connected.
bool Negotiate(Peer& caller, Peer& callee);

}  // namespace orvan::test
