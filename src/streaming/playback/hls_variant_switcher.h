// HLS variant switching of the media puller. Each variant of a master
// playlist is played as an input of its own (its media playlist), so only the
// variant on screen is downloaded. A switch, asked by the application or by
// the bandwidth policy, opens the target variant beside the one playing
// (HlsVariantReader) and hands over at the target's first key frame at or
// after the end of the video sent to the decoder: the playing variant goes
// on up to that time, what it has from there on is held and dropped at the
// switch. Which of the two reaches a new segment first is a matter of
// chance, so the playing variant also stops at its own next key frame once
// the target is open: the target's matching key frame, arriving later,
// still finds nothing sent past it. That wait is bounded (kMaxHoldNs, once
// per target), and the playing input is not read meanwhile so that the
// target is pumped without delay. Every routed packet carries a tag with its variant's codec
// parameters, quality id and request generation; the decoder reopens when
// the tag names another stream, and the first presented frame of the
// requested variant applies the request.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvan/pull_player.h"
#include "streaming/playback/hls_bandwidth_policy.h"
#include "streaming/playback/hls_playlist.h"
#include "streaming/playback/hls_variant_reader.h"

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavcodec/packet.h>
#include <libavutil/rational.h>
}

namespace orvan::internal {

// The tag a routed packet carries (its opaque reference).
struct VariantTag {
  std::shared_ptr<AVCodecParameters> params;
  AVRational timeBase{1, 90000};  // of the packet's timestamps
  int64_t key = 0;                // one per stream of an opened variant input
  int32_t qualityId = -1;
  uint64_t generation = 0;
};
// The tag of `packet`, or null.
const VariantTag* TagOf(const AVPacket* packet);

class HlsVariantSwitcher {
 public:
  // A switch that happened: the target's input, to be read from now on, and
  // its packets read ahead (the first is the key frame the switch is at).
  struct Handover {
    std::unique_ptr<OpenInput> input;
    std::deque<AVPacket*> packets;
    ~Handover();
  };
  // Where routed packets go; timestamps already in the queue's time base.
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual void putVideo(AVPacket* packet) = 0;
    virtual void putAudio(AVPacket* packet) = 0;
  };

  // Held active-variant packets beyond this many go to the decoder after all
  // (a target that stopped delivering).
  static constexpr size_t kMaxHeld = 64;
  // The playing variant waits at its key frame for the target this long, once
  // per switch; at a live edge the picture stands still meanwhile. An open
  // target that keeps up reads the segment the playing variant has begun
  // within a few hundred milliseconds (its next playlist reload); one that
  // takes longer is late, and the playing variant goes on unheld: the switch
  // then happens where the target gets ahead, or fails by the watchdog.
  static constexpr int64_t kMaxHoldNs = 1'000'000'000;
  // Closer than this a target key frame continues the routed video exactly.
  static constexpr double kExactSec = 0.001;
  // Without alignment this long after the target's first key frame, the
  // variants' clocks count as unrelated when the target's key frames are
  // further than kUnrelatedSec from the routed video; closer ones get
  // kUnalignedLateNs to line up before the switch jumps.
  static constexpr int64_t kUnalignedAfterNs = 8'000'000'000;
  static constexpr int64_t kUnalignedLateNs = 20'000'000'000;
  static constexpr double kUnrelatedSec = 2.0;
  static constexpr int64_t kWatchdogNs = 30'000'000'000;
  static constexpr int64_t kSampleNs = 1'000'000'000;
  // Fewer bytes in a second make no throughput sample.
  static constexpr int64_t kMinSampleBytes = 16 * 1024;
  // A second in which the picture waited this long for data counts as buffering.
  static constexpr int64_t kBufferingPerSampleNs = 200'000'000;

  HlsVariantSwitcher() = default;
  ~HlsVariantSwitcher();
  HlsVariantSwitcher(const HlsVariantSwitcher&) = delete;
  HlsVariantSwitcher& operator=(const HlsVariantSwitcher&) = delete;

  // Demux thread: a connection to a master playlist begins with variant
  // `first` (an index into `variants`) / ends.
  void begin(std::vector<HlsVariantEntry> variants, size_t first, int64_t timeoutUs);
  void end();
  // The variant a connection starts with: the one the application fixed, else the first listed.
  size_t firstVariant(const std::vector<HlsVariantEntry>& variants) const;
  // A new session: automatic selection again.
  void resetSelection();
  bool active() const { return !entries_.empty(); }
  // Demux thread: the input now playing, with its selected streams. The
  // first call fixes the time bases packets are routed in.
  void attachMain(AVFormatContext* ctx, const InputIo* io, int videoIndex, int audioIndex);

  // Any thread.
  std::vector<HlsQuality> qualities() const;
  HlsQualityStatus status() const;
  // 0 accepted, 1 unknown id, 6 ending, 901 no variants or a scrambled
  // stream. -1 selects automatically by bandwidth (the default); any other
  // id fixes the variant until -1 is selected again.
  int select(int qualityId, bool scrambled, bool ending);
  bool automatic() const;

  // Demux thread, once a turn: takes a request up, pumps the target,
  // samples the bandwidth. `dataWaitNs`: the time the picture has waited for
  // data so far (a running total). A Handover when the switch happened now.
  std::unique_ptr<Handover> service(Sink& sink, int videoSerial, double lastSeekSec, int64_t dataWaitNs);
  // Demux thread: routes a packet of the input now playing (consumes its reference).
  void routeMain(AVPacket* packet, Sink& sink);
  // Demux thread: the input now playing has ended.
  void onEndOfInput(Sink& sink);
  // Demux thread: the playing variant is held for the target. The input now
  // playing is not read meanwhile (a live read may wait for a playlist reload,
  // longer than the hold may last): the caller services the switch again soon.
  bool holding() const { return !held_.empty(); }
  // Refresh thread: a frame of `qualityId` and `generation` was presented.
  void onPresented(int32_t qualityId, uint64_t generation);

 private:
  struct StreamTag {
    int index = -1;
    AVRational timeBase{1, 90000};
    std::shared_ptr<AVCodecParameters> params;
    int64_t key = 0;
    AVBufferRef* ref = nullptr;  // the tag for the current generation
  };
  void makeTag(StreamTag& stream, AVRational outTimeBase);
  bool tagAndRescale(AVPacket* packet, StreamTag& stream, AVRational outTimeBase);
  bool holdsForSwitch(double t, bool key) const;
  void releaseHeld(Sink& sink, bool drop);
  void releaseHeldBefore(double t, Sink& sink);
  void endLateHold(Sink& sink, int64_t now);
  void retireTarget();
  void failPending(const char* why);
  void sampleBandwidth(int64_t dataWaitNs);

  mutable std::mutex mutex_;  // guards qualities_, status_, automatic_, policy requests
  std::vector<HlsQuality> qualities_;
  HlsQualityStatus status_;
  bool automatic_ = true;
  int pinnedId_ = -1;

  // Demux thread.
  std::vector<HlsVariantEntry> entries_;
  int64_t timeoutUs_ = 5'000'000;
  int activeQualityId_ = -1;
  int targetQualityId_ = -1;
  uint64_t handledGeneration_ = 0;
  uint64_t appliedGeneration_ = 0;
  bool outTimeBasesSet_ = false;
  AVRational outVideoTb_{1, 90000};
  AVRational outAudioTb_{1, 90000};
  StreamTag video_, audio_;
  int64_t nextKey_ = 1;
  double cutoffSec_ = -1;       // end of the last routed active video packet
  double audioCutoffSec_ = -1;  // end of the last routed audio packet
  std::deque<AVPacket*> held_;
  int64_t holdStartNs_ = 0;  // when held_ got its first packet
  bool holdSpent_ = false;   // the target missed its hold: no other until it changes
  double targetKeySec_ = -1;  // where the target takes over, once known
  int64_t firstTargetKeyNs_ = 0;  // when the target showed its first key frame
  std::deque<AVPacket*> targetAudio_;  // the target's audio read before the switch
  std::unique_ptr<HlsVariantReader> target_;
  int lastSeenSerial_ = -1;
  int64_t lastProgressNs_ = 0;
  const InputIo* mainIo_ = nullptr;
  int64_t sampleStartNs_ = 0;
  int64_t sampleBytes_ = 0;
  int64_t sampleBusyNs_ = 0;
  int64_t sampleWaitNs_ = 0;
  HlsBandwidthPolicy policy_;
};

}  // namespace orvan::internal
