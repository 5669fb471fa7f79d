// The FFmpeg media puller: plays one RTMP, HLS, HTTP or local-file source at
// a time. It coordinates its components (README.md has the map): the source
// opener, the video and audio decode threads of each connection, live
// catch-up, and the clocks. Threads per session: the demux thread (session
// loop with its reconnects, then the demux loop, seek and loop), the decode
// threads, and the refresh thread that paces video against the audio clock
// (ffplay's model). Serials on the packet queues mark discontinuities (seek,
// loop, stream break); work of an old serial is dropped. The methods are
// defined by job: rtmp_puller.cc (control), _session.cc, _demux.cc,
// _seek.cc (seek, pause, loop), _refresh.cc and _watchers.cc.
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

#include "streaming/playback/audio_decode_thread.h"
#include "streaming/playback/av_packet_queue.h"
#include "streaming/playback/decode_host.h"
#include "streaming/playback/decoded_frame_queue.h"
#include "streaming/playback/hls_variant_switcher.h"
#include "streaming/playback/live_catch_up.h"
#include "streaming/playback/playback_clock.h"
#include "streaming/playback/puller_interface.h"
#include "streaming/playback/source_opener.h"
#include "streaming/playback/stream_codecs.h"
#include "streaming/playback/video_decode_thread.h"

struct AVFormatContext;
struct AVPacket;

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

// Control calls from application threads; events on the puller's threads.
class RtmpPuller : public IPuller, private IDecodeHost {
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
  class QueueSink;

  // Session loop (demux thread).
  void sessionLoop();
  bool connectAndOpen();
  // RTMP: a stream of a kind not playing yet that shows up after the head
  // (audio well before the first key frame, or late) joins the connection.
  void adoptLateStream(int index, const AVPacket* packet);
  void adoptInput(std::unique_ptr<HlsVariantSwitcher::Handover> handover, QueueSink& sink);
  void demuxLoop();
  void cleanupFFmpeg();
  void resetForStreamBreak(const char* reason);
  // Demux thread, the connection's threads joined: drops the decoded frames
  // not yet shown and returns the position the picture stays at.
  int64_t endPresentation();
  bool scheduleRetry();
  // The live and the file reconnect budgets start again.
  void resetVodBudget();
  // The source's I/O gives up: a stop, a rebuild or the stall detector.
  bool inputInterrupted() const { return stopRequested_ || rebuildRequested_ || stallAbort_; }
  // A read or seek on the source gives up after this long (the connect time-out).
  int64_t readTimeoutNs() const;
  // The codecs of the playing video and audio streams of `input`.
  void setStreamCodecs(const AVFormatContext* input);
  bool waitInterval(int64_t ms);
  void reportStatus(PullStreamingState state, const std::string& message);
  void endSession(const char* reason);
  // Ends the session as FAILED with `code`, reporting `error` and "Failed: " + `detail`.
  void failSession(int32_t code, const std::string& error, const std::string& detail);
  // Demux helpers.
  // Asks the demux thread for a seek (any thread); `resume`: the player's own
  // seek to go on where a connection ended, not one the application asked for.
  void requestSeek(int64_t positionMs, bool accurate, bool resume = false);
  // A discontinuity (seek, loop, stream break): the packet queues, the audio
  // the output holds, and the audio and external clocks start again; with
  // `clearFrames` the decoded pictures not yet shown go too.
  void flushForDiscontinuity(bool clearFrames);
  bool performSeek();
  bool loopSeekToStart();
  // The input can go back to its start by seeking.
  bool canSeekToStart() const;
  enum class LoopStep { kWrapped, kReopen, kEnd };
  LoopStep loopAtEnd(int64_t packetsRead, int64_t endedAt);
  void noteEarlyEnd(int64_t endedAt);
  // End of the media: reports it, then keeps the input open until a seek
  // lands (true: play on) or a stop (false).
  bool holdAtEnd();
  void announceLoopRound();
  bool waitForPlayoutDrain();
  bool routePacket(const AVPacket* packet) const;
  void updateByteStats(const AVPacket* packet);
  void setUpPayloadKey();
  void unscramble(AVPacket* packet);
  void noteLiveOverflow();
  // IDecodeHost (the decode threads).
  bool stopRequested() const override { return stopRequested_; }
  int rotation() const override { return rotation_; }
  void onVideoDecoderOpened(const std::string& name, bool platform, const std::string& fallbackNote) override;
  void onVideoFrameDecoded() override { ++decodedFrames_; }
  void waitWhilePaused() override;
  void onAudioDecoded(int sampleRate, int channels) override;
  std::shared_ptr<IPreviewPlayer> previewPlayer() const override { return std::atomic_load(&previewPlayer_); }
  double playbackRate() const override { return effectiveRate_; }
  double masterClock() const override;
  bool hasVideo() const override { return videoStreamIndex_ >= 0; }
  double audioClock() const override;
  double presentedPts() const override { return lastPresentedPts_; }
  void startExternalClock(double pts, int serial) override;
  void deliverAudio(const AudioFrame& frame) override;
  // Refresh thread.
  void refreshLoop();
  void present(DecodedFrame& vp);
  bool audioIsMaster() const;
  void sampleStallState();
  void armStallWindow();
  void checkStallWindow();
  void sampleFrameCatching();
  void stopFrameCatching(const char* reason);
  // Catching has ended: the application's rate again.
  void endFrameCatching(const char* reason);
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
  DecodedFrameQueue frames_;
  StreamCodecs streamCodecs_;
  AccurateSeekCut accurateCut_;
  std::thread demuxThread_, refreshThread_;
  VideoDecodeThread videoDecoder_{*this, videoQueue_, streamCodecs_, frames_, accurateCut_};
  AudioDecodeThread audioDecoder_{*this, audioQueue_, streamCodecs_, accurateCut_};

  // Source (demux thread, except where atomic).
  HlsVariantSwitcher hls_;
  SourceOpener source_{hls_};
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
  bool endedEarlyLooping_ = false;
  // Where a network source last ended early and was reconnected; -1 none.
  int64_t lastEarlyEndMs_ = -1;
  std::atomic<bool> reconnectWanted_{false};
  std::atomic<int64_t> resumeAtMs_{-1};
  std::atomic<int64_t> bytesReceived_{0};
  int liveRetryCount_ = 0;
  int vodRetryCount_ = 0;
  bool vodRetryActive_ = false;
  int packetsThisConnection_ = 0;
  bool loopUnavailable_ = false;
  // The live overflow notice went out this session (demux thread).
  bool overflowNotified_ = false;
  // The session's payload key, set up per connection (demux thread).
  uint8_t xorKey_[32] = {};
  size_t xorKeyLength_ = 0;
  bool xorVideoIsH264_ = false;

  // Seek, pause, loop.
  std::mutex pauseMutex_;
  std::condition_variable pauseCond_;
  std::atomic<bool> paused_{false};
  // The end of the media was reported and the input is held open for a seek
  // (guarded by pauseMutex_).
  bool endedHeld_ = false;
  std::atomic<bool> seekRequested_{false};
  std::atomic<int64_t> seekTargetMs_{0};
  std::atomic<bool> seekAccurate_{false};
  std::atomic<bool> seekIsResume_{false};
  std::atomic<bool> seekLanding_{false};  // report the landed seek at the next presented frame
  // A seek that landed is watched until the first packet after it: a source
  // that ends before that is re-opened and sought again (kMaxSeekReopens
  // times), then the seek fails with kErrSeekNoData. Demux thread.
  int64_t packetsSinceSeek_ = -1;  // -1: no seek watched
  int seekReopenAttempts_ = 0;
  bool seekReopen_ = false;
  int64_t landedSeekTargetMs_ = -1;
  bool landedSeekAccurate_ = false;
  // The landed seek resumes playback after a reconnect or rebuild: data it
  // does not find is the end of the source, not a failed seek.
  bool landedSeekIsResume_ = false;
  std::atomic<bool> showOneWhilePaused_{false};
  std::atomic<int64_t> loopRounds_{0};
  // Loop (demux thread): the input cannot seek to its start, so rounds
  // re-open it; a re-open is due; where the last round ended.
  bool seekToStartUnusable_ = false;
  bool loopReopen_ = false;
  int64_t lastEndedAtMs_ = -1;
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
  std::atomic<bool> stallCountsStale_{false};  // a session end closed the report
  int64_t lastStallFrames_ = -1;
  int64_t lastStallSampleNs_ = 0;
  int stallIdle_ = 0, stallActive_ = 0;
  std::atomic<bool> stallArmed_{false};  // the dead-connection window runs
  int64_t stallWindowStartNs_ = 0;
  int64_t stallWindowStartBytes_ = 0;
  std::atomic<bool> customIoOpen_{false};  // our own I/O counts what the input receives
  // Live catch-up: sampled by the refresh thread, ended by the demux thread too.
  std::mutex catchMutex_;
  LiveCatchUp catchUp_;
  std::atomic<bool> appChoseRate_{false};

  // Statistics.
  mutable std::mutex statsMutex_;
  StreamingStats stats_;
  int64_t statWindowStartNs_ = 0;
  int64_t videoBytesWindow_ = 0, audioBytesWindow_ = 0, videoPacketsWindow_ = 0;
  std::atomic<int> presentedWindow_{0};
  int64_t renderWindowStartNs_ = 0;
};

}  // namespace orvan::internal
