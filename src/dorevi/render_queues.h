// Between render audio, which arrives whenever the caller has it, and the
// capture blocks that consume it: six queues of 96000 samples that keep the
// newest audio (an overflow drops the oldest and lets the far-end buffer
// skip a block), four render delay lines, and the per-block event report
// with its 300-block cool-down. Codes of the library (0, 12000..12002).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace orvan::dorevi {

struct aec_far_buffer;

struct aec_apm_state {
  static constexpr int kQueues = 6;
  static constexpr int kQueueSamples = 96000;
  static constexpr int kLines = 4;
  static constexpr int kEvents = 5;
  static constexpr int kCoolDownBlocks = 300;

  std::vector<float> queues[kQueues];
  int64_t fill[kQueues] = {};
  std::vector<float> lines[kLines];
  int cursor[kLines] = {};
  int line_length = 0;
  int32_t events[kEvents] = {};
  int32_t last_source[kEvents] = {};
  int32_t cool_down[kEvents] = {};
};

// Allocates the six queue buffers (12000 when that fails).
int aec_apm_create(aec_apm_state* state);
void aec_apm_clear_queues(aec_apm_state* state);
// Appends count samples (16-bit for queue 3, float for the others); an
// overflow logs, calls far->overflow advance and keeps the newest 96000.
int aec_apm_push(aec_apm_state* state, aec_far_buffer* far, int queue, const void* samples, int64_t count);
// Consumers of whole blocks of the queues 0, 1, 2 and 5; a non-zero result
// stops the drain and leaves that queue as it was.
struct aec_apm_consumers {
  std::function<int(const float*, int)> main, extra1, extra2, stereo;
};
// Moves whole blocks of n samples to the consumers, queues 0 to 5 in order.
int aec_apm_drain(aec_apm_state* state, int n, const aec_apm_consumers& consumers);
// Delays samples in place by render_delay x rate / 100 samples (nothing for
// render_delay <= 0); 12000 for a line above 3 or a delay that does not fit.
int aec_apm_delay_render(aec_apm_state* state, int line, float* samples, int64_t count, int render_delay,
                         int processing_rate);
// Once per block: events 1, 2, 3 and 5 follow their source flags (index 0,
// 1, 2, 4) with the cool-down; event 4 stays 0.
void aec_apm_report(aec_apm_state* state, const int32_t sources[aec_apm_state::kEvents]);

}  // namespace orvan::dorevi
