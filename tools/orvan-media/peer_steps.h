// The waits of a peer connection's asynchronous steps: gathering and
// connection state, created and applied descriptions, and the time each
// step of a negotiation took (for the logs).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/jsep.h"
#include "api/peer_connection_interface.h"
#include "api/set_local_description_observer_interface.h"
#include "api/set_remote_description_observer_interface.h"
#include "rtc_base/net_helper.h"

namespace orvan::media {

// Milliseconds from one mark to the next: "offer 12, slots 3, ...".
class StepTimes {
 public:
  void mark(const char* step);
  const std::string& text() const { return text_; }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::string text_;
};

class PeerObserver : public webrtc::PeerConnectionObserver {
 public:
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    if (candidate == nullptr || candidate->candidate().protocol() != cricket::UDP_PROTOCOL_NAME) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!firstUdp_) firstUdp_ = std::chrono::steady_clock::now();
    changed_.notify_all();
  }
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override {
    if (state != webrtc::PeerConnectionInterface::kIceGatheringComplete) return;
    std::lock_guard<std::mutex> lock(mutex_);
    gathered_ = true;
    changed_.notify_all();
  }
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override {
    using State = webrtc::PeerConnectionInterface::PeerConnectionState;
    if (state == State::kConnected) connected_ = true;
    if (state == State::kFailed || state == State::kClosed) failed_ = true;
  }

  // Until gathering ends, or (unless `withTcp`) the UDP candidates have had
  // `settle` to come in: libwebrtc gathers UDP on every interface at once,
  // then relay and TCP candidates an allocation step each later. The server's
  // steps follow at once, so gathering has mostly ended; the settle only
  // bounds a busy network thread's lag.
  bool waitGathered(std::chrono::milliseconds timeout, std::chrono::milliseconds settle, bool withTcp);
  bool connected() const { return connected_; }
  bool failed() const { return failed_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool gathered_ = false;
  std::optional<std::chrono::steady_clock::time_point> firstUdp_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> failed_{false};
};

class CreateObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    result.set_value(std::unique_ptr<webrtc::SessionDescriptionInterface>(desc));
  }
  void OnFailure(webrtc::RTCError error) override {
    message = error.message();
    result.set_value(nullptr);
  }
  std::promise<std::unique_ptr<webrtc::SessionDescriptionInterface>> result;
  std::string message;
};

class SetObserver : public webrtc::SetLocalDescriptionObserverInterface,
                    public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override { done(error); }
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override { done(error); }
  std::promise<std::string> result;  // empty: success

 private:
  void done(const webrtc::RTCError& error) { result.set_value(error.ok() ? "" : std::string("failed: ") + error.message()); }
};

}  // namespace orvan::media
