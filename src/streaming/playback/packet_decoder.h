// One decoder fed from a packet queue: opened for the stream of the packets
// it meets (an HLS variant switch brings another), flushed when the queue's
// serial moves on (seek, loop, stream break), drained at the end marker and
// before a stream change. Used by one decode thread; the decoder itself
// (FFmpeg's, or the platform's) sits behind IDecoderBackend and hands its
// frames to sinks of the decode thread's own, during decode().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "streaming/playback/av_packet_queue.h"
#include "streaming/playback/stream_codecs.h"

namespace orvan::internal {

class IDecoderBackend {
 public:
  virtual ~IDecoderBackend() = default;
  // Decodes `packet`; null gives out every frame the decoder holds.
  virtual void decode(const AVPacket* packet) = 0;
  // Forgets what the decoder holds (a discontinuity).
  virtual void flush() = 0;
};

// FFmpeg's decoder: every frame it gives out goes to `onFrame` (false stops
// receiving for this packet).
class FfmpegDecoderBackend : public IDecoderBackend {
 public:
  FfmpegDecoderBackend(AVCodecContext* ctx, std::function<bool(AVFrame*)> onFrame);
  ~FfmpegDecoderBackend() override;
  void decode(const AVPacket* packet) override;
  void flush() override;

 private:
  AVCodecContext* ctx_;
  AVFrame* frame_;
  std::function<bool(AVFrame*)> onFrame_;
};

class PacketDecoder {
 public:
  // A decoder for `params`; null when none can be opened.
  using Opener = std::function<std::unique_ptr<IDecoderBackend>(const AVCodecParameters* params, AVRational timeBase)>;

  PacketDecoder(AvPacketQueue& queue, const StreamCodecs& codecs, Opener opener);
  ~PacketDecoder();
  PacketDecoder(const PacketDecoder&) = delete;
  PacketDecoder& operator=(const PacketDecoder&) = delete;

  enum class Feed { kStop, kSkip, kSent };
  // Takes the next packet into the decoder (its frames reach the sinks
  // before this returns); kStop when the queue is aborted. `drain` tells that
  // the decoder gave out all it held (end marker or a stream change).
  Feed feed(bool* drain);
  // Of the packet being decoded, for the sinks: its serial, time base, and
  // the HLS variant it belongs to (-1 and 0 outside HLS).
  int serial() const { return packetSerial_; }
  AVRational timeBase() const { return timeBase_; }
  int32_t qualityId() const { return qualityId_; }
  uint64_t generation() const { return generation_; }

 private:
  AvPacketQueue& queue_;
  const StreamCodecs& codecs_;
  Opener opener_;
  std::unique_ptr<IDecoderBackend> backend_;
  // The stream the decoder is open for: a variant tag's key, else -1 - stream index.
  int64_t streamKey_ = 0;
  AVRational timeBase_{1, 1000};
  int decoderSerial_ = -1;
  int packetSerial_ = -1;
  int32_t qualityId_ = -1;
  uint64_t generation_ = 0;
  // A packet of another stream, kept while the frames still in the decoder
  // are drained out; it reopens the decoder on the next turn.
  AVPacket* stashed_ = nullptr;
  int stashedSerial_ = 0;
};

}  // namespace orvan::internal
