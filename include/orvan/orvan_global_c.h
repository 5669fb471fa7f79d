/* Process-wide functions of the C interface beside orvan_c.h: log level,
 * local log switch, the host application's version, the proxy's state, and
 * the audio devices every session of this process uses. Conventions as in
 * orvan_c.h (0 success, 1 bad argument, 900 internal error). Any thread. */
#ifndef ORVAN_ORVAN_GLOBAL_C_H_
#define ORVAN_ORVAN_GLOBAL_C_H_

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OrvanAudioDeviceInfo {
  char id[256];
  char name[256];
  int32_t kind; /* 4 microphone, 0 speaker */
  bool is_default;
  bool is_input;
} OrvanAudioDeviceInfo;

/* One camera of orvan_get_video_devices. */
typedef struct OrvanVideoDeviceInfo {
  char id[256];
  char name[256];
  bool is_default;
} OrvanVideoDeviceInfo;

/* A screen region in pixels of its screen, origin at its top-left corner. */
typedef struct OrvanCaptureRegion {
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
} OrvanCaptureRegion;

/* Called once per request, on the main queue (orvan::MainQueue): the region
 * the user marked and the id of its screen, or cancelled with a zero region
 * and the primary screen's id. */
typedef void (*OrvanRegionSelectedCallback)(void* user_data, bool cancelled, OrvanCaptureRegion region,
                                            uint32_t display_id);

/* 0 off, 1 errors, 2 warnings, 3 info, 4 verbose; any other value: 2. */
int orvan_set_log_level(int level);
int orvan_get_log_level(void);
bool orvan_is_local_log_enabled(void);
/* NULL counts as empty. */
int orvan_set_app_version(const char* version);
/* Deprecated: logs how to set the proxy address instead; always 0. */
int orvan_tarvik_initialize(void);
/* A proxy address is set. */
bool orvan_tarvik_is_initialized(void);

/* min(capacity, devices) entries and *count; 1 when capacity < 1 or a
 * pointer is NULL. */
int orvan_get_audio_devices(int is_input, OrvanAudioDeviceInfo* out, int capacity, int* count);
/* NULL or empty: the system default. 0; 202 (recording) / 205 (playback)
 * unknown id; 207 / 206 selected but muted by the system; 900 otherwise. */
int orvan_set_recording_device(const char* id);
int orvan_set_playback_device(const char* id);
/* The selected id (empty: the system default); 1 when it does not fit. */
int orvan_get_recording_device(char* out, int out_len);
int orvan_get_playback_device(char* out, int out_len);

/* Cameras (V4L2, or the fake ones ORVAN_FAKE_CAMERAS describes): as
 * orvan_get_audio_devices; *count is 0 before the list is read. */
int orvan_get_video_devices(OrvanVideoDeviceInfo* out, int capacity, int* count);
/* The camera every later capture opens; NULL or empty: the default one.
 * 0; 200 not a listed camera. */
int orvan_set_video_device(const char* id);
/* As orvan_get_recording_device, for the camera. */
int orvan_get_video_device(char* out, int out_len);
/* Lets the user drag a region on a dimmed overlay of every screen of
 * $DISPLAY (Escape cancels). Returns at once; a NULL callback does nothing; a
 * request still open is completed as cancelled first. */
void orvan_show_region_selector(OrvanRegionSelectedCallback callback, void* user_data);

#ifdef __cplusplus
}
#endif

#endif /* ORVAN_ORVAN_GLOBAL_C_H_ */
