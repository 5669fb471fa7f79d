/* A C program driving the streaming family from start to stop:
 *   streaming_c_program <rtmp-url> <t> <token> <expect: streaming|restart|failed> [hold-seconds]
 * It publishes painted 640x360 frames and a tone through the C interface,
 * checks the argument and handle errors on the way, prints what the
 * callbacks said, and exits 0 when everything went as expected. While
 * streaming it holds the push for hold-seconds (default 2), printing the
 * statistics once a second. */
#define _POSIX_C_SOURCE 200809L
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "orvan/orvan_streaming_c.h"

enum { kWidth = 640, kHeight = 360, kFps = 30 };

static atomic_int g_state = -1;
static atomic_int g_errors = 0;
static atomic_int g_sawStreaming = 0;
static atomic_int g_sawFailed = 0;
static atomic_int g_sawStopped = 0;
static char g_lastError[256];

static void OnState(void* user, OrvanStreamingState state, const char* message) {
  (void)user;
  atomic_store(&g_state, (int)state);
  if (state == ORVAN_STREAMING_STREAMING) atomic_store(&g_sawStreaming, 1);
  if (state == ORVAN_STREAMING_FAILED) atomic_store(&g_sawFailed, 1);
  if (state == ORVAN_STREAMING_STOPPED) atomic_store(&g_sawStopped, 1);
  printf("state %d %s\n", (int)state, message);
  fflush(stdout);
}

static void OnError(void* user, int code, const char* message) {
  (void)user;
  atomic_fetch_add(&g_errors, 1);
  snprintf(g_lastError, sizeof g_lastError, "%s", message);
  printf("error %d %s\n", code, message);
  fflush(stdout);
}

static void SleepMs(int ms) {
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

static int Check(int ok, const char* what) {
  if (!ok) printf("FAILED: %s\n", what);
  return ok ? 0 : 1;
}

/* Pushes frames and audio for `ms` milliseconds, or until `until` holds. */
static void Feed(OrvanStreamingHandle h, int ms, atomic_int* until) {
  static uint8_t y[kWidth * kHeight], u[kWidth * kHeight / 4], v[kWidth * kHeight / 4];
  static int16_t pcm[480 * 2];
  static long frame = 0;
  for (int elapsed = 0; elapsed < ms; elapsed += 1000 / kFps) {
    if (until != NULL && atomic_load(until)) return;
    memset(y, (int)(16 + (frame * 7) % 200), sizeof y);
    memset(u, 128, sizeof u);
    memset(v, 128, sizeof v);
    orvan_streaming_push_video_frame(h, y, kWidth, u, kWidth / 2, v, kWidth / 2, kWidth, kHeight, 0);
    for (int chunk = 0; chunk < 3; ++chunk) {
      for (int i = 0; i < 480; ++i) pcm[2 * i] = pcm[2 * i + 1] = (int16_t)((i % 48) < 24 ? 3000 : -3000);
      orvan_streaming_push_audio_frame(h, pcm, 480, 2, 48000, 0);
    }
    ++frame;
    SleepMs(1000 / kFps);
  }
}

/* One line of the push statistics, as the test reads them. */
static void PrintStats(OrvanStreamingHandle h) {
  OrvanStreamingStats s;
  if (orvan_streaming_get_stats(h, &s) != 0) return;
  printf("stats bytes=%lld fps=%d size=%dx%d video=%d audio=%d kbps\n", (long long)s.bytes_sent, s.fps, s.width,
         s.height, s.video_bitrate_kbps, s.audio_bitrate_kbps);
  fflush(stdout);
}

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    fprintf(stderr, "usage: %s <rtmp-url> <t> <token> <streaming|restart|failed> [hold-seconds]\n", argv[0]);
    return 2;
  }
  /* "restart": a second push right after the first one's stop. */
  const int restart = strcmp(argv[4], "restart") == 0;
  const int expectStreaming = restart || strcmp(argv[4], "streaming") == 0;
  const int holdSeconds = argc == 6 ? atoi(argv[5]) : 2;
  int failures = 0;

  failures += Check(orvan_streaming_initialize(NULL) == 1, "a null handle answers 1");
  OrvanStreamingHandle h = orvan_streaming_create();
  failures += Check(h != NULL, "create gives a handle");

  OrvanStreamingEventCallbacks callbacks = {NULL, OnState, OnError, NULL};
  failures += Check(orvan_streaming_set_callbacks(h, &callbacks) == 0, "set callbacks");

  OrvanStreamConfig config;
  memset(&config, 0, sizeof config);
  config.width = kWidth;
  config.height = kHeight;
  config.fps = kFps;
  config.video_bitrate = 800000;
  config.audio_bitrate = 128000;
  config.audio_sample_rate = 48000;
  config.audio_stereo = true;
  config.audio_source_type = 5;
  config.protocol = 0;
  config.nginx_t = argv[2];
  config.nginx_token = argv[3];
  failures += Check(orvan_streaming_update_config(h, &config) == 0, "update config");
  failures += Check(orvan_streaming_update_config(h, NULL) == 1, "a null config answers 1");
  failures += Check(orvan_streaming_set_stream_url(h, "rtmps://h/live/s") == 1, "another scheme answers 1");
  failures += Check(orvan_streaming_set_stream_url(h, " rtmp://h/live/s") == 1, "a blank before the scheme");
  failures += Check(orvan_streaming_set_stream_url(h, "rtmp://h:x/live") == 900, "a port that is no number");
  failures += Check(orvan_streaming_set_stream_url(h, argv[1]) == 0, "the stream URL");

  OrvanStreamConfig back;
  failures += Check(orvan_streaming_get_config(h, &back) == 0, "read the config back");
  failures += Check(back.width == kWidth && back.audio_source_type == 5 && strcmp(back.app_name, "live") == 0,
                    "the config read back holds what was set");
  failures += Check(orvan_streaming_update_config(h, &back) == 0, "the record read back is accepted again");

  failures += Check(orvan_streaming_set_xor_key(h, "zz") == 1, "a key that is not hex is refused");
  failures += Check(orvan_streaming_set_xor_key(h, "a1b2c3d4") == 0, "a hex key is accepted");
  char key[4];
  failures += Check(orvan_streaming_get_xor_key(h, key, sizeof key) == 3 && strcmp(key, "a1b") == 0,
                    "the key read back is cut to the buffer");
  failures += Check(orvan_streaming_set_xor_key(h, NULL) == 0, "the key is cleared");

  failures += Check(orvan_streaming_start(h) == 2, "start before initialize answers 2");
  failures += Check(orvan_streaming_initialize(h) == 0, "initialize");
  failures += Check(orvan_streaming_initialize(h) == 3, "a second initialize answers 3");
  {
    OrvanVideoSourceConfig still = {0};
    still.type = 3;
    failures += Check(orvan_streaming_switch_video_source(h, &still) == 1, "no still picture to switch to yet");
    OrvanVideoSourceConfig frames = {0};
    frames.type = 4;
    failures += Check(orvan_streaming_switch_video_source(h, &frames) == 0, "a switch to the application's frames");
  }
  failures += Check(orvan_streaming_use_custom_video(h) == 0, "custom video");
  failures += Check(orvan_streaming_push_video_frame(h, NULL, 0, NULL, 0, NULL, 0, 2, 2, 0) == 1,
                    "a frame without planes is refused");
  failures += Check(orvan_streaming_start(h) == 0, "start");
  /* Under way at once; a refused connection may already be waiting for its
     first retry, and a quick one already streaming. */
  const int started = orvan_streaming_get_state(h);
  failures += Check(started == ORVAN_STREAMING_CONNECTING || started == ORVAN_STREAMING_RECONNECTING ||
                        started == ORVAN_STREAMING_STREAMING,
                    "under way after start");

  atomic_int* done = expectStreaming ? &g_sawStreaming : &g_sawFailed;
  Feed(h, 30000, done);
  if (expectStreaming) {
    failures += Check(atomic_load(&g_sawStreaming), "streaming reported");
    for (int second = 0; second < holdSeconds; ++second) {
      Feed(h, 1000, NULL);
      PrintStats(h);
    }
    failures += Check(orvan_streaming_is_streaming(h), "is streaming");
    OrvanStreamingStats stats;
    failures += Check(orvan_streaming_get_stats(h, &stats) == 0 && stats.bytes_sent > 0, "bytes were sent");
    orvan_streaming_stop(h);
    if (restart) {
      atomic_store(&g_sawStreaming, 0);
      failures += Check(orvan_streaming_start(h) == 0, "a second start right after the stop");
      Feed(h, 30000, &g_sawStreaming);
      failures += Check(atomic_load(&g_sawStreaming), "the second push streams");
      Feed(h, 2000, NULL);
      orvan_streaming_stop(h);
    }
    for (int i = 0; i < 100 && !atomic_load(&g_sawStopped); ++i) SleepMs(50);
    failures += Check(atomic_load(&g_sawStopped), "stopped reported");
    failures += Check(orvan_streaming_get_state(h) == ORVAN_STREAMING_STOPPED, "stopped");
  } else {
    failures += Check(atomic_load(&g_sawFailed), "failure reported");
    for (int i = 0; i < 100 && atomic_load(&g_errors) == 0; ++i) SleepMs(50);
    failures += Check(atomic_load(&g_errors) > 0, "an error was reported");
  }
  failures += Check(orvan_streaming_set_callbacks(h, NULL) == 0, "callbacks cleared");
  /* Read once no callback can be writing it: clearing waits for those under way. */
  if (!expectStreaming) printf("last error: %s\n", g_lastError);
  orvan_streaming_destroy(h);
  failures += Check(orvan_streaming_start(h) == 1, "a destroyed handle answers 1");
  failures += Check(!orvan_streaming_is_streaming(h), "a destroyed handle is not streaming");
  OrvanStreamingStats zeroed;
  memset(&zeroed, 0xff, sizeof zeroed);
  failures += Check(orvan_streaming_get_stats(h, &zeroed) == 1 && zeroed.bytes_sent == 0, "stats zeroed on 1");
  if (failures == 0) {
    printf("OK\n");
  } else {
    printf("%d checks failed\n", failures);
  }
  return failures == 0 ? 0 : 1;
}
