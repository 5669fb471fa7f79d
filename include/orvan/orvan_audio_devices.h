/* The audio-device family of OrvanetSDK's C API: device change events, the
 * default device, role, volume and mute queries, and the recording and
 * playback device tests.
 *
 * Device ids are the sound server's device names (PulseAudio sink and source
 * names); the empty id means the system default device of the direction.
 * Every function returns an error code: 0 success, 1 invalid argument,
 * 6 invalid state (the SDK has stopped), 7 permission denied,
 * 202 microphone not found, 205 speaker not found, 206 speaker muted by the
 * system, 207 microphone muted by the system, 900 internal error,
 * 901 not supported. */
#ifndef ORVAN_ORVAN_AUDIO_DEVICES_H_
#define ORVAN_ORVAN_AUDIO_DEVICES_H_

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum OrvanAudioDeviceEventType {
  ORVAN_AUDIO_DEVICE_EVENT_ADDED = 0,
  ORVAN_AUDIO_DEVICE_EVENT_REMOVED = 1,
  ORVAN_AUDIO_DEVICE_EVENT_CHANGED = 2, /* presence or name changed */
  ORVAN_AUDIO_DEVICE_EVENT_DEFAULT_CHANGED = 3,
  ORVAN_AUDIO_DEVICE_EVENT_PRESENT = 4 /* listed when the callback is installed */
} OrvanAudioDeviceEventType;

typedef enum OrvanAudioDeviceState {
  ORVAN_AUDIO_DEVICE_STATE_ACTIVE = 1,
  ORVAN_AUDIO_DEVICE_STATE_NOT_PRESENT = 4
} OrvanAudioDeviceState;

typedef enum OrvanAudioDeviceRole {
  ORVAN_AUDIO_DEVICE_ROLE_NONE = 0,
  ORVAN_AUDIO_DEVICE_ROLE_DEFAULT = 1,
  ORVAN_AUDIO_DEVICE_ROLE_COMMUNICATIONS = 2
} OrvanAudioDeviceRole;

/* One device event. The strings are never null and, like the record, valid
 * only during the callback. */
typedef struct OrvanAudioDeviceEvent {
  int32_t type;         /* OrvanAudioDeviceEventType */
  const char* deviceId; /* UTF-8 */
  const char* name;     /* UTF-8 */
  bool isInput;
  int32_t state; /* OrvanAudioDeviceState */
  int32_t role;  /* OrvanAudioDeviceRole */
} OrvanAudioDeviceEvent;

/* Called on the SDK's audio-device thread, one event at a time. It may call
 * any function of this family. */
typedef void (*OrvanAudioDeviceEventCallback)(void* userData, const OrvanAudioDeviceEvent* event);

typedef struct OrvanAudioDeviceTestStatus {
  bool running;
  float peak;      /* last peak, 0.0 to 1.0 */
  float rms;       /* last RMS level */
  uint64_t frames; /* sample frames metered or played since the start */
  int32_t error;   /* 0 or an error code */
} OrvanAudioDeviceTestStatus;

/* A non-null callback is installed and told every present device (PRESENT),
 * then the default output and input (DEFAULT_CHANGED), before this returns;
 * null clears it. */
int32_t orvan_set_audio_device_event_callback(OrvanAudioDeviceEventCallback callback,
                                              void* userData);
/* Role 1 makes the direction follow the system default device; role 2 (a
 * communications device) is not supported here. */
int32_t orvan_set_default_audio_device(bool isInput, int32_t role);
/* 1 when the direction follows the system default, 0 when a fixed device is
 * selected. */
int32_t orvan_get_audio_device_role(bool isInput, int32_t* role);
/* Copies the default device's id and its NUL; 1 when it does not fit. */
int32_t orvan_get_default_audio_device(bool isInput, int32_t role, char* buffer,
                                       int32_t bufferSize);
/* Volume 0.0 to 1.0 and system mute of a device (null or empty id: the
 * default device). */
int32_t orvan_get_audio_device_volume(bool isInput, const char* deviceId, float* volume);
int32_t orvan_get_audio_device_muted(bool isInput, const char* deviceId, bool* muted);

/* Device tests. At most one of each kind runs; a second start returns 6. A
 * device that goes away ends its test with 202 or 205; a test without audio
 * for 5 seconds ends with 900. */
int32_t orvan_start_recording_device_test(const char* deviceId);
int32_t orvan_stop_recording_device_test(void);
/* Plays a 440 Hz tone; 0 < gain <= 1. */
int32_t orvan_start_playback_device_test(const char* deviceId, float gain);
int32_t orvan_stop_playback_device_test(void);
/* The recording test's (isInput) or playback test's state; the values of a
 * stopped test stay until the next start of its kind. */
int32_t orvan_get_audio_device_test_status(bool isInput, OrvanAudioDeviceTestStatus* status);

#ifdef __cplusplus
}
#endif

#endif /* ORVAN_ORVAN_AUDIO_DEVICES_H_ */
