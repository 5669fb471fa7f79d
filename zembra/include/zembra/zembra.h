/* libzembra: echo suppression for 10 ms frames of interleaved signed 16-bit
 * PCM. One instance holds one audio-processing pipeline (AEC3, and in the
 * full variant also a high-pass filter, noise suppression and an adaptive
 * digital gain) for one sample rate and channel layout.
 *
 * Threads: the library starts no threads and takes no locks. One thread may
 * feed render frames while another processes capture frames; render feeds
 * must not overlap each other, nor capture calls each other, and
 * zembra_destroy must not overlap any other call on the same instance. */
#ifndef ZEMBRA_ZEMBRA_H_
#define ZEMBRA_ZEMBRA_H_

#include <stdint.h>

#if defined(__GNUC__)
#define ZEMBRA_EXPORT __attribute__((visibility("default")))
#else
#define ZEMBRA_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zembra zembra;

/* Sample rates accepted by the create functions; any other gives NULL. */
#define ZEMBRA_SAMPLE_RATES_HZ {8000, 16000, 24000, 32000, 44100, 48000}
/* Channel counts accepted for render (1..8) and for capture of the full
 * variant (1 or 2); zembra_create's capture is mono. */
#define ZEMBRA_MAX_RENDER_CHANNELS 8

/* A new instance with mono capture, or NULL for an unsupported rate or
 * render channel count, a model file that is missing, malformed or not a
 * network the estimator can run, or a pipeline that could not be built.
 * model_path NULL or "" means no neural residual echo estimator. tuned
 * nonzero selects the tuned dominant-near-end detection of the echo
 * canceller. */
ZEMBRA_EXPORT zembra* zembra_create(int sample_rate_hz, int render_channels,
                                    const char* model_path, int tuned);

/* As zembra_create, with capture_channels 1 or 2 (anything else: NULL) and
 * the full pipeline: high-pass filter, moderate noise suppression and an
 * adaptive digital gain controller besides the echo canceller. */
ZEMBRA_EXPORT zembra* zembra_create_full(int sample_rate_hz, int render_channels,
                                         int capture_channels, const char* model_path,
                                         int tuned);

/* 1 when the instance runs the neural residual echo estimator, else 0 (also
 * for NULL). A good model file in a build whose libwebrtc lacks the
 * estimator's hook gives an instance that answers 0 here: the echo canceller
 * runs alone. */
ZEMBRA_EXPORT int zembra_has_model(const zembra* z);

/* One render (far-end) frame of samples_per_channel * render_channels
 * interleaved samples; samples_per_channel must be sample_rate_hz / 100.
 * The caller's buffer is only read. 0, or -1 (wrong length, NULL argument,
 * processing error). */
ZEMBRA_EXPORT int zembra_feed_render(zembra* z, const int16_t* render, int samples_per_channel);

/* One capture (near-end) frame from `in` to `out` (each samples_per_channel *
 * capture_channels interleaved samples). 0, or -1 with neither buffer
 * touched for a wrong length or a NULL argument, -1 for a processing error. */
ZEMBRA_EXPORT int zembra_process_capture(zembra* z, const int16_t* in, int16_t* out,
                                         int samples_per_channel);

/* Render-to-capture delay hint in milliseconds, used from the next capture
 * frame on. NULL is ignored. */
ZEMBRA_EXPORT void zembra_set_delay_ms(zembra* z, int delay_ms);

/* Frees the instance; NULL is ignored. */
ZEMBRA_EXPORT void zembra_destroy(zembra* z);

#ifdef __cplusplus
}
#endif

#endif /* ZEMBRA_ZEMBRA_H_ */
