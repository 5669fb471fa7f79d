/* One side of a call driven through the C interface alone, compiled as C.
 *
 *   c_api_peer --host|--controller --signal URL --channel C --user U
 *              --peer P --token T --log-dir DIR [--timeout SECONDS]
 *
 * The controller sends a text message, binary data (with a zero byte and
 * 0xff inside), five input events and a clipboard text to the host, reads
 * statistics and leaves. The host answers the message and the data, counts
 * the input events and leaves once the controller has left. Each step prints
 * one line on stdout; exit 0 when everything arrived, 1 otherwise, 2 on a
 * usage error. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "orvan/orvan_c.h"

static const uint8_t kData[] = {'b', 'i', 'n', 0, 0xff, 7};

typedef struct CallState {
  pthread_mutex_t mutex;
  pthread_cond_t changed;
  int joined;
  int left;
  int peer_present;
  int peer_left;
  int failed_code;
  int messages;
  char last_message[256];
  int data_received;
  int data_matches;
  int input_events;
  int input_matches;
  int clipboard_matches;
} CallState;

static const char* g_role = "?";
static CallState g_call;

static void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  printf("%s: ", g_role);
  vprintf(format, args);
  printf("\n");
  fflush(stdout);
  va_end(args);
}

static void update(void (*change)(CallState*, const void*), const void* arg) {
  pthread_mutex_lock(&g_call.mutex);
  change(&g_call, arg);
  pthread_cond_broadcast(&g_call.changed);
  pthread_mutex_unlock(&g_call.mutex);
}

/* Waits until *flag >= target or the deadline passes; 1 when reached. */
static int wait_for(const int* flag, int target, time_t deadline) {
  struct timespec until = {deadline, 0};
  int reached;
  pthread_mutex_lock(&g_call.mutex);
  while (*flag < target && g_call.failed_code == 0 && time(NULL) < deadline) {
    pthread_cond_timedwait(&g_call.changed, &g_call.mutex, &until);
  }
  reached = *flag >= target;
  pthread_mutex_unlock(&g_call.mutex);
  return reached;
}

static void set_joined(CallState* s, const void* arg) { (void)arg; s->joined = 1; }
static void set_left(CallState* s, const void* arg) { (void)arg; s->left = 1; }
static void set_peer_present(CallState* s, const void* arg) { (void)arg; s->peer_present = 1; }
static void set_peer_left(CallState* s, const void* arg) { (void)arg; s->peer_left = 1; }
static void set_failed(CallState* s, const void* arg) { s->failed_code = *(const int*)arg; }
static void add_message(CallState* s, const void* arg) {
  snprintf(s->last_message, sizeof s->last_message, "%s", (const char*)arg);
  s->messages++;
}
static void add_data(CallState* s, const void* arg) {
  s->data_received++;
  s->data_matches += *(const int*)arg;
}
static void add_input(CallState* s, const void* arg) {
  s->input_events++;
  s->input_matches += *(const int*)arg;
}
static void add_clipboard(CallState* s, const void* arg) { s->clipboard_matches += *(const int*)arg; }

static void on_join(void* user_data, const char* channel, const char* user, int elapsed) {
  (void)user_data;
  (void)elapsed;
  say("joined channel '%s' as '%s'", channel, user);
  update(set_joined, NULL);
}

static void on_leave(void* user_data, int seconds) {
  (void)user_data;
  (void)seconds;
  say("left the channel");
  update(set_left, NULL);
}

static void on_user_joined(void* user_data, const char* user, int elapsed) {
  (void)user_data;
  (void)elapsed;
  say("'%s' is in the channel", user);
  update(set_peer_present, NULL);
}

static void on_user_left(void* user_data, const char* user, int reason) {
  (void)user_data;
  say("'%s' left (reason %d)", user, reason);
  update(set_peer_left, NULL);
}

static void on_error(void* user_data, int code, const char* message) {
  (void)user_data;
  say("error %d (%s): %s", code, orvan_error_to_string(code), message);
  update(set_failed, &code);
}

static void on_message(void* user_data, const char* from, const char* text) {
  (void)user_data;
  say("message from '%s': '%s'", from, text);
  update(add_message, text);
}

static void on_data(void* user_data, const char* from, const uint8_t* data, int length) {
  int matches = length == (int)sizeof kData && memcmp(data, kData, sizeof kData) == 0;
  (void)user_data;
  say("data from '%s': %d bytes%s", from, length, matches ? ", as sent" : ", NOT as sent");
  update(add_data, &matches);
}

static void on_input(void* user_data, const char* from, int type, const void* event) {
  int matches = 0;
  (void)user_data;
  switch (type) {
    case ORVAN_INPUT_MOUSE_MOVE: {
      const OrvanMouseMoveEvent* e = (const OrvanMouseMoveEvent*)event;
      matches = e->x == -5 && e->y == 360 && e->ref_width == 1920 && e->ref_height == 1080;
      say("input from '%s': mouse move to %d,%d of %dx%d", from, e->x, e->y, e->ref_width, e->ref_height);
      break;
    }
    case ORVAN_INPUT_MOUSE_BUTTON: {
      const OrvanMouseButtonEvent* e = (const OrvanMouseButtonEvent*)event;
      matches = e->button == 1 && e->pressed == 1;
      say("input from '%s': mouse button %d %s", from, e->button, e->pressed ? "down" : "up");
      break;
    }
    case ORVAN_INPUT_MOUSE_SCROLL: {
      const OrvanMouseScrollEvent* e = (const OrvanMouseScrollEvent*)event;
      matches = e->delta_x == 0 && e->delta_y == -120;
      say("input from '%s': wheel %d,%d", from, e->delta_x, e->delta_y);
      break;
    }
    case ORVAN_INPUT_KEYBOARD: {
      const OrvanKeyboardEvent* e = (const OrvanKeyboardEvent*)event;
      matches = e->key_code == 65 && e->pressed == 1 && e->modifiers == 2;
      say("input from '%s': key %d %s (modifiers %d)", from, e->key_code, e->pressed ? "down" : "up",
          e->modifiers);
      break;
    }
    case ORVAN_INPUT_CLIPBOARD: {
      int same = strcmp((const char*)event, "grüße \"quoted\"\n") == 0;
      say("input from '%s': clipboard%s", from, same ? " as sent" : " NOT as sent");
      update(add_clipboard, &same);
      matches = same;
      break;
    }
    default:
      say("input from '%s': unexpected type %d", from, type);
  }
  update(add_input, &matches);
}

typedef struct Options {
  int host;
  const char* signal;
  const char* channel;
  const char* user;
  const char* peer;
  const char* token;
  const char* log_dir;
  int timeout;
} Options;

static int parse(int argc, char** argv, Options* o) {
  int i;
  memset(o, 0, sizeof *o);
  o->host = -1;
  o->timeout = 60;
  for (i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : NULL;
    if (strcmp(a, "--host") == 0) {
      o->host = 1;
      continue;
    }
    if (strcmp(a, "--controller") == 0) {
      o->host = 0;
      continue;
    }
    if (value == NULL) return 0;
    if (strcmp(a, "--signal") == 0) o->signal = value;
    else if (strcmp(a, "--channel") == 0) o->channel = value;
    else if (strcmp(a, "--user") == 0) o->user = value;
    else if (strcmp(a, "--peer") == 0) o->peer = value;
    else if (strcmp(a, "--token") == 0) o->token = value;
    else if (strcmp(a, "--log-dir") == 0) o->log_dir = value;
    else if (strcmp(a, "--timeout") == 0) o->timeout = atoi(value);
    else return 0;
    ++i;
  }
  return o->host >= 0 && o->signal && o->channel && o->user && o->peer && o->token && o->log_dir &&
         o->timeout > 0;
}

/* Retries while the engine has no open data channel to the peer yet. */
static int send_data(OrvanEngineHandle engine, const char* to, time_t deadline) {
  for (;;) {
    int rc = orvan_engine_send_data(engine, kData, (int)sizeof kData, to, true);
    if (rc == ORVAN_ERR_OK) return 1;
    if ((rc != ORVAN_ERR_NOT_IN_CHANNEL && rc != ORVAN_ERR_SEND_BUFFER_FULL) || time(NULL) >= deadline) {
      say("send_data returned %d", rc);
      return 0;
    }
    {
      struct timespec pause = {0, 100 * 1000 * 1000};
      nanosleep(&pause, NULL);
    }
  }
}

static int run_controller(OrvanEngineHandle engine, const Options* o, time_t deadline) {
  OrvanMouseMoveEvent move = {-5, 360, 1920, 1080};
  OrvanMouseButtonEvent button = {1, 1};
  OrvanMouseScrollEvent scroll = {0, -120};
  OrvanKeyboardEvent key = {65, 1, 2};
  OrvanCallStats stats;
  char ids[64];
  int rc;
  if (!wait_for(&g_call.peer_present, 1, deadline)) return 0;
  if (!send_data(engine, o->peer, deadline)) return 0;
  say("data sent to '%s'", o->peer);
  rc = orvan_engine_send_message(engine, "hello over C", o->peer);
  say("message sent: %d", rc);
  rc = orvan_engine_send_mouse_move(engine, o->peer, &move) | orvan_engine_send_mouse_button(engine, o->peer, &button) |
       orvan_engine_send_mouse_scroll(engine, o->peer, &scroll) | orvan_engine_send_keyboard(engine, o->peer, &key) |
       orvan_engine_send_clipboard(engine, o->peer, "grüße \"quoted\"\n");
  say("input events sent: %d", rc);
  if (!wait_for(&g_call.messages, 1, deadline) || !wait_for(&g_call.data_received, 1, deadline)) return 0;
  say("reply: '%s'", g_call.last_message);
  rc = orvan_engine_get_remote_stats(engine, o->peer, &stats);
  say("remote stats: %d", rc);
  rc = orvan_engine_get_local_stats(engine, &stats);
  say("local stats: %d", rc);
  say("view cleared: %d", orvan_engine_setup_remote_video(engine, o->peer, NULL));
  rc = orvan_engine_get_connection_ids(engine, ids, (int)sizeof ids);
  say("connections: %d '%s'", rc, ids);
  return strcmp(g_call.last_message, "ack: hello over C") == 0 && g_call.data_matches == 1;
}

static int run_host(OrvanEngineHandle engine, const Options* o, time_t deadline) {
  char reply[300];
  if (!wait_for(&g_call.messages, 1, deadline)) return 0;
  snprintf(reply, sizeof reply, "ack: %s", g_call.last_message);
  say("reply sent: %d", orvan_engine_send_message(engine, reply, o->peer));
  if (!wait_for(&g_call.data_received, 1, deadline)) return 0;
  if (!send_data(engine, o->peer, deadline)) return 0;
  say("data echoed");
  if (!wait_for(&g_call.input_events, 5, deadline) || !wait_for(&g_call.peer_left, 1, deadline)) return 0;
  say("done: %d input events (%d as sent), %d data (%d as sent)", g_call.input_events, g_call.input_matches,
      g_call.data_received, g_call.data_matches);
  return g_call.input_matches == 5 && g_call.data_matches == 1;
}

int main(int argc, char** argv) {
  Options o;
  OrvanEngineConfig config;
  OrvanChannelMediaOptions media;
  OrvanEngineEventCallbacks callbacks;
  OrvanEngineHandle engine;
  time_t deadline;
  int ok = 0;
  int rc;

  if (!parse(argc, argv, &o)) {
    fprintf(stderr,
            "usage: c_api_peer --host|--controller --signal URL --channel C --user U --peer P "
            "--token T --log-dir DIR [--timeout SECONDS]\n");
    return 2;
  }
  g_role = o.host ? "host" : "controller";
  deadline = time(NULL) + o.timeout;
  pthread_mutex_init(&g_call.mutex, NULL);
  pthread_cond_init(&g_call.changed, NULL);

  engine = orvan_engine_create();
  if (engine == NULL) {
    say("failed: create");
    return 1;
  }
  memset(&config, 0, sizeof config);
  config.app_id = "c-api-peer";
  config.signaling_url = o.signal;
  config.log_path = o.log_dir;
  config.log_max_file_size_mb = 5;
  rc = orvan_engine_initialize(engine, &config);
  say("initialized: %d", rc);

  memset(&callbacks, 0, sizeof callbacks);
  callbacks.on_join_channel_success = on_join;
  callbacks.on_leave_channel = on_leave;
  callbacks.on_user_joined = on_user_joined;
  callbacks.on_user_left = on_user_left;
  callbacks.on_error = on_error;
  callbacks.on_message_received = on_message;
  orvan_engine_set_callbacks(engine, &callbacks);
  orvan_engine_set_data_callback(engine, on_data, NULL);
  orvan_engine_set_input_event_callback(engine, on_input, NULL);

  /* No camera, microphone or screen: messages, data and input need none. */
  orvan_channel_media_options_init(&media);
  media.publish_audio = 0;
  media.publish_video = 0;
  media.subscribe_remote_audio = 0;
  media.subscribe_remote_video = 0;
  rc = orvan_engine_join_channel(engine, o.channel, o.user, o.token, 0, &media);
  if (rc == 0 && wait_for(&g_call.joined, 1, deadline)) {
    ok = o.host ? run_host(engine, &o, deadline) : run_controller(engine, &o, deadline);
  } else {
    say("join failed: %d", rc != 0 ? rc : g_call.failed_code);
  }

  if (g_call.joined && orvan_engine_leave_channel(engine) == 0) wait_for(&g_call.left, 1, time(NULL) + 5);
  orvan_engine_set_callbacks(engine, NULL);
  orvan_engine_set_data_callback(engine, NULL, NULL);
  orvan_engine_set_input_event_callback(engine, NULL, NULL);
  orvan_engine_destroy(engine);
  /* The handle is stale now: refused, never a crash. */
  say("after destroy: %d", orvan_engine_leave_channel(engine));
  say(ok ? "ok" : "failed");
  return ok ? 0 : 1;
}
