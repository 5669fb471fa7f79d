// A video stream receiver (RtpVideoStreamReceiver2) on a held task queue and
// a simulated clock, fed RTP packets by hand on the test's thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/field_trials_view.h"
#include "api/rtc_event_log/rtc_event_log.h"
#include "call/video_receive_stream.h"
#include "modules/rtp_rtcp/include/receive_statistics.h"
#include "modules/rtp_rtcp/source/rtp_packet_received.h"
#include "modules/video_coding/nack_requester.h"
#include "system_wrappers/include/clock.h"
#include "video/rtp_video_stream_receiver2.h"
#include "webrtc_mods/held_task_queue.h"

namespace orvan::test {

class NoFieldTrials : public webrtc::FieldTrialsView {
 public:
  std::string Lookup(absl::string_view) const override { return ""; }
};

class NullTransport : public webrtc::Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const webrtc::PacketOptions&) override { return true; }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
};

class CompleteFrameCounter : public webrtc::RtpVideoStreamReceiver2::OnCompleteFrameCallback {
 public:
  void OnCompleteFrame(std::unique_ptr<webrtc::EncodedFrame>) override { ++count; }
  int count = 0;
};

struct StreamReceiverRig {
  static constexpr uint32_t kSsrc = 1111;
  using Config = webrtc::VideoReceiveStreamInterface::Config;

  // The receiver's RTCP goes to `transport` (dropped when null); `configure`
  // adjusts the receive configuration before the receiver is made.
  explicit StreamReceiverRig(webrtc::Transport* transport = nullptr,
                             const std::function<void(Config&)>& configure = {})
      : config(transport ? transport : &nullTransport) {
    config.rtp.remote_ssrc = kSsrc;
    config.rtp.local_ssrc = kSsrc + 1;
    if (configure) configure(config);
    statistics = webrtc::ReceiveStatistics::Create(&clock);
    receiver = std::make_unique<webrtc::RtpVideoStreamReceiver2>(
        &queue, &clock, config.rtcp_send_transport, nullptr, nullptr, &config, statistics.get(), nullptr, nullptr,
        &nackProcessor, &frames, nullptr, nullptr, trials, &eventLog);
    receiver->StartReceive();
  }
  ~StreamReceiverRig() { receiver->StopReceive(); }

  // One packet arrives now.
  void receive(uint8_t payloadType, uint16_t seq, uint32_t timestamp, bool marker,
               const std::vector<uint8_t>& payload) {
    webrtc::RtpPacketReceived packet;
    packet.SetPayloadType(payloadType);
    packet.SetSequenceNumber(seq);
    packet.SetTimestamp(timestamp);
    packet.SetSsrc(kSsrc);
    packet.SetMarker(marker);
    std::copy(payload.begin(), payload.end(), packet.AllocatePayload(payload.size()));
    packet.set_arrival_time(clock.CurrentTime());
    packet.set_payload_type_frequency(90000);
    receiver->OnRtpPacket(packet);
  }

  HeldTaskQueue queue;  // first: current while the others are made and destroyed
  webrtc::SimulatedClock clock{webrtc::Timestamp::Seconds(1000)};
  NoFieldTrials trials;
  NullTransport nullTransport;
  Config config;
  std::unique_ptr<webrtc::ReceiveStatistics> statistics;
  webrtc::NackPeriodicProcessor nackProcessor;
  CompleteFrameCounter frames;
  webrtc::RtcEventLogNull eventLog;
  std::unique_ptr<webrtc::RtpVideoStreamReceiver2> receiver;
};

}  // namespace orvan::test
