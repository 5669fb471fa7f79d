/* The C interface of OrvanetSDK: the interactive engine behind an opaque
 * handle, and the process-wide settings. Usable from C99 and C++.
 *
 * Conventions of every function below:
 * - results: 0 success; 1 bad argument (a required pointer is null, a value is
 *   out of range, or the handle is null, destroyed or being destroyed); 900 an
 *   internal error caught at the boundary; 901 not supported by this build;
 *   any other value is the engine's own code (orvan_error_to_string names it).
 *   Functions returning a value instead (flags, counts, lengths) return 0 on
 *   any failure.
 * - strings are NUL-terminated UTF-8; a null optional string counts as empty;
 *   a null connection id names the default connection ("default").
 * - text getters copy at most size - 1 bytes and a NUL and return the size
 *   needed; array getters fill at most `capacity` entries and return the full
 *   count.
 * - strings and arrays handed to callbacks are valid only during the call.
 *
 * Order of use: create, initialize, set callbacks, join, work, leave, clear
 * the callbacks, destroy. Any function may be called from any thread. Destroy
 * waits until calls and callbacks of that engine on other threads have
 * returned; called from inside one of the engine's own callbacks it is refused
 * (the engine then stays alive and unreachable): destroy from another thread.
 */
#ifndef ORVAN_ORVAN_C_H_
#define ORVAN_ORVAN_C_H_

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- handles and result codes ---- */

/* Never dereferenced: the pointer's value is a 64-bit handle. */
typedef struct OrvanInteractiveEngine_Impl OrvanInteractiveEngine_Impl;
typedef OrvanInteractiveEngine_Impl* OrvanEngineHandle;

typedef enum OrvanErrorCode {
  ORVAN_ERR_OK = 0,
  ORVAN_ERR_INVALID_ARGUMENT = 1,
  ORVAN_ERR_NOT_INITIALIZED = 2,
  ORVAN_ERR_ALREADY_INITIALIZED = 3,
  ORVAN_ERR_NOT_IN_CHANNEL = 4,
  ORVAN_ERR_ALREADY_IN_CHANNEL = 5,
  ORVAN_ERR_INVALID_STATE = 6,
  ORVAN_ERR_PERMISSION_DENIED = 7,
  ORVAN_ERR_ROOM_FULL = 9,
  ORVAN_ERR_NETWORK = 100,
  ORVAN_ERR_CONNECTION_LOST = 101,
  ORVAN_ERR_CONNECTION_TIMEOUT = 102,
  ORVAN_ERR_SIGNALING = 103,
  ORVAN_ERR_CONNECTION_FAILED = 104,
  ORVAN_ERR_SEND_BUFFER_FULL = 105,
  ORVAN_ERR_CAMERA_NOT_FOUND = 200,
  ORVAN_ERR_CAMERA_ACCESS_DENIED = 201,
  ORVAN_ERR_MICROPHONE_NOT_FOUND = 202,
  ORVAN_ERR_MICROPHONE_ACCESS_DENIED = 203,
  ORVAN_ERR_ENCODER = 204,
  ORVAN_ERR_SPEAKER_NOT_FOUND = 205,
  ORVAN_ERR_SPEAKER_MUTED = 206,
  ORVAN_ERR_MICROPHONE_MUTED = 207,
  ORVAN_ERR_INVALID_TOKEN = 300,
  ORVAN_ERR_TOKEN_EXPIRED = 301,
  ORVAN_ERR_INSTALL_ID_IN_USE = 400,
  ORVAN_ERR_INSTALL_ID_NOT_SAVED = 401,
  ORVAN_ERR_INTERNAL = 900,
  ORVAN_ERR_NOT_SUPPORTED = 901
} OrvanErrorCode;

/* A constant text for every code; "Unknown error" for codes without one. */
const char* orvan_error_to_string(int code);

/* "3.0.3.3"; a static string. */
const char* orvan_get_version(void);

/* ---- process-wide settings ---- */

/* "http://<ip>:<port>" of the proxy the SDK's service requests go through;
 * null is taken as "". A non-empty address starts the remote configuration's
 * periodic refresh (once per process). Returns 0, or 900. */
int orvan_set_proxy_address(const char* address);
/* The address in effect (the one set, else the configuration file's). The
 * text stays valid until the next call of this function on any thread. */
const char* orvan_get_proxy_address(void);
/* The HTTP proxy (CONNECT) that calls' TCP traffic goes through: TCP
 * candidates and TURN over TCP or TLS; UDP never uses it. `url` is
 * "http://host:port" (null or "": connect directly); `username` and `password`
 * answer the proxy's Basic or Digest challenge (null: none). The password is
 * kept in memory only and never logged. Engines whose WebRTC stack is built
 * afterwards use it. Returns 0, 1 for an unusable url, or 900. */
int orvan_set_media_proxy(const char* url, const char* username, const char* password);
/* The internal configuration file to read (null or "": search the default
 * places again). When the file names a proxy the remote configuration's
 * refresh starts. Returns 0, or 900. */
int orvan_set_internal_config_path(const char* path);
/* Value of `key` in `section` of the internal configuration, with the
 * "server" section as fallback; "" when there is none. 1 when key or out is
 * null, out_len <= 0 or the value does not fit (out then holds ""). */
int orvan_get_internal_config_string(const char* section, const char* key, char* out, int out_len);
/* 1 to 128 characters of [A-Za-z0-9._-] after trimming white space at both
 * ends. 0 accepted; 1 null or invalid; 400 a different id is already in use
 * (set it before the first engine, publish or configuration fetch); 401 the
 * id could not be saved; 900. */
int orvan_set_install_id(const char* id);
/* The install id in effect (one is made and saved when none exists). Valid
 * until the next call of this function on any thread. */
const char* orvan_get_install_id(void);

/* ---- records ---- */

typedef struct OrvanIceServer {
  const char* url;
  const char* username;
  const char* credential;
} OrvanIceServer;

typedef struct OrvanEngineConfig {
  const char* app_id;
  const char* signaling_url;
  int32_t log_level;
  const char* log_path;
  int32_t log_max_file_size_mb;
  uint8_t enable_proxy;
  const char* proxy_app_key;
  const char* proxy_route_name;
  const OrvanIceServer* ice_servers; /* entries with a null url are skipped */
  int32_t ice_server_count;
} OrvanEngineConfig;

/* Flags, 0 or 1. */
typedef struct OrvanChannelMediaOptions {
  uint8_t publish_audio;
  uint8_t publish_video;
  uint8_t publish_stream;
  uint8_t subscribe_remote_audio;
  uint8_t subscribe_remote_video;
  uint8_t auto_subscribe_audio;
  uint8_t auto_subscribe_video;
  uint8_t separate_screen_track;
} OrvanChannelMediaOptions;

typedef struct OrvanParticipant {
  char user_id[64]; /* at most 63 bytes; longer ids are cut */
  uint8_t subscribed;
  uint8_t publishing;
} OrvanParticipant;

typedef struct OrvanVideoEncoderConfig {
  int32_t width;
  int32_t height;
  int32_t frame_rate;
  int32_t min_bitrate_kbps;
  int32_t max_bitrate_kbps;
  int32_t codec;
} OrvanVideoEncoderConfig;

typedef struct OrvanCallStats {
  int32_t width;
  int32_t height;
  double frame_rate;
  int32_t video_bitrate_kbps;
  int32_t audio_bitrate_kbps;
  double rtt_ms;
  double packet_loss_rate;
  char video_codec[16];
  char audio_codec[16];
} OrvanCallStats;

typedef struct OrvanMediaRoute {
  char local_candidate_type[16];
  char remote_candidate_type[16];
  char transport[8];
} OrvanMediaRoute;

typedef struct OrvanScreenCaptureConfig {
  int32_t width;
  int32_t height;
  int32_t frame_rate;
  uint8_t capture_cursor;
  uint8_t option1;
  uint8_t option2;
  uint8_t has_region; /* 1: the region below applies */
  int32_t region_x;
  int32_t region_y;
  int32_t region_width;
  int32_t region_height;
} OrvanScreenCaptureConfig;

typedef struct OrvanCaptureGeometry {
  int32_t valid;
  int32_t screen_left;
  int32_t screen_top;
  int32_t screen_width;
  int32_t screen_height;
  int32_t encoded_width;
  int32_t encoded_height;
} OrvanCaptureGeometry;

typedef struct OrvanScreenInfo {
  int32_t screen_id;
  char name[256];
  int32_t width;
  int32_t height;
  int32_t left;
  int32_t top;
  int32_t primary;
  int32_t refresh_rate;
} OrvanScreenInfo;

/* Input events (remote control). Positions refer to a reference size. */
typedef struct OrvanMouseMoveEvent {
  int16_t x;
  int16_t y;
  int16_t ref_width;
  int16_t ref_height;
} OrvanMouseMoveEvent;

typedef struct OrvanMouseButtonEvent {
  uint8_t button;
  uint8_t pressed;
} OrvanMouseButtonEvent;

typedef struct OrvanMouseScrollEvent {
  int16_t delta_x;
  int16_t delta_y;
} OrvanMouseScrollEvent;

typedef struct OrvanKeyboardEvent {
  uint16_t key_code; /* Windows virtual-key numbering */
  uint8_t pressed;
  uint8_t modifiers;
} OrvanKeyboardEvent;

enum {
  ORVAN_INPUT_MOUSE_MOVE = 1,
  ORVAN_INPUT_MOUSE_BUTTON = 2,
  ORVAN_INPUT_MOUSE_SCROLL = 3,
  ORVAN_INPUT_KEYBOARD = 4,
  ORVAN_INPUT_CLIPBOARD = 5
};

/* Enumerations carry the engine's values. */
typedef int32_t OrvanConnectionState; /* 0 disconnected .. 4 failed */
typedef int32_t OrvanRemoteVideoState;
typedef int32_t OrvanRemoteAudioState;
typedef int32_t OrvanRemoteMediaStateReason;
typedef int32_t OrvanLocalVideoState;
typedef int32_t OrvanLocalVideoStateReason;
typedef int32_t OrvanLocalAudioState;
typedef int32_t OrvanLocalAudioStateReason;
typedef int32_t OrvanScreenShareState;
typedef int32_t OrvanNetworkQuality;
typedef int32_t OrvanSubscribeState;
typedef int32_t OrvanSubscribeStateReason;
typedef int32_t OrvanPublishState;
typedef int32_t OrvanPublishStateReason;

typedef struct OrvanAudioVolumeInfo {
  const char* user_id;
  int32_t volume;
  uint8_t is_local;
} OrvanAudioVolumeInfo;

typedef struct OrvanPeerServerInfo {
  int32_t peer_id;
  char name[256]; /* at most 255 bytes */
  uint8_t connected;
} OrvanPeerServerInfo;

/* ---- callbacks ---- */

/* Events of a connection, on the engine's event thread, one at a time. A null
 * function means the event is not wanted. */
typedef struct OrvanEngineEventCallbacks {
  void* user_data;
  void (*on_join_channel_success)(void* user_data, const char* channel_id, const char* user_id,
                                  int elapsed_ms);
  void (*on_leave_channel)(void* user_data, int seconds_in_channel);
  void (*on_connection_state_changed)(void* user_data, OrvanConnectionState state, int reason);
  void (*on_user_joined)(void* user_data, const char* user_id, int elapsed_ms);
  void (*on_user_left)(void* user_data, const char* user_id, int reason);
  void (*on_error)(void* user_data, int code, const char* message);
  void (*on_first_remote_video_frame)(void* user_data, const char* user_id, int width, int height,
                                      int elapsed_ms);
  void (*on_remote_video_enabled)(void* user_data, const char* user_id, bool enabled);
  void (*on_remote_audio_enabled)(void* user_data, const char* user_id, bool enabled);
  void (*on_message_received)(void* user_data, const char* user_id, const char* message);
  void (*on_token_will_expire)(void* user_data, int seconds_left);
  void (*on_remote_video_state_changed)(void* user_data, const char* user_id,
                                        OrvanRemoteVideoState state,
                                        OrvanRemoteMediaStateReason reason);
  void (*on_remote_audio_state_changed)(void* user_data, const char* user_id,
                                        OrvanRemoteAudioState state,
                                        OrvanRemoteMediaStateReason reason);
  void (*on_local_video_state_changed)(void* user_data, OrvanLocalVideoState state,
                                       OrvanLocalVideoStateReason reason);
  void (*on_local_audio_state_changed)(void* user_data, OrvanLocalAudioState state,
                                       OrvanLocalAudioStateReason reason);
  void (*on_local_connection_state_changed)(void* user_data, OrvanConnectionState state);
  void (*on_remote_screen_share_state_changed)(void* user_data, const char* user_id,
                                               OrvanScreenShareState state);
  void (*on_local_screen_share_state_changed)(void* user_data, OrvanScreenShareState state,
                                              int reason);
  void (*on_remote_video_size_changed)(void* user_data, const char* user_id, int width,
                                       int height);
  void (*on_first_remote_audio_frame)(void* user_data, const char* user_id, int elapsed_ms);
  void (*on_first_local_video_frame_published)(void* user_data, int elapsed_ms);
  void (*on_first_local_audio_frame_published)(void* user_data, int elapsed_ms);
  void (*on_network_quality)(void* user_data, OrvanNetworkQuality uplink,
                             OrvanNetworkQuality downlink, const char* user_id);
  void (*on_audio_volume_indication)(void* user_data, const OrvanAudioVolumeInfo* volumes,
                                     int count);
  void (*on_duration)(void* user_data, int64_t seconds);
  void (*on_token_expired)(void* user_data);
  void (*on_local_publish_permission_changed)(void* user_data, bool audio_allowed,
                                              bool video_allowed, const char* reason);
  void (*on_kicked)(void* user_data, const char* reason, int code, const char* rule_id);
  void (*on_subscribe_state_changed)(void* user_data, const char* user_id,
                                     OrvanSubscribeState state, OrvanSubscribeStateReason reason);
  void (*on_publish_state_changed)(void* user_data, OrvanPublishState state,
                                   OrvanPublishStateReason reason);
  void (*on_first_remote_screen_frame)(void* user_data, const char* user_id, int width,
                                       int height);
  void (*on_remote_publish_changed)(void* user_data, const char* user_id, bool publishing);
} OrvanEngineEventCallbacks;

typedef struct OrvanPeerServerCallbacks {
  void* user_data;
  void (*on_peer_server_connected)(void* user_data, int peer_id);
  void (*on_peer_server_disconnected)(void* user_data);
  void (*on_peer_list)(void* user_data, const OrvanPeerServerInfo* peers, int count);
  void (*on_peer_online)(void* user_data, int peer_id, const char* name);
  void (*on_peer_offline)(void* user_data, int peer_id);
  void (*on_incoming_call)(void* user_data, int peer_id, const char* name);
} OrvanPeerServerCallbacks;

typedef void (*OrvanDataCallback)(void* user_data, const char* from_user, const uint8_t* data,
                                  int length);
/* `event` points to the record of `type` (ORVAN_INPUT_...); for clipboard
 * text it points to the NUL-terminated text. */
typedef void (*OrvanInputEventCallback)(void* user_data, const char* from_user, int type,
                                        const void* event);
/* A connection of `user_id` joined the room: a first one, or a new one under
 * a user id already seen. Called on the input thread, behind the input events
 * received before and ahead of any input that connection sends. */
typedef void (*OrvanMemberArrivalCallback)(void* user_data, const char* user_id);
typedef void (*OrvanRemoteVideoFrameCallback)(void* user_data, const char* user_id, int width,
                                              int height, const uint8_t* y, int stride_y,
                                              const uint8_t* u, int stride_u, const uint8_t* v,
                                              int stride_v, int64_t timestamp_ms);

/* ---- engine: life ---- */

/* 0 on failure. */
OrvanEngineHandle orvan_engine_create(void);
int orvan_engine_initialize(OrvanEngineHandle engine, const OrvanEngineConfig* config);
void orvan_engine_destroy(OrvanEngineHandle engine);

/* ---- callbacks ----
 * The event records are copied and swapped in without waiting: an event that
 * already started may still run with the old record. The data, input-event,
 * peer-server and frame setters wait until no call of the old callback runs on
 * another thread; after they return the old function is not called again. */
int orvan_engine_set_callbacks(OrvanEngineHandle engine, const OrvanEngineEventCallbacks* callbacks);
/* 4 when the connection does not exist yet; the record is kept for it. */
int orvan_engine_set_callbacks_ex(OrvanEngineHandle engine, const char* connection_id,
                                  const OrvanEngineEventCallbacks* callbacks);
int orvan_engine_set_peer_server_callbacks(OrvanEngineHandle engine,
                                           const OrvanPeerServerCallbacks* callbacks);
int orvan_engine_set_data_callback(OrvanEngineHandle engine, OrvanDataCallback callback,
                                   void* user_data);
int orvan_engine_set_input_event_callback(OrvanEngineHandle engine,
                                          OrvanInputEventCallback callback, void* user_data);
/* Whoever plays input on the input thread ends a user id's grant here before
 * a new connection under that id can be heard. Waits like the input setter. */
int orvan_engine_set_member_arrival_callback(OrvanEngineHandle engine,
                                             OrvanMemberArrivalCallback callback, void* user_data);
/* Decoded remote camera frames as I420 on a delivery thread of the engine; a
 * frame is dropped when two are still waiting. */
int orvan_engine_set_remote_video_frame_callback(OrvanEngineHandle engine,
                                                 OrvanRemoteVideoFrameCallback callback,
                                                 void* user_data);

/* ---- channels and connections ---- */

/* All flags on except separate_screen_track; returns `options`. */
OrvanChannelMediaOptions* orvan_channel_media_options_init(OrvanChannelMediaOptions* options);

/* call_type: 0 one-to-one, 2 mesh, anything else group. Null options: the
 * defaults of orvan_channel_media_options_init. */
int orvan_engine_join_channel(OrvanEngineHandle engine, const char* channel_id,
                              const char* user_id, const char* token, int call_type,
                              const OrvanChannelMediaOptions* options);
int orvan_engine_join_channel_ex(OrvanEngineHandle engine, const char* connection_id,
                                 const char* channel_id, const char* user_id, const char* token,
                                 int call_type, const OrvanChannelMediaOptions* options,
                                 const OrvanEngineEventCallbacks* callbacks);
int orvan_engine_leave_channel(OrvanEngineHandle engine);
int orvan_engine_leave_channel_ex(OrvanEngineHandle engine, const char* connection_id);
int orvan_engine_update_channel_media_options_ex(OrvanEngineHandle engine,
                                                 const char* connection_id,
                                                 const OrvanChannelMediaOptions* options);
/* ORVAN_ERR_NOT_IN_CHANNEL, the record untouched, while the connection is not
 * in a channel. */
int orvan_engine_get_channel_media_options_ex(OrvanEngineHandle engine, const char* connection_id,
                                              OrvanChannelMediaOptions* options);
/* Group calls only; other call types list none. */
int orvan_engine_get_participants_ex(OrvanEngineHandle engine, const char* connection_id,
                                     OrvanParticipant* participants, int capacity);
int orvan_engine_get_publish_state_ex(OrvanEngineHandle engine, const char* connection_id);
int orvan_engine_get_conference_publish_limit_ex(OrvanEngineHandle engine,
                                                 const char* connection_id);
int orvan_engine_is_in_channel_ex(OrvanEngineHandle engine, const char* connection_id);
int orvan_engine_get_channel_id_ex(OrvanEngineHandle engine, const char* connection_id,
                                   char* buffer, int size);
int orvan_engine_get_user_id_ex(OrvanEngineHandle engine, const char* connection_id, char* buffer,
                                int size);
/* Ids joined by ","; returns the number of ids. */
int orvan_engine_get_connection_ids(OrvanEngineHandle engine, char* buffer, int size);
int orvan_engine_renew_token(OrvanEngineHandle engine, const char* token);
int orvan_engine_renew_token_ex(OrvanEngineHandle engine, const char* connection_id,
                                const char* token);
/* Asks the signaling server to remove `user_id` from the connection's room
 * (null connection id: the default connection); 4 when not in a channel. */
int orvan_engine_kick_user_ex(OrvanEngineHandle engine, const char* connection_id,
                              const char* user_id);

/* ---- media ---- */

/* Bitrates 0..2147483 kbps, a non-zero maximum not below the minimum; 0
 * keeps the engine's default, as does a frame rate of 0. */
int orvan_engine_set_video_encoder_configuration(OrvanEngineHandle engine,
                                                 const OrvanVideoEncoderConfig* config);
int orvan_engine_set_camera_enabled(OrvanEngineHandle engine, bool enabled);
int orvan_engine_set_microphone_enabled(OrvanEngineHandle engine, bool enabled);
/* 0 when the engine accepts the key (hexadecimal; "" clears), else 1. */
int orvan_engine_set_xor_key(OrvanEngineHandle engine, const char* key);
int orvan_engine_enable_audio_volume_indication(OrvanEngineHandle engine, int interval_ms);
int orvan_engine_enable_dual_stream_mode(OrvanEngineHandle engine, bool enable, int width,
                                         int height, int frame_rate, int bitrate_kbps);
/* 0 microphone, 1 the system's sound, 2 both mixed: 0 when accepted, 1 for any
 * other value. Set before joining; in a call 1 and 2 switch at once, a change
 * to or from 0 applies to the next call. */
int orvan_engine_set_audio_source_type(OrvanEngineHandle engine, int source_type);
int orvan_engine_mute_remote_video(OrvanEngineHandle engine, const char* user_id, bool mute);
int orvan_engine_mute_remote_video_ex(OrvanEngineHandle engine, const char* connection_id,
                                      const char* user_id, bool mute);
int orvan_engine_mute_remote_audio(OrvanEngineHandle engine, const char* user_id, bool mute);
int orvan_engine_mute_remote_audio_ex(OrvanEngineHandle engine, const char* connection_id,
                                      const char* user_id, bool mute);
/* type 0 high, 1 low. */
int orvan_engine_set_remote_video_stream_type(OrvanEngineHandle engine, const char* user_id,
                                              int type);
int orvan_engine_set_remote_video_stream_type_ex(OrvanEngineHandle engine,
                                                 const char* connection_id, const char* user_id,
                                                 int type);
int orvan_engine_set_remote_default_video_stream_type(OrvanEngineHandle engine, int type);
int orvan_engine_set_remote_default_video_stream_type_ex(OrvanEngineHandle engine,
                                                         const char* connection_id, int type);

/* Views: an X11 window id cast to a pointer, a window on the display named by
 * $DISPLAY; null clears. A window no renderer can draw into leaves the view
 * detached (0). One renderer per window, shared by every binding of it. */
int orvan_engine_setup_local_video(OrvanEngineHandle engine, void* view);
int orvan_engine_setup_remote_video(OrvanEngineHandle engine, const char* user_id, void* view);
int orvan_engine_setup_remote_video_ex(OrvanEngineHandle engine, const char* connection_id,
                                       const char* user_id, void* view);
int orvan_engine_clear_remote_video_ex(OrvanEngineHandle engine, const char* connection_id,
                                       const char* user_id);
/* source 0 camera, 1 screen. */
int orvan_engine_setup_remote_video_source_ex(OrvanEngineHandle engine, const char* connection_id,
                                              const char* user_id, int source, void* view);

/* ---- statistics ---- */

int orvan_engine_get_local_stats(OrvanEngineHandle engine, OrvanCallStats* stats);
int orvan_engine_get_local_stats_ex(OrvanEngineHandle engine, const char* connection_id,
                                    OrvanCallStats* stats);
int orvan_engine_get_remote_stats(OrvanEngineHandle engine, const char* user_id,
                                  OrvanCallStats* stats);
int orvan_engine_get_remote_stats_ex(OrvanEngineHandle engine, const char* connection_id,
                                     const char* user_id, OrvanCallStats* stats);
int orvan_engine_get_remote_render_fps(OrvanEngineHandle engine, const char* connection_id,
                                       const char* user_id, double* fps);
int orvan_engine_get_media_route(OrvanEngineHandle engine, const char* connection_id,
                                 const char* user_id, OrvanMediaRoute* route);

/* ---- screen capture (host side) ---- */

int orvan_engine_start_screen_capture(OrvanEngineHandle engine, int screen_index,
                                      const OrvanScreenCaptureConfig* config);
int orvan_engine_start_screen_capture_excluding_process(OrvanEngineHandle engine,
                                                        int screen_index,
                                                        const OrvanScreenCaptureConfig* config,
                                                        int process_id);
int orvan_engine_stop_screen_capture(OrvanEngineHandle engine);
int orvan_engine_is_screen_capturing(OrvanEngineHandle engine);
int orvan_engine_get_capture_geometry(OrvanEngineHandle engine, OrvanCaptureGeometry* geometry);
int orvan_engine_get_available_screens(OrvanEngineHandle engine, OrvanScreenInfo* screens,
                                       int capacity);

/* ---- messages, binary data, peer server ---- */

/* Null recipient: every peer. */
int orvan_engine_send_message(OrvanEngineHandle engine, const char* message, const char* to_user);
int orvan_engine_send_message_ex(OrvanEngineHandle engine, const char* connection_id,
                                 const char* message, const char* to_user);
/* 1 to 65,536 bytes. */
int orvan_engine_send_data(OrvanEngineHandle engine, const uint8_t* data, int length,
                           const char* to_user, bool reliable);
int orvan_engine_send_data_ex(OrvanEngineHandle engine, const char* connection_id,
                              const uint8_t* data, int length, const char* to_user,
                              bool reliable);
int orvan_engine_configure_peer_server(OrvanEngineHandle engine, const char* device_id);
int orvan_engine_connect_peer_server(OrvanEngineHandle engine, const char* server_url,
                                     const char* device_name, const char* api_key);
int orvan_engine_disconnect_peer_server(OrvanEngineHandle engine);
int orvan_engine_call_peer(OrvanEngineHandle engine, int peer_id);
int orvan_engine_answer_peer_call(OrvanEngineHandle engine, int peer_id, int accept);
int orvan_engine_hangup_peer(OrvanEngineHandle engine);

/* ---- input events: 0 once handed to the engine ---- */

int orvan_engine_send_mouse_move(OrvanEngineHandle engine, const char* to_user,
                                 const OrvanMouseMoveEvent* event);
int orvan_engine_send_mouse_move_ex(OrvanEngineHandle engine, const char* connection_id,
                                    const char* to_user, const OrvanMouseMoveEvent* event);
int orvan_engine_send_mouse_button(OrvanEngineHandle engine, const char* to_user,
                                   const OrvanMouseButtonEvent* event);
int orvan_engine_send_mouse_button_ex(OrvanEngineHandle engine, const char* connection_id,
                                      const char* to_user, const OrvanMouseButtonEvent* event);
int orvan_engine_send_mouse_scroll(OrvanEngineHandle engine, const char* to_user,
                                   const OrvanMouseScrollEvent* event);
int orvan_engine_send_mouse_scroll_ex(OrvanEngineHandle engine, const char* connection_id,
                                      const char* to_user, const OrvanMouseScrollEvent* event);
int orvan_engine_send_keyboard(OrvanEngineHandle engine, const char* to_user,
                               const OrvanKeyboardEvent* event);
int orvan_engine_send_keyboard_ex(OrvanEngineHandle engine, const char* connection_id,
                                  const char* to_user, const OrvanKeyboardEvent* event);
/* 900 when the text is not valid UTF-8. */
int orvan_engine_send_clipboard(OrvanEngineHandle engine, const char* to_user, const char* text);
int orvan_engine_send_clipboard_ex(OrvanEngineHandle engine, const char* connection_id,
                                   const char* to_user, const char* text);

#ifdef __cplusplus
}
#endif

#endif /* ORVAN_ORVAN_C_H_ */
