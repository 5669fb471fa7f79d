// orvan-audio-render-bench: CPU cost of the playback and mixing paths, each
// against its library alone in the same run (only ratios are stable on a
// shared machine).
//
// - Tempo stretcher: thread CPU time per second of 48 kHz stereo audio
//   through AudioTempoStretcher (16-bit in and out, re-stamping) against
//   SoundTouch fed the same audio as floats, at rates 0.5, 1.5 and 2.0.
// - Render queue: CPU per second of 44.1 kHz stereo queued and pulled as
//   48 kHz stereo in 10 ms device buffers, against libswresample converting
//   the same blocks alone.
// - Mixer: CPU per 10 ms chunk of the gain mixer, against the 3 ms compute
//   budget of the mix thread.
#include <time.h>

#include <SoundTouch.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "streaming/audio_render/audio_tempo_stretcher.h"
#include "streaming/audio_render/paced_audio_render_queue.h"
#include "streaming/audio_sources/smooth_audio_mixer.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace {

using orvan::internal::AudioTempoStretcher;
using orvan::internal::PacedAudioRenderQueue;
using orvan::internal::SmoothAudioMixer;

constexpr int kRate = 48000;
constexpr int kSeconds = 20;

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

std::vector<int16_t> Tone(int rate, int frames) {
  std::vector<int16_t> pcm(static_cast<size_t>(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    const auto v = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440.0 * i / rate) +
                                        4000 * std::sin(2 * M_PI * 1234.0 * i / rate));
    pcm[2 * i] = pcm[2 * i + 1] = v;
  }
  return pcm;
}

// CPU seconds per second of audio.
double StretcherCost(double rate, const std::vector<int16_t>& pcm) {
  AudioTempoStretcher stretcher;
  stretcher.setRate(rate);
  std::vector<AudioTempoStretcher::Block> blocks;
  const int frames = static_cast<int>(pcm.size() / 2);
  const double start = ThreadCpuSeconds();
  for (int at = 0; at + 480 <= frames; at += 480) {
    stretcher.process(pcm.data() + 2 * at, 480, 2, kRate, at * 20833LL, blocks);
  }
  stretcher.drain(blocks);
  return (ThreadCpuSeconds() - start) / kSeconds;
}

double SoundTouchAloneCost(double rate, const std::vector<int16_t>& pcm) {
  std::vector<float> floats(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) floats[i] = pcm[i] / 32768.0f;
  soundtouch::SoundTouch processor;
  processor.setSampleRate(kRate);
  processor.setChannels(2);
  processor.setTempo(rate);
  std::vector<float> out(1024 * 2);
  const int frames = static_cast<int>(pcm.size() / 2);
  const double start = ThreadCpuSeconds();
  for (int at = 0; at + 480 <= frames; at += 480) {
    processor.putSamples(floats.data() + 2 * at, 480);
    while (processor.receiveSamples(out.data(), 1024) > 0) {
    }
  }
  processor.flush();
  while (processor.receiveSamples(out.data(), 1024) > 0) {
  }
  return (ThreadCpuSeconds() - start) / kSeconds;
}

double QueueCost(const std::vector<int16_t>& pcm44) {
  PacedAudioRenderQueue queue;
  queue.configureOutput(kRate, 2, 0.0);
  queue.start();
  std::vector<int16_t> device(480 * 2);
  const int frames = static_cast<int>(pcm44.size() / 2);
  const double start = ThreadCpuSeconds();
  for (int at = 0; at + 441 <= frames; at += 441) {
    queue.queueRaw(pcm44.data() + 2 * at, 441, 2, 44100, 1 + at * 22675LL, 1.0);
    queue.fillDevice(device.data(), 480, false);
  }
  return (ThreadCpuSeconds() - start) / kSeconds;
}

double SwresampleAloneCost(const std::vector<int16_t>& pcm44) {
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  SwrContext* swr = nullptr;
  swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_S16, kRate, &stereo, AV_SAMPLE_FMT_S16, 44100,
                      0, nullptr);
  swr_init(swr);
  std::vector<int16_t> out(1024 * 2);
  const int frames = static_cast<int>(pcm44.size() / 2);
  const double start = ThreadCpuSeconds();
  for (int at = 0; at + 441 <= frames; at += 441) {
    uint8_t* o[1] = {reinterpret_cast<uint8_t*>(out.data())};
    const uint8_t* i[1] = {reinterpret_cast<const uint8_t*>(pcm44.data() + 2 * at)};
    swr_convert(swr, o, 1024, i, 441);
  }
  const double cost = (ThreadCpuSeconds() - start) / kSeconds;
  swr_free(&swr);
  return cost;
}

double MixerMicrosecondsPerChunk(const std::vector<int16_t>& pcm) {
  SmoothAudioMixer mixer;
  mixer.reset();
  std::vector<int16_t> out(480 * 2);
  const int chunks = static_cast<int>(pcm.size() / 2 / 480) - 1;
  const double start = ThreadCpuSeconds();
  for (int c = 0; c < chunks; ++c) {
    // Gains keep moving, so the ramp code runs on every frame.
    const float target = (c / 10) % 2 == 0 ? 1.0f : 0.2f;
    mixer.process(pcm.data() + 960 * c, pcm.data() + 960 * (c + 1), out.data(), 480, 2, kRate,
                  target, 1.0f - target, 1.0f);
  }
  return (ThreadCpuSeconds() - start) / chunks * 1e6;
}

}  // namespace

int main() {
  const std::vector<int16_t> pcm = Tone(kRate, kRate * kSeconds);
  const std::vector<int16_t> pcm44 = Tone(44100, 44100 * kSeconds);
  std::printf("tempo stretcher, CPU ms per second of 48 kHz stereo:\n");
  for (double rate : {0.5, 1.5, 2.0}) {
    const double ours = StretcherCost(rate, pcm);
    const double alone = SoundTouchAloneCost(rate, pcm);
    std::printf("  rate %.1f: stretcher %.3f ms, SoundTouch alone %.3f ms, ratio %.2f\n", rate,
                ours * 1e3, alone * 1e3, ours / alone);
  }
  const double queue = QueueCost(pcm44);
  const double swr = SwresampleAloneCost(pcm44);
  std::printf("render queue 44.1 -> 48 kHz, CPU ms per second: queue %.3f ms, swresample alone "
              "%.3f ms, ratio %.2f\n",
              queue * 1e3, swr * 1e3, queue / swr);
  const double mixer = MixerMicrosecondsPerChunk(pcm);
  std::printf("gain mixer: %.2f us per 10 ms chunk, %.3f%% of the 3 ms mix budget\n", mixer,
              mixer / 3000.0 * 100.0);
  return 0;
}
