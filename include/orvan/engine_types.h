// Records and enumerations of the interactive engine's public interface.
#ifndef ORVAN_ENGINE_TYPES_H_
#define ORVAN_ENGINE_TYPES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "orvan/orvan_types.h"

namespace orvan {

// What the application hands to IInteractiveEngine::initialize.
struct EngineConfig {
  struct IceServerInfo {
    std::string url;
    std::string username;
    std::string credential;  // secret: never logged
  };

  std::string appId;
  std::string signalingURL;
  int32_t logLevel = 1;  // stored only
  std::string logPath;   // empty: "./logs"
  int32_t logMaxFileSizeMB = 5;
  bool enableTarvik = false;
  std::string tarvikAppKey;  // stored only
  std::string tarvikRsName;
  std::vector<IceServerInfo> iceServers;
};

// Media switches of one channel connection.
struct ChannelMediaOptions {
  bool publishAudio = true;
  bool publishVideo = true;
  bool publishStream = true;
  bool subscribeRemoteAudio = true;
  bool subscribeRemoteVideo = true;
  bool autoSubscribeAudio = true;
  bool autoSubscribeVideo = true;
  bool separateScreenTrack = false;  // MESH calls only
  int32_t reserved = 0;              // carried unchanged

  bool operator==(const ChannelMediaOptions&) const = default;
};

// Video encoding settings. Bitrates are bits per second unless the name says
// kbps; fields the engine does not read are carried unchanged.
struct VideoEncoderConfig {
  int32_t width = 1280;
  int32_t height = 720;
  int32_t frameRate = 30;
  int32_t bitrate = 2500000;
  int32_t minBitrate = 500000;
  int32_t maxBitrate = 5000000;
  int32_t minBitrateKbps = 500;
  int32_t maxBitrateKbps = 2000;
  int32_t codec = 0;
  int32_t codecType = 0;
  int32_t profile = 66;
  int32_t level = 0;
  int32_t gop = 2;  // key-frame interval in frames
  int32_t maxQp = 60;
  int32_t crf = 23;
  int32_t bFrames = 0;
  bool hardwareAcceleration = true;
  int32_t rateControl = 0;
  int32_t threads = 1;
  int32_t reservedTail = 0;
};

// Legacy screen-share request.
struct ScreenShareParams {
  int32_t outputWidth = 0;
  int32_t outputHeight = 0;
  int32_t frameRate = 0;  // below 1: 30
};

// How one display is captured for sharing (startScreenCapture).
struct DesktopCaptureConfig {
  int32_t width = 0;  // largest output width in pixels; 0: native size
  int32_t height = 0;
  int32_t fps = 30;  // below 1: 30
  bool captureCursor = true;  // the cursor is drawn into the frames
  bool cursorFlag = false;    // carried, not read
  bool separateCursor = false;  // cursor updates go to the cursor callback
  bool preferDxgi = true;       // carried, not read here
  bool extraFlag = false;       // carried, not read
  int32_t extraValue = 1;       // carried, not read
  // Capture region in pixels of the selected display, from its top-left
  // corner; in force when regionWidth and regionHeight are both at least 1.
  int32_t regionX = 0;
  int32_t regionY = 0;
  int32_t regionWidth = 0;
  int32_t regionHeight = 0;
  std::string text;  // carried, not read
  int32_t excludedProcessId = 0;  // windows of this process left out; 0: none

  bool hasRegion() const { return regionWidth >= 1 && regionHeight >= 1; }
};

// One display (an XRandR monitor here).
struct ScreenInfo {
  uint32_t id = 0;
  std::string name;
  std::string idText;  // the id in decimal
  int32_t width = 0;   // pixels
  int32_t height = 0;
  int32_t x = 0;  // origin on the virtual screen
  int32_t y = 0;
  bool isPrimary = false;
  int32_t refreshRate = 60;
};

enum VideoStreamType : int32_t {
  VIDEO_STREAM_HIGH = 0,
  VIDEO_STREAM_LOW = 1,
};

enum PublishState : int32_t {
  PUBLISH_STATE_NOT_PUBLISHING = 0,
  PUBLISH_STATE_REQUESTED = 1,
  PUBLISH_STATE_PUBLISHING = 2,
};

enum PublishStateReason : int32_t {
  PUBLISH_REASON_DEFAULT = 0,
  PUBLISH_REASON_GRANTED = 1,
  PUBLISH_REASON_LIMIT_REACHED = 2,
};

enum RemoteVideoState : int32_t {
  REMOTE_VIDEO_STATE_STOPPED = 0,
  REMOTE_VIDEO_STATE_FROZEN = 1,
  REMOTE_VIDEO_STATE_DECODING = 2,
};

enum RemoteAudioState : int32_t {
  REMOTE_AUDIO_STATE_STOPPED = 0,
  REMOTE_AUDIO_STATE_FROZEN = 1,
  REMOTE_AUDIO_STATE_DECODING = 2,
};

enum RemoteMediaStateReason : int32_t {
  REMOTE_REASON_INTERNAL = 0,
  REMOTE_REASON_REMOTE_STARTED = 1,
  REMOTE_REASON_REMOTE_STOPPED = 2,
  REMOTE_REASON_REMOTE_OFFLINE = 3,
  REMOTE_REASON_NO_MEDIA_PROGRESS = 4,
  REMOTE_REASON_MEDIA_RECOVERED = 5,
  REMOTE_REASON_REMOTE_IN_BACKGROUND = 6,
  REMOTE_REASON_REMOTE_UNAVAILABLE = 7,
};

enum LocalVideoState : int32_t {
  LOCAL_VIDEO_STATE_STOPPED = 0,
  LOCAL_VIDEO_STATE_CAPTURING = 1,
  LOCAL_VIDEO_STATE_FAILED = 2,
};

enum LocalVideoStateReason : int32_t {
  LOCAL_VIDEO_REASON_OK = 0,
  LOCAL_VIDEO_REASON_NO_PERMISSION = 1,
  LOCAL_VIDEO_REASON_DEVICE_BUSY = 2,
  LOCAL_VIDEO_REASON_IN_BACKGROUND = 3,
  LOCAL_VIDEO_REASON_MULTIPLE_FOREGROUND_APPS = 4,
  LOCAL_VIDEO_REASON_CAPTURE_FAILURE = 5,
};

enum LocalAudioState : int32_t {
  LOCAL_AUDIO_STATE_AVAILABLE = 0,
  LOCAL_AUDIO_STATE_UNAVAILABLE = 1,
};

enum LocalAudioStateReason : int32_t {
  LOCAL_AUDIO_REASON_INTERNAL = 0,
  LOCAL_AUDIO_REASON_OCCUPIED_BY_OTHER_APP = 1,
  LOCAL_AUDIO_REASON_RECOVERED = 2,
  LOCAL_AUDIO_REASON_NO_PERMISSION = 3,
  LOCAL_AUDIO_REASON_NOT_PUBLISHING = 4,
};

enum SubscribeState : int32_t {
  SUBSCRIBE_STATE_NOT_SUBSCRIBED = 0,
  SUBSCRIBE_STATE_SUBSCRIBED = 2,
};

enum SubscribeStateReason : int32_t {
  SUBSCRIBE_REASON_STREAM_STOPPED = 0,
  SUBSCRIBE_REASON_SUBSCRIBED = 1,
  SUBSCRIBE_REASON_REJECTED = 2,
  SUBSCRIBE_REASON_USER_LEFT = 3,
  SUBSCRIBE_REASON_SLOT_BOUND = 5,
  SUBSCRIBE_REASON_STREAM_FAILED = 6,
};

// What a remote user sends as video.
enum ScreenShareState : int32_t {
  SCREEN_SHARE_STATE_CAMERA = 0,
  SCREEN_SHARE_STATE_SCREEN = 1,
};

// A group call's subscription of one remote participant.
enum RemoteStreamState : int32_t {
  REMOTE_STREAM_STATE_PLAYING = 1,
  REMOTE_STREAM_STATE_RECONNECTING = 2,
  REMOTE_STREAM_STATE_FAILED = 3,
  REMOTE_STREAM_STATE_STOPPED = 4,
};

// Network grade: 1 best to 5 worst, 0 unknown.
enum NetworkQuality : int32_t {
  NETWORK_QUALITY_UNKNOWN = 0,
  NETWORK_QUALITY_EXCELLENT = 1,
  NETWORK_QUALITY_GOOD = 2,
  NETWORK_QUALITY_POOR = 3,
  NETWORK_QUALITY_BAD = 4,
  NETWORK_QUALITY_VERY_BAD = 5,
};

// Codes are those of the operations that raise the warning.
enum WarningCode : int32_t {};

enum AudioSourceType : int32_t {
  AUDIO_SOURCE_MICROPHONE = 0,
  AUDIO_SOURCE_LOOPBACK = 1,  // system audio
  AUDIO_SOURCE_MIXED = 2,     // microphone plus system audio
  AUDIO_SOURCE_SCREEN_CAPTURE = 3,
  AUDIO_SOURCE_FILE = 4,
  AUDIO_SOURCE_CUSTOM = 5,
};

struct AudioVolumeInfo {
  std::string userId;
  int32_t volume = 0;  // 0..100
  bool isLocal = false;
};

struct AudioDeviceInfo {
  std::string deviceId;
  std::string name;
  int32_t kind = 0;  // 4 input, 0 output
  bool isDefault = false;
  bool isInput = false;
};

// One peer of the peer server.
struct PeerServerInfo {
  int32_t peerId = 0;
  std::string name;
  bool online = false;
};

// Where the shared screen lies on the desktop and at what size it is encoded.
struct CaptureGeometry {
  bool valid = false;
  int32_t screenLeft = 0;
  int32_t screenTop = 0;
  int32_t screenWidth = 0;
  int32_t screenHeight = 0;
  int32_t encodedWidth = 0;
  int32_t encodedHeight = 0;
};

// What one connection means to send and receive, for quality telemetry.
struct QoeMediaIntent {
  bool valid = false;
  bool publishAudio = false;
  bool publishCamera = false;
  bool publishScreen = false;
  int32_t expectedRemoteAudioStreams = 0;
  int32_t expectedRemoteVideoStreams = 0;
  bool alone = false;
  int32_t publishVideoBitrateKbps = 0;
};

}  // namespace orvan

#endif  // ORVAN_ENGINE_TYPES_H_
