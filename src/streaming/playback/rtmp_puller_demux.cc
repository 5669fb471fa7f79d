// RtmpPuller: the demux loop of one connection (demux thread): the read gate,
// unscrambling, routing packets to the queues, the statistics window, and what
// the end of a read means (a disconnect, a stall abort, a recoverable error,
// the end of the media).
#include "streaming/playback/rtmp_puller.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "streaming/live_push/payload_scrambler.h"
#include "streaming/playback/read_gate.h"
#include "internal/webrtc_compat.h"
#include "streaming/playback/rtmp_puller_helpers.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

namespace orvan::internal {
namespace {

// While an HLS switch holds the playing variant, the switch step runs this
// often in place of reading.
constexpr int kHoldServiceMs = 5;
// Live: a backlog of this much is reported once (9001); playback goes on.
constexpr int64_t kLiveOverflowMs = 10001;
// Packets a new connection reads before the reconnect budget starts again.
constexpr int kPacketsResetVodBudget = 25;
// Re-opens of a source whose landed seek found no data, before the seek fails.
constexpr int kMaxSeekReopens = 2;

}  // namespace

// Data that stops well before the announced duration did not reach the end
// of the media. A network source reconnects and resumes there, once per
// place it stops at (a stop within the margin of the last one is the same
// place, whichever side of it: a seek back may come before it); a local
// file, a source whose data stops at the same place again, or a looped one
// is truncated (9002).
void RtmpPuller::noteEarlyEnd(int64_t endedAt) {
  const int64_t duration = durationMs_;
  if (loopEnabled_) {
    RTC_LOG(LS_ERROR) << "RtmpPuller" << ": loop: source ended early at " << endedAt << "ms of " << duration
                      << "ms — not wrapping, the source is truncated or its duration is wrong";
    endedEarlyAtMs_ = endedAt;
    endedEarlyLooping_ = true;
    return;
  }
  const bool elsewhere = lastEarlyEndMs_ < 0 || std::abs(endedAt - lastEarlyEndMs_) >= kEndedEarlyMarginMs;
  if (!isLocal_ && reconnectCount() >= 1 && elsewhere) {
    RTC_LOG(LS_WARNING) << "RtmpPuller" << ": source ended early at " << endedAt << "ms of " << duration
                        << "ms — reconnecting and resuming";
    lastEarlyEndMs_ = endedAt;
    resumeAtMs_ = endedAt;
    reconnectWanted_ = true;
    return;
  }
  endedEarlyAtMs_ = endedAt;
}

// Sink of the variant switching: the packet queues.
class RtmpPuller::QueueSink : public HlsVariantSwitcher::Sink {
 public:
  explicit QueueSink(RtmpPuller& puller) : puller_(puller) {}
  void putVideo(AVPacket* packet) override { puller_.videoQueue_.put(packet); }
  void putAudio(AVPacket* packet) override { puller_.audioQueue_.put(packet); }

 private:
  RtmpPuller& puller_;
};

void RtmpPuller::setUpPayloadKey() {
  xorKeyLength_ = 0;
  xorVideoIsH264_ = false;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    text = config_.xorKey;
  }
  if (text.empty()) {
    RTC_LOG(LS_WARNING) << "RtmpPuller" << ": session decryption = OFF (no xorKey)";
    return;
  }
  xorKeyLength_ = ParseXorKeyHex(text, xorKey_, sizeof xorKey_);
  if (xorKeyLength_ == 0) {
    RTC_LOG(LS_ERROR) << "RtmpPuller" << ": invalid xorKey, pulling WITHOUT decryption";
    return;
  }
  AVFormatContext* input = source_.input();
  xorVideoIsH264_ =
      videoStreamIndex_ >= 0 && input->streams[videoStreamIndex_]->codecpar->codec_id == AV_CODEC_ID_H264;
  RTC_LOG(LS_WARNING) << "RtmpPuller" << ": RTMP XOR decrypt enabled, key_len=" << xorKeyLength_
                      << " video=" << (xorVideoIsH264_ ? "H264" : "H265/other");
}

// A scrambled push scrambles video units past their first 32 bytes and audio
// frames whole (src/streaming/live_push/payload_scrambler.h).
void RtmpPuller::unscramble(AVPacket* packet) {
  if (xorKeyLength_ == 0 || packet->size < 1) return;
  const bool video = packet->stream_index == videoStreamIndex_;
  if (!video && packet->stream_index != audioStreamIndex_) return;
  if (av_packet_make_writable(packet) < 0) return;
  if (video) {
    DecryptVideoPacket(packet->data, packet->size, xorKey_, xorKeyLength_, xorVideoIsH264_);
  } else {
    XorAudioFull(packet->data, packet->size, xorKey_, xorKeyLength_);
  }
}

// Live: a backlog beyond 10 s is reported once a session (the application may
// reload); playback goes on, never cut mid-GOP.
void RtmpPuller::noteLiveOverflow() {
  if (!isRtmp_ || !firstVideoReported_ || overflowNotified_) return;
  const int64_t vq = videoQueue_.durationMs(), aq = audioQueue_.durationMs();
  if (std::max(vq, aq) < kLiveOverflowMs) return;
  overflowNotified_ = true;
  RTC_LOG(LS_WARNING) << "RtmpPuller" << ": buffer overflow vq_ms=" << vq << " aq_ms=" << aq
                      << " — notifying app to reload";
  dispatchError(kErrLiveBufferOverflow, "buffer delay >10s, reload required");
}

// The switch happened: the target variant's input is read from now on.
void RtmpPuller::adoptInput(std::unique_ptr<HlsVariantSwitcher::Handover> handover, QueueSink& sink) {
  source_.adopt(*handover->input, [this] { return inputInterrupted(); }, &bytesReceived_);
  AVFormatContext* input = source_.input();
  videoStreamIndex_ = handover->input->videoIndex;
  audioStreamIndex_ = handover->input->audioIndex;
  setStreamCodecs(input);
  hls_.attachMain(input, source_.io(), videoStreamIndex_, audioStreamIndex_);
  for (AVPacket* packet : handover->packets) hls_.routeMain(packet, sink);
}

bool RtmpPuller::routePacket(const AVPacket* packet) const {
  return packet->stream_index == videoStreamIndex_ || packet->stream_index == audioStreamIndex_;
}

void RtmpPuller::updateByteStats(const AVPacket* packet) {
  if (packet->stream_index == videoStreamIndex_) {
    videoBytesWindow_ += packet->size;
    ++videoPacketsWindow_;
  } else {
    audioBytesWindow_ += packet->size;
  }
  const int64_t now = PullerNowNs();
  const int64_t span = now - statWindowStartNs_;
  if (span < 1'000'000'000) return;
  std::lock_guard<std::mutex> lock(statsMutex_);
  stats_.videoBitrateKbps = static_cast<int32_t>(videoBytesWindow_ * 8 * 1'000'000 / span);
  stats_.audioBitrateKbps = static_cast<int32_t>(audioBytesWindow_ * 8 * 1'000'000 / span);
  stats_.totalBitrateBps = (videoBytesWindow_ + audioBytesWindow_) * 8 * 1'000'000'000 / span;
  stats_.netSpeedKbps = stats_.videoBitrateKbps + stats_.audioBitrateKbps;
  stats_.fps = static_cast<int32_t>(videoPacketsWindow_ * 1'000'000'000 / span);
  videoBytesWindow_ = audioBytesWindow_ = videoPacketsWindow_ = 0;
  statWindowStartNs_ = now;
}

void RtmpPuller::demuxLoop() {
  AVPacket* packet = av_packet_alloc();
  QueueSink sink(*this);
  bool readPaused = false;
  // Packets read since this connection opened, or since the last loop wrap
  // or seek at the end of the media.
  int64_t packetsRead = 0;
  const int64_t timeoutNs = readTimeoutNs();
  while (!stopRequested_) {
    if (seekRequested_) performSeek();
    if (paused_ != readPaused) {
      readPaused = paused_;
      readPaused ? av_read_pause(source_.input()) : av_read_play(source_.input());
    }
    if (readPaused && !seekRequested_) {
      std::unique_lock<std::mutex> lock(pauseMutex_);
      pauseCond_.wait_for(lock, std::chrono::milliseconds(50));
      continue;
    }
    if (hls_.active()) {
      auto handover = hls_.service(sink, videoQueue_.serial(), lastSeekSec_, dataWaitNs_);
      if (handover) adoptInput(std::move(handover), sink);
      if (hls_.holding()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kHoldServiceMs));
        continue;
      }
    }
    // Read gate: sources are read ahead only so far.
    const QueueFill video{videoStreamIndex_ >= 0, videoQueue_.nbPackets(), videoQueue_.durationMs()};
    const QueueFill audio{audioStreamIndex_ >= 0, audioQueue_.nbPackets(), audioQueue_.durationMs()};
    if (ReadGateHolds(video, audio, videoQueue_.sizeBytes() + audioQueue_.sizeBytes(),
                      isRtmp_ ? kReadGateLiveFillMs : kReadGateFillMs)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    int rc = 0;
    if (!source_.takeHeadPacket(packet)) {
      source_.io()->armDeadline(timeoutNs);
      rc = av_read_frame(source_.input(), packet);
      source_.io()->disarmDeadline();
    }
    if (rc < 0) {
      if (stopRequested_ || rebuildRequested_) break;
      if (stallAbort_.exchange(false)) {
        RTC_LOG(LS_WARNING) << "RtmpPuller" << ": read aborted by the stall detector";
        break;  // reconnectWanted_ and resumeAtMs_ are set: the session loop reconnects
      }
      const bool eof = rc == AVERROR_EOF || avio_feof(source_.input()->pb);
      if (isRtmp_) {
        RTC_LOG(LS_WARNING) << "RtmpPuller" << ": Disconnected: " << PullerErrText(rc);
        break;
      }
      if (!eof) {
        // A broken connection mid-playback: reconnect and resume here.
        RTC_LOG(LS_WARNING) << "RtmpPuller" << ": read failed: " << PullerErrText(rc);
        const int64_t pos = positionMs();
        resumeAtMs_ = pos > 0 ? pos : -1;
        reconnectWanted_ = !isLocal_;
        if (isLocal_) localFailure_ = rc;
        break;
      }
      eofReached_ = true;
      AVPacket* marker = av_packet_alloc();
      if (videoStreamIndex_ >= 0) {
        marker->stream_index = videoStreamIndex_;
        videoQueue_.put(marker);
      }
      if (audioStreamIndex_ >= 0) {
        marker->stream_index = audioStreamIndex_;
        audioQueue_.put(marker);
      }
      av_packet_free(&marker);
      if (hls_.active()) hls_.onEndOfInput(sink);
      const bool seekGaveNothing = packetsSinceSeek_ == 0;
      // A resume that finds nothing found the end of the source's data.
      const bool resumeGaveNothing = seekGaveNothing && landedSeekIsResume_;
      if (seekGaveNothing && seekReopenAttempts_ < kMaxSeekReopens) {
        ++seekReopenAttempts_;
        RTC_LOG(LS_WARNING) << "RtmpPuller"
                            << ": seek produced no packets before EOF — re-opening the source and seeking again "
                               "(attempt "
                            << seekReopenAttempts_ << "/" << kMaxSeekReopens << ")";
        packetsSinceSeek_ = -1;
        seekReopen_ = true;
        break;
      }
      if (seekGaveNothing) {
        packetsSinceSeek_ = -1;
        seekLanding_ = false;
        if (resumeGaveNothing) {
          RTC_LOG(LS_WARNING) << "RtmpPuller" << ": resume at " << landedSeekTargetMs_
                              << "ms still delivers nothing after re-open — the source ends there";
        } else {
          RTC_LOG(LS_ERROR) << "RtmpPuller" << ": seek still delivers nothing after re-open — giving up";
          notify([](IPullerListener& l) {
            l.onSeekComplete(-1, kErrSeekNoData, "seek failed: source stopped delivering after seek");
          });
        }
      }
      if (!waitForPlayoutDrain()) continue;
      // After a seek that found no data the position is not where the data
      // ended; after a resume that found none, the data ended where it was to
      // go on.
      const int64_t endedAt = resumeGaveNothing ? landedSeekTargetMs_ : positionMs();
      if ((!seekGaveNothing || resumeGaveNothing) && durationMs_ > 0 && endedAt >= 1 &&
          durationMs_ - endedAt > kEndedEarlyMarginMs) {
        noteEarlyEnd(endedAt);
        break;
      }
      if (loopEnabled_ && !loopUnavailable_) {
        const LoopStep step = loopAtEnd(packetsRead, endedAt);
        if (step == LoopStep::kWrapped) {
          packetsRead = 0;
          continue;
        }
        if (step == LoopStep::kReopen) break;
      }
      if (!holdAtEnd()) break;
      packetsRead = 0;
      continue;
    }
    ++packetsRead;
    if (packetsSinceSeek_ >= 0 && packetsSinceSeek_++ == 0) seekReopenAttempts_ = 0;
    if (++packetsThisConnection_ == kPacketsResetVodBudget) resetVodBudget();
    if (isRtmp_ && !routePacket(packet)) adoptLateStream(packet->stream_index, packet);
    updateByteStats(packet);
    unscramble(packet);
    if (hls_.active()) {
      hls_.routeMain(packet, sink);
    } else if (routePacket(packet)) {
      if (packet->stream_index == audioStreamIndex_) {
        audioQueue_.put(packet);
      } else {
        videoQueue_.put(packet);
      }
    }
    // Counted with this packet queued: the read gate stops right past 10 s.
    noteLiveOverflow();
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
}

}  // namespace orvan::internal
