#include "dorevi/render_queues.h"

#include <algorithm>
#include <new>

#include "dorevi/far_end_buffer.h"
#include "dorevi/port.h"

namespace orvan::dorevi {
namespace {

constexpr int kOk = 0, kArgument = 12000, kNull = 12002;
constexpr int64_t kQueueSamples = aec_apm_state::kQueueSamples;
constexpr int64_t kLongestDelayProduct = 9600099;  // render_delay x rate, before / 100

}  // namespace

int aec_apm_create(aec_apm_state* state) {
  if (!state) return kNull;
  try {
    for (auto& q : state->queues) q.assign(kQueueSamples, 0.0f);
  } catch (const std::bad_alloc&) {
    for (auto& q : state->queues) std::vector<float>().swap(q);
    return kArgument;
  }
  return kOk;
}

void aec_apm_clear_queues(aec_apm_state* state) {
  if (!state) return;
  std::fill(std::begin(state->fill), std::end(state->fill), 0);
}

int aec_apm_push(aec_apm_state* state, aec_far_buffer* far, int queue, const void* samples, int64_t count) {
  if (!state || !samples) return kNull;
  if (queue < 0 || queue >= aec_apm_state::kQueues || state->queues[queue].empty() || count < 0) return kArgument;
  std::vector<float>& q = state->queues[queue];
  int64_t& fill = state->fill[queue];
  int64_t skip = 0;  // input samples not kept
  if (count > kQueueSamples - fill) {
    aec_port_fprintf(stderr, "[Audio capture thread may be underrun]\n");
    aec_far_overflow_advance(far);
    if (count >= kQueueSamples) {
      fill = 0;
      skip = count - kQueueSamples;
    } else {
      const int64_t drop = fill + count - kQueueSamples;
      std::copy(q.begin() + drop, q.begin() + fill, q.begin());
      fill -= drop;
    }
  }
  const int64_t kept = count - skip;
  if (queue == 3) {
    const int16_t* pcm = static_cast<const int16_t*>(samples) + skip;
    for (int64_t i = 0; i < kept; ++i) q[static_cast<size_t>(fill + i)] = pcm[i];
  } else {
    std::copy_n(static_cast<const float*>(samples) + skip, kept, q.begin() + fill);
  }
  fill += kept;
  return kOk;
}

int aec_apm_drain(aec_apm_state* state, int n, const aec_apm_consumers& consumers) {
  if (!state) return kNull;
  if (n < 1) return kArgument;
  const std::function<int(const float*, int)>* consumer_of[aec_apm_state::kQueues] = {
      &consumers.main, &consumers.extra1, &consumers.extra2, nullptr, nullptr, &consumers.stereo};
  for (int queue = 0; queue < aec_apm_state::kQueues; ++queue) {
    std::vector<float>& q = state->queues[queue];
    int64_t& fill = state->fill[queue];
    const auto* consumer = consumer_of[queue];
    int64_t used = 0;
    if (!consumer) {
      used = fill;  // emptied unread
    } else {
      while (fill - used >= n) {
        if (*consumer) {
          if (int r = (*consumer)(q.data() + used, n); r != kOk) return r;
        }
        used += n;
      }
    }
    std::copy(q.begin() + used, q.begin() + fill, q.begin());
    fill -= used;
  }
  return kOk;
}

int aec_apm_delay_render(aec_apm_state* state, int line, float* samples, int64_t count, int render_delay,
                         int processing_rate) {
  if (!state || !samples) return kNull;
  if (line < 0 || line >= aec_apm_state::kLines) return kArgument;
  if (render_delay <= 0) return kOk;
  const int64_t product = static_cast<int64_t>(render_delay) * processing_rate;
  if (product > kLongestDelayProduct) return kArgument;
  const int length = static_cast<int>(product / 100);
  if (length != state->line_length) {
    std::vector<float> fresh[aec_apm_state::kLines];
    try {
      for (auto& l : fresh) l.assign(static_cast<size_t>(length), 0.0f);
    } catch (const std::bad_alloc&) {
      return kArgument;
    }
    for (int i = 0; i < aec_apm_state::kLines; ++i) {
      state->lines[i].swap(fresh[i]);
      state->cursor[i] = 0;
    }
    state->line_length = length;
  }
  if (length == 0) return kOk;
  std::vector<float>& l = state->lines[line];
  int& cursor = state->cursor[line];
  for (int64_t i = 0; i < count; ++i) {
    std::swap(samples[i], l[static_cast<size_t>(cursor)]);
    cursor = (cursor + 1) % length;
  }
  return kOk;
}

void aec_apm_report(aec_apm_state* state, const int32_t sources[aec_apm_state::kEvents]) {
  if (!state) return;
  for (int e = 0; e < aec_apm_state::kEvents; ++e) {
    if (state->cool_down[e] > 0) --state->cool_down[e];
    if (e == 3) {
      state->events[e] = 0;
      continue;
    }
    if (sources[e] == 0) {
      state->events[e] = 0;
    } else if (state->last_source[e] == 0 && state->cool_down[e] == 0) {
      state->events[e] = 1;
      state->cool_down[e] = aec_apm_state::kCoolDownBlocks;
    }
    state->last_source[e] = sources[e];
  }
}

}  // namespace orvan::dorevi
