#include "streaming/playback/packet_decoder.h"

#include <utility>

#include "streaming/playback/hls_variant_switcher.h"

namespace orvan::internal {

FfmpegDecoderBackend::FfmpegDecoderBackend(AVCodecContext* ctx, std::function<bool(AVFrame*)> onFrame)
    : ctx_(ctx), frame_(av_frame_alloc()), onFrame_(std::move(onFrame)) {}

FfmpegDecoderBackend::~FfmpegDecoderBackend() {
  av_frame_free(&frame_);
  avcodec_free_context(&ctx_);
}

void FfmpegDecoderBackend::decode(const AVPacket* packet) {
  const int rc = avcodec_send_packet(ctx_, packet);
  if (rc < 0 && rc != AVERROR(EAGAIN)) return;
  while (frame_ != nullptr && avcodec_receive_frame(ctx_, frame_) >= 0) {
    const bool more = onFrame_(frame_);
    av_frame_unref(frame_);
    if (!more) break;
  }
  // After a drain the decoder takes packets again only once flushed.
  if (packet == nullptr) avcodec_flush_buffers(ctx_);
}

void FfmpegDecoderBackend::flush() { avcodec_flush_buffers(ctx_); }

PacketDecoder::PacketDecoder(AvPacketQueue& queue, const StreamCodecs& codecs, Opener opener)
    : queue_(queue), codecs_(codecs), opener_(std::move(opener)) {}

PacketDecoder::~PacketDecoder() { av_packet_free(&stashed_); }

PacketDecoder::Feed PacketDecoder::feed(bool* drain) {
  *drain = false;
  AVPacket* packet = nullptr;
  int serial = 0;
  const bool fromStash = stashed_ != nullptr;
  if (fromStash) {
    packet = std::exchange(stashed_, nullptr);
    serial = stashedSerial_;
  } else if (!queue_.get(&packet, true, &serial)) {
    return Feed::kStop;
  }
  packetSerial_ = serial;
  const bool marker = packet->data == nullptr && packet->size == 0;
  // An HLS variant's packets name their stream by a tag (variants come from
  // inputs of their own); others by their stream index.
  const VariantTag* tag = TagOf(packet);
  const int64_t key = tag != nullptr ? tag->key : -1 - packet->stream_index;
  if (!fromStash && !marker && key != streamKey_ && backend_ && serial == decoderSerial_) {
    // Another stream follows (an HLS variant switch): the frames the decoder
    // still holds are shown first.
    stashed_ = packet;
    stashedSerial_ = serial;
    *drain = true;
    backend_->decode(nullptr);
    return Feed::kSent;
  }
  if (tag != nullptr) {
    qualityId_ = tag->qualityId;
    generation_ = tag->generation;
  }
  if (!marker && key != streamKey_) {
    std::shared_ptr<AVCodecParameters> params;
    bool known;
    if (tag != nullptr) {
      params = tag->params;
      timeBase_ = tag->timeBase;
      known = true;
    } else {
      known = codecs_.get(packet->stream_index, &params, &timeBase_);
    }
    streamKey_ = key;
    backend_.reset();
    if (known && params) backend_ = opener_(params.get(), timeBase_);
    if (!backend_) {
      av_packet_free(&packet);
      return Feed::kSkip;
    }
    decoderSerial_ = serial;
  }
  if (!backend_) {
    av_packet_free(&packet);
    return Feed::kSkip;
  }
  if (serial != decoderSerial_) {
    backend_->flush();
    decoderSerial_ = serial;
  }
  *drain = marker;
  backend_->decode(marker ? nullptr : packet);
  av_packet_free(&packet);
  return Feed::kSent;
}

}  // namespace orvan::internal
