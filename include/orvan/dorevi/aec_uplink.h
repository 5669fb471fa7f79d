/* The uplink audio processing library ("dorevi"): echo cancellation against
 * the played-out reference, then noise suppression, gate, voice detection and
 * gain control of the microphone. Plain C functions with integer results; no
 * threads, no locks: one uplink is used by one thread at a time. Audio is
 * interleaved 16-bit PCM in 10 ms chunks. */
#ifndef ORVAN_DOREVI_AEC_UPLINK_H_
#define ORVAN_DOREVI_AEC_UPLINK_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  AEC_OK = 0,
  AEC_ERR_ARGUMENT = 12000,
  AEC_ERR_STATE = 12001,
  AEC_ERR_NULL = 12002,
  AEC_ERR_SAMPLE_RATE = 12003,
  AEC_ERR_CHANNELS = 12004,
  AEC_WARN_AI_NLP_UNAVAILABLE = 12050
};

/* 34 consecutive 32-bit fields; aec_uplink_default_config gives the defaults. */
typedef struct aec_uplink_config {
  int32_t sample_rate_hz;
  int32_t processing_rate_hz;
  int32_t render_channels;
  int32_t capture_channels;
  int32_t filter_mode;
  int32_t filter_length;
  int32_t nlp_mode;
  int32_t nlp_level;
  int32_t nlp_window;
  int32_t nlp_hop;
  int32_t delay_method;
  int32_t fixed_delay_ms;
  int32_t delay_offset_ms;
  int32_t render_delay;
  int32_t peak_scale;
  int32_t delay_search_length;
  int32_t delay_hold;
  int32_t filter_constraint;
  int32_t stereo_render;
  int32_t linear_output_only;
  int32_t ai_nlp_reset_period;
  float ai_nlp_reset_factor;
  int32_t ai_nlp_budget_us;
  int32_t reserved_24;
  int32_t aec_enabled;
  int32_t scenario;
  int32_t nlp_startup_hold;
  int32_t ans_enabled;
  int32_t agc_enabled;
  int32_t hpf_enabled;
  int32_t preamp_enabled;
  float preamp_gain;
  int32_t gate_threshold;
  int32_t agc_far_end;
} aec_uplink_config;

/* Ten 32-bit words: delay in ms, delay-found flag, smoothed ERLE in dB,
 * saturation event, non-causal delay event, three reserved words, the
 * neural-stage-off flag and the last block's processing time in us. */
typedef struct aec_echo_stats {
  int32_t delay_ms;
  int32_t delay_found;
  float erle_db;
  int32_t saturation_event;
  int32_t noncausal_event;
  int32_t reserved_5;
  int32_t reserved_6;
  int32_t reserved_7;
  int32_t ai_inactive;
  int32_t block_time_us;
} aec_echo_stats;

typedef struct aec_uplink aec_uplink;

int aec_uplink_default_config(aec_uplink_config* config);
int aec_uplink_create(const aec_uplink_config* config, aec_uplink** out);
aec_uplink* aec_uplink_destroy(aec_uplink* uplink);

/* `frames` frames of render_channels interleaved samples; stream 0..3. */
int aec_uplink_process_render_audio(aec_uplink* uplink, int stream, const int16_t* samples,
                                    size_t frames);
/* `frames` frames of capture_channels interleaved samples from `in` to `out`. */
int aec_uplink_process_capture_audio(aec_uplink* uplink, const int16_t* in, int16_t* out,
                                     size_t frames, int flag);

int aec_uplink_set_agc_mode(aec_uplink* uplink, int mode);
int aec_uplink_set_ans_mode(aec_uplink* uplink, int mode);
int aec_uplink_set_ans_model(aec_uplink* uplink, const void* blob, size_t bytes);
int aec_uplink_set_capture_level(aec_uplink* uplink, int level);
int aec_uplink_get_capture_level(aec_uplink* uplink, int* out);
int aec_uplink_get_echo_stats(aec_uplink* uplink, aec_echo_stats* out);
int aec_uplink_translate_aec_error(int code);

/* The library ships no weights for its neural residual-echo stage, so
 * nlp_mode 1 and 2 create with 12050 and run the classic suppressor. A
 * caller holding a weight blob of the network's format installs it here for
 * the uplinks created afterwards (the blob is copied; NULL and 0 remove it).
 * 0, 12002 for a size without a blob, 12000 for a blob of the wrong size or
 * without the format's marker. Thread-safe. */
int aec_uplink_set_residual_weights(const void* blob, size_t bytes);

#ifdef __cplusplus
}
#endif

#endif /* ORVAN_DOREVI_AEC_UPLINK_H_ */
