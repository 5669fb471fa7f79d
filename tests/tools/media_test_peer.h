// The far side of the media server's tests: a libwebrtc client that publishes
// a painted pattern over WHIP or plays over WHEP (one stream, or a session of
// slots), speaking HTTP to the real server on 127.0.0.1.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/peer_connection_interface.h"
#include "api/video/i420_buffer.h"
#include "rtc/rtc_stack.h"
#include "support/raw_http.h"

namespace orvan::test {

// The picture a publisher paints: a frame counter as a time code at the top
// left, and a flat colour (luma, U, V) everywhere else.
struct PatternColour {
  uint8_t y = 120;
  uint8_t u = 128;
  uint8_t v = 128;
  // Fresh low noise (16 levels) in the upper right quarter: content that
  // costs an encoder what camera pictures do, about 2 Mbit/s at 30 fps
  // (benchmarks; full-range noise made the publisher's encoder skip to about
  // 7 fps); the parts the tests read stay as they are.
  bool textured = false;
};

// What one received video track showed.
class FrameTally;

// Paints frame `number` of the pattern into `buffer` (960x540).
void PaintPattern(webrtc::I420Buffer& buffer, PatternColour colour, int number);
inline constexpr int kPatternWidth = 960;
inline constexpr int kPatternHeight = 540;

// The options of a stack for these peers: H.264 only, loopback only, its
// threads named after `prefix` ("test" gives "test_net", ...).
internal::RtcStackOptions LoopbackH264StackOptions(const std::string& prefix);

// An HTTP exchange with the server: the request head fields given plus
// Content-Length, the body, the answer.
RawAnswer HttpCall(int port, const std::string& method, const std::string& target, const std::string& contentType,
                   const std::string& body, const std::string& extraHeaders = "");

// Threads: a test's main thread; libwebrtc calls the observers on its own.
class MediaTestPeer : public webrtc::PeerConnectionObserver {
 public:
  // `stack` is shared by the peers of a test and outlives them.
  explicit MediaTestPeer(internal::RtcStack& stack);
  ~MediaTestPeer() override;

  // A painted video track sent from now on (960x540, 30 fps); a publisher
  // may add two (main and low).
  void addPatternTrack(PatternColour colour);
  // `count` receive-only pairs (audio, then video), as a WHEP player's slots.
  void addReceiveSlots(int count);
  // An audio track from the stack's audio device (the test module's pulsed noise).
  void addAudioTrack();
  // What the received audio tracks gave so far: packets, and the energy of
  // the decoded sound (0 for silence or undecodable payloads).
  struct AudioReceived {
    int64_t packets = 0;
    double energy = 0;
    double seconds = 0;
  };
  AudioReceived audioReceived();
  // Video payload bytes received so far over all tracks (0 without a report).
  uint64_t videoBytesReceived();
  // From now on, keeps what the first received audio track decodes (its
  // first channel); heardAudio gives the last `seconds` of it and its rate.
  void hearAudio();
  std::vector<double> heardAudio(double seconds, int* rate) const;
  // The RTP timestamps of the packets of that track, since hearAudio (none
  // when received scrambled: its receiver's transformer unscrambles).
  std::vector<uint32_t> heardTimestamps() const;
  // Their payloads, in the order they arrived.
  std::vector<std::vector<uint8_t>> heardPayloads() const;
  // Scrambles what is sent / unscrambles what is received with this key
  // (the SDK's XOR scheme). Set the receiving key before apply().
  void scrambleSending(const std::string& hexKey);
  void unscrambleReceiving(const std::string& hexKey) { receiveKey_ = hexKey; }
  // From now on offers carry only TCP candidates and the UDP candidates of
  // answers are dropped: a client whose UDP does not get through.
  void reachOnlyOverTcp() { tcpOnly_ = true; }

  // A complete offer (candidates included); empty on failure.
  std::string offer();
  bool applyAnswer(const std::string& sdp);
  // offer, POST, answer: the HTTP answer (status 201 when it worked).
  RawAnswer negotiate(int port, const std::string& target);
  // Sent as "Authorization: Bearer ..." with the offers of negotiate().
  void setBearerToken(std::string token) { bearerToken_ = std::move(token); }
  // A renegotiation offer sent as PATCH to the resource: status 200 when it
  // worked. `edit`, when given, rewrites the offer's text before it is sent
  // (a client that writes its own SDP). A refused offer is rolled back here
  // too, as a browser's client does, so the next one follows the last answer.
  RawAnswer renegotiate(int port, const std::function<std::string(const std::string&)>& edit = {});
  // POST resource?query (a slot request).
  RawAnswer slotRequest(int port, const std::string& query);
  RawAnswer end(int port);

  bool connected() const { return connected_; }
  const std::string& resource() const { return resource_; }
  // Slots are the receive video tracks in order.
  const FrameTally& slot(size_t index) const;
  size_t slotCount() const;
  int paintedFrames() const { return painted_; }

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override;
  void OnIceCandidate(const webrtc::IceCandidateInterface*) override {}
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override;

 private:
  class PatternSource;
  struct Sinks;

  void attachSinks();

  internal::RtcStack& stack_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
  std::vector<rtc::scoped_refptr<PatternSource>> sources_;
  std::vector<std::unique_ptr<FrameTally>> tallies_;
  std::unique_ptr<Sinks> sinks_;
  std::string receiveKey_;
  std::string bearerToken_;
  std::string resource_;
  std::atomic<bool> gathered_{false};
  bool tcpOnly_ = false;
  std::atomic<bool> connected_{false};
  std::atomic<int> painted_{0};
};

// Counts a track's frames and reads what they show. Free-threaded.
class FrameTally {
 public:
  int frames() const { return frames_; }
  // Frames whose time code read correctly.
  int codedFrames() const { return coded_; }
  int lastCode() const { return lastCode_; }
  // Mean luma, U and V of the flat part of the last frame.
  PatternColour lastColour() const;
  int width() const { return width_; }
  int height() const { return height_; }

  void count(const class webrtc::VideoFrame& frame);

 private:
  std::atomic<int> frames_{0};
  std::atomic<int> coded_{0};
  std::atomic<int> lastCode_{-1};
  std::atomic<int> width_{0};
  std::atomic<int> height_{0};
  mutable std::mutex mutex_;
  PatternColour colour_;
};

// True when `a` and `b` are the same colour within `tolerance` per channel.
bool SameColour(PatternColour a, PatternColour b, int tolerance = 12);

}  // namespace orvan::test
