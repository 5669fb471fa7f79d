#include "streaming/playback/audio_decode_thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

#include "internal/webrtc_compat.h"
#include "streaming/playback/packet_decoder.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace orvan::internal {
namespace {

// Audio without an output waits this long for the first video frame to start the clock.
constexpr int64_t kAudioWaitForVideoNs = 3'000'000'000;
// Video as master: audio never runs ahead of the picture on screen by more than this.
constexpr double kAheadOfPictureSec = 0.05;

std::atomic<bool> gHasWriteHook{false};
std::mutex gWriteHookMutex;
std::function<void()> gWriteHook;

void RunWriteHook() {
  if (!gHasWriteHook.load(std::memory_order_acquire)) return;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(gWriteHookMutex);
    hook = gWriteHook;
  }
  if (hook) hook();
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

AVCodecContext* OpenAudio(const AVCodecParameters* params, AVRational timeBase) {
  const AVCodec* codec = avcodec_find_decoder(params->codec_id);
  if (codec == nullptr) {
    RTC_LOG(LS_ERROR) << "RtmpPuller" << ": no decoder for " << avcodec_get_name(params->codec_id);
    return nullptr;
  }
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (ctx == nullptr || avcodec_parameters_to_context(ctx, params) < 0) {
    avcodec_free_context(&ctx);
    return nullptr;
  }
  ctx->pkt_timebase = timeBase;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    RTC_LOG(LS_ERROR) << "RtmpPuller" << ": [STAGE 3] audio decoder open failed";
    avcodec_free_context(&ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

void AudioDecodeThread::setOutputWriteHookForTesting(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(gWriteHookMutex);
  gHasWriteHook.store(static_cast<bool>(hook), std::memory_order_release);
  gWriteHook = std::move(hook);
}

AudioDecodeThread::AudioDecodeThread(IDecodeHost& host, AvPacketQueue& queue, const StreamCodecs& codecs,
                                     const AccurateSeekCut& cut)
    : host_(host), queue_(queue), codecs_(codecs), cut_(cut) {}

AudioDecodeThread::~AudioDecodeThread() { join(); }

void AudioDecodeThread::start() {
  stretcher_.reset();
  lastSerial_ = -1;
  thread_ = std::thread([this] { run(); });
}

void AudioDecodeThread::join() {
  if (thread_.joinable()) thread_.join();
}

void AudioDecodeThread::run() {
  std::unique_ptr<PacketDecoder> decoder;
  decoder = std::make_unique<PacketDecoder>(
      queue_, codecs_,
      [this, &decoder](const AVCodecParameters* params, AVRational timeBase) -> std::unique_ptr<IDecoderBackend> {
        AVCodecContext* ctx = OpenAudio(params, timeBase);
        if (ctx == nullptr) return nullptr;
        return std::make_unique<FfmpegDecoderBackend>(ctx, [this, &decoder](AVFrame* frame) {
          convert(frame, decoder->serial(), decoder->timeBase());
          return !host_.stopRequested();
        });
      });
  while (!host_.stopRequested()) {
    host_.waitWhilePaused();
    bool drain = false;
    const PacketDecoder::Feed fed = decoder->feed(&drain);
    if (fed == PacketDecoder::Feed::kStop) break;
    if (fed == PacketDecoder::Feed::kSkip) continue;
    if (drain) drainStretcher(decoder->serial());
  }
  decoder.reset();
  swr_free(&swr_);
}

void AudioDecodeThread::convert(AVFrame* frame, int serial, AVRational timeBase) {
  if (serial != lastSerial_) {
    // A seek, loop or stream break: what the stretcher holds is of the old position.
    stretcher_.reset();
    lastSerial_ = serial;
  }
  const int channels = std::min(2, frame->ch_layout.nb_channels);
  if (channels < 1 || frame->sample_rate < 1) return;
  if (swr_ == nullptr || swrRate_ != frame->sample_rate || swrFormat_ != frame->format ||
      swrChannels_ != frame->ch_layout.nb_channels) {
    swr_free(&swr_);
    AVChannelLayout out;
    av_channel_layout_default(&out, channels);
    if (swr_alloc_set_opts2(&swr_, &out, AV_SAMPLE_FMT_S16, frame->sample_rate, &frame->ch_layout,
                            static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr) < 0 ||
        swr_init(swr_) < 0) {
      swr_free(&swr_);
      return;
    }
    swrRate_ = frame->sample_rate;
    swrFormat_ = frame->format;
    swrChannels_ = frame->ch_layout.nb_channels;
  }
  pcm_.resize(static_cast<size_t>(frame->nb_samples + 32) * channels);
  uint8_t* out[1] = {reinterpret_cast<uint8_t*>(pcm_.data())};
  const int samples = swr_convert(swr_, out, frame->nb_samples + 32,
                                  const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
  const int64_t ts = frame->best_effort_timestamp;
  const double pts = ts == AV_NOPTS_VALUE ? std::nan("") : ts * av_q2d(timeBase);
  const int rate = frame->sample_rate;
  if (samples <= 0 || serial != queue_.serial()) return;
  if (cut_.drops(serial, pts, samples / double(rate))) return;
  handOn(pcm_.data(), samples, channels, rate, pts, serial);
}

void AudioDecodeThread::handOn(const int16_t* pcm, int frames, int channels, int rate, double pts, int serial) {
  host_.onAudioDecoded(rate, channels);
  AudioFrame af;
  af.samples = pcm;
  af.frames = frames;
  af.channels = channels;
  af.sampleRate = rate;
  af.timestampNs = std::isnan(pts) ? INT64_MIN : static_cast<int64_t>(pts * 1e9);
  af.playbackRate = host_.playbackRate();
  auto output = host_.previewPlayer();
  if (!(output && output->hasAudioOutput()) && !std::isnan(pts)) {
    // No audio output: hand audio on at its media time on the master clock,
    // which the first shown video frame starts (bounded, should video never come).
    if (!host_.hasVideo()) host_.startExternalClock(pts, serial);
    const int64_t giveUpNs = NowNs() + kAudioWaitForVideoNs;
    // Ends too when the connection ends (the queue is aborted): the picture
    // that would release it may never come; and when an output is attached
    // (a source swapped in), which plays the audio at its own pace.
    while (!host_.stopRequested() && !queue_.aborted() && serial == queue_.serial()) {
      output = host_.previewPlayer();
      if (output && output->hasAudioOutput()) break;
      // Video as master: never run ahead of the picture on screen by more
      // than a frame, so late video holds the sound back with it.
      double clock = host_.masterClock();
      const double shown = host_.presentedPts();
      if (host_.hasVideo() && shown >= 0) clock = std::min(clock, shown + kAheadOfPictureSec);
      if (std::isnan(clock) ? NowNs() > giveUpNs : clock >= pts) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (output && output->hasAudioOutput()) {
    // The output plays samples at its own pace: a rate other than 1 is
    // made by changing the tempo here, the pitch kept.
    stretcher_.setRate(af.playbackRate);
    stretcher_.process(pcm, frames, channels, rate, af.timestampNs, blocks_);
    queueStretched(*output, af.playbackRate);
  }
  host_.deliverAudio(af);
}

void AudioDecodeThread::drainStretcher(int serial) {
  auto output = host_.previewPlayer();
  if (!output || !output->hasAudioOutput() || serial != queue_.serial()) return;
  stretcher_.drain(blocks_);
  queueStretched(*output, stretcher_.rate());
}

void AudioDecodeThread::queueStretched(IPreviewPlayer& output, double rate) {
  for (const auto& block : blocks_) {
    AudioFrame af;
    af.samples = block.samples.data();
    af.frames = static_cast<int32_t>(block.samples.size() / block.channels);
    af.channels = block.channels;
    af.sampleRate = block.sampleRate;
    af.timestampNs = block.pts;
    af.playbackRate = rate;
    // A swap detaches the output from the old source, then flushes it: the
    // count is read before the output is checked, so a block of a detached
    // source either finds it detached or is dropped by the flush after it.
    const uint64_t flushes = output.audioFlushes();
    if (host_.previewPlayer().get() != &output) break;
    RunWriteHook();
    output.queueAudioFrameUnlessFlushed(af, flushes);
  }
  blocks_.clear();
}

}  // namespace orvan::internal
