// Statistics of one direction of one peer connection or stream.
#ifndef ORVAN_STREAM_STATS_H_
#define ORVAN_STREAM_STATS_H_

#include <cstdint>
#include <string>

namespace orvan {

// Rates in kbps count 1000 bit/s. -1 means unknown where it is the default.
struct StreamStats {
  std::string userId;
  int32_t width = 0;
  int32_t height = 0;
  double fps = 0;
  double renderFps = -1;
  int32_t videoBitrateKbps = 0;
  int32_t audioBitrateKbps = 0;
  double rttMs = 0;
  double packetLossRate = 0;  // fraction 0..1
  std::string videoCodec;
  std::string audioCodec;
  std::string codecImplementation;
  std::string codecImplementationAux;
  std::string mediaRemoteIP;
  int32_t mediaRemotePort = 0;
  std::string mediaTransport;  // "udp" or "tcp"
  std::string localCandidateType;
  std::string remoteCandidateType;
  double jitterMs = -1;
  int64_t packetsLost = -1;
  int64_t packets = -1;
  uint64_t nackCount = 0;
  uint64_t retransmittedPackets = 0;
  double remoteReportTimeMs = -1;
  double audioLevel = -1;
  uint64_t framesDecoded = 0;
  uint64_t audioPacketsReceived = 0;
  int32_t targetBitrateKbps = 0;
  uint64_t videoBytesSent = 0;
  uint64_t audioBytesSent = 0;
  uint64_t videoBytesReceived = 0;
  uint64_t audioBytesReceived = 0;
  double videoFreezeMs = -1;
  double audioInterruptionMs = -1;
};

}  // namespace orvan

#endif  // ORVAN_STREAM_STATS_H_
