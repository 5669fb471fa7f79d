/* orvan-hello-c: joins a channel through the signaling server, says hello to
 * one peer and waits for the peer's hello. The C interface only.
 *
 *   orvan-hello-c SIGNAL_URL CHANNEL USER PEER TOKEN
 *
 * Prints what happens; exit 0 once the peer's message arrived, 1 when the
 * call failed or nothing came within 60 seconds, 2 on a usage error. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "orvan/orvan_c.h"

static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
static int g_joined, g_peer_here, g_got_message, g_failed, g_left;

static void signal_change(int* flag) {
  pthread_mutex_lock(&g_mutex);
  *flag = 1;
  pthread_cond_broadcast(&g_changed);
  pthread_mutex_unlock(&g_mutex);
}

/* 1 once *flag is set, 0 after the deadline or a failure. */
static int wait_for(const int* flag, time_t deadline) {
  struct timespec until = {deadline, 0};
  int set;
  pthread_mutex_lock(&g_mutex);
  while (!*flag && !g_failed && time(NULL) < deadline) pthread_cond_timedwait(&g_changed, &g_mutex, &until);
  set = *flag;
  pthread_mutex_unlock(&g_mutex);
  return set;
}

/* Events arrive on the SDK's event thread. */
static void on_join(void* user_data, const char* channel, const char* user, int elapsed_ms) {
  (void)user_data;
  printf("joined '%s' as '%s' in %d ms\n", channel, user, elapsed_ms);
  signal_change(&g_joined);
}

static void on_user_joined(void* user_data, const char* user, int elapsed_ms) {
  (void)elapsed_ms;
  if (strcmp(user, (const char*)user_data) != 0) return;
  printf("'%s' is here\n", user);
  signal_change(&g_peer_here);
}

static void on_message(void* user_data, const char* from, const char* text) {
  (void)user_data;
  printf("message from '%s': %s\n", from, text);
  signal_change(&g_got_message);
}

static void on_error(void* user_data, int code, const char* message) {
  (void)user_data;
  printf("error %d (%s): %s\n", code, orvan_error_to_string(code), message);
  signal_change(&g_failed);
}

static void on_leave(void* user_data, int seconds) {
  (void)user_data;
  (void)seconds;
  signal_change(&g_left);
}

int main(int argc, char** argv) {
  OrvanEngineHandle engine;
  OrvanEngineConfig config;
  OrvanEngineEventCallbacks callbacks;
  OrvanChannelMediaOptions media;
  char hello[160];
  time_t deadline = time(NULL) + 60;
  int rc;

  if (argc != 6) {
    fprintf(stderr, "usage: %s SIGNAL_URL CHANNEL USER PEER TOKEN\n", argv[0]);
    return 2;
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  printf("OrvanetSDK %s\n", orvan_get_version());

  engine = orvan_engine_create();
  memset(&config, 0, sizeof config);
  config.app_id = "orvan-hello-c";
  config.signaling_url = argv[1];
  rc = orvan_engine_initialize(engine, &config);
  if (rc != 0) {
    printf("initialize: %s\n", orvan_error_to_string(rc));
    orvan_engine_destroy(engine);
    return 1;
  }

  memset(&callbacks, 0, sizeof callbacks);
  callbacks.user_data = argv[4];
  callbacks.on_join_channel_success = on_join;
  callbacks.on_user_joined = on_user_joined;
  callbacks.on_message_received = on_message;
  callbacks.on_error = on_error;
  callbacks.on_leave_channel = on_leave;
  orvan_engine_set_callbacks(engine, &callbacks);

  /* Text messages need no camera or microphone. */
  orvan_channel_media_options_init(&media);
  media.publish_audio = media.publish_video = 0;
  media.subscribe_remote_audio = media.subscribe_remote_video = 0;
  rc = orvan_engine_join_channel(engine, argv[2], argv[3], argv[5], 0, &media);
  if (rc == 0 && wait_for(&g_joined, deadline) && wait_for(&g_peer_here, deadline)) {
    snprintf(hello, sizeof hello, "hello from %s", argv[3]);
    rc = orvan_engine_send_message(engine, hello, argv[4]);
    printf("sent '%s': %s\n", hello, orvan_error_to_string(rc));
    wait_for(&g_got_message, deadline);
  }

  if (g_joined && orvan_engine_leave_channel(engine) == 0) wait_for(&g_left, time(NULL) + 5);
  orvan_engine_set_callbacks(engine, NULL); /* no event reaches us after this */
  orvan_engine_destroy(engine);
  printf("%s\n", g_got_message ? "done" : "failed");
  return g_got_message ? 0 : 1;
}
