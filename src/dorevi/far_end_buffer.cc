#include "dorevi/far_end_buffer.h"

#include <algorithm>
#include <cmath>

#include "dorevi/port.h"

namespace orvan::dorevi {
namespace {

constexpr int kOk = 0, kArgument = 12000, kState = 12001, kNull = 12002;
constexpr int kSlots = aec_far_buffer::kSlots;
constexpr int kSpectrum = 1024;  // floats per suppressor spectrum slot
constexpr int kPairLimit = 100;
constexpr int kCaptureLimit = 50;

// Counts below 0 (read pointers moved back before the first block) map
// into the ring too.
size_t Slot(int64_t count) { return static_cast<size_t>(((count % kSlots) + kSlots) % kSlots); }

// The residual suppressor's window over W samples.
float SuppressorWindow(int i, int w) {
  if (i < 0 || i >= w) return 0.0f;
  if (w == 128 || w == 256 || w == 512 || w == 1024) {
    return static_cast<float>(std::sqrt(128.0 / w) * std::sin(M_PI * i / w));
  }
  return static_cast<float>(std::sin(M_PI * (i + 0.5) / w));
}

// Direct DFT of the packed layout, for suppressor windows no setup covers.
void DirectPacked(const float* in, float* out, int n) {
  for (int k = 0; k <= n / 2; ++k) {
    double c = 0, s = 0;
    for (int j = 0; j < n; ++j) {
      const double a = -2.0 * M_PI * static_cast<double>(k) * j / n;
      c += in[j] * std::cos(a);
      s += in[j] * std::sin(a);
    }
    if (k == 0) {
      out[0] = static_cast<float>(c);
    } else if (k == n / 2) {
      out[1] = static_cast<float>(c);
    } else {
      out[2 * k] = static_cast<float>(c);
      out[2 * k + 1] = static_cast<float>(-s);
    }
  }
}

// Stores a spectrum in ring r, dropping the oldest block when it is full.
void WriteRing(aec_far_buffer* b, int r, const float* re, const float* im, bool full_at_512) {
  aec_far_buffer::Ring& ring = b->rings[r];
  const int64_t held = ring.write - ring.read;
  if (full_at_512 ? held >= kSlots : held > kSlots - 1) aec_far_overflow_advance(b);
  const size_t bins = static_cast<size_t>(b->n + 1);
  std::copy_n(re, bins, ring.re.begin() + static_cast<long>(Slot(ring.write) * bins));
  std::copy_n(im, bins, ring.im.begin() + static_cast<long>(Slot(ring.write) * bins));
  ++ring.write;
  ring.oldest = ring.write - kSlots;
  ring.read = std::max(ring.read, ring.oldest);
}

// Staging, pre-emphasis and the 2N-point spectrum of one block; returns the
// raw 2N samples in `raw` (previous block, then this one).
void BlockSpectrum(aec_far_buffer* b, std::vector<float>& staging, std::vector<float>& previous, const float* block,
                   float emphasis, float* state, float* re, float* im) {
  const int n = b->n;
  std::copy(staging.begin() + n, staging.begin() + 2 * n, staging.begin());
  std::copy_n(block, n, staging.begin() + n);
  float* x = b->scratch.data();
  std::copy(previous.begin(), previous.begin() + n, x);
  float s = *state;
  for (int i = 0; i < n; ++i) {
    const float v = block[i] - emphasis * s;
    s = block[i];
    x[n + i] = v;
  }
  *state = s;
  std::copy_n(x + n, n, previous.begin());
  if (b->fft) {
    aec_native_fft_forward(b->fft, x, re, im, 2 * n);
  } else {
    // Direct DFT with the imaginary parts of bin 0 and bin N at 0.
    for (int k = 0; k <= n; ++k) {
      double c = 0, si = 0;
      for (int j = 0; j < 2 * n; ++j) {
        const double a = -M_PI * static_cast<double>(k) * j / n;
        c += x[j] * std::cos(a);
        si += x[j] * std::sin(a);
      }
      re[k] = static_cast<float>(c);
      im[k] = k == 0 || k == n ? 0.0f : static_cast<float>(si);
    }
  }
}

}  // namespace

aec_far_buffer::~aec_far_buffer() {
  aec_native_fft_destroy(fft);
  aec_dsp_real_fft_destroy(suppressor_fft);
}

int aec_far_create(int n, int window, std::unique_ptr<aec_far_buffer>* out) {
  if (!out) return kNull;
  out->reset();
  if (n < 1 || n > aec_far_buffer::kMaxBlock) return kArgument;
  auto b = std::make_unique<aec_far_buffer>();
  b->n = n;
  b->window = window >= 2 && window <= kSpectrum ? window : 2 * n;
  const size_t bins = static_cast<size_t>(n + 1);
  for (auto& ring : b->rings) {
    ring.re.assign(kSlots * bins, 0.0f);
    ring.im.assign(kSlots * bins, 0.0f);
  }
  // Both staging fills start at N: the first block pairs with silence.
  b->staging.assign(static_cast<size_t>(2 * n), 0.0f);
  b->stereo_staging.assign(static_cast<size_t>(2 * n), 0.0f);
  b->pair_indices.assign(aec_far_buffer::kPairCapacity, 0);
  b->capture_blocks.assign(static_cast<size_t>(aec_far_buffer::kCaptureCapacity * aec_far_buffer::kMaxBlock), 0.0f);
  b->previous_emphasised.assign(aec_far_buffer::kMaxBlock, 0.0f);
  b->stereo_previous_emphasised.assign(aec_far_buffer::kMaxBlock, 0.0f);
  b->time_ring.assign(static_cast<size_t>(kSlots * aec_far_buffer::kMaxBlock), 0.0f);
  for (auto& s : b->extra_staging) s.assign(static_cast<size_t>(2 * aec_far_buffer::kMaxBlock), 0.0f);
  b->suppressor_line.assign(kSpectrum, 0.0f);
  b->suppressor_spectra.assign(static_cast<size_t>(kSlots * kSpectrum), 0.0f);
  b->suppressor_delay.assign(static_cast<size_t>(aec_far_buffer::kSuppressorDelay * kSpectrum), 0.0f);
  b->neural_line.assign(aec_far_buffer::kNeuralLine, 0.0f);
  b->energies.assign(kSlots, 0.0f);
  b->scratch.assign(2 * kSpectrum, 0.0f);
  b->fft = aec_native_fft_create(2 * n);
  if (!b->fft) return kState;
  if (b->window != 2 * n) aec_dsp_real_fft_create(b->window, &b->suppressor_fft);  // null: direct DFT
  *out = std::move(b);
  return kOk;
}

void aec_far_set_spectra_read(aec_far_buffer* b, bool read) {
  if (!b || b->suppressor_spectra_read == read) return;
  b->suppressor_spectra_read = read;
  std::fill(b->suppressor_line.begin(), b->suppressor_line.end(), 0.0f);
  std::fill(b->suppressor_spectra.begin(), b->suppressor_spectra.end(), 0.0f);
  std::fill(b->suppressor_delay.begin(), b->suppressor_delay.end(), 0.0f);
}

void aec_far_set_window(aec_far_buffer* b, int window) {
  if (!b) return;
  const int w = window >= 2 && window <= kSpectrum ? window : 2 * b->n;
  if (w == b->window) return;
  b->window = w;
  aec_dsp_real_fft_destroy(b->suppressor_fft);
  b->suppressor_fft = nullptr;
  if (w != 2 * b->n) aec_dsp_real_fft_create(w, &b->suppressor_fft);
  std::fill(b->suppressor_line.begin(), b->suppressor_line.end(), 0.0f);
  std::fill(b->suppressor_spectra.begin(), b->suppressor_spectra.end(), 0.0f);
  std::fill(b->suppressor_delay.begin(), b->suppressor_delay.end(), 0.0f);
}

int aec_feed_far_block(aec_far_buffer* b, const float* block, int n, float emphasis, float* state) {
  if (!b || !block || !state) return kNull;
  if (n != b->n || 2 * n < 2 || 2 * n > 2 * aec_far_buffer::kMaxBlock) return kArgument;
  float re[aec_far_buffer::kMaxBlock + 1], im[aec_far_buffer::kMaxBlock + 1];
  BlockSpectrum(b, b->staging, b->previous_emphasised, block, emphasis, state, re, im);
  // Ring 3 only counts blocks.
  aec_far_buffer::Ring& marker = b->rings[3];
  if (marker.write - marker.read > kSlots - 1) aec_far_overflow_advance(b);
  marker.re[Slot(marker.write) * static_cast<size_t>(n + 1)] = block[0];
  ++marker.write;
  marker.oldest = marker.write - kSlots;
  // Energy of the 2N raw samples and the raw block, at ring 0's write slot.
  float energy = 0;
  for (int i = 0; i < 2 * n; ++i) energy += b->staging[static_cast<size_t>(i)] * b->staging[static_cast<size_t>(i)];
  const int64_t write = b->rings[0].write;
  b->energies[Slot(write)] = energy;
  std::copy_n(block, n, b->time_ring.begin() + static_cast<long>(Slot(write) * aec_far_buffer::kMaxBlock));
  WriteRing(b, 0, re, im, true);
  if (!b->suppressor_spectra_read) return kOk;
  // The suppressor's windowed spectrum of the newest W far samples.
  const int w = b->window;
  std::vector<float>& line = b->suppressor_line;
  if (w > n) {
    std::copy(line.begin() + n, line.begin() + w, line.begin());
    std::copy_n(block, n, line.begin() + (w - n));
  } else {
    std::copy_n(block + (n - w), w, line.begin());
  }
  float* windowed = b->scratch.data();
  for (int i = 0; i < w; ++i) windowed[i] = line[static_cast<size_t>(i)] * SuppressorWindow(i, w);
  float* slot = b->suppressor_spectra.data() + Slot(b->rings[0].write - 1) * kSpectrum;
  if (w == 2 * n) {
    float sre[aec_far_buffer::kMaxBlock + 1], sim[aec_far_buffer::kMaxBlock + 1];
    aec_native_fft_forward(b->fft, windowed, sre, sim, w);
    slot[0] = sre[0];
    slot[1] = sre[n];
    for (int k = 1; k < n; ++k) {
      slot[2 * k] = sre[k];
      slot[2 * k + 1] = sim[k];
    }
  } else {
    if (!b->suppressor_fft || aec_dsp_real_fft(b->suppressor_fft, windowed, slot, w) != kOk) {
      DirectPacked(windowed, slot, w);
    }
    // The slots hold Im, not the packed layout's -Im.
    for (int k = 1; k < w / 2; ++k) slot[2 * k + 1] = -slot[2 * k + 1];
  }
  return kOk;
}

int aec_feed_far_stereo_block(aec_far_buffer* b, const float* block, int n, float emphasis) {
  if (!b || !block) return kNull;
  if (n != b->n) return kArgument;
  float re[aec_far_buffer::kMaxBlock + 1], im[aec_far_buffer::kMaxBlock + 1];
  BlockSpectrum(b, b->stereo_staging, b->stereo_previous_emphasised, block, emphasis, &b->stereo_emphasis_state, re,
                im);
  WriteRing(b, 4, re, im, false);
  return kOk;
}

int aec_push_extra_ref(aec_far_buffer* b, int ring, const float* samples, int count) {
  if (!b || !samples) return kNull;
  if ((ring != 1 && ring != 2) || count < 0) return kArgument;
  const int n = b->n;
  std::vector<float>& staging = b->extra_staging[ring - 1];
  int& fill = b->extra_fill[ring - 1];
  std::vector<float> re(static_cast<size_t>(n + 1), 0.0f), im(static_cast<size_t>(n + 1), 0.0f);
  for (int i = 0; i < count; ++i) {
    staging[static_cast<size_t>(fill++)] = samples[i];
    if (fill < 2 * n) continue;
    std::copy_n(staging.begin(), n, re.begin());
    WriteRing(b, ring, re.data(), im.data(), true);
    std::copy(staging.begin() + n, staging.begin() + 2 * n, staging.begin());
    fill = n;
  }
  return kOk;
}

void aec_far_overflow_advance(aec_far_buffer* b) {
  if (!b) return;
  aec_far_r288_move(b, 1);
  for (auto& ring : b->rings) {
    if (ring.read == ring.write) ++ring.write;
    ++ring.read;
  }
  aec_port_fprintf(stderr, "AEC_Buffer, MoveFarReadPtr by 1 block since far buffers are full\n");
}

int aec_far_read_main(aec_far_buffer* b, float* re, float* im, int n) {
  if (!b || !re || !im) return kNull;
  if (n < 1 || n > b->n + 1) return kArgument;
  aec_far_buffer::Ring& ring = b->rings[0];
  if (ring.read >= ring.write) return kState;
  const size_t at = Slot(ring.read) * static_cast<size_t>(b->n + 1);
  std::copy_n(ring.re.begin() + static_cast<long>(at), n, re);
  std::copy_n(ring.im.begin() + static_cast<long>(at), n, im);
  b->last_energy = b->energies[Slot(ring.read)];
  ++ring.read;
  if (b->rings[3].read < b->rings[3].write) ++b->rings[3].read;
  return kOk;
}

int aec_far_read_stereo(aec_far_buffer* b, float* re, float* im, int n) {
  if (!b || !re || !im) return kNull;
  if (n < 1 || n > b->n + 1) return kArgument;
  aec_far_buffer::Ring& ring = b->rings[4];
  if (ring.read >= ring.write) return kState;
  const size_t at = Slot(ring.read) * static_cast<size_t>(b->n + 1);
  std::copy_n(ring.re.begin() + static_cast<long>(at), n, re);
  std::copy_n(ring.im.begin() + static_cast<long>(at), n, im);
  ++ring.read;
  return kOk;
}

int aec_far_pop(aec_far_buffer* b, int ring_index, float* out, int n) {
  if (!b || !out) return kNull;
  if ((ring_index != 1 && ring_index != 2) || n < 1 || n > b->n + 1) return kArgument;
  aec_far_buffer::Ring& ring = b->rings[ring_index];
  if (ring.read >= ring.write) return kState;
  std::copy_n(ring.re.begin() + static_cast<long>(Slot(ring.read) * static_cast<size_t>(b->n + 1)), n, out);
  ++ring.read;
  return kOk;
}

int64_t aec_far_available_blocks(const aec_far_buffer* b, int ring) {
  if (!b || ring < 0 || ring > 3) return 0;
  return b->rings[ring].write - b->rings[ring].read;
}

int aec_far_move(aec_far_buffer* b, int ring_index, int64_t delta) {
  if (!b) return kNull;
  if (ring_index < 0 || ring_index > 3) return kArgument;
  aec_far_buffer::Ring& ring = b->rings[ring_index];
  const int64_t target = ring.read + delta;
  if (target < ring.write - kSlots || target > ring.write) return kArgument;
  ring.read = target;
  if (ring_index == 0) {
    aec_far_buffer::Ring& second = b->rings[4];
    const int64_t t = second.read + delta;
    if (t >= second.write - kSlots && t <= second.write) second.read = t;
  }
  return kOk;
}

void aec_far_r288_move(aec_far_buffer* b, int64_t delta) {
  if (!b) return;
  const int64_t write = b->rings[0].write;
  b->time_cursor = std::clamp(b->time_cursor + delta, write - kSlots, write);
}

int32_t aec_far_delay_samples(const aec_far_buffer* b) { return b ? b->delay_samples : 0; }
void aec_far_add_delay_samples(aec_far_buffer* b, int32_t delta) {
  if (b) b->delay_samples += delta;
}
void aec_far_note_align_move(aec_far_buffer* b, int64_t moves) {
  if (b) b->align_moves += moves;
}
int64_t aec_far_time_cursor(const aec_far_buffer* b) { return b ? b->rings[0].read - b->align_moves : 0; }

void aec_far_time_at(const aec_far_buffer* b, int64_t index, float* out) {
  if (!b || !out) return;
  if (index < 0 || index < b->rings[0].oldest || index >= b->rings[0].write) {
    std::fill_n(out, b->n, 0.0f);
    return;
  }
  std::copy_n(b->time_ring.begin() + static_cast<long>(Slot(index) * aec_far_buffer::kMaxBlock), b->n, out);
}

void aec_far_read_sxx_time(const aec_far_buffer* b, float* out) { aec_far_time_at(b, b->rings[0].read - 2, out); }
void aec_far_read_headset_time(const aec_far_buffer* b, float* out) {
  aec_far_time_at(b, b->rings[0].read - b->align_moves - 2, out);
}
void aec_far_read_time(const aec_far_buffer* b, float* out) {
  aec_far_time_at(b, b->rings[0].read - b->align_moves - 1, out);
}
void aec_far_read_ai_time(const aec_far_buffer* b, int peak, float* out) {
  aec_far_time_at(b, b->rings[0].read - 1 - std::max(peak, 1), out);
}

void aec_far_read_ai_time_shift(aec_far_buffer* b, int peak, float* out) {
  if (!b || !out) return;
  const int n = b->n;
  std::vector<float>& line = b->neural_line;
  aec_far_time_at(b, b->rings[0].read - 2, line.data());
  const int p = std::max(peak, 1);
  const int offset = p * n > aec_far_buffer::kNeuralLine ? aec_far_buffer::kNeuralLine - n : (p - 1) * n;
  std::copy_n(line.begin() + offset, n, out);
  // Older blocks move back one block; the oldest end drops off.
  std::copy_backward(line.begin(), line.end() - n, line.end());
}

int aec_far_pair(aec_far_buffer* b, const float* capture, int n, int64_t* out_indices, float* out_blocks, int max) {
  if (!b || !capture || !out_indices || !out_blocks) return 0;
  if (b->pair_count > kPairLimit) {
    b->pair_count = b->pair_read = 0;
    return 0;
  }
  if (b->capture_count > kCaptureLimit) {
    b->capture_count = b->capture_read = 0;
    return 0;
  }
  const int64_t write = b->rings[0].write;
  b->time_cursor = std::max(b->time_cursor, write - kSlots);
  while (b->time_cursor < write && b->pair_count < aec_far_buffer::kPairCapacity) {
    b->pair_indices[static_cast<size_t>((b->pair_read + b->pair_count) % aec_far_buffer::kPairCapacity)] = b->time_cursor++;
    ++b->pair_count;
  }
  if (b->capture_count < aec_far_buffer::kCaptureCapacity) {
    const int slot = (b->capture_read + b->capture_count) % aec_far_buffer::kCaptureCapacity;
    std::copy_n(capture, std::min(n, static_cast<int>(aec_far_buffer::kMaxBlock)),
                b->capture_blocks.begin() + slot * aec_far_buffer::kMaxBlock);
    ++b->capture_count;
  }
  int made = 0;
  while (b->pair_count > 0 && b->capture_count > 0 && made < max) {
    out_indices[made] = b->pair_indices[static_cast<size_t>(b->pair_read)];
    b->pair_read = (b->pair_read + 1) % aec_far_buffer::kPairCapacity;
    --b->pair_count;
    std::copy_n(b->capture_blocks.begin() + b->capture_read * aec_far_buffer::kMaxBlock, n,
                out_blocks + static_cast<size_t>(made) * aec_far_buffer::kMaxBlock);
    b->capture_read = (b->capture_read + 1) % aec_far_buffer::kCaptureCapacity;
    --b->capture_count;
    ++made;
  }
  return made;
}

void aec_far_nlp_spectrum(aec_far_buffer* b, int peak, int partitions, float* re, float* im) {
  if (!b || !re || !im) return;
  const int w = b->window;
  const aec_far_buffer::Ring& ring = b->rings[0];
  float* head = b->suppressor_delay.data();
  if (ring.read > 0 && ring.read > ring.oldest) {
    std::copy_n(b->suppressor_spectra.begin() + static_cast<long>(Slot(ring.read - 1) * kSpectrum), kSpectrum, head);
  } else {
    std::fill_n(head, kSpectrum, 0.0f);
  }
  const int count = std::clamp(partitions, 1, aec_far_buffer::kSuppressorDelay);
  const int entry = std::min(std::max(peak, 0), count - 1);
  const float* packed = b->suppressor_delay.data() + static_cast<size_t>(entry) * kSpectrum;
  re[0] = packed[0];
  re[w / 2] = packed[1];
  for (int k = 1; k < w / 2; ++k) {
    re[k] = packed[2 * k];
    im[k] = packed[2 * k + 1];
  }
  if (count > 1) {
    std::copy_backward(b->suppressor_delay.begin(), b->suppressor_delay.end() - kSpectrum, b->suppressor_delay.end());
  }
}

}  // namespace orvan::dorevi
