/* Plays a stream or a file through the pull C interface alone, compiled as
 * C99, for a held time:
 *
 *   c_pull_holder HOST PORT APP STREAM SECONDS   live rtmp://HOST:PORT/APP/STREAM
 *   c_pull_holder --file PATH SECONDS            on-demand playback of PATH
 *
 * Waits for the first video frame, holds the playback SECONDS more, then
 * stops, clears the callbacks and destroys the player. Prints the states it
 * saw, the first frames, the frames shown, the player's own statistics at
 * the end of the hold ("hold stats: ...") and what on_stats (live) or
 * on_vod_stats (on demand) delivered, so that a caller can compare them with
 * what telemetry reported. Exit 0 when video played, 1 otherwise, 2 on a
 * usage error. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "orvan/orvan_pull_c.h"
#include "support/sleep_ms.h"

typedef struct State {
  pthread_mutex_t mutex;
  int first_video;
  int first_audio;
  int width, height;
  int playing;
  int frames_shown;
  int failed;
  int stats_calls;
  int stats_fps, stats_width, stats_height, stats_video_kbps, stats_audio_kbps;
  double stats_app_cpu, stats_memory_mb;
  char stats_video_codec[32];
  char stats_audio_codec[32];
  int vod_calls;
  int vod_avg_video_kbps, vod_avg_audio_kbps;
  char vod_kind[16];
} State;

static void OnState(void* user, OrvanPullState state, const char* message) {
  State* s = (State*)user;
  (void)message;
  pthread_mutex_lock(&s->mutex);
  if (state == ORVAN_PULL_PLAYING) s->playing = 1;
  if (state == ORVAN_PULL_FAILED) s->failed = 1;
  pthread_mutex_unlock(&s->mutex);
  printf("state %d\n", (int)state);
  fflush(stdout);
}

static void OnFirstVideo(void* user, int width, int height) {
  State* s = (State*)user;
  pthread_mutex_lock(&s->mutex);
  s->first_video = 1;
  s->width = width;
  s->height = height;
  pthread_mutex_unlock(&s->mutex);
}

static void OnVideo(void* user, int width, int height, const uint8_t* y, int y_stride, const uint8_t* u,
                    int u_stride, const uint8_t* v, int v_stride, int64_t pts_ms, int rotation) {
  State* s = (State*)user;
  (void)width, (void)height, (void)y, (void)y_stride, (void)u, (void)u_stride, (void)v, (void)v_stride;
  (void)pts_ms, (void)rotation;
  pthread_mutex_lock(&s->mutex);
  ++s->frames_shown;
  pthread_mutex_unlock(&s->mutex);
}

static void OnFirstAudio(void* user, int rate, int channels) {
  State* s = (State*)user;
  (void)rate, (void)channels;
  pthread_mutex_lock(&s->mutex);
  s->first_audio = 1;
  pthread_mutex_unlock(&s->mutex);
}

static void CopyText(char* to, size_t size, const char* from) {
  if (from == NULL) from = "";
  strncpy(to, from, size - 1);
  to[size - 1] = '\0';
}

static void OnStats(void* user, const OrvanPullStatsEx* stats) {
  State* s = (State*)user;
  pthread_mutex_lock(&s->mutex);
  /* A record of another size would be read wrongly. */
  if (stats->struct_size == sizeof *stats) ++s->stats_calls;
  s->stats_fps = stats->fps;
  s->stats_width = stats->width;
  s->stats_height = stats->height;
  s->stats_video_kbps = stats->video_bitrate_kbps;
  s->stats_audio_kbps = stats->audio_bitrate_kbps;
  s->stats_app_cpu = stats->app_cpu;
  s->stats_memory_mb = stats->memory_mb;
  CopyText(s->stats_video_codec, sizeof s->stats_video_codec, stats->video_codec);
  CopyText(s->stats_audio_codec, sizeof s->stats_audio_codec, stats->audio_codec);
  pthread_mutex_unlock(&s->mutex);
}

static void OnVodStats(void* user, const OrvanPullVodStats* stats) {
  State* s = (State*)user;
  pthread_mutex_lock(&s->mutex);
  ++s->vod_calls;
  s->vod_avg_video_kbps = stats->avg_video_bitrate_kbps;
  s->vod_avg_audio_kbps = stats->avg_audio_bitrate_kbps;
  s->stats_app_cpu = stats->app_cpu;
  s->stats_memory_mb = stats->memory_mb;
  CopyText(s->vod_kind, sizeof s->vod_kind, stats->kind);
  pthread_mutex_unlock(&s->mutex);
}

int main(int argc, char** argv) {
  State s;
  OrvanPullEventCallbacks callbacks;
  OrvanPullConfig config;
  OrvanPullHandle handle;
  OrvanPullStats held;
  int i, hold, done = 0, ok, rc;
  const int file = argc == 4 && strcmp(argv[1], "--file") == 0;
  if (!(file || argc == 6) || (hold = atoi(argv[argc - 1])) < 1) {
    fprintf(stderr, "usage: c_pull_holder HOST PORT APP STREAM SECONDS | --file PATH SECONDS\n");
    return 2;
  }
  memset(&s, 0, sizeof s);
  pthread_mutex_init(&s.mutex, NULL);
  handle = orvan_pull_create();
  if (handle == NULL) {
    fprintf(stderr, "c_pull_holder: no player\n");
    return 1;
  }
  memset(&callbacks, 0, sizeof callbacks);
  callbacks.user_data = &s;
  callbacks.on_state_update = OnState;
  callbacks.on_first_video_frame = OnFirstVideo;
  callbacks.on_first_audio_frame = OnFirstAudio;
  callbacks.on_video_frame = OnVideo;
  callbacks.on_stats = OnStats;
  callbacks.on_vod_stats = OnVodStats;
  memset(&config, 0, sizeof config);
  config.max_retry_count = 3;
  config.retry_delay_ms = 1000;
  config.connect_timeout_ms = 10000;
  if (file) {
    config.full_url = argv[2];
    config.content_type = 1;
  } else {
    config.host = argv[1];
    config.port = atoi(argv[2]);
    config.app_name = argv[3];
    config.stream_name = argv[4];
    config.use_local_server = true;
  }
  rc = orvan_pull_set_callbacks(handle, &callbacks, sizeof callbacks);
  if (rc == 0 && (rc = orvan_pull_initialize(handle, &config)) != 0) printf("initialize: %d\n", rc);
  if (rc == 0 && (rc = orvan_pull_start(handle, NULL, NULL)) != 0) printf("start: %d\n", rc);
  ok = rc == 0;
  for (i = 0; ok && i < 300 && !done; ++i) {
    SleepMs(50);
    pthread_mutex_lock(&s.mutex);
    done = s.first_video || s.failed;
    pthread_mutex_unlock(&s.mutex);
  }
  pthread_mutex_lock(&s.mutex);
  ok = ok && s.first_video && !s.failed;
  printf("first video %d %dx%d, first audio %d\n", s.first_video, s.width, s.height, s.first_audio);
  pthread_mutex_unlock(&s.mutex);
  if (ok) SleepMs(hold * 1000);
  memset(&held, 0, sizeof held);
  orvan_pull_get_stats(handle, &held);
  pthread_mutex_lock(&s.mutex);
  ok = ok && s.playing && !s.failed;
  printf("hold stats: %d fps %dx%d video %d kbps audio %d kbps\n", held.fps, held.width, held.height,
         held.video_bitrate_kbps, held.audio_bitrate_kbps);
  printf("on_stats: %d calls, last %d fps %dx%d video %d kbps audio %d kbps codecs %s %s\n", s.stats_calls,
         s.stats_fps, s.stats_width, s.stats_height, s.stats_video_kbps, s.stats_audio_kbps, s.stats_video_codec,
         s.stats_audio_codec);
  printf("on_vod_stats: %d calls, last kind %s mean video %d kbps audio %d kbps\n", s.vod_calls, s.vod_kind,
         s.vod_avg_video_kbps, s.vod_avg_audio_kbps);
  printf("process: cpu %.3f memory %.1f\n", s.stats_app_cpu, s.stats_memory_mb);
  printf("frames shown: %d\n", s.frames_shown);
  pthread_mutex_unlock(&s.mutex);
  orvan_pull_stop(handle);
  if ((rc = orvan_pull_set_callbacks(handle, NULL, 0)) != 0) printf("clearing the callbacks: %d\n", rc);
  ok = ok && rc == 0;
  orvan_pull_destroy(handle);
  printf("c_pull_holder: %s\n", ok ? "played" : "FAILED");
  return ok ? 0 : 1;
}
