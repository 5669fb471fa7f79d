/* Plays a file through the pull C interface alone, compiled as C99:
 *
 *   c_pull_player FILE
 *
 * Starts at 2000 ms, reads the painted frame numbers (16 bits as 48-pixel
 * blocks from x 16, row 0 at y 16 and its complement at y 64), seeks to
 * 4000 ms accurately, checks that a stop from inside a callback is refused
 * with 6, a shorter (older) callback record is accepted, a stale handle is
 * refused, and waits for the end. Prints one line per check; exit 0 when all
 * passed, 1 otherwise, 2 on a usage error. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "orvan/orvan_pull_c.h"
#include "support/sleep_ms.h"

typedef struct State {
  pthread_mutex_t mutex;
  OrvanPullHandle handle;
  int first_number;
  int last_number;
  int frames;
  int seek_code;
  int64_t seek_position;
  int finished;
  int refused_stop;
  int audio_frames;
} State;

static int ReadNumber(const uint8_t* y, int stride, int width, int height) {
  int bit, code = 0;
  if (width < 784 || height < 112) return -1;
  for (bit = 0; bit < 16; ++bit) {
    const int x = 16 + bit * 48 + 24;
    const int one = y[(16 + 24) * stride + x] >= 128;
    const int complement = y[(64 + 24) * stride + x] >= 128;
    if (one == complement) return -1;
    code = (code << 1) | one;
  }
  return code;
}

static void OnVideo(void* user, int width, int height, const uint8_t* y, int y_stride, const uint8_t* u,
                    int u_stride, const uint8_t* v, int v_stride, int64_t pts_ms, int rotation) {
  State* s = (State*)user;
  const int number = ReadNumber(y, y_stride, width, height);
  (void)u, (void)u_stride, (void)v, (void)v_stride, (void)pts_ms, (void)rotation;
  pthread_mutex_lock(&s->mutex);
  if (s->frames == 0) s->first_number = number;
  s->last_number = number;
  ++s->frames;
  pthread_mutex_unlock(&s->mutex);
}

static void OnAudio(void* user, const int16_t* samples, int n, int channels, int rate, int64_t pts) {
  State* s = (State*)user;
  (void)samples, (void)n, (void)channels, (void)rate, (void)pts;
  pthread_mutex_lock(&s->mutex);
  ++s->audio_frames;
  pthread_mutex_unlock(&s->mutex);
}

static void OnFirstVideo(void* user, int width, int height) {
  State* s = (State*)user;
  /* Start and stop from inside the player's own callback are refused. */
  const int rc = orvan_pull_start(s->handle, NULL, NULL);
  (void)width, (void)height;
  pthread_mutex_lock(&s->mutex);
  s->refused_stop = rc;
  pthread_mutex_unlock(&s->mutex);
}

static void OnSeek(void* user, int64_t position_ms, int code, const char* message) {
  State* s = (State*)user;
  (void)message;
  pthread_mutex_lock(&s->mutex);
  s->seek_code = code;
  s->seek_position = position_ms;
  pthread_mutex_unlock(&s->mutex);
}

static void OnFinished(void* user, int64_t position_ms, int64_t duration_ms, bool loop_unavailable) {
  State* s = (State*)user;
  (void)position_ms, (void)duration_ms, (void)loop_unavailable;
  pthread_mutex_lock(&s->mutex);
  s->finished = 1;
  pthread_mutex_unlock(&s->mutex);
}

static int failures = 0;
static void Check(int ok, const char* what) {
  printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  if (!ok) ++failures;
}

/* A fresh state with its handle. */
static void Open(State* s) {
  memset(s, 0, sizeof *s);
  pthread_mutex_init(&s->mutex, NULL);
  s->first_number = s->last_number = -1;
  s->seek_code = -1;
  s->refused_stop = -1;
  s->handle = orvan_pull_create();
  Check(s->handle != NULL, "create");
}

/* The configuration of a file played as it is. */
static OrvanPullConfig Config(const char* url, int content_type) {
  OrvanPullConfig config;
  memset(&config, 0, sizeof config);
  config.max_retry_count = 6;
  config.retry_delay_ms = 4000;
  config.connect_timeout_ms = 10000;
  config.full_url = url;
  config.content_type = content_type;
  return config;
}

int main(int argc, char** argv) {
  State s;
  OrvanPullEventCallbacks callbacks;
  OrvanPullConfig config;
  OrvanPullHandle stale;
  int i, done = 0;
  if (argc != 2) {
    fprintf(stderr, "usage: c_pull_player FILE\n");
    return 2;
  }
  Open(&s);
  memset(&callbacks, 0, sizeof callbacks);
  callbacks.user_data = &s;
  callbacks.on_first_video_frame = OnFirstVideo;
  callbacks.on_video_frame = OnVideo;
  callbacks.on_audio_frame = OnAudio;
  callbacks.on_seek_complete = OnSeek;
  callbacks.on_playback_finished = OnFinished;
  Check(orvan_pull_set_callbacks(s.handle, &callbacks, 0) == 1, "a record of size 0 is refused");
  /* A record cut before on_stats (an older caller) is fine. */
  Check(orvan_pull_set_callbacks(s.handle, &callbacks, offsetof(OrvanPullEventCallbacks, on_stats)) == 0,
        "an older, shorter record is taken");
  config = Config(argv[1], 1);
  Check(orvan_pull_initialize(s.handle, &config) == 0, "initialize");
  Check(orvan_pull_start_at(s.handle, NULL, NULL, 2000) == 0, "start at 2000 ms");
  for (i = 0; i < 100 && !done; ++i) {
    SleepMs(50);
    pthread_mutex_lock(&s.mutex);
    done = s.frames > 5;
    pthread_mutex_unlock(&s.mutex);
  }
  pthread_mutex_lock(&s.mutex);
  Check(s.first_number == 50, "first frame is number 50 (2 s at 25 fps)");
  Check(s.refused_stop == 6, "start from inside a callback answers 6");
  pthread_mutex_unlock(&s.mutex);
  Check(orvan_pull_get_duration_ms(s.handle) > 5000, "duration known");
  orvan_pull_seek(s.handle, 4000, true);
  for (i = 0, done = 0; i < 100 && !done; ++i) {
    SleepMs(50);
    pthread_mutex_lock(&s.mutex);
    done = s.seek_code >= 0;
    pthread_mutex_unlock(&s.mutex);
  }
  SleepMs(100);
  pthread_mutex_lock(&s.mutex);
  Check(s.seek_code == 0 && s.seek_position >= 3990 && s.seek_position <= 4050, "accurate seek lands at 4000 ms");
  pthread_mutex_unlock(&s.mutex);
  for (i = 0, done = 0; i < 300 && !done; ++i) {
    SleepMs(50);
    pthread_mutex_lock(&s.mutex);
    done = s.finished;
    pthread_mutex_unlock(&s.mutex);
  }
  pthread_mutex_lock(&s.mutex);
  Check(s.finished, "playback finished");
  Check(s.last_number >= 145, "played to the last frames");
  Check(s.audio_frames > 50, "audio frames delivered");
  pthread_mutex_unlock(&s.mutex);
  orvan_pull_stop(s.handle);
  Check(orvan_pull_set_callbacks(s.handle, NULL, 0) == 0, "callbacks cleared");
  stale = s.handle;
  orvan_pull_destroy(s.handle);
  Check(orvan_pull_get_state(stale) == ORVAN_PULL_IDLE && orvan_pull_initialize(stale, NULL) == 1,
        "a destroyed handle is refused");
  printf("c_pull_player: %d failure(s)\n", failures);
  return failures == 0 ? 0 : 1;
}
