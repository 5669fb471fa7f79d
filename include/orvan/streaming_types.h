// The records of live push: its configuration, states, statistics and error
// record, shared by the publishers, the streaming manager and the public API.
#ifndef ORVAN_STREAMING_TYPES_H_
#define ORVAN_STREAMING_TYPES_H_

#include <cstdint>
#include <string>

namespace orvan {

enum class StreamingProtocol : int32_t { RTMP = 0, RTC = 1 };

enum class StreamingState : int32_t {
  IDLE = 0,
  CONNECTING = 1,
  STREAMING = 2,
  RECONNECTING = 3,
  STOPPED = 4,
  FAILED = 5,
};

// "IDLE" ... "FAILED"; "?" for any other value.
inline const char* StreamingStateName(StreamingState state) {
  switch (state) {
    case StreamingState::IDLE: return "IDLE";
    case StreamingState::CONNECTING: return "CONNECTING";
    case StreamingState::STREAMING: return "STREAMING";
    case StreamingState::RECONNECTING: return "RECONNECTING";
    case StreamingState::STOPPED: return "STOPPED";
    case StreamingState::FAILED: return "FAILED";
  }
  return "?";
}

// The push configuration. Bit rates in bit/s unless the name says kbps.
struct StreamConfig {
  int32_t width = 1280;
  int32_t height = 720;
  int32_t fps = 30;
  int32_t iFrameInterval = 2;  // seconds
  int32_t videoBitrate = 2500000;
  int32_t minVideoBitrateKbps = 100;
  int32_t maxVideoBitrateKbps = 4000;
  bool lowStreamEnabled = false;
  bool lowStreamReserved = false;
  int32_t lowStreamWidth = 0;
  int32_t lowStreamHeight = 0;
  int32_t lowStreamFps = 10;
  int32_t lowStreamBitrate = 100000;
  int32_t lowStreamMinBitrateKbps = 50;
  int32_t audioBitrate = 128000;
  int32_t audioSampleRate = 44100;
  bool stereo = true;
  int32_t audioSourceType = 0;
  bool liveAudioScene = false;
  bool conferenceAudioScene = false;
  std::string recordingDeviceId;
  std::string groupPlaybackDeviceId;
  std::string xorKey;  // hex text; empty: no scrambling
  int32_t reconnectLimit = 6;
  int64_t reconnectIntervalMs = 4000;
  uint8_t videoCodec = 0;  // 1: H.265, else H.264
  int32_t audioCodec = 0;  // 1: Opus, else AAC
  int32_t cameraFacing = 1;
  int32_t protocol = 0;  // StreamingProtocol
  std::string host;
  int32_t port = 0;
  std::string appName;
  std::string streamName;
  std::string streamKey;
  std::string token;
  std::string vhost;
  std::string nginxT;
  std::string nginxToken;
  bool enableTarvik = false;
  std::string tarvikAppKey;
  std::string tarvikRsName;
  bool useLocalServer = false;
};

// Statistics of a publisher or player; the defaults mark "not measured".
struct StreamingStats {
  int64_t totalBitrateBps = 0;
  int32_t videoBitrateKbps = 0;
  int32_t audioBitrateKbps = 0;
  int32_t fps = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t renderFps = -1;
  int32_t stallCount = -1;
  int64_t stallDurationMs = -1;
  int64_t playDelayMs = -1;
  double rttMs = 0;
  double packetLossRate = -1.0;  // percent
  int32_t jitterMs = 0;
  int64_t packetsLost = -1;
  int64_t packetsReceived = -1;
  int64_t nackCount = 0;
  int64_t retransmittedPackets = 0;
  int64_t framesDecoded = 0;
  int64_t audioPacketsReceived = 0;
  double audioLevel = -1.0;
  int32_t targetBitrateKbps = 0;
  double lastRemoteReportMs = -1.0;
  int64_t videoBytesSent = 0;
  int64_t audioBytesSent = 0;
  int64_t videoBytesReceived = 0;
  int64_t audioBytesReceived = 0;
  double videoFreezeMsTotal = -1.0;
  double audioFreezeMsTotal = -1.0;
  std::string videoCodec;
  std::string audioCodec;
  std::string playerInfo;
  std::string videoDecoder;  // a publisher's encoder name
  std::string mediaRemoteIP;
  int32_t mediaRemotePort = 0;
  std::string mediaTransport;
  std::string qualityLimitationReason;
  int64_t firstFrameMs = -1;
  int32_t hardwareDecoding = 0;
  int32_t decoderCount = 1;
  // Players only.
  int32_t netSpeedKbps = 0;
  int64_t bufferingMsTotal = 0;
  int32_t bufferingCount = 0;
  int64_t bufferedMs = -1;  // media waiting to be decoded; -1 unknown
  bool isLoading = false;
  std::string decoderFallbackReason;  // why the platform decoder was not used
};

// code: 0 connection, URL and publisher; 2 preview and camera; 3 encoder;
// 4 audio capture and uplink.
struct StreamingError {
  int32_t code = 0;
  std::string message;
  int32_t reportedCode = 0;
  int32_t detailCode = 0;
};

}  // namespace orvan

#endif  // ORVAN_STREAMING_TYPES_H_
