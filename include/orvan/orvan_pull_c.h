/* The pull family of the C interface: plays an RTMP, HLS, HTTP or local-file
 * source (WHEP once the WHEP player is part of the build) behind an opaque
 * handle and reports its events through a size-versioned callback record.
 *
 * Results: 0 success; 1 bad argument or a null, stale or dying handle; 6 a
 * start or stop called from inside one of the same player's callbacks; 900 an
 * internal error caught at the boundary; else the player's own code. Getters
 * return a neutral value on a bad handle. Texts and frame planes handed to a
 * callback are valid only during the call. Callbacks run on the player's own
 * threads; on_stats and on_vod_stats on the session's telemetry thread, once
 * per telemetry sample interval (5 s when telemetry is off): on_stats for a
 * live source, on_vod_stats for an on-demand one (content_type 1) when the
 * record installed at its start has it.
 *
 * Order: create, set_callbacks, initialize, start, controls, stop,
 * set_callbacks(NULL, 0), destroy.
 */
#ifndef ORVAN_ORVAN_PULL_C_H_
#define ORVAN_ORVAN_PULL_C_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OrvanPullPlayer_Impl OrvanPullPlayer_Impl;
typedef OrvanPullPlayer_Impl* OrvanPullHandle;

typedef enum OrvanPullState {
  ORVAN_PULL_IDLE = 0,
  ORVAN_PULL_CONNECTING = 1,
  ORVAN_PULL_BUFFERING = 2,
  ORVAN_PULL_PLAYING = 3,
  ORVAN_PULL_RECONNECTING = 4,
  ORVAN_PULL_PAUSED = 5,
  ORVAN_PULL_STOPPED = 6,
  ORVAN_PULL_FAILED = 7
} OrvanPullState;

typedef struct OrvanPullReconnectExtras {
  int32_t attempt;
  int32_t max_attempts;
  bool network_available;
  const char* protocol;
  bool reconnecting;
  bool video_available;
} OrvanPullReconnectExtras;

typedef struct OrvanPullStatsEx {
  uint32_t struct_size; /* 184 */
  int64_t timestamp_ms;
  const char* protocol;
  int32_t fps;
  int32_t render_fps;
  int32_t width, height;
  int32_t video_bitrate_kbps, audio_bitrate_kbps;
  int32_t net_speed_kbps;
  double rtt_ms;
  double packet_loss_rate;
  int32_t jitter_ms;
  bool is_loading;
  int64_t buffering_ms_total;
  int32_t buffering_count_total;
  double video_freeze_ms_total, audio_freeze_ms_total;
  double app_cpu, system_cpu;
  double memory_mb;
  const char* video_codec;
  const char* audio_codec;
  const char* video_decoder;
  const char* media_remote_ip;
  int32_t media_remote_port;
  const char* media_transport;
} OrvanPullStatsEx;

typedef struct OrvanPullVodStats {
  uint32_t struct_size; /* 128 */
  int64_t timestamp_ms;
  const char* kind;
  int32_t fps, width, height;
  int32_t avg_video_bitrate_kbps, avg_audio_bitrate_kbps;
  bool is_loading;
  int64_t buffered_ms;
  int64_t buffering_ms_total;
  int32_t buffering_count_total;
  double app_cpu, system_cpu, memory_mb;
  const char* video_codec;
  const char* audio_codec;
  const char* video_decoder;
  const char* decoder_fallback_reason;
} OrvanPullVodStats;

typedef struct OrvanPullEventCallbacks {
  void* user_data;
  void (*on_state_update)(void* user_data, OrvanPullState state, const char* message);
  void (*on_error)(void* user_data, int code, const char* message);
  void (*on_first_video_frame)(void* user_data, int width, int height);
  void (*on_first_audio_frame)(void* user_data, int sample_rate, int channels);
  void (*on_video_frame)(void* user_data, int width, int height, const uint8_t* y, int y_stride, const uint8_t* u,
                         int u_stride, const uint8_t* v, int v_stride, int64_t pts_ms, int rotation);
  void (*on_audio_frame)(void* user_data, const int16_t* samples, int samples_per_channel, int channels,
                         int sample_rate, int64_t pts_ms);
  void (*on_loop_complete)(void* user_data, int64_t round, int64_t ended_at_ms, int64_t duration_ms);
  void (*on_buffering_state_changed)(void* user_data, bool buffering);
  void (*on_seek_complete)(void* user_data, int64_t position_ms, int code, const char* message);
  void (*on_reconnect_state_changed)(void* user_data, bool reconnecting, const char* detail,
                                     const OrvanPullReconnectExtras* extras);
  void (*on_playback_finished)(void* user_data, int64_t position_ms, int64_t duration_ms, bool loop_unavailable);
  void (*on_playback_stall_state_changed)(void* user_data, bool stalled, const char* reason);
  void (*on_frame_catching_start)(void* user_data, double rate);
  void (*on_frame_catching_end)(void* user_data);
  void (*on_video_size_changed)(void* user_data, int width, int height, int rotation, int display_width,
                                int display_height);
  void (*on_stats)(void* user_data, const OrvanPullStatsEx* stats);
  void (*on_vod_stats)(void* user_data, const OrvanPullVodStats* stats);
} OrvanPullEventCallbacks;

typedef struct OrvanPullConfig {
  int32_t protocol; /* 0 RTMP/HLS/HTTP/file, 1 WHEP */
  int32_t max_retry_count;
  int64_t retry_delay_ms;
  int32_t buffer_duration_ms;
  int32_t connect_timeout_ms;
  const char* host;
  int32_t port;
  const char* app_name;
  const char* stream_name;
  bool enable_tarvik;
  const char* tarvik_app_key;
  const char* tarvik_rs_name;
  const char* vhost;
  const char* token;
  bool use_local_server;
  uint8_t reserved[8];
  const char* nginx_t;
  const char* nginx_token;
  const char* full_url;
  int32_t content_type; /* 1 on-demand, else live */
  const char* third_url;
  int32_t audio_jitter_min_delay_ms;
} OrvanPullConfig;

typedef struct OrvanPullStats {
  int32_t fps, width, height, video_bitrate_kbps, audio_bitrate_kbps;
  double rtt_ms, packet_loss_rate;
  int32_t jitter_ms;
} OrvanPullStats;

typedef struct OrvanHlsQuality {
  int32_t quality_id;
  int32_t width;
  int32_t height;
  int64_t bandwidth_bps;
} OrvanHlsQuality;

typedef struct OrvanHlsQualityStatus {
  int32_t current_quality_id;
  int32_t requested_quality_id;
  uint64_t generation;
  int32_t state; /* 0 idle, 1 pending, 2 applied, 3 failed */
} OrvanHlsQualityStatus;

OrvanPullHandle orvan_pull_create(void);
int orvan_pull_initialize(OrvanPullHandle handle, const OrvanPullConfig* config);
/* `size`: sizeof the caller's record; fields past it count as absent. */
int orvan_pull_set_callbacks(OrvanPullHandle handle, const OrvanPullEventCallbacks* callbacks, size_t size);
int orvan_pull_start(OrvanPullHandle handle, const char* url, void* view);
int orvan_pull_start_at(OrvanPullHandle handle, const char* url, void* view, int64_t start_ms);
void orvan_pull_stop(OrvanPullHandle handle);
bool orvan_pull_is_playing(OrvanPullHandle handle);
OrvanPullState orvan_pull_get_state(OrvanPullHandle handle);
int orvan_pull_get_stats(OrvanPullHandle handle, OrvanPullStats* out);
void orvan_pull_set_volume(OrvanPullHandle handle, float volume);
float orvan_pull_get_volume(OrvanPullHandle handle);
void orvan_pull_set_muted(OrvanPullHandle handle, bool muted);
bool orvan_pull_is_muted(OrvanPullHandle handle);
int orvan_pull_set_xor_key(OrvanPullHandle handle, const char* key);
void orvan_pull_set_playback_rate(OrvanPullHandle handle, float rate);
int orvan_pull_get_hls_qualities(OrvanPullHandle handle, OrvanHlsQuality* out, int capacity);
/* quality_id -1: the variant follows the measured bandwidth (the default);
   any listed id fixes that variant. */
int orvan_pull_select_hls_quality(OrvanPullHandle handle, int quality_id);
int orvan_pull_get_hls_quality_status(OrvanPullHandle handle, OrvanHlsQualityStatus* out);
int orvan_pull_switch_url(OrvanPullHandle handle, const char* url, int64_t seek_ms);
void orvan_pull_seek(OrvanPullHandle handle, int64_t position_ms, bool accurate);
void orvan_pull_pause(OrvanPullHandle handle);
void orvan_pull_resume(OrvanPullHandle handle);
bool orvan_pull_is_paused(OrvanPullHandle handle);
int64_t orvan_pull_get_position_ms(OrvanPullHandle handle);
int64_t orvan_pull_get_duration_ms(OrvanPullHandle handle);
void orvan_pull_set_loop(OrvanPullHandle handle, bool loop);
bool orvan_pull_get_loop(OrvanPullHandle handle);
void orvan_pull_debug_trigger_rebuild(OrvanPullHandle handle);
void orvan_pull_set_reconnect_policy(OrvanPullHandle handle, int max_count, int64_t interval_ms);
void orvan_pull_get_reconnect_policy(OrvanPullHandle handle, int* max_count, int64_t* interval_ms);
void orvan_pull_destroy(OrvanPullHandle handle);

#ifdef __cplusplus
}
#endif

#endif /* ORVAN_ORVAN_PULL_C_H_ */
