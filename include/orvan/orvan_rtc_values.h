// Value and configuration objects of the engine classes (OrvanRTCEngine,
// OrvanRTCConnection): plain values with the defaults a new object has. Each
// maps onto one record of the C interface (orvan_c.h).
//
// Strings: where the C interface treats a null text as empty, an empty
// std::string stands for "none" both ways. Results that may be absent as a
// whole (statistics, geometry, options) come back as std::optional.
#ifndef ORVAN_ORVAN_RTC_VALUES_H_
#define ORVAN_ORVAN_RTC_VALUES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace orvan {

// One ICE server; fills an OrvanIceServer (empty texts go as null).
struct OrvanRTCIceServerObjc {
  std::string url;
  std::string username;
  std::string credential;
};

// Input of OrvanRTCEngine::initializeWithConfig; fills OrvanEngineConfig.
struct OrvanRTCEngineConfigObjc {
  std::string appId;
  std::string signalingURL;
  int32_t logLevel = 2;
  std::string logPath;
  int32_t logMaxFileSizeMB = 0;
  bool enableTarvik = false;
  std::string tarvikAppKey;
  std::string tarvikRsName;
  std::vector<OrvanRTCIceServerObjc> iceServers;
};

// Publish and subscribe switches of a channel; fills OrvanChannelMediaOptions
// in this order. A new object publishes and subscribes everything and keeps
// the screen on the camera track.
struct OrvanRTCChannelOptionsObjc {
  bool publishAudio = true;
  bool publishVideo = true;
  bool publishStream = true;
  bool subscribeRemoteAudio = true;
  bool subscribeRemoteVideo = true;
  bool autoSubscribeAudio = true;
  bool autoSubscribeVideo = true;
  bool separateScreenTrack = false;
};

// Video encoder settings; fills OrvanVideoEncoderConfig. A new object is all
// zeros; defaultConfig() gives 1280 x 720 at 30 fps, 600 to 2000 kbps, codec 0.
struct OrvanRTCVideoEncoderConfigObjc {
  int32_t width = 0;
  int32_t height = 0;
  int32_t fps = 0;
  int32_t minBitrateKbps = 0;
  int32_t maxBitrateKbps = 0;
  int64_t codec = 0;  // passed on as 32 bits; 0 is the engine's default codec

  static OrvanRTCVideoEncoderConfigObjc defaultConfig();
};

// Screen capture settings; fills OrvanScreenCaptureConfig. Width and height 0
// mean the display's own size; the region applies only when hasRegion is set.
struct OrvanRTCScreenCaptureConfigObjc {
  int32_t width = 0;
  int32_t height = 0;
  int32_t fps = 0;
  bool captureCursor = true;
  bool hasRegion = false;
  int32_t regionX = 0;
  int32_t regionY = 0;
  int32_t regionWidth = 0;
  int32_t regionHeight = 0;
};

// Send or receive statistics, from OrvanCallStats (and, for remote
// statistics, the render rate and the media route).
struct OrvanRTCCallStatsObjc {
  int32_t width = 0;
  int32_t height = 0;
  double fps = 0;
  double renderFps = -1;  // negative while unknown
  int32_t videoBitrateKbps = 0;
  int32_t audioBitrateKbps = 0;
  double rttMs = 0;
  double packetLossRate = 0;  // fraction, 0 to 1
  std::string videoCodec;
  std::string audioCodec;
  std::string localCandidateType;  // "relay", "host"...; remote statistics only
  std::string remoteCandidateType;
  std::string mediaTransport;
};

// One entry of a volume indication, from OrvanAudioVolumeInfo.
struct OrvanRTCVolumeInfoObjc {
  std::string userId;
  int32_t volume = 0;
  bool isLocal = false;
};

// One device of the peer server's list, from OrvanPeerServerInfo.
struct OrvanRTCPeerInfoObjc {
  int32_t peerId = 0;
  std::string name;
  bool connected = false;
};

// One participant of a channel, from OrvanParticipant.
struct OrvanRTCParticipantObjc {
  std::string userId;
  bool subscribed = false;
  bool publishing = false;
};

// An input event a peer sent, from the input-event records. Only the fields
// of its type are set; the others stay zero.
struct OrvanRTCInputEventObjc {
  int64_t type = 0;        // 1 mouse move, 2 mouse button, 3 wheel, 4 key, 5 clipboard
  std::string fromUserId;  // empty when the sender is unknown
  int16_t x = 0;           // type 1
  int16_t y = 0;
  int16_t refWidth = 0;
  int16_t refHeight = 0;
  int64_t button = 0;      // type 2: 1 left, 2 middle, 3 right, 4 X1, 5 X2
  bool pressed = false;    // types 2 and 4
  int16_t deltaX = 0;      // type 3, 120 per detent
  int16_t deltaY = 0;
  uint16_t vkCode = 0;     // type 4, Windows virtual-key numbering
  uint64_t modifiers = 0;  // type 4: bit 0 Shift, 1 Ctrl, 2 Alt, 3 Windows/Command
  std::string clipboardText;  // type 5
};

// Where the screen capture comes from and how large it is encoded, from
// OrvanCaptureGeometry.
struct OrvanRTCCaptureGeometryObjc {
  bool valid = false;
  int32_t screenLeft = 0;
  int32_t screenTop = 0;
  int32_t screenWidth = 0;
  int32_t screenHeight = 0;
  int32_t encodedWidth = 0;
  int32_t encodedHeight = 0;
};

// A display the engine can capture, from OrvanScreenInfo.
struct OrvanScreenInfoObjc {
  uint32_t screenId = 0;
  std::string name;
  int32_t width = 0;
  int32_t height = 0;
  bool isPrimary = false;
};

}  // namespace orvan

#endif  // ORVAN_ORVAN_RTC_VALUES_H_
