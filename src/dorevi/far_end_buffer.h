// The far end (render) of one echo canceller between the render queues and
// the capture blocks that need it, block by block in three forms: the
// spectrum of the pre-emphasised far end for the linear filter (ring 0), the
// raw time block for the delay finders and the neural stage (the time
// ring), and the windowed spectrum the residual suppressor uses. Rings hold
// 512 blocks (2.048 s at 4 ms); counts only grow and count c lives in slot
// c mod 512. A full ring drops its oldest block, an empty one is read as
// silence. Codes of the library (0, 12000..12002).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dorevi/fft.h"

namespace orvan::dorevi {

struct aec_far_buffer {
  static constexpr int kSlots = 512;
  static constexpr int kRings = 5;
  static constexpr int kMaxBlock = 192;
  static constexpr int kPairCapacity = 128;
  static constexpr int kCaptureCapacity = 64;
  static constexpr int kSuppressorDelay = 32;
  static constexpr int kNeuralLine = 2048;

  struct Ring {
    std::vector<float> re, im;  // kSlots x (N + 1)
    int64_t write = 0, read = 0, oldest = 0;
  };

  int n = 0;             // block size N
  int window = 0;        // suppressor window W
  // Whether the suppressor reads its far spectra from here (its STFT front
  // end transforms the far time blocks itself): without a reader none are
  // made.
  bool suppressor_spectra_read = true;
  Ring rings[kRings];    // 0 far spectra, 1-2 extra references, 3 markers, 4 second channel
  std::vector<float> staging, stereo_staging;  // previous and current raw block
  int32_t delay_samples = 0;
  int64_t align_moves = 0;
  int64_t time_cursor = 0;
  // Pairing of far time indices with capture blocks in arrival order.
  std::vector<int64_t> pair_indices;
  int pair_read = 0, pair_count = 0;
  std::vector<float> capture_blocks;
  int capture_read = 0, capture_count = 0;
  std::vector<float> previous_emphasised, stereo_previous_emphasised;
  float stereo_emphasis_state = 0;
  std::vector<float> time_ring;  // kSlots x kMaxBlock raw far blocks
  std::vector<float> extra_staging[2];
  int extra_fill[2] = {0, 0};
  std::vector<float> suppressor_line;        // newest W far samples
  std::vector<float> suppressor_spectra;     // kSlots x 1024 packed spectra
  std::vector<float> suppressor_delay;       // kSuppressorDelay x 1024
  std::vector<float> neural_line;            // kNeuralLine
  std::vector<float> energies;               // kSlots block energies
  float last_energy = 0;                     // energy of the block last read
  aec_native_fft* fft = nullptr;             // size 2N
  aec_dsp_fft* suppressor_fft = nullptr;     // size W when W != 2N
  std::vector<float> scratch;
  ~aec_far_buffer();
};

// N in 1..192 and the suppressor window W (2..1024, else 2N is used).
int aec_far_create(int n, int window, std::unique_ptr<aec_far_buffer>* out);

// A new suppressor window (the suppressor was rebuilt): its time line and
// spectra start again from silence.
void aec_far_set_window(aec_far_buffer* b, int window);
// Whether the suppressor reads the spectra (a change starts them again from
// silence).
void aec_far_set_spectra_read(aec_far_buffer* b, bool read);
// One block of N far samples (queue 0); `emphasis` is the canceller's far
// pre-emphasis coefficient and `state` its state.
int aec_feed_far_block(aec_far_buffer* b, const float* block, int n, float emphasis, float* state);
// One block of the second render channel (queue 5) into ring 4.
int aec_feed_far_stereo_block(aec_far_buffer* b, const float* block, int n, float emphasis);
// Raw samples of an extra reference into ring 1 or 2.
int aec_push_extra_ref(aec_far_buffer* b, int ring, const float* samples, int count);
// The writer ran ahead of the reader: every ring skips one block.
void aec_far_overflow_advance(aec_far_buffer* b);

// Reads n (1..N+1) bins of ring 0 at its read count and advances it; 12001
// when ring 0 is empty.
int aec_far_read_main(aec_far_buffer* b, float* re, float* im, int n);
int aec_far_read_stereo(aec_far_buffer* b, float* re, float* im, int n);
int aec_far_pop(aec_far_buffer* b, int ring, float* out, int n);
int64_t aec_far_available_blocks(const aec_far_buffer* b, int ring);
// Moves a ring's read count by delta within [write - 512, write] (12000
// otherwise); ring 0 takes ring 4 along when it can.
int aec_far_move(aec_far_buffer* b, int ring, int64_t delta);
// Moves the far time cursor, clamped to ring 0's valid window.
void aec_far_r288_move(aec_far_buffer* b, int64_t delta);
int32_t aec_far_delay_samples(const aec_far_buffer* b);
void aec_far_add_delay_samples(aec_far_buffer* b, int32_t delta);
void aec_far_note_align_move(aec_far_buffer* b, int64_t moves);
// Ring 0 read count minus alignment moves: the far position before alignment.
int64_t aec_far_time_cursor(const aec_far_buffer* b);

// N samples of the raw far block of a block count (zeros when it is
// negative or no longer held).
void aec_far_time_at(const aec_far_buffer* b, int64_t index, float* out);
void aec_far_read_sxx_time(const aec_far_buffer* b, float* out);
void aec_far_read_headset_time(const aec_far_buffer* b, float* out);
void aec_far_read_time(const aec_far_buffer* b, float* out);
// p: the linear filter's peak partition.
void aec_far_read_ai_time(const aec_far_buffer* b, int peak, float* out);
void aec_far_read_ai_time_shift(aec_far_buffer* b, int peak, float* out);

// Pairs the capture block with far time indices in arrival order; up to max
// pairs of (index, capture block of n samples) out.
int aec_far_pair(aec_far_buffer* b, const float* capture, int n, int64_t* out_indices, float* out_blocks, int max);
// The suppressor's far spectrum (W/2+1 bins in zeroed arrays) at the
// filter's peak partition `peak` of `partitions`.
void aec_far_nlp_spectrum(aec_far_buffer* b, int peak, int partitions, float* re, float* im);

}  // namespace orvan::dorevi
