// The FFmpeg media puller: plays one RTMP, HLS, HTTP or local-file source at
// a time. Threads per session: the demux thread (session loop with its
// reconnects, then the demux loop), a video and an audio decode thread per
// connection, and the refresh thread that paces video against the audio clock
// (ffplay's model). Serials on the packet queues mark discontinuities (seek,
// loop, stream break); work of an old serial is dropped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "streaming/playback/av_packet_queue.h"
#include "streaming/playback/hls_variant_switcher.h"
#include "streaming/playback/input_io.h"
#include "streaming/playback/playback_clock.h"
#include "streaming/playback/puller_interface.h"
#include "streaming/playback/wide_io_buffer.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVCodecParameters;

namespace orvan::internal {

// Error codes carried in the error record or a seek result.
inline constexpr int32_t kErrLiveBufferOverflow = 9001;
inline constexpr int32_t kErrSourceEndedEarly = 9002;
inline constexpr int32_t kErrSeekNotPlaying = 9003;
inline constexpr int32_t kErrSeekNotSeekable = 9004;
inline constexpr int32_t kErrSeekFailed = 9005;
inline constexpr int32_t kErrSeekNoData = 9006;
inline constexpr int32_t kErrResourceRefused = 9007;
inline constexpr int32_t kErrReconnectBudgetSpent = 9008;
// Data ending this much before the announced duration is a truncated source.
inline constexpr int64_t kEndedEarlyMarginMs = 2000;

// "file://" stripped from local-file addresses.
std::string NormalizeLocalFileUrl(const std::string& url);

// Control calls from application threads; events on the puller's threads.
class RtmpPuller : public IPuller {
 public:
  RtmpPuller();
  ~RtmpPuller() override;
  RtmpPuller(const RtmpPuller&) = delete;
  RtmpPuller& operator=(const RtmpPuller&) = delete;

  bool initialize(const PullConfig& config) override;
  void release() override;
  bool startPull(const std::string& url, const std::string& tcUrl) override;
  void stopPull() override;
  bool isPlaying() const override { return state_ == PullStreamingState::PLAYING; }
  PullStreamingState getState() const override { return state_; }
  void setPreviewPlayer(std::shared_ptr<IPreviewPlayer> player) override;
  void setVolume(float volume) override;
  void setMuted(bool muted) override;
  void setPlaybackRate(double rate) override;
  void setStartPositionMs(int64_t positionMs) override;
  std::vector<HlsQuality> hlsQualities() const override;
  HlsQualityStatus hlsQualityStatus() const override;
  int selectHlsQuality(int qualityId) override;
  void debugTriggerRebuild() override;
  void setReconnectPolicy(int maxAttempts, int64_t intervalMs) override;
  int reconnectCount() const override;
  int64_t reconnectIntervalMs() const override;
  void setLoopEnabled(bool enabled) override { loopEnabled_ = enabled; }
  bool isLoopEnabled() const override { return loopEnabled_; }
  void setPaused(bool paused) override;
  bool isPaused() const override { return paused_; }
  void seekTo(int64_t positionMs, bool accurate) override;
  int64_t positionMs() const override;
  int64_t durationMs() const override { return durationMs_; }
  StreamingStats getStats() const override;

 private:
  struct DecodedFrame {
    std::shared_ptr<IVideoFrame> frame;
    double pts = 0;       // seconds, media time
    double duration = 0;  // seconds; 0 unknown
    int serial = 0;
    int32_t qualityId = -1;  // HLS variant, -1 otherwise
    uint64_t generation = 0;
  };
  struct Decoder;
  class QueueSink;

  // Session loop (demux thread).
  void sessionLoop();
  bool connectAndOpen();
  // RTMP: reads the first packets in place of probing the streams (kept for
  // the demux loop); 0 or an FFmpeg error when nothing came.
  int readRtmpHead();
  // RTMP: a stream of a kind not playing yet that shows up after the head
  // (audio well before the first key frame, or late) joins the connection.
  void adoptLateStream(int index, const AVPacket* packet);
  // Fetches and checks an HLS playlist; a master playlist starts variant
  // switching and `openUrl` becomes the first variant's address.
  bool preparePlaylist(std::string* openUrl, int64_t timeoutUs);
  void adoptInput(std::unique_ptr<HlsVariantSwitcher::Handover> handover, QueueSink& sink);
  void demuxLoop();
  void cleanupFFmpeg();
  void resetForStreamBreak(const char* reason);
  // Demux thread, the connection's threads joined: drops the decoded frames
  // not yet shown and returns the position the picture stays at.
  int64_t endPresentation();
  bool scheduleRetry();
  bool waitInterval(int64_t ms);
  void reportStatus(PullStreamingState state, const std::string& message);
  void endSession(const char* reason);
  // Ends the session as FAILED with `code`, reporting `error` and "Failed: " + `detail`.
  void failSession(int32_t code, const std::string& error, const std::string& detail);
  // Demux helpers.
  bool performSeek();
  bool loopSeekToStart();
  void announceLoopRound();
  bool waitForPlayoutDrain();
  bool routePacket(const AVPacket* packet) const;
  void updateByteStats(const AVPacket* packet);
  // Decode threads.
  void videoDecodeLoop();
  void audioDecodeLoop();
  bool openDecoder(Decoder& decoder, const AVCodecParameters* params, bool video);
  enum class FeedResult { kStop, kSkip, kSent };
  FeedResult feedDecoder(AvPacketQueue& queue, Decoder& decoder, bool video, int& decoderSerial, int& serial,
                         bool& drain, int32_t* qualityId = nullptr, uint64_t* generation = nullptr);
  void waitWhilePaused();
  // Refresh thread.
  void refreshLoop();
  void present(DecodedFrame& vp);
  double masterClock() const;
  bool audioIsMaster() const;
  void sampleStallState();
  void armStallWindow();
  void checkStallWindow();
  void sampleFrameCatching();
  void stopFrameCatching(const char* reason);
  void closeBufferingIfOpen(const char* reason);
  void closeStallIfOpen(const char* reason);
  int64_t currentBacklogMs() const;
  void applyRate(double rate);

  // Configuration and control.
  mutable std::mutex configMutex_;
  PullConfig config_;
  std::string url_;
  std::string tcUrl_;
  bool isRtmp_ = false;
  bool isLocal_ = false;
  std::atomic<bool> initialized_{false};
  std::atomic<PullStreamingState> state_{PullStreamingState::IDLE};
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> sessionActive_{false};
  std::shared_ptr<IPreviewPlayer> previewPlayer_;  // atomic load/store
  std::atomic<float> volume_{1.0f};
  std::atomic<double> userRate_{1.0};
  std::atomic<double> effectiveRate_{1.0};
  std::atomic<bool> loopEnabled_{false};
  std::atomic<int64_t> startPositionMs_{-1};
  std::atomic<int> policyMaxRetries_{-1};
  std::atomic<int64_t> policyIntervalMs_{-1};

  // Clocks.
  PlaybackClock audioClock_;
  PlaybackClock videoClock_;
  PlaybackClock externalClock_;
  std::atomic<bool> audioOutputLive_{false};

  // Queues and threads.
  AvPacketQueue videoQueue_;
  AvPacketQueue audioQueue_;
  std::mutex frameMutex_;
  std::condition_variable frameCond_;
  std::deque<DecodedFrame> frames_;
  std::thread demuxThread_, refreshThread_, videoDecodeThread_, audioDecodeThread_;

  // Source (demux thread, except where atomic).
  AVFormatContext* formatCtx_ = nullptr;
  // RTMP: the packets readRtmpHead read, handed on first by the demux loop.
  std::deque<AVPacket*> headPackets_;
  std::unique_ptr<InputIo> inputIo_;
  streaming::WideIoBuffer ioBuffer_;
  // Why the source was refused (a huge or malformed playlist); empty when it was not.
  std::string refusedReason_;
  double lastSeekSec_ = 0;  // input time of the last seek or loop wrap
  std::atomic<int> videoStreamIndex_{-1};
  std::atomic<int> audioStreamIndex_{-1};
  std::atomic<bool> rebuildRequested_{false};
  std::atomic<bool> stallAbort_{false};
  std::atomic<bool> eofReached_{false};
  std::atomic<int64_t> durationMs_{-1};
  std::atomic<double> startTimeSec_{0};
  std::atomic<int> rotation_{0};
  int lastOpenError_ = 0;
  // Why a local file could not be played (FFmpeg code), 0 when it could; a
  // local file is never retried, so this ends the session as a failure.
  int localFailure_ = 0;
  // Where a source that ended more than kEndedEarlyMarginMs before its
  // announced duration stopped; -1 for a complete one.
  int64_t endedEarlyAtMs_ = -1;
  std::atomic<bool> reconnectWanted_{false};
  std::atomic<int64_t> resumeAtMs_{-1};
  std::atomic<int64_t> bytesReceived_{0};
  int liveRetryCount_ = 0;
  int vodRetryCount_ = 0;
  bool vodRetryActive_ = false;
  int packetsThisConnection_ = 0;
  bool loopUnavailable_ = false;
  bool liveOverflowReported_ = false;

  // Codec parameters per stream index, copied by the demux thread for the
  // decode threads (the format context's stream list may grow while read).
  std::mutex paramsMutex_;
  std::map<int, std::shared_ptr<AVCodecParameters>> streamParams_;
  std::map<int, AVRational> streamTimeBase_;

  // Seek, pause, loop.
  std::mutex pauseMutex_;
  std::condition_variable pauseCond_;
  std::atomic<bool> paused_{false};
  std::atomic<bool> seekRequested_{false};
  std::atomic<int64_t> seekTargetMs_{0};
  std::atomic<bool> seekAccurate_{false};
  std::atomic<bool> seekLanding_{false};  // report the landed seek at the next presented frame
  // A seek that landed is watched until the first packet after it: a source
  // that ends before that is re-opened and sought again (kMaxSeekReopens
  // times), then the seek fails with kErrSeekNoData. Demux thread.
  int64_t packetsSinceSeek_ = -1;  // -1: no seek watched
  int seekReopenAttempts_ = 0;
  bool seekReopen_ = false;
  int64_t landedSeekTargetMs_ = -1;
  bool landedSeekAccurate_ = false;
  std::atomic<double> accurateFromSec_{-1};
  std::atomic<int> accurateSerial_{-1};
  std::atomic<bool> showOneWhilePaused_{false};
  std::atomic<int64_t> loopRounds_{0};
  std::atomic<int> audioSerial_{0};

  // Presentation and watchers (refresh thread, except where atomic).
  std::atomic<double> lastPresentedPts_{-1};
  std::atomic<int64_t> decodedFrames_{0};
  std::atomic<bool> firstVideoReported_{false};
  std::atomic<bool> firstAudioReported_{false};
  std::atomic<bool> bufferingOpen_{false};
  int64_t bufferingStartNs_ = 0;
  // Time the picture has waited with nothing left to decode (the data had not
  // come), summed over the session: what the variant choice counts as
  // buffering. A decoder behind on a busy processor, or frames arriving just
  // in time at a live edge, do not add to it.
  std::atomic<int64_t> dataWaitNs_{0};
  std::atomic<int64_t> bufferingTotalMs_{0};
  std::atomic<int> bufferingCount_{0};
  std::atomic<bool> stallOpen_{false};
  int64_t lastStallFrames_ = -1;
  int64_t lastStallSampleNs_ = 0;
  int stallIdle_ = 0, stallActive_ = 0;
  std::atomic<bool> stallArmed_{false};  // the dead-connection window runs
  int64_t stallWindowStartNs_ = 0;
  int64_t stallWindowStartBytes_ = 0;
  std::atomic<bool> customIoOpen_{false};  // our own I/O counts what the input receives
  std::atomic<bool> catching_{false};
  double catchRate_ = 1.0;
  int64_t catchStartBacklogMs_ = 0;
  int64_t lastCatchSampleNs_ = 0;
  std::atomic<bool> appChoseRate_{false};

  HlsVariantSwitcher hls_;

  // Statistics.
  mutable std::mutex statsMutex_;
  StreamingStats stats_;
  int64_t statWindowStartNs_ = 0;
  int64_t videoBytesWindow_ = 0, audioBytesWindow_ = 0, videoPacketsWindow_ = 0;
  std::atomic<int> presentedWindow_{0};
  int64_t renderWindowStartNs_ = 0;
};

}  // namespace orvan::internal
