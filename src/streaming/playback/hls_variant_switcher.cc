#include "streaming/playback/hls_variant_switcher.h"

#include <algorithm>
#include <cmath>

#include "internal/webrtc_compat.h"
#include "streaming/playback/codec_parameters.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace orvan::internal {
namespace {

constexpr uint32_t kTagMagic = 0x4f564754;  // marks our tags among opaque references
constexpr int kMaxPumpedPerTurn = 64;

struct TagBox {
  uint32_t magic = kTagMagic;
  VariantTag tag;
};

void FreeTag(void*, uint8_t* data) { delete reinterpret_cast<TagBox*>(data); }

double Seconds(const AVPacket* p, AVRational tb) {
  const int64_t ts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
  return ts == AV_NOPTS_VALUE ? -1.0 : ts * av_q2d(tb);
}

}  // namespace

const VariantTag* TagOf(const AVPacket* packet) {
  if (packet == nullptr || packet->opaque_ref == nullptr || packet->opaque_ref->size != sizeof(TagBox)) return nullptr;
  const auto* box = reinterpret_cast<const TagBox*>(packet->opaque_ref->data);
  return box->magic == kTagMagic ? &box->tag : nullptr;
}

HlsVariantSwitcher::Handover::~Handover() {
  for (AVPacket* p : packets) av_packet_free(&p);
}

HlsVariantSwitcher::~HlsVariantSwitcher() { end(); }

void HlsVariantSwitcher::begin(std::vector<HlsVariantEntry> variants, size_t first, int64_t timeoutUs) {
  end();
  entries_ = std::move(variants);
  timeoutUs_ = timeoutUs;
  activeQualityId_ = static_cast<int>(first);
  std::lock_guard<std::mutex> lock(mutex_);
  qualities_.clear();
  for (size_t i = 0; i < entries_.size(); ++i) {
    HlsQuality q;
    q.qualityId = static_cast<int32_t>(i);
    q.width = entries_[i].width;
    q.height = entries_[i].height;
    q.bandwidthBps = entries_[i].bandwidthBps;
    qualities_.push_back(q);
  }
  status_ = HlsQualityStatus();
  status_.requestedQualityId = activeQualityId_;
}

size_t HlsVariantSwitcher::firstVariant(const std::vector<HlsVariantEntry>& variants) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!automatic_ && pinnedId_ >= 0 && static_cast<size_t>(pinnedId_) < variants.size()) return pinnedId_;
  return 0;
}

void HlsVariantSwitcher::resetSelection() {
  std::lock_guard<std::mutex> lock(mutex_);
  automatic_ = true;
  pinnedId_ = -1;
}

void HlsVariantSwitcher::end() {
  retireTarget();
  for (AVPacket* p : held_) av_packet_free(&p);
  held_.clear();
  av_buffer_unref(&video_.ref);
  av_buffer_unref(&audio_.ref);
  video_ = StreamTag();
  audio_ = StreamTag();
  entries_.clear();
  mainIo_ = nullptr;
  outTimeBasesSet_ = false;
  lastSeenSerial_ = -1;
  cutoffSec_ = audioCutoffSec_ = -1;
  handledGeneration_ = appliedGeneration_ = 0;
  activeQualityId_ = targetQualityId_ = -1;
  sampleStartNs_ = 0;
  policy_.reset();
  std::lock_guard<std::mutex> lock(mutex_);
  qualities_.clear();
  status_ = HlsQualityStatus();
}

void HlsVariantSwitcher::attachMain(AVFormatContext* ctx, const InputIo* io, int videoIndex, int audioIndex) {
  mainIo_ = io;
  sampleStartNs_ = 0;
  auto attach = [&](StreamTag& s, int index) {
    av_buffer_unref(&s.ref);
    s = StreamTag();
    if (index < 0) return;
    s.index = index;
    s.timeBase = ctx->streams[index]->time_base;
    s.params = CopyCodecParameters(ctx->streams[index]->codecpar);
    s.key = nextKey_++;
  };
  attach(video_, videoIndex);
  attach(audio_, audioIndex);
  if (!outTimeBasesSet_) {
    outTimeBasesSet_ = true;
    outVideoTb_ = video_.timeBase;
    outAudioTb_ = audio_.timeBase;
  }
  if (videoIndex < 0) return;
  const AVCodecParameters* p = ctx->streams[videoIndex]->codecpar;
  std::lock_guard<std::mutex> lock(mutex_);
  for (HlsQuality& q : qualities_) {
    if (q.qualityId == activeQualityId_ && p->width > 0 && p->height > 0) {
      q.width = p->width;
      q.height = p->height;
    }
  }
}

std::vector<HlsQuality> HlsVariantSwitcher::qualities() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return qualities_;
}

HlsQualityStatus HlsVariantSwitcher::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

bool HlsVariantSwitcher::automatic() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return automatic_;
}

int HlsVariantSwitcher::select(int qualityId, bool scrambled, bool ending) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (qualities_.empty() || scrambled) return 901;
  if (ending) return 6;
  if (qualityId == -1) {
    automatic_ = true;
    pinnedId_ = -1;
    return 0;
  }
  const bool known = std::any_of(qualities_.begin(), qualities_.end(),
                                 [&](const HlsQuality& q) { return q.qualityId == qualityId; });
  if (!known) return 1;
  automatic_ = false;
  pinnedId_ = qualityId;
  if (qualityId != status_.requestedQualityId || status_.state == 3) {
    status_.requestedQualityId = qualityId;
    ++status_.generation;
    status_.state = 1;
  }
  return 0;
}

void HlsVariantSwitcher::onPresented(int32_t qualityId, uint64_t generation) {
  if (qualityId < 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  status_.currentQualityId = qualityId;
  if (status_.generation == generation && status_.requestedQualityId == qualityId && status_.state != 3) {
    status_.state = 2;
  }
}

void HlsVariantSwitcher::makeTag(StreamTag& stream, AVRational outTimeBase) {
  av_buffer_unref(&stream.ref);
  auto* box = new TagBox;
  box->tag.params = stream.params;
  box->tag.timeBase = outTimeBase;
  box->tag.key = stream.key;
  box->tag.qualityId = activeQualityId_;
  box->tag.generation = appliedGeneration_;
  stream.ref = av_buffer_create(reinterpret_cast<uint8_t*>(box), sizeof(TagBox), &FreeTag, nullptr, 0);
  if (stream.ref == nullptr) delete box;
}

bool HlsVariantSwitcher::tagAndRescale(AVPacket* packet, StreamTag& stream, AVRational outTimeBase) {
  const VariantTag* current = stream.ref != nullptr ? &reinterpret_cast<TagBox*>(stream.ref->data)->tag : nullptr;
  if (current == nullptr || current->generation != appliedGeneration_ || current->qualityId != activeQualityId_) {
    makeTag(stream, outTimeBase);
  }
  if (stream.ref == nullptr) return false;
  av_buffer_unref(&packet->opaque_ref);
  packet->opaque_ref = av_buffer_ref(stream.ref);
  if (packet->opaque_ref == nullptr) return false;
  av_packet_rescale_ts(packet, stream.timeBase, outTimeBase);
  return true;
}

void HlsVariantSwitcher::routeMain(AVPacket* packet, Sink& sink) {
  const int s = packet->stream_index;
  if (s == video_.index) {
    const double t = Seconds(packet, video_.timeBase);
    if (holdsForSwitch(t, (packet->flags & AV_PKT_FLAG_KEY) != 0)) {
      // The target may take over from here: hold it back (dropped at the switch).
      if (held_.empty()) holdStartNs_ = SteadyNowNs();
      if (AVPacket* copy = av_packet_clone(packet)) held_.push_back(copy);
      if (held_.size() >= kMaxHeld) {
        // The target did not come: what was held goes on screen after all,
        // and the next key frame of either variant is tried again.
        targetKeySec_ = -1;
        releaseHeld(sink, false);
      }
      return;
    }
    if (t >= 0) cutoffSec_ = std::max(cutoffSec_, t + packet->duration * av_q2d(video_.timeBase));
    if (tagAndRescale(packet, video_, outVideoTb_)) sink.putVideo(packet);
  } else if (s == audio_.index) {
    const double t = Seconds(packet, audio_.timeBase);
    const double end = t + packet->duration * av_q2d(audio_.timeBase);
    // After a switch the new variant's audio starts where the old one's ended.
    if (t >= 0 && audioCutoffSec_ >= 0 && t + 0.001 < audioCutoffSec_) return;
    if (t >= 0) audioCutoffSec_ = std::max(audioCutoffSec_, end);
    if (tagAndRescale(packet, audio_, outAudioTb_)) sink.putAudio(packet);
  }
}

// While a switch waits for the target, the playing variant stops at the
// target's key frame once that is known, else at its own next key frame (the
// target's matching one may arrive after it). Nothing is held before the
// target is open: it could take long to come.
bool HlsVariantSwitcher::holdsForSwitch(double t, bool key) const {
  if (!target_) return false;
  if (!held_.empty()) return true;
  if (targetKeySec_ >= 0) return t + 1e-6 >= targetKeySec_;
  return key && t >= 0 && target_->opened() && !holdSpent_;
}

// The target's key frame is at `t`: held video before it still belongs to
// the playing variant's picture.
void HlsVariantSwitcher::releaseHeldBefore(double t, Sink& sink) {
  while (!held_.empty()) {
    AVPacket* p = held_.front();
    const double pt = Seconds(p, video_.timeBase);
    if (pt < 0 || pt + 1e-6 >= t) break;
    held_.pop_front();
    cutoffSec_ = std::max(cutoffSec_, pt + p->duration * av_q2d(video_.timeBase));
    if (tagAndRescale(p, video_, outVideoTb_)) sink.putVideo(p);
    av_packet_free(&p);
  }
}

// A hold that lasted kMaxHoldNs ends: the held video goes to the decoder in
// order, its times unchanged, and the playing variant is not held for this
// target again. The audio played on meanwhile: at the live edge the picture
// comes up to the hold behind the audio clock, and the player's audio-video
// sync catches it up.
void HlsVariantSwitcher::endLateHold(Sink& sink, int64_t now) {
  if (held_.empty() || now - holdStartNs_ <= kMaxHoldNs) return;
  RTC_LOG(LS_WARNING) << "HLS switch to " << targetQualityId_ << ": the target is late, " << held_.size()
                      << " held packets go on";
  targetKeySec_ = -1;
  holdSpent_ = true;
  releaseHeld(sink, false);
}

void HlsVariantSwitcher::releaseHeld(Sink& sink, bool drop) {
  std::deque<AVPacket*> held;
  held.swap(held_);
  for (AVPacket* p : held) {
    if (!drop) {
      const double t = Seconds(p, video_.timeBase);
      if (t >= 0) cutoffSec_ = std::max(cutoffSec_, t + p->duration * av_q2d(video_.timeBase));
      if (tagAndRescale(p, video_, outVideoTb_)) sink.putVideo(p);
    }
    av_packet_free(&p);
  }
}

void HlsVariantSwitcher::retireTarget() {
  targetKeySec_ = -1;
  holdSpent_ = false;
  firstTargetKeyNs_ = 0;
  for (AVPacket* p : targetAudio_) av_packet_free(&p);
  targetAudio_.clear();
  target_.reset();  // joins its thread; a reader blocked in I/O is interrupted
  targetQualityId_ = -1;
}

void HlsVariantSwitcher::failPending(const char* why) {
  RTC_LOG(LS_WARNING) << "HLS switch to " << targetQualityId_ << " failed: " << why;
  std::lock_guard<std::mutex> lock(mutex_);
  if (status_.state == 1 && status_.generation == handledGeneration_) status_.state = 3;
}

void HlsVariantSwitcher::onEndOfInput(Sink& sink) {
  if (target_) {
    failPending("the input ended first");
    retireTarget();
  }
  releaseHeld(sink, false);
}

std::unique_ptr<HlsVariantSwitcher::Handover> HlsVariantSwitcher::service(Sink& sink, int videoSerial,
                                                                           double lastSeekSec, int64_t dataWaitNs) {
  if (!active()) return nullptr;
  const int64_t now = SteadyNowNs();
  if (videoSerial != lastSeenSerial_) {
    // A seek, loop or stream break: what was held or read ahead is stale.
    for (AVPacket* p : held_) av_packet_free(&p);
    held_.clear();
    if (lastSeenSerial_ >= 0 && target_) {
      retireTarget();
      --handledGeneration_;  // take the pending request up again at the new position
    }
    lastSeenSerial_ = videoSerial;
    cutoffSec_ = audioCutoffSec_ = -1;
    lastProgressNs_ = now;
  }
  uint64_t generation = 0;
  int requested = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    generation = status_.generation;
    requested = status_.requestedQualityId;
  }
  if (generation != handledGeneration_) {
    RTC_LOG(LS_WARNING) << "HLS select generation=" << generation << " target=" << requested
                        << " reading=" << activeQualityId_;
    releaseHeld(sink, false);
    retireTarget();
    handledGeneration_ = generation;
    lastProgressNs_ = now;
    if (requested == activeQualityId_) {
      appliedGeneration_ = generation;  // the next routed packets carry it
    } else if (requested >= 0 && static_cast<size_t>(requested) < entries_.size()) {
      HlsVariantReader::Options options;
      options.url = entries_[requested].url;
      options.qualityId = requested;
      options.startSec = cutoffSec_ >= 0 ? cutoffSec_ : lastSeekSec;
      options.timeoutUs = timeoutUs_;
      target_ = std::make_unique<HlsVariantReader>(options);
      targetQualityId_ = requested;
    }
  }
  if (target_) {
    if (target_->failed() || (target_->done() && !target_->opened())) {
      failPending("the target variant could not be read");
      retireTarget();
      releaseHeld(sink, false);
    } else if (now - lastProgressNs_ > kWatchdogNs) {
      failPending("no progress for 30 s");
      retireTarget();
      releaseHeld(sink, false);
    } else if (target_->opened()) {
      for (int n = 0; n < kMaxPumpedPerTurn; ++n) {
        const AVPacket* p = target_->peek();
        if (p == nullptr) break;
        const bool isVideo = p->stream_index == target_->videoIndex();
        const double t = Seconds(p, target_->timeBaseOf(p->stream_index));
        const bool key = (p->flags & AV_PKT_FLAG_KEY) != 0;
        // Variants whose clocks differ never line up: some seconds after the
        // target's first key frame its next one is taken as it is (later
        // when it is close to the routed video, which it may still reach).
        if (isVideo && key && firstTargetKeyNs_ == 0) firstTargetKeyNs_ = now;
        const double gap = cutoffSec_ >= 0 && t >= 0 ? std::abs(t - cutoffSec_) : 0;
        const int64_t waited = firstTargetKeyNs_ != 0 ? now - firstTargetKeyNs_ : 0;
        const bool unaligned = isVideo && key && ((waited > kUnalignedAfterNs && gap > kUnrelatedSec) ||
                                                  waited > kUnalignedLateNs);
        if (isVideo && key && t >= 0 && (unaligned || cutoffSec_ < 0 || t + 1e-6 >= cutoffSec_)) {
          // The switch point: the playing variant goes on up to it (what it
          // has from there on is held back), then the target takes over.
          if (!unaligned) releaseHeldBefore(t, sink);
          targetKeySec_ = t;
          if (!unaligned && cutoffSec_ >= 0 && held_.empty() && cutoffSec_ + kExactSec < t) break;
          AVPacket* packet = target_->take();
          auto handover = std::make_unique<Handover>();
          handover->packets.swap(targetAudio_);
          handover->packets.push_back(packet);
          std::deque<AVPacket*> rest;
          handover->input = target_->handOver(&rest);
          handover->packets.insert(handover->packets.end(), rest.begin(), rest.end());
          if (!handover->input) {
            failPending("the target variant failed at the switch");
            retireTarget();
            releaseHeld(sink, false);
            return nullptr;
          }
          RTC_LOG(LS_WARNING) << "HLS target key pts=" << t << " oldEnd=" << cutoffSec_ << " held=" << held_.size()
                              << " for " << (held_.empty() ? 0 : (now - holdStartNs_) / 1000000) << " ms"
                              << " quality=" << targetQualityId_
                              << (unaligned ? " unaligned" : "");
          releaseHeld(sink, true);  // the target continues where they begin
          activeQualityId_ = targetQualityId_;
          appliedGeneration_ = handledGeneration_;
          target_.reset();
          targetQualityId_ = -1;
          policy_.reset();
          return handover;
        }
        AVPacket* packet = target_->take();  // before the switch point
        if (!isVideo && (audioCutoffSec_ < 0 || t + 0.001 >= audioCutoffSec_)) {
          targetAudio_.push_back(packet);  // may continue the audio after the switch
          if (targetAudio_.size() > HlsVariantReader::kMaxWaiting) {
            av_packet_free(&targetAudio_.front());
            targetAudio_.pop_front();
          }
          continue;
        }
        av_packet_free(&packet);
      }
      endLateHold(sink, now);  // the target had its chance to meet it
    }
  }
  if (!target_) sampleBandwidth(dataWaitNs);
  return nullptr;
}

void HlsVariantSwitcher::sampleBandwidth(int64_t dataWaitNs) {
  if (mainIo_ == nullptr) return;
  const int64_t now = SteadyNowNs();
  if (sampleStartNs_ == 0) {
    sampleStartNs_ = now;
    sampleBytes_ = mainIo_->bytesReceived();
    sampleBusyNs_ = mainIo_->busyNs();
    sampleWaitNs_ = dataWaitNs;
    return;
  }
  if (now - sampleStartNs_ < kSampleNs) return;
  const int64_t bytes = mainIo_->bytesReceived() - sampleBytes_;
  const int64_t busyNs = mainIo_->busyNs() - sampleBusyNs_;
  sampleStartNs_ = now;
  sampleBytes_ += bytes;
  sampleBusyNs_ += busyNs;
  const int64_t waitedNs = dataWaitNs - sampleWaitNs_;
  sampleWaitNs_ = dataWaitNs;
  const bool buffering = waitedNs >= kBufferingPerSampleNs;
  HlsBandwidthPolicy::Sample sample;
  sample.buffering = buffering;
  // Bits per millisecond of waiting for them: kbit/s.
  if (bytes >= kMinSampleBytes) sample.throughputKbps = bytes * 8.0 / std::max(busyNs / 1e6, 1.0);
  RTC_LOG(LS_VERBOSE) << "HLS sample " << sample.throughputKbps << " kbit/s, waited for data " << waitedNs / 1000000
                      << " ms" << (buffering ? " (buffering)" : "");
  int target = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!automatic_ || status_.state == 1) return;
    target = policy_.next(qualities_, activeQualityId_, sample);
    if (target < 0) return;
    status_.requestedQualityId = target;
    ++status_.generation;
    status_.state = 1;
  }
  RTC_LOG(LS_WARNING) << "HLS bandwidth " << static_cast<int64_t>(policy_.estimateKbps()) << " kbit/s"
                      << (buffering ? " (buffering)" : "") << ": variant " << activeQualityId_ << " -> " << target;
}

}  // namespace orvan::internal
