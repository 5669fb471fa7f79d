// The receive-path diagnostics fed by hand: the H.264 receive trace of the
// video stream receiver (RTP packets in, on a simulated clock), and the
// playout statistics of the audio device buffer ("[audio-diag]
// playoutPull") on a fake clock. The playout statistics and their
// WEBRTC_AUDIO_DIAG switch are process-wide and fixed at first use, so each
// of their cases runs in a process of its own (a re-executed copy of this
// test). Runs against a libwebrtc with our receive-diagnostics change; skips
// without it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "api/rtc_event_log/rtc_event_log.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "call/video_receive_stream.h"
#include "internal/webrtc_mods.h"
#include "modules/audio_device/audio_device_buffer.h"
#include "modules/rtp_rtcp/include/receive_statistics.h"
#include "modules/rtp_rtcp/source/rtp_packet_received.h"
#include "modules/video_coding/nack_requester.h"
#include "rtc_base/time_utils.h"
#include "support/log_capture.h"
#include "system_wrappers/include/clock.h"
#include "video/rtp_video_stream_receiver2.h"
#include "webrtc_mods/stream_receiver_rig.h"

namespace orvan::test {
namespace {

constexpr uint8_t kH264PayloadType = 96;
constexpr uint8_t kVp8PayloadType = 97;
// FU-A fragments of a non-IDR slice (NAL reference 2, type 1).
constexpr uint8_t kFuaIndicator = 0x5C;
constexpr uint8_t kFuaStart = 0x80;
constexpr uint8_t kFuaEnd = 0x40;
constexpr uint8_t kSliceType = 0x01;

std::string ReceiverMissingMod() {
  return internal::HasWebRtcMod("receive-diagnostics") ? ""
                                                       : "the linked libwebrtc lacks our 'receive-diagnostics' change";
}

enum class Fragment { kFirst, kMiddle, kLast };

std::vector<uint8_t> FuA(Fragment fragment) {
  uint8_t header = kSliceType;
  if (fragment == Fragment::kFirst) header |= kFuaStart;
  if (fragment == Fragment::kLast) header |= kFuaEnd;
  std::vector<uint8_t> payload = {kFuaIndicator, header};
  payload.resize(200, 0x5A);
  return payload;
}

// A video stream receiver with an H.264 and a VP8 payload type; each packet
// arrives 1 ms after the one before.
struct VideoReceiver : StreamReceiverRig {
  VideoReceiver() {
    receiver->AddReceiveCodec(kH264PayloadType, webrtc::kVideoCodecH264, {}, false);
    receiver->AddReceiveCodec(kVp8PayloadType, webrtc::kVideoCodecVP8, {}, false);
  }

  void send(uint8_t payloadType, uint16_t seq, uint32_t timestamp, bool marker, const std::vector<uint8_t>& payload) {
    receive(payloadType, seq, timestamp, marker, payload);
    clock.AdvanceTimeMilliseconds(1);
  }
  // One packet of a three-packet H.264 frame starting at `firstSeq`.
  void sendH264(uint16_t firstSeq, uint16_t seq, uint32_t timestamp) {
    const int at = seq - firstSeq;
    send(kH264PayloadType, seq, timestamp, at == 2, FuA(at == 0 ? Fragment::kFirst : at == 2 ? Fragment::kLast : Fragment::kMiddle));
  }
};

// The trace's lines from "H264 " on, in order.
std::vector<std::string> H264Lines(const LogCapture& log) {
  std::vector<std::string> lines;
  for (const std::string& line : log.matching("H264 ")) {
    std::string text = line.substr(line.find("H264 "));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    lines.push_back(text);
  }
  return lines;
}

// `pattern` with "<n>" for any number, everything else literal.
bool Matches(const std::string& text, const std::string& pattern) {
  std::string expression;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.compare(i, 3, "<n>") == 0) {
      expression += "[0-9]+";
      i += 2;
      continue;
    }
    if (std::string("\\^$.|?*+()[]{}").find(pattern[i]) != std::string::npos) expression += '\\';
    expression += pattern[i];
  }
  return std::regex_match(text, std::regex(expression));
}

void ExpectLines(const std::vector<std::string>& got, const std::vector<std::string>& expected) {
  std::string all;
  for (const std::string& line : got) all += line + "\n";
  ASSERT_EQ(got.size(), expected.size()) << all;
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(Matches(got[i], expected[i])) << got[i] << "\nexpected " << expected[i];
}

// In order, a frame is traced on its first and last packet only; out of
// order, also on whichever packet shows its timestamp first. The frame the
// buffer returns is traced as a candidate and once assembled.
TEST(H264ReceiveTrace, TracesTheFirstAndLastPacketOfAFrameAndAnyPacketWithANewTimestamp) {
  if (const std::string why = ReceiverMissingMod(); !why.empty()) GTEST_SKIP() << why;
  LogCapture log;
  VideoReceiver video;
  for (uint16_t seq : {100, 101, 102}) video.sendH264(100, seq, 9000);
  for (uint16_t seq : {104, 103, 105}) video.sendH264(103, seq, 12000);
  ExpectLines(H264Lines(log), {
      "H264 packet before buffer: path=packet, ts=9000, seq=100, marker=0, first=1, last=0, frame_type=4, payload_bytes=<n>",
      "H264 insert result: path=packet, assembled_packets=0, buffer_cleared=0",
      "H264 packet before buffer: path=packet, ts=9000, seq=102, marker=1, first=0, last=1, frame_type=4, payload_bytes=<n>",
      "H264 insert result: path=packet, assembled_packets=3, buffer_cleared=0",
      "H264 frame candidate: ts=9000, first_seq=100, last_seq=102, packet_count=3, last_marker=1, frame_type=4",
      "H264 assembled frame: ts=9000, first_seq=100, last_seq=102, frame_type=4, size=<n>",
      "H264 packet before buffer: path=packet, ts=12000, seq=104, marker=0, first=0, last=0, frame_type=4, payload_bytes=<n>",
      "H264 insert result: path=packet, assembled_packets=0, buffer_cleared=0",
      "H264 packet before buffer: path=packet, ts=12000, seq=103, marker=0, first=1, last=0, frame_type=4, payload_bytes=<n>",
      "H264 insert result: path=packet, assembled_packets=0, buffer_cleared=0",
      "H264 packet before buffer: path=packet, ts=12000, seq=105, marker=1, first=0, last=1, frame_type=4, payload_bytes=<n>",
      "H264 insert result: path=packet, assembled_packets=3, buffer_cleared=0",
      "H264 frame candidate: ts=12000, first_seq=103, last_seq=105, packet_count=3, last_marker=1, frame_type=4",
      "H264 assembled frame: ts=12000, first_seq=103, last_seq=105, frame_type=4, size=<n>",
  });
}

// A packet the trace skips still reports the buffer clear it caused; another
// codec's packets write no H.264 lines.
TEST(H264ReceiveTrace, AnUntracedPacketThatClearsTheBufferIsReportedAndOtherCodecsAreNot) {
  if (const std::string why = ReceiverMissingMod(); !why.empty()) GTEST_SKIP() << why;
  {
    LogCapture log;
    VideoReceiver video;
    // One frame that never ends: its middle fragments fill the buffer (at
    // most 2048 packets) until one finds no room.
    video.send(kH264PayloadType, 0, 5000, false, FuA(Fragment::kFirst));
    for (uint16_t seq = 1; seq <= 2048; ++seq) video.send(kH264PayloadType, seq, 5000, false, FuA(Fragment::kMiddle));
    ExpectLines(H264Lines(log), {
        "H264 packet before buffer: path=packet, ts=5000, seq=0, marker=0, first=1, last=0, frame_type=4, payload_bytes=<n>",
        "H264 insert result: path=packet, assembled_packets=0, buffer_cleared=0",
        "H264 insert result: path=packet, assembled_packets=0, buffer_cleared=1",
    });
  }
  {
    LogCapture log;
    VideoReceiver video;
    // Single-packet frames: a 320x240 key frame, then delta frames.
    const std::vector<uint8_t> key = {0x10, 0x10, 0x00, 0x00, 0x9d, 0x01, 0x2a, 0x40, 0x01, 0xf0, 0x00, 0x00, 0x00};
    const std::vector<uint8_t> delta = {0x10, 0x11, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44};
    for (uint16_t seq = 0; seq < 4; ++seq) video.send(kVp8PayloadType, seq, 3000 * seq, true, seq == 0 ? key : delta);
    EXPECT_GE(video.frames.count, 1) << "the VP8 frames did not get through the receive path";
    EXPECT_TRUE(H264Lines(log).empty());
  }
}

constexpr char kPlayoutLine[] = "[audio-diag] playoutPull ";

// Read by the audio device buffer's own thread too.
class FakeRtcClock : public rtc::ClockInterface {
 public:
  int64_t TimeNanos() const override { return nanos_.load(); }
  void advanceMs(int64_t ms) { nanos_ += ms * rtc::kNumNanosecsPerMillisec; }

 private:
  std::atomic<int64_t> nanos_{1'000'000 * rtc::kNumNanosecsPerMillisec};
};

struct Pulls {
  const char* diagEnv;  // nullptr: unset
  uint32_t sampleRate;  // 0: never set
  size_t samplesPerChannel;
  // Milliseconds between pulls, after a first pull at the start.
  std::vector<int64_t> gapsMs;
};

std::vector<int64_t> Every(int64_t ms, int64_t forMs) { return std::vector<int64_t>(forMs / ms, ms); }

std::vector<int64_t> Then(std::vector<int64_t> a, const std::vector<int64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// In the child: pulls as `pulls` says, then writes the playout lines (from
// the prefix on), one per line, to stderr and ends the process.
[[noreturn]] void PullAndReport(const Pulls& pulls) {
  if (pulls.diagEnv) ::setenv("WEBRTC_AUDIO_DIAG", pulls.diagEnv, 1);
  else ::unsetenv("WEBRTC_AUDIO_DIAG");
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  FakeRtcClock clock;
  rtc::SetClockForTesting(&clock);
  std::string report;
  {
    LogCapture log;
    auto queues = webrtc::CreateDefaultTaskQueueFactory();
    webrtc::AudioDeviceBuffer buffer(queues.get());
    if (pulls.sampleRate) buffer.SetPlayoutSampleRate(pulls.sampleRate);
    buffer.SetPlayoutChannels(1);
    buffer.RequestPlayoutData(pulls.samplesPerChannel);
    for (int64_t gap : pulls.gapsMs) {
      clock.advanceMs(gap);
      buffer.RequestPlayoutData(pulls.samplesPerChannel);
    }
    for (const std::string& line : log.matching(kPlayoutLine)) {
      std::string text = line.substr(line.find(kPlayoutLine));
      while (!text.empty() && text.back() == '\n') text.pop_back();
      report += text + "\n";
    }
  }
  rtc::SetClockForTesting(nullptr);
  std::fputs(report.c_str(), stderr);
  std::fflush(stderr);
  ::_exit(0);
}

class PlayoutStatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!internal::HasWebRtcMod("receive-diagnostics"))
      GTEST_SKIP() << "the linked libwebrtc lacks our 'receive-diagnostics' change";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

// 480 samples at 48 kHz ask for 10 ms: a window of 2000 ms expects about
// 200 pulls. A window closes at the first pull 2000 ms or more after it
// opened; the next opens there, its count and largest gap start over.
TEST_F(PlayoutStatisticsTest, AWindowOfTwoSecondsCountsPullsAgainstTheRequestedDuration) {
  struct Case {
    const char* name;
    Pulls pulls;
    std::string lines;
  };
  const Case cases[] = {
      {"steady 10 ms",
       {"1", 48000, 480, Every(10, 4000)},
       "[audio-diag] playoutPull pulls=201 expect~200 reqMs=10 maxGap=10ms wall=2000ms\n"
       "[audio-diag] playoutPull pulls=200 expect~200 reqMs=10 maxGap=10ms wall=2000ms\n"},
      {"a 120 ms stall in the first window only",
       {"1", 48000, 480, Then(Then(Every(10, 1000), {120}), Every(10, 2880))},
       "[audio-diag] playoutPull pulls=190 expect~200 reqMs=10 maxGap=120ms wall=2000ms\n"
       "[audio-diag] playoutPull pulls=200 expect~200 reqMs=10 maxGap=10ms wall=2000ms\n"},
      {"30 ms pulls overshoot the window",
       {"", 48000, 480, Every(30, 2100)},
       "[audio-diag] playoutPull pulls=68 expect~201 reqMs=10 maxGap=30ms wall=2010ms\n"},
      {"requested duration truncated: 480 at 44.1 kHz",
       {"1", 44100, 480, Every(10, 2000)},
       "[audio-diag] playoutPull pulls=201 expect~200 reqMs=10 maxGap=10ms wall=2000ms\n"},
      {"a request under 1 ms expects nothing",
       {"1", 48000, 1, Every(10, 2000)},
       "[audio-diag] playoutPull pulls=201 expect~0 reqMs=0 maxGap=10ms wall=2000ms\n"},
      {"no playout rate: no statistics", {"1", 0, 480, Every(10, 4000)}, ""},
      {"switch unset: no statistics", {nullptr, 48000, 480, Every(10, 4000)}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(PullAndReport(c.pulls), ::testing::ExitedWithCode(0), ::testing::StrEq(c.lines)) << c.name;
  }
}

}  // namespace
}  // namespace orvan::test
