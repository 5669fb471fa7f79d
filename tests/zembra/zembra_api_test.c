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

/* A model the estimator can run is accepted by every build; the estimator
 * runs (and zembra_has_model says 1) only where libwebrtc's echo canceller
 * carries its hook, else the echo canceller runs alone and says so. Frames
 * flow either way, at every layout. */
static void estimator_model_runs_where_the_hook_is(void) {
  char path[256];
  model_path(path, sizeof path, "estimator");
  struct synthetic_estimator e;
  synthetic_estimator_defaults(&e, 0.f);
  CHECK(synthetic_estimator_write(&e, path) == 0, "write %s", path);
  const struct { int rate; int render_channels; int capture_channels; } layouts[] = {
      {48000, 2, 2}, {16000, 1, 1}, {44100, 1, 2}, {8000, 8, 1}};
  for (size_t l = 0; l < sizeof layouts / sizeof layouts[0]; ++l) {
    const int rate = layouts[l].rate, render_channels = layouts[l].render_channels;
    for (int full = 0; full < 2; ++full) {
      for (int tuned = 0; tuned < 2; ++tuned) {
        const int capture_channels = full ? layouts[l].capture_channels : 1;
        zembra* z = full ? zembra_create_full(rate, render_channels, capture_channels, path, tuned)
                         : zembra_create(rate, render_channels, path, tuned);
        CHECK(z != NULL, "full=%d tuned=%d rate %d", full, tuned, rate);
        if (!z) continue;
        CHECK(zembra_has_model(z) == ZEMBRA_TEST_ESTIMATOR_AVAILABLE,
              "full=%d rate %d: has_model %d in a build %s the estimator", full, rate,
              zembra_has_model(z), ZEMBRA_TEST_ESTIMATOR_AVAILABLE ? "with" : "without");
        const int frames = rate / 100;
        int16_t* render = calloc((size_t)frames * (size_t)render_channels, 2);
        int16_t* in = calloc((size_t)frames * (size_t)capture_channels, 2);
        int16_t* out = calloc((size_t)frames * (size_t)capture_channels, 2);
        for (int n = 0; render && in && out && n < 30; ++n) {
          for (int i = 0; i < frames * render_channels; ++i) render[i] = (int16_t)((i * 71 + n) % 3000);
          for (int i = 0; i < frames * capture_channels; ++i) in[i] = (int16_t)((i * 53 + n) % 2000);
          CHECK(zembra_feed_render(z, render, frames) == 0, "rate %d frame %d", rate, n);
          CHECK(zembra_process_capture(z, in, out, frames) == 0, "rate %d frame %d", rate, n);
        }
        free(render);
        free(in);
        free(out);
        zembra_destroy(z);
      }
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
  /* Every structural model, the well-formed one included: its one operator
   * has no weights, so no estimator can be made of it. */
  for (int kind = 0; kind < SYNTHETIC_MODEL_KIND_COUNT; ++kind) {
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

/* Well-formed files that no estimator can run are refused by both create
 * functions in every build, as unreadable ones are. */
static void estimator_models_it_cannot_run_make_creation_fail(void) {
  static const char* const names[] = {"64 features", "64 bins", "convolution", "one weight short",
                                      "int8 features", "reads its own output"};
  char path[256];
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    struct synthetic_estimator e;
    synthetic_estimator_defaults(&e, 0.f);
    switch (i) {
      case 0: e.features = 64; break;
      case 1: e.bins = 64; break;
      case 2: e.first_operator = 3; break;
      case 3: e.weights_missing = 1; break;
      case 4: e.input_type = 9; break;
      default: e.reads_before_written = 1; break;
    }
    model_path(path, sizeof path, "unrunnable");
    CHECK(synthetic_estimator_write(&e, path) == 0, "write %s", names[i]);
    for (int full = 0; full < 2; ++full) {
      zembra* z = create_either(full, 48000, 1, path);
      CHECK(z == NULL, "full=%d: model with %s accepted", full, names[i]);
      zembra_destroy(z);
    }
    unlink(path);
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
  estimator_model_runs_where_the_hook_is();
  estimator_models_it_cannot_run_make_creation_fail();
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
  model_path(path, sizeof path, "estimator");
  unlink(path);
  rmdir(folder);
  if (failures) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("all checks passed\n");
  return 0;
}
