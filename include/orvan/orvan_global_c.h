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

#ifdef __cplusplus
}
#endif

#endif /* ORVAN_ORVAN_GLOBAL_C_H_ */
