/* One side of a call driven through the C interface alone, compiled as C.
 *
 *   c_api_peer --host|--controller --signal URL --channel C --user U
 *              --peer P --token T --log-dir DIR [--timeout SECONDS] [--video]
 *   c_api_peer --peer-server URL --api-key K --user U --peer P --log-dir DIR
 *
 * With --video (on the X11 display named by $DISPLAY, with a fake camera)
 * both sides publish their camera, draw the other's into a window of their
 * own bound through the C interface, count the frames the remote-frame
 * callback gets and check the window's pixels; the host also starts and
 * stops a screen capture. With --peer-server the program signs in to that
 * peer server as U, waits until it sees P there and signs out.
 *
 * The controller sends a text message, binary data (with a zero byte and
 * 0xff inside), five input events and a clipboard text to the host, reads
 * statistics and leaves. The host answers the message and the data, counts
 * the input events and leaves once the controller has left. Each step prints
 * one line on stdout; exit 0 when everything arrived, 1 otherwise, 2 on a
 * usage error. */
#define _POSIX_C_SOURCE 200809L

#include <dirent.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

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
  int frames;
  int frame_width;
  int frame_height;
  int signed_in_as;
  int peer_seen;
} CallState;

static const char* g_role = "?";
static CallState g_call;

static void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // One line at a time: the engine calls back from several threads.
  flockfile(stdout);
  printf("%s: ", g_role);
  vprintf(format, args);
  printf("\n");
  fflush(stdout);
  funlockfile(stdout);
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
static void add_frame(CallState* s, const void* arg) {
  const int* size = (const int*)arg;
  s->frames++;
  s->frame_width = size[0];
  s->frame_height = size[1];
}
static void set_signed_in(CallState* s, const void* arg) { s->signed_in_as = *(const int*)arg; }
static void set_peer_seen(CallState* s, const void* arg) { (void)arg; s->peer_seen = 1; }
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

static const char* g_peer_name = "";

/* Frames arrive on the SDK's delivery thread; the planes live only during
 * the call. */
static void on_frame(void* user_data, const char* user, int width, int height, const uint8_t* y, int stride_y,
                     const uint8_t* u, int stride_u, const uint8_t* v, int stride_v, int64_t timestamp_ms) {
  int size[2];
  (void)user_data;
  (void)timestamp_ms;
  if (strcmp(user, g_peer_name) != 0 || y == NULL || u == NULL || v == NULL || stride_y < width ||
      stride_u < (width + 1) / 2 || stride_v < (width + 1) / 2) {
    return;
  }
  size[0] = width;
  size[1] = height;
  update(add_frame, size);
}

static void on_signed_in(void* user_data, int peer_id) {
  (void)user_data;
  say("signed in to the peer server");
  update(set_signed_in, &peer_id);
}

static void on_peer_list(void* user_data, const OrvanPeerServerInfo* peers, int count) {
  int i;
  (void)user_data;
  for (i = 0; i < count; ++i) {
    if (strcmp(peers[i].name, g_peer_name) == 0) {
      say("'%s' is listed", g_peer_name);
      update(set_peer_seen, NULL);
    }
  }
}

static void on_peer_online(void* user_data, int peer_id, const char* name) {
  (void)user_data;
  (void)peer_id;
  if (strcmp(name, g_peer_name) != 0) return;
  say("'%s' came online", name);
  update(set_peer_seen, NULL);
}

typedef struct Options {
  int host;
  int video;
  const char* peer_server;
  const char* api_key;
  const char* signal;
  const char* channel;
  const char* user;
  const char* peer;
  const char* token;
  const char* log_dir;
  /* When set, where the per-thread CPU is written before leaving (--thread-cpu). */
  const char* thread_cpu;
  /* Seconds the controller stays in the call after its checks (telemetry runs). */
  int hold;
  int timeout;
} Options;

/* Appends one line per thread of this process to `path`: its name and the
 * CPU time it ran so far in nanoseconds (schedstat: exact, where the stat
 * file's clock ticks are too coarse for a thread that runs a few hundred
 * microseconds a second), for the telemetry benchmark's share of the
 * threads named orvan.qoe*. */
static void write_thread_cpu(const char* path) {
  DIR* tasks = opendir("/proc/self/task");
  FILE* out = fopen(path, "a");
  struct dirent* entry;
  if (tasks == NULL || out == NULL) {
    if (tasks != NULL) closedir(tasks);
    if (out != NULL) fclose(out);
    return;
  }
  while ((entry = readdir(tasks)) != NULL) {
    char file[300];
    char name[64] = "";
    unsigned long long ran = 0;
    FILE* in;
    int n;
    if (entry->d_name[0] == '.') continue;
    snprintf(file, sizeof file, "/proc/self/task/%s/comm", entry->d_name);
    if ((in = fopen(file, "r")) == NULL) continue;
    if (fgets(name, sizeof name, in) != NULL) name[strcspn(name, "\n")] = '\0';
    fclose(in);
    snprintf(file, sizeof file, "/proc/self/task/%s/schedstat", entry->d_name);
    if ((in = fopen(file, "r")) == NULL) continue;
    n = fscanf(in, "%llu", &ran);
    fclose(in);
    if (n != 1) continue;
    fprintf(out, "%s\t%llu\n", name[0] != '\0' ? name : "?", ran);
  }
  closedir(tasks);
  fclose(out);
}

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
    if (strcmp(a, "--video") == 0) {
      o->video = 1;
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
    else if (strcmp(a, "--hold") == 0) o->hold = atoi(value);
    else if (strcmp(a, "--thread-cpu") == 0) o->thread_cpu = value;
    else if (strcmp(a, "--peer-server") == 0) o->peer_server = value;
    else if (strcmp(a, "--api-key") == 0) o->api_key = value;
    else return 0;
    ++i;
  }
  if (o->peer_server != NULL) return o->api_key && o->user && o->peer && o->log_dir && o->timeout > 0;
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

#define VIEW_WIDTH 320
#define VIEW_HEIGHT 240
#define MAGENTA 0xff00ffUL

/* The share of the window's pixels, in percent, that show a picture: neither
 * the window's magenta background nor black. */
static int drawn_percent(Display* display, Window window) {
  XImage* image = XGetImage(display, window, 0, 0, VIEW_WIDTH, VIEW_HEIGHT, AllPlanes, ZPixmap);
  long drawn = 0;
  int x;
  int y;
  if (image == NULL) return 0;
  for (y = 0; y < VIEW_HEIGHT; ++y) {
    for (x = 0; x < VIEW_WIDTH; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y) & 0xffffffUL;
      if (pixel != MAGENTA && pixel != 0) drawn++;
    }
  }
  XDestroyImage(image);
  return (int)(drawn * 100 / (VIEW_WIDTH * VIEW_HEIGHT));
}

static void pause_ms(long ms) {
  struct timespec pause;
  pause.tv_sec = ms / 1000;
  pause.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&pause, NULL);
}

/* The peer's camera in a window of ours and through the frame callback. */
static int run_video(OrvanEngineHandle engine, const Options* o, Display* display, Window window,
                     time_t deadline) {
  int drawn = 0;
  int camera_size;
  if (!wait_for(&g_call.frames, 5, deadline)) {
    say("frames from '%s': %d", o->peer, g_call.frames);
    return 0;
  }
  /* Judged now: the host's screen capture later replaces its camera. */
  pthread_mutex_lock(&g_call.mutex);
  camera_size = g_call.frame_width == VIEW_WIDTH && g_call.frame_height == VIEW_HEIGHT;
  say("frames from '%s': %dx%d", o->peer, g_call.frame_width, g_call.frame_height);
  pthread_mutex_unlock(&g_call.mutex);
  while (time(NULL) < deadline && (drawn = drawn_percent(display, window)) < 90) pause_ms(200);
  say("view drawn: %s (%d%%)", drawn >= 90 ? "yes" : "no", drawn);
  /* The screen capture replaces the host's camera: the host starts it only
   * once the controller has checked the camera, and the controller stays
   * until the host is done. */
  if (!o->host) {
    orvan_engine_send_message(engine, "camera checked", o->peer);
    if (!wait_for(&g_call.messages, 1, deadline)) return 0;
  } else {
    OrvanScreenInfo screens[4];
    int count;
    int started;
    int capturing = 0;
    if (!wait_for(&g_call.messages, 1, deadline)) return 0;
    count = orvan_engine_get_available_screens(engine, screens, 4);
    say("screens: %d, first %dx%d", count, count > 0 ? screens[0].width : 0, count > 0 ? screens[0].height : 0);
    started = orvan_engine_start_screen_capture(engine, 0, NULL);
    while (started == 0 && time(NULL) < deadline && !(capturing = orvan_engine_is_screen_capturing(engine))) {
      pause_ms(100);
    }
    say("screen capture started: %d, capturing %d", started, capturing);
    say("screen capture stopped: %d", orvan_engine_stop_screen_capture(engine));
    while (time(NULL) < deadline && orvan_engine_is_screen_capturing(engine)) pause_ms(100);
    say("capturing after stop: %d", orvan_engine_is_screen_capturing(engine));
    if (count < 1 || started != 0 || !capturing || orvan_engine_is_screen_capturing(engine)) return 0;
    orvan_engine_send_message(engine, "video checked", o->peer);
  }
  say("view cleared: %d", orvan_engine_clear_remote_video_ex(engine, NULL, o->peer));
  if (o->host) wait_for(&g_call.peer_left, 1, deadline);
  return camera_size && drawn >= 90;
}

/* Stays in the call, then prints what the engine measured of the peer. */
static void hold_call(OrvanEngineHandle engine, const Options* o) {
  OrvanCallStats stats;
  int rc;
  pause_ms((long)o->hold * 1000);
  memset(&stats, 0, sizeof stats);
  rc = orvan_engine_get_remote_stats(engine, o->peer, &stats);
  say("hold stats: %d video %d kbps %dx%d %.0f fps audio %d kbps rtt %.0f ms", rc, stats.video_bitrate_kbps,
      stats.width, stats.height, stats.frame_rate, stats.audio_bitrate_kbps, stats.rtt_ms);
}

/* Signs in to the peer server and waits to see the peer there. */
static int run_peer_server(OrvanEngineHandle engine, const Options* o, time_t deadline) {
  OrvanPeerServerCallbacks callbacks;
  char device[128];
  int rc;
  memset(&callbacks, 0, sizeof callbacks);
  callbacks.on_peer_server_connected = on_signed_in;
  callbacks.on_peer_list = on_peer_list;
  callbacks.on_peer_online = on_peer_online;
  orvan_engine_set_peer_server_callbacks(engine, &callbacks);
  snprintf(device, sizeof device, "%s-device", o->user);
  say("configured: %d", orvan_engine_configure_peer_server(engine, device));
  rc = orvan_engine_connect_peer_server(engine, o->peer_server, o->user, o->api_key);
  say("connect: %d", rc);
  if (rc != 0 || !wait_for(&g_call.signed_in_as, 1, deadline) || !wait_for(&g_call.peer_seen, 1, deadline)) {
    return 0;
  }
  /* Stay until the peer has seen us too. */
  pause_ms(2000);
  say("disconnect: %d", orvan_engine_disconnect_peer_server(engine));
  orvan_engine_set_peer_server_callbacks(engine, NULL);
  return 1;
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
  Display* display = NULL;
  Window window = 0;

  if (!parse(argc, argv, &o)) {
    fprintf(stderr,
            "usage: c_api_peer --host|--controller --signal URL --channel C --user U --peer P "
            "--token T --log-dir DIR [--timeout SECONDS] [--video] [--hold SECONDS]\n"
            "                  [--thread-cpu FILE]\n"
            "       c_api_peer --peer-server URL --api-key K --user U --peer P --log-dir DIR\n");
    return 2;
  }
  g_role = o.peer_server != NULL ? o.user : o.host ? "host" : "controller";
  g_peer_name = o.peer;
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
  config.signaling_url = o.signal != NULL ? o.signal : "ws://127.0.0.1:9/unused";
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

  if (o.peer_server != NULL) {
    ok = run_peer_server(engine, &o, deadline);
    orvan_engine_destroy(engine);
    say(ok ? "ok" : "failed");
    return ok ? 0 : 1;
  }
  if (o.video) {
    display = XOpenDisplay(NULL);
    if (display == NULL) {
      say("failed: no display");
      return 1;
    }
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), o.host ? 0 : 400, 0, VIEW_WIDTH, VIEW_HEIGHT,
                                 0, 0, MAGENTA);
    XMapWindow(display, window);
    XSync(display, False);
    say("remote view bound: %d", orvan_engine_setup_remote_video(engine, o.peer, (void*)(uintptr_t)window));
    say("frame callback set: %d", orvan_engine_set_remote_video_frame_callback(engine, on_frame, NULL));
  }

  /* No camera, microphone or screen: messages, data and input need none. */
  orvan_channel_media_options_init(&media);
  media.publish_audio = 0;
  media.publish_video = o.video;
  media.subscribe_remote_audio = 0;
  media.subscribe_remote_video = o.video;
  if (o.video) orvan_engine_set_camera_enabled(engine, true);
  rc = orvan_engine_join_channel(engine, o.channel, o.user, o.token, 0, &media);
  if (rc == 0 && wait_for(&g_call.joined, 1, deadline)) {
    if (o.video) ok = run_video(engine, &o, display, window, deadline);
    else ok = o.host ? run_host(engine, &o, deadline) : run_controller(engine, &o, deadline);
    if (ok && o.hold > 0 && !o.host) hold_call(engine, &o);
  } else {
    say("join failed: %d", rc != 0 ? rc : g_call.failed_code);
  }

  if (o.thread_cpu != NULL) write_thread_cpu(o.thread_cpu);
  if (g_call.joined && orvan_engine_leave_channel(engine) == 0) wait_for(&g_call.left, 1, time(NULL) + 5);
  orvan_engine_set_callbacks(engine, NULL);
  orvan_engine_set_data_callback(engine, NULL, NULL);
  orvan_engine_set_input_event_callback(engine, NULL, NULL);
  orvan_engine_set_remote_video_frame_callback(engine, NULL, NULL);
  orvan_engine_destroy(engine);
  if (display != NULL) XCloseDisplay(display);
  /* The handle is stale now: refused, never a crash. */
  say("after destroy: %d", orvan_engine_leave_channel(engine));
  say(ok ? "ok" : "failed");
  return ok ? 0 : 1;
}
