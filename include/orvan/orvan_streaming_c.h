/* The streaming family of the C interface: one live push (RTMP or WHIP)
 * behind an opaque handle, with its video source (a screen, or frames the
 * application hands in), its configuration and its events.
 *
 * Conventions are those of orvan_c.h: 0 success, 1 bad argument or a null,
 * destroyed or dying handle, 900 an internal error caught at the boundary,
 * other values the manager's own (2 not initialized, 3 already initialized,
 * 5 already streaming). State and error callbacks run on the manager's
 * listener thread, screen frames on "orvan-capture-frame"; every text and
 * buffer handed to a callback is valid only during the call. Destroy from a
 * thread that is not inside one of the handle's callbacks.
 *
 * Order of use: create, set callbacks, update config, initialize, choose a
 * video source, update config with the publishing settings, start, ...,
 * stop, destroy.
 */
#ifndef ORVAN_ORVAN_STREAMING_C_H_
#define ORVAN_ORVAN_STREAMING_C_H_

#include <stdbool.h>
#include <stdint.h>

#include "orvan/orvan_c.h"
#include "orvan/orvan_global_c.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Never dereferenced: the pointer's value is a 64-bit handle. */
typedef struct OrvanStreamingManager_Impl OrvanStreamingManager_Impl;
typedef OrvanStreamingManager_Impl* OrvanStreamingHandle;

typedef enum OrvanStreamingState {
  ORVAN_STREAMING_IDLE = 0,
  ORVAN_STREAMING_CONNECTING = 1,
  ORVAN_STREAMING_STREAMING = 2,
  ORVAN_STREAMING_RECONNECTING = 3,
  ORVAN_STREAMING_STOPPED = 4,
  ORVAN_STREAMING_FAILED = 5
} OrvanStreamingState;

typedef struct OrvanStreamingEventCallbacks {
  void* user_data;
  void (*on_state_update)(void* user_data, OrvanStreamingState state, const char* message);
  void (*on_error)(void* user_data, int code, const char* message);
  /* The first plane of a captured screen frame (packed pixels or Y). */
  void (*on_screen_capture_frame)(void* user_data, const uint8_t* data, int width, int height, int stride,
                                  int64_t timestamp_ns);
} OrvanStreamingEventCallbacks;

typedef struct OrvanStreamConfig {
  int32_t width;
  int32_t height;
  int32_t fps;
  int32_t video_bitrate; /* bit/s */
  int32_t audio_bitrate; /* bit/s */
  int32_t audio_sample_rate;
  bool audio_stereo;
  int32_t audio_source_type; /* 0 microphone, 1 system audio, 2 mixed, 5 application PCM */
  int32_t protocol;          /* 0 RTMP, 1 WHIP */
  const char* host;
  int32_t port;
  const char* app_name;
  const char* stream_name;
  const char* stream_key;
  bool enable_tarvik;
  const char* tarvik_app_key;
  const char* tarvik_rs_name;
  bool use_local_server;
  uint8_t reserved[8];
  const char* token;
  const char* nginx_t;
  const char* nginx_token;
  int32_t video_codec; /* 1 H.265, else H.264 */
  int32_t audio_codec; /* 1 Opus, else AAC */
} OrvanStreamConfig;

typedef struct OrvanStreamingStats {
  int64_t bytes_sent;
  int32_t bitrate_kbps;
  int32_t video_bitrate_kbps;
  int32_t audio_bitrate_kbps;
  int32_t fps;
  int32_t width;
  int32_t height;
} OrvanStreamingStats;

/* One top-level window of orvan_streaming_get_windows. */
typedef struct OrvanWindowInfo {
  void* handle; /* what the window capture functions take */
  char title[256];
  char app_name[256];
  uint32_t process_id;
  int32_t width;
  int32_t height;
  bool listed;    /* the window lister's two flags, as they are */
  bool minimized;
} OrvanWindowInfo;

/* A video source of orvan_streaming_switch_video_source. */
typedef struct OrvanVideoSourceConfig {
  int32_t type;                 /* 0 camera, 1 screen, 2 window, 3 the last bitmap, 4 frames of push_video_frame */
  int32_t camera_facing;        /* 0 front, 1 back */
  const char* camera_device_id; /* NULL or "": the selected camera */
  int32_t screen_id;
  void* window; /* type 2: a handle of orvan_streaming_get_windows */
  /* 0: a camera at 1280x720, a screen at the configured size, a window at its own. */
  int32_t width;
  int32_t height;
  int32_t fps; /* 0: the configured rate */
  bool capture_cursor;
  bool has_region;
  int32_t region_x;
  int32_t region_y;
  int32_t region_width;
  int32_t region_height;
} OrvanVideoSourceConfig;

/* 0 when no handle could be made. */
OrvanStreamingHandle orvan_streaming_create(void);
void orvan_streaming_destroy(OrvanStreamingHandle handle);
/* Non-zero when file logging runs in `directory`. */
int orvan_streaming_init_file_logging(const char* directory, int max_file_mb);
void orvan_streaming_stop_file_logging(void);

int orvan_streaming_initialize(OrvanStreamingHandle handle);
/* NULL clears; returns once no callback of the old record runs elsewhere. */
int orvan_streaming_set_callbacks(OrvanStreamingHandle handle, const OrvanStreamingEventCallbacks* callbacks);
/* Replaces the whole configuration (what the record does not carry returns
 * to its default); the XOR key stays. 0; 1 a NULL record, a bad handle, or
 * a size other than 0x0 (the source's own) or sides of 2..8192, which
 * changes nothing. */
int orvan_streaming_update_config(OrvanStreamingHandle handle, const OrvanStreamConfig* config);
/* Texts point into the handle's storage, valid until the next get_config or
 * destroy of this handle. */
int orvan_streaming_get_config(OrvanStreamingHandle handle, OrvanStreamConfig* out);
/* rtmp://host[:port][/app[/stream]][?key=K]; 1 for another scheme, 900 for
 * a port that is not a number. */
int orvan_streaming_set_stream_url(OrvanStreamingHandle handle, const char* url);

int orvan_streaming_start_screen_capture(OrvanStreamingHandle handle, int screen_id);
int orvan_streaming_start_screen_capture_ex(OrvanStreamingHandle handle, int screen_id,
                                            const OrvanScreenCaptureConfig* config);
/* Stops a screen or window source and goes back to the camera: 0 when the
 * camera runs again, 900 otherwise. */
int orvan_streaming_stop_screen_capture(OrvanStreamingHandle handle);
/* Stops a screen or window source only; 0. */
int orvan_streaming_stop_screen_capture_source(OrvanStreamingHandle handle);
/* The selected camera (orvan_set_video_device) at 1280x720, 30 fps; `camera`
 * 0 front, 1 back. 0; 2 not initialized; 200 no camera; 201 it did not
 * start. */
int orvan_streaming_start_camera(OrvanStreamingHandle handle, int camera);
/* A window of orvan_streaming_get_windows at its own size: 0 captured, 1
 * NULL window, bad handle or not captured. The _ex form: 0, 1 (NULL window
 * or bad handle), 900 not captured. */
int orvan_streaming_start_window_capture(OrvanStreamingHandle handle, void* window);
int orvan_streaming_start_window_capture_ex(OrvanStreamingHandle handle, void* window,
                                            const OrvanScreenCaptureConfig* config);
/* Local preview of the pushed video in the X11 window `view` (its id as a
 * pointer): 0; 1 NULL view or bad handle; 2 not initialized; 201 no renderer
 * for the window. */
int orvan_streaming_start_preview(OrvanStreamingHandle handle, void* view);
void orvan_streaming_stop_preview(OrvanStreamingHandle handle);
/* The video comes from orvan_streaming_push_video_frame from now on. */
int orvan_streaming_use_custom_video(OrvanStreamingHandle handle);
/* One I420 picture (planes with their strides); timestamp on any steady
 * clock in nanoseconds, 0 for now. */
int orvan_streaming_push_video_frame(OrvanStreamingHandle handle, const uint8_t* y, int stride_y, const uint8_t* u,
                                     int stride_u, const uint8_t* v, int stride_v, int width, int height,
                                     int64_t timestamp_ns);
/* Interleaved 16-bit PCM at 48 kHz for audio source type 5. */
int orvan_streaming_push_audio_frame(OrvanStreamingHandle handle, const int16_t* samples, int frames, int channels,
                                     int sample_rate, int64_t timestamp_ns);
bool orvan_streaming_is_previewing(OrvanStreamingHandle handle);

/* Camera and picture controls; each applies at once, also while publishing
 * (the push goes on; over RTMP a new picture size reconnects once).
 * switch_camera: the next camera of orvan_get_video_devices, facing the
 * other way: 0; 2 not initialized; 200 the camera is not the source or there
 * is no other camera. */
int orvan_streaming_switch_camera(OrvanStreamingHandle handle);
/* A quarter turn clockwise of the published picture; its width and height
 * swap. 0. */
int orvan_streaming_switch_orientation(OrvanStreamingHandle handle);
/* The published picture size: 0; 1 a side outside 2..8192 or a bad handle;
 * 2 not initialized; 900 refused by the publisher. */
int orvan_streaming_change_resolution(OrvanStreamingHandle handle, int width, int height);
/* Mirrors of the published picture (the preview shows them too). 0. */
int orvan_streaming_set_stream_mirror(OrvanStreamingHandle handle, bool horizontal, bool vertical);
/* The local preview only: its horizontal mirror, scale mode (0 fit, any
 * other value fill) and rotation in degrees clockwise. 0. */
int orvan_streaming_set_preview_mirror(OrvanStreamingHandle handle, bool horizontal, bool vertical);
int orvan_streaming_set_preview_scale_mode(OrvanStreamingHandle handle, int mode);
int orvan_streaming_set_preview_rotation(OrvanStreamingHandle handle, int rotation);
/* A still picture as the video source: width x height pixels of 4 bytes
 * (blue, green, red, alpha), rows packed, copied before this returns. 0; 1
 * a NULL bitmap, a side outside 1..8192, a bad handle or an uninitialized
 * manager. */
int orvan_streaming_set_bitmap_source(OrvanStreamingHandle handle, const uint8_t* bgra, int width, int height);
/* Replaces the video source while preview and push go on: a new camera,
 * screen or window takes over at its first frame (3 s at most) and the old
 * one feeds the push until then. 0; 1 NULL config, an unknown type, a NULL
 * window, no bitmap given yet, or a bad handle; 2 not initialized; 6 another
 * switch is under way; 900 the new source could not be made or started (the
 * old one goes on). */
int orvan_streaming_switch_video_source(OrvanStreamingHandle handle, const OrvanVideoSourceConfig* config);
/* Back to the camera from a bitmap, screen or window source. 0 (also when
 * the camera is the source already); 1 a bad handle; 2 not initialized; 200
 * no camera could be opened; 201 it did not start (the running source goes
 * on). */
int orvan_streaming_restore_camera(OrvanStreamingHandle handle);
/* The SDK's beauty filter: skin smoothing that keeps edges and a lift of
 * the mid-tones; level 0..1 (clamped), 0.5 at start. 0. */
int orvan_streaming_set_beauty_enabled(OrvanStreamingHandle handle, bool enabled);
int orvan_streaming_set_beauty_level(OrvanStreamingHandle handle, float level);
/* False on a bad handle. */
bool orvan_streaming_is_beauty_enabled(OrvanStreamingHandle handle);

int orvan_streaming_start(OrvanStreamingHandle handle);
void orvan_streaming_stop(OrvanStreamingHandle handle);
bool orvan_streaming_is_streaming(OrvanStreamingHandle handle);
OrvanStreamingState orvan_streaming_get_state(OrvanStreamingHandle handle);
/* The record is zeroed first. */
int orvan_streaming_get_stats(OrvanStreamingHandle handle, OrvanStreamingStats* out);

int orvan_streaming_get_screens(OrvanStreamingHandle handle, OrvanScreenInfo* out, int capacity, int* count);
/* Listed windows (not minimized ones); as get_screens. */
int orvan_streaming_get_windows(OrvanStreamingHandle handle, OrvanWindowInfo* out, int capacity, int* count);
/* Microphones (`input`) or speakers; as get_screens. */
int orvan_streaming_get_audio_devices(OrvanStreamingHandle handle, bool input, OrvanAudioDeviceInfo* out, int capacity,
                                      int* count);
/* orvan_set_recording_device for a non-zero handle; 1 for handle 0. */
int orvan_streaming_set_audio_device(OrvanStreamingHandle handle, const char* device_id);
/* Audio preview: while the preview runs, the pushed audio also plays
 * locally. Nothing on a bad handle; is_enabled false and is_muted true
 * there. */
void orvan_streaming_set_audio_preview_enabled(OrvanStreamingHandle handle, bool enabled);
void orvan_streaming_set_audio_preview_muted(OrvanStreamingHandle handle, bool muted);
bool orvan_streaming_is_audio_preview_enabled(OrvanStreamingHandle handle);
bool orvan_streaming_is_audio_preview_muted(OrvanStreamingHandle handle);
/* The capture's volume, clamped to 0..1 (1 at start), applied to a running
 * capture at once: 0; 1 bad handle; 900. get: 0 on a bad handle. */
int orvan_streaming_set_audio_capture_volume(OrvanStreamingHandle handle, float volume);
float orvan_streaming_get_audio_capture_volume(OrvanStreamingHandle handle);
int orvan_streaming_set_xor_key(OrvanStreamingHandle handle, const char* key);
/* Bytes copied (at most capacity - 1, always terminated). */
int orvan_streaming_get_xor_key(OrvanStreamingHandle handle, char* out, int capacity);

#ifdef __cplusplus
}
#endif

#endif /* ORVAN_ORVAN_STREAMING_C_H_ */
