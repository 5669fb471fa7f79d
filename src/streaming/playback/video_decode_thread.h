// The video decode thread of one connection: packets of the video queue into
// pictures of the decoded-frame queue, for the refresh thread to show.
//
// Decoder order: the platform decoder first (the SDK's decoder over its
// VA-API session, src/streaming/video_decoder_factory.h); when it cannot
// start, FFmpeg's software decoder; when FFmpeg has none for the codec, the
// platform decoder once more. A platform decoder that gives frames out in
// decode order has them reordered by time, as deep as the stream's
// reordering (2 to 5 frames). The software path drops a picture already
// behind the audio clock while more wait, at most 5 in a row, so a slow
// decoder catches up without the picture ever standing still.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/hw_video_decoder_interface.h"
#include "streaming/playback/av_frame_video_frame.h"
#include "streaming/playback/av_packet_queue.h"
#include "streaming/playback/decode_host.h"
#include "streaming/playback/decoded_frame_queue.h"
#include "streaming/playback/packet_decoder.h"
#include "streaming/playback/stream_codecs.h"

namespace orvan::internal {

// Makes a platform decoder for an FFmpeg codec id (null: none for it, with
// the reason in `reason` when one is given); `device` is the renderer's.
using PlatformVideoDecoderFactory =
    std::function<std::unique_ptr<IVideoDecoder>(int codec, void* device, std::string* reason)>;

// Threads: construction, start and join on the demux thread; the loop on
// its own thread.
class VideoDecodeThread {
 public:
  // Late pictures dropped in a row at most.
  static constexpr int kMaxEarlyDrops = 5;

  VideoDecodeThread(IDecodeHost& host, AvPacketQueue& queue, const StreamCodecs& codecs, DecodedFrameQueue& frames,
                    const AccurateSeekCut& cut);
  ~VideoDecodeThread();
  VideoDecodeThread(const VideoDecodeThread&) = delete;
  VideoDecodeThread& operator=(const VideoDecodeThread&) = delete;

  // Replaces the platform decoder factory (tests); only while not running.
  void setPlatformDecoderFactory(PlatformVideoDecoderFactory factory) { platformFactory_ = std::move(factory); }

  // `live`: decode with slice threads only and low delay (no frames wait in
  // a frame-thread pipeline).
  void start(bool live);
  bool running() const { return thread_.joinable(); }
  // The queue must be aborted first.
  void join();

 private:
  struct Held {
    std::shared_ptr<IVideoFrame> frame;
    int serial = 0;
    int32_t qualityId = -1;
    uint64_t generation = 0;
  };

  void run();
  // The decoder order for one stream (video decode thread).
  std::unique_ptr<IDecoderBackend> open(const AVCodecParameters* params, AVRational timeBase);
  std::unique_ptr<IVideoDecoder> tryPlatform(const AVCodecParameters* params, bool reordered, std::string* note);
  AVCodecContext* openSoftware(const AVCodecParameters* params, AVRational timeBase);
  // Frame sinks: software frames; platform frames reordered (A) or as they come (B).
  bool onSoftwareFrame(AVFrame* frame);
  void onPlatformFrame(std::shared_ptr<IVideoFrame> frame, bool reordered);
  void emitHeld(bool all);
  // Into the decoded-frame queue; false when the thread is to stop.
  bool push(std::shared_ptr<IVideoFrame> frame, double pts, double duration, int serial, int32_t qualityId,
            uint64_t generation);

  IDecodeHost& host_;
  AvPacketQueue& queue_;
  const StreamCodecs& codecs_;
  DecodedFrameQueue& frames_;
  const AccurateSeekCut& cut_;
  PlatformVideoDecoderFactory platformFactory_;
  bool live_ = false;
  std::thread thread_;

  // Video decode thread only.
  PacketDecoder* decoder_ = nullptr;
  I420Converter converter_;
  int consecutiveEarlyDrops_ = 0;
  int reorderDepth_ = 0;
  std::deque<Held> held_;  // by timestamp, oldest first
  bool stopping_ = false;
};

}  // namespace orvan::internal
