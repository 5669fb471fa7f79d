// The audio decode thread of one connection: packets of the audio queue into
// 16-bit PCM, handed to the preview player's audio output through the tempo
// stretcher (at the playback rate, pitch kept), or, without an output, to the
// application at their media time on the master clock.
#pragma once

#include <functional>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/rational.h>
}

#include "streaming/audio_render/audio_tempo_stretcher.h"
#include "streaming/playback/av_packet_queue.h"
#include "streaming/playback/decode_host.h"
#include "streaming/playback/stream_codecs.h"

struct SwrContext;

namespace orvan::internal {

// Threads: start and join on the demux thread; the loop on its own thread.
class AudioDecodeThread {
 public:
  AudioDecodeThread(IDecodeHost& host, AvPacketQueue& queue, const StreamCodecs& codecs, const AccurateSeekCut& cut);
  ~AudioDecodeThread();
  AudioDecodeThread(const AudioDecodeThread&) = delete;
  AudioDecodeThread& operator=(const AudioDecodeThread&) = delete;

  void start();
  bool running() const { return thread_.joinable(); }
  // Tests: runs on every audio decode thread just before a block goes to the
  // output (after the output was found attached); empty to remove.
  static void setOutputWriteHookForTesting(std::function<void()> hook);
  // The queue must be aborted first.
  void join();

 private:
  void run();
  // One decoded frame into 16-bit PCM, then handed on (audio decode thread).
  void convert(AVFrame* frame, int serial, AVRational timeBase);
  // Hands one decoded frame on (audio decode thread).
  void handOn(const int16_t* pcm, int frames, int channels, int rate, double pts, int serial);
  // The stretcher's remainder at the end of the stream.
  void drainStretcher(int serial);
  void queueStretched(IPreviewPlayer& output, double rate);

  IDecodeHost& host_;
  AvPacketQueue& queue_;
  const StreamCodecs& codecs_;
  const AccurateSeekCut& cut_;
  AudioTempoStretcher stretcher_;  // audio decode thread
  std::vector<AudioTempoStretcher::Block> blocks_;
  // The resampler into 16-bit PCM and what it was made for (audio decode thread).
  SwrContext* swr_ = nullptr;
  int swrRate_ = 0, swrFormat_ = -1, swrChannels_ = 0;
  std::vector<int16_t> pcm_;
  int lastSerial_ = -1;
  std::thread thread_;
};

}  // namespace orvan::internal
