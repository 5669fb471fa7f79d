/* The C API as a C program sees it: every function, its refusals and the
 * model-file paths. Exits 0 when every check passed. */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "synthetic_model.h"
#include "zembra/zembra.h"

static int failures = 0;

#define CHECK(cond, ...)                                          \
  do {                                                            \
    if (!(cond)) {                                                \
      ++failures;                                                 \
      fprintf(stderr, "%s:%d: failed: %s: ", __FILE__, __LINE__, #cond); \
      fprintf(stderr, __VA_ARGS__);                               \
      fputc('\n', stderr);                                        \
    }                                                             \
  } while (0)

static char folder[] = "/tmp/zembra-api-test-XXXXXX";

static void model_path(char* out, size_t size, const char* name) {
  snprintf(out, size, "%s/%s.tflite", folder, name);
}

/* Both create functions, on the same arguments (mono capture for full). */
static zembra* create_either(int full, int rate, int render_channels, const char* model) {
  return full ? zembra_create_full(rate, render_channels, 1, model, 0)
              : zembra_create(rate, render_channels, model, 0);
}

static void no_model_means_no_estimator(void) {
  const char* const paths[] = {NULL, ""};
  for (int full = 0; full < 2; ++full) {
    for (int i = 0; i < 2; ++i) {
      zembra* z = create_either(full, 48000, 1, paths[i]);
      CHECK(z != NULL, "full=%d path=%s", full, paths[i] ? "\"\"" : "NULL");
      CHECK(zembra_has_model(z) == 0, "full=%d", full);
      zembra_destroy(z);
    }
  }
}

/* A well-formed model is read and checked; this libwebrtc has no estimator
 * hook, so the instance runs the echo canceller alone and says so. */
static void well_formed_model_is_accepted_without_estimator(void) {
  char path[256];
  model_path(path, sizeof path, "valid");
  CHECK(synthetic_model_write(SYNTHETIC_MODEL_VALID, path) == 0, "write %s", path);
  for (int full = 0; full < 2; ++full) {
    for (int tuned = 0; tuned < 2; ++tuned) {
      zembra* z = full ? zembra_create_full(48000, 2, 2, path, tuned)
                       : zembra_create(48000, 2, path, tuned);
      CHECK(z != NULL, "full=%d tuned=%d", full, tuned);
      CHECK(zembra_has_model(z) == 0, "full=%d: estimator reported without its hook", full);
      zembra_destroy(z);
    }
  }
}

static void bad_model_files_make_creation_fail(void) {
  char path[256];
  for (int full = 0; full < 2; ++full) {
    model_path(path, sizeof path, "missing");
    CHECK(create_either(full, 48000, 1, path) == NULL, "full=%d missing file", full);
    CHECK(create_either(full, 48000, 1, folder) == NULL, "full=%d a folder", full);
  }
  for (int kind = 0; kind < SYNTHETIC_MODEL_KIND_COUNT; ++kind) {
    if (kind == SYNTHETIC_MODEL_VALID) continue;
    const char* name = synthetic_model_name((enum synthetic_model_kind)kind);
    model_path(path, sizeof path, name);
    CHECK(synthetic_model_write((enum synthetic_model_kind)kind, path) == 0, "write %s", name);
    for (int full = 0; full < 2; ++full) {
      zembra* z = create_either(full, 48000, 1, path);
      CHECK(z == NULL, "full=%d model '%s' accepted", full, name);
      zembra_destroy(z);
    }
  }
}

static void full_variant_takes_one_or_two_capture_channels(void) {
  const struct { int channels; int accepted; } cases[] = {
      {-1, 0}, {0, 0}, {1, 1}, {2, 1}, {3, 0}, {INT_MAX, 0}};
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    zembra* z = zembra_create_full(48000, 1, cases[i].channels, NULL, 0);
    CHECK((z != NULL) == cases[i].accepted, "capture channels %d", cases[i].channels);
    zembra_destroy(z);
  }
}

static void unsupported_rates_and_render_channels_are_refused(void) {
  const struct { int rate; int render_channels; int accepted; } cases[] = {
      {8000, 1, 1},  {16000, 1, 1},   {24000, 1, 1},  {32000, 1, 1},  {44100, 1, 1},
      {48000, 1, 1}, {48000, 8, 1},   {0, 1, 0},      {-48000, 1, 0}, {7999, 1, 0},
      {22050, 1, 0}, {44101, 1, 0},   {96000, 1, 0},  {INT_MAX, 1, 0}, {48000, 0, 0},
      {48000, -1, 0}, {48000, 9, 0},  {48000, INT_MAX, 0}, {48000, INT_MIN, 0}};
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    for (int full = 0; full < 2; ++full) {
      zembra* z = create_either(full, cases[i].rate, cases[i].render_channels, NULL);
      CHECK((z != NULL) == cases[i].accepted, "full=%d rate %d render channels %d", full,
            cases[i].rate, cases[i].render_channels);
      if (z) {
        /* Every accepted rate processes its own 10 ms frames. */
        int frames = cases[i].rate / 100;
        int16_t* render = calloc((size_t)frames * (size_t)cases[i].render_channels, 2);
        int16_t* in = calloc((size_t)frames, 2);
        int16_t* out = calloc((size_t)frames, 2);
        CHECK(zembra_feed_render(z, render, frames) == 0, "rate %d render", cases[i].rate);
        CHECK(zembra_process_capture(z, in, out, frames) == 0, "rate %d capture", cases[i].rate);
        free(render);
        free(in);
        free(out);
      }
      zembra_destroy(z);
    }
  }
}

/* At 44.1 kHz a frame is 441 samples per channel; any other length is
 * refused and leaves the output as it was. */
static void frame_length_is_rate_over_hundred(void) {
  enum { kMax = 2 * 500 };
  int16_t render[kMax], in[kMax], out[kMax];
  for (int i = 0; i < kMax; ++i) render[i] = in[i] = (int16_t)(i * 37);
  const struct { int samples; int result; } cases[] = {
      {441, 0}, {440, -1}, {442, -1}, {0, -1}, {-441, -1}, {INT_MAX, -1}};
  for (int full = 0; full < 2; ++full) {
    zembra* z = full ? zembra_create_full(44100, 2, 2, NULL, 1) : zembra_create(44100, 2, NULL, 1);
    CHECK(z != NULL, "full=%d", full);
    if (!z) continue;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
      for (int k = 0; k < kMax; ++k) out[k] = 0x5a5a;
      CHECK(zembra_feed_render(z, render, cases[i].samples) == cases[i].result,
            "full=%d render %d samples", full, cases[i].samples);
      CHECK(zembra_process_capture(z, in, out, cases[i].samples) == cases[i].result,
            "full=%d capture %d samples", full, cases[i].samples);
      if (cases[i].result != 0) {
        int untouched = 1;
        for (int k = 0; k < kMax; ++k) untouched &= out[k] == 0x5a5a;
        CHECK(untouched, "full=%d: refused capture wrote its output", full);
      }
    }
    zembra_destroy(z);
  }
}

static void render_buffer_is_only_read(void) {
  enum { kSamples = 480 * 2 };
  int16_t render[kSamples], before[kSamples];
  zembra* z = zembra_create(48000, 2, NULL, 0);
  CHECK(z != NULL, "create");
  for (int frame = 0; z && frame < 20; ++frame) {
    for (int i = 0; i < kSamples; ++i) render[i] = (int16_t)((i * 7919 + frame * 104729) % 20000);
    memcpy(before, render, sizeof render);
    CHECK(zembra_feed_render(z, render, 480) == 0, "frame %d", frame);
    CHECK(memcmp(before, render, sizeof render) == 0, "frame %d: render buffer changed", frame);
  }
  zembra_destroy(z);
}

static void null_arguments_are_harmless(void) {
  int16_t buffer[480] = {0};
  CHECK(zembra_feed_render(NULL, buffer, 480) == -1, "feed NULL handle");
  CHECK(zembra_process_capture(NULL, buffer, buffer, 480) == -1, "process NULL handle");
  CHECK(zembra_has_model(NULL) == 0, "has_model NULL");
  zembra_set_delay_ms(NULL, 40);
  zembra_destroy(NULL);

  zembra* z = zembra_create(48000, 1, NULL, 0);
  CHECK(z != NULL, "create");
  CHECK(zembra_feed_render(z, NULL, 480) == -1, "feed NULL buffer");
  CHECK(zembra_process_capture(z, NULL, buffer, 480) == -1, "process NULL in");
  CHECK(zembra_process_capture(z, buffer, NULL, 480) == -1, "process NULL out");
  zembra_destroy(z);
}

/* Any delay, including none, zero and negative ones, keeps frames flowing. */
static void delay_may_be_set_at_any_time(void) {
  const int delays[] = {0, 40, -5, 0, 500, INT_MAX, INT_MIN, 40};
  int16_t render[480], in[480], out[480];
  for (int i = 0; i < 480; ++i) render[i] = in[i] = (int16_t)((i % 48) * 200);
  for (int full = 0; full < 2; ++full) {
    zembra* z = create_either(full, 48000, 1, NULL);
    CHECK(z != NULL, "full=%d", full);
    for (size_t d = 0; z && d < sizeof delays / sizeof delays[0]; ++d) {
      zembra_set_delay_ms(z, delays[d]);
      for (int frame = 0; frame < 5; ++frame) {
        CHECK(zembra_feed_render(z, render, 480) == 0, "full=%d delay %d", full, delays[d]);
        CHECK(zembra_process_capture(z, in, out, 480) == 0, "full=%d delay %d", full, delays[d]);
      }
    }
    zembra_destroy(z);
  }
}

/* Capture may be processed in place (`in` and `out` the same buffer). */
static void capture_in_place(void) {
  int16_t frame[480 * 2];
  zembra* z = zembra_create_full(48000, 1, 2, NULL, 0);
  CHECK(z != NULL, "create");
  for (int n = 0; z && n < 10; ++n) {
    for (int i = 0; i < 960; ++i) frame[i] = (int16_t)((i * 31) % 4000 - 2000);
    CHECK(zembra_process_capture(z, frame, frame, 480) == 0, "frame %d", n);
  }
  zembra_destroy(z);
}

int main(void) {
  if (!mkdtemp(folder)) {
    perror("mkdtemp");
    return 2;
  }
  no_model_means_no_estimator();
  well_formed_model_is_accepted_without_estimator();
  bad_model_files_make_creation_fail();
  full_variant_takes_one_or_two_capture_channels();
  unsupported_rates_and_render_channels_are_refused();
  frame_length_is_rate_over_hundred();
  render_buffer_is_only_read();
  null_arguments_are_harmless();
  delay_may_be_set_at_any_time();
  capture_in_place();

  char path[256];
  for (int kind = 0; kind < SYNTHETIC_MODEL_KIND_COUNT; ++kind) {
    model_path(path, sizeof path, synthetic_model_name((enum synthetic_model_kind)kind));
    unlink(path);
  }
  rmdir(folder);
  if (failures) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("all checks passed\n");
  return 0;
}
