// A WHIP endpoint on 127.0.0.1 with a bare libwebrtc peer behind it, for
// tests that need what a publisher sends and nothing of a media server: the
// first offer POSTed is answered by the peer (receive only), the offer is
// kept, and what the first received audio track decodes is heard.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/peer_connection_interface.h"
#include "rtc/rtc_stack.h"
#include "scripted_http_server.h"
#include "support/heard_audio.h"

namespace orvan::test {

// Threads: built and read from a test's main thread; the HTTP thread answers
// the offer; libwebrtc calls the observer and the audio sink on its own.
class WhipTestReceiver : public webrtc::PeerConnectionObserver {
 public:
  // `stack` (a loopback-only stack of the test) outlives the receiver.
  explicit WhipTestReceiver(internal::RtcStack& stack);
  ~WhipTestReceiver() override;

  int port() const { return http_->port(); }
  // Unscrambles what it receives with this key (the SDK's XOR scheme), as a
  // player given the key does. Set before the offer comes.
  void unscrambleWith(const std::string& hexKey);
  // The offer of the first POST; empty before one came.
  std::string offer() const;
  bool connected() const { return connected_.load(); }
  // The last `seconds` of the first channel of what the first received audio
  // track decoded (fewer when less came), and its rate.
  std::vector<double> heard(double seconds, int* rate) const;
  // Requests that reached the endpoint (POST, then the DELETE at the end).
  std::vector<SeenRequest> requests() const { return http_->requests(); }

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override;
  void OnIceCandidate(const webrtc::IceCandidateInterface*) override {}
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override;
  void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override;

 private:
  ScriptedReply answer(const SeenRequest& request);

  internal::RtcStack& stack_;
  std::unique_ptr<HeardAudio> heard_;
  mutable std::mutex mutex_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;        // mutex_
  rtc::scoped_refptr<webrtc::AudioTrackInterface> heardTrack_;    // mutex_
  std::string offer_;                                             // mutex_
  std::string receiveKey_;                                        // mutex_
  std::atomic<bool> gathered_{false};
  std::atomic<bool> connected_{false};
  // Last: its thread answers with the members above.
  std::unique_ptr<ScriptedHttpServer> http_;
};

}  // namespace orvan::test
