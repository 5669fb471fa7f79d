#include "c_api/qoe_call_sample.h"

#include "internal/remote_config.h"

namespace orvan::capi {
namespace {

std::optional<int32_t> positive(int32_t v) { return v > 0 ? std::optional<int32_t>(v) : std::nullopt; }

std::optional<int32_t> roundedFps(double fps) {
  const auto v = static_cast<int32_t>(fps + 0.5);
  return v > 0 ? std::optional<int32_t>(v) : std::nullopt;
}

std::optional<double> positiveRtt(double rtt) { return rtt > 0 ? std::optional<double>(rtt) : std::nullopt; }

std::optional<double> loss(double rate) { return rate >= 0 ? std::optional<double>(rate) : std::nullopt; }

}  // namespace

qoe::QoeCallBinder::MediaIntent QoeBinderIntent(const QoeMediaIntent& intent) {
  qoe::QoeCallBinder::MediaIntent out;
  out.valid = intent.valid;
  out.sendingAudio = intent.publishAudio;
  out.sendingCamera = intent.publishCamera;
  out.sendingScreen = intent.publishScreen;
  out.remoteVideoStreams = intent.expectedRemoteVideoStreams;
  out.remoteAudioStreams = intent.expectedRemoteAudioStreams;
  out.noRemotePeers = intent.alone;
  return out;
}

void FillQoeWindowInput(const IInteractiveEngine& engine, const std::string& connection, bool oneToOne,
                        const std::vector<std::string>& remoteUsers, qoe::QoeCallBinder::WindowInput& in) {
  const StreamStats local = engine.getLocalStats(connection);
  const QoeMediaIntent intent = engine.getQoeMediaIntent(connection);
  const StreamStats down = engine.getDownlinkStats(connection);
  in.mediaIntent = QoeBinderIntent(intent);
  in.sendVideoBitrateKbps = positive(local.videoBitrateKbps);
  in.sendAudioBitrateKbps = positive(local.audioBitrateKbps);
  in.sendVideoFps = roundedFps(local.fps);
  in.sendVideoWidth = positive(local.width);
  in.sendVideoHeight = positive(local.height);
  in.rttMs = positiveRtt(local.rttMs);
  in.uplinkLoss = loss(local.packetLossRate);
  if (oneToOne && in.uplinkLoss) *in.uplinkLoss *= 100;
  in.sendVideoCodec = local.videoCodec;
  in.sendAudioCodec = local.audioCodec;
  in.encoderName = local.codecImplementation;
  in.decodeStrategy = streaming::requestedVideoDecodeStrategy();
  in.recvVideoBitrateKbps = positive(down.videoBitrateKbps);
  in.recvAudioBitrateKbps = positive(down.audioBitrateKbps);
  in.recvVideoFps = roundedFps(down.fps);
  in.recvVideoWidth = positive(down.width);
  in.recvVideoHeight = positive(down.height);
  if (!oneToOne) in.downlinkLoss = loss(down.packetLossRate);
  in.decoderName = down.codecImplementation;
  in.recvVideoCodec = down.videoCodec;
  in.recvAudioCodec = down.audioCodec;
  in.packetsLost = down.packetsLost;
  in.packetsReceived = down.packets;
  in.videoFreezeMsCumulative = down.videoFreezeMs;
  in.audioFreezeMsCumulative = down.audioInterruptionMs;
  if (intent.publishCamera) in.targetVideoBitrateKbps = positive(local.targetBitrateKbps);
  const StreamStats& path = down.mediaRemoteIP.empty() ? local : down;
  in.mediaRemoteIp = path.mediaRemoteIP;
  if (path.mediaRemotePort > 0) in.mediaRemotePort = path.mediaRemotePort;
  in.mediaTransport = path.mediaTransport;
  for (const std::string& user : remoteUsers) {
    const StreamStats remote = engine.getRemoteStats(user, connection);
    qoe::QoeCallBinder::PeerStat peer;
    peer.peerUserId = user;
    peer.recvVideoBitrateKbps = positive(remote.videoBitrateKbps);
    peer.recvAudioBitrateKbps = positive(remote.audioBitrateKbps);
    peer.recvVideoFps = roundedFps(remote.fps);
    peer.recvVideoWidth = positive(remote.width);
    peer.recvVideoHeight = positive(remote.height);
    peer.rttMs = positiveRtt(remote.rttMs);
    if (!oneToOne) peer.downlinkLoss = loss(remote.packetLossRate);
    peer.videoDecoder = remote.codecImplementation;
    peer.recvVideoCodec = remote.videoCodec;
    peer.packetsLost = remote.packetsLost;
    peer.packetsReceived = remote.packets;
    peer.videoFreezeMsCumulative = remote.videoFreezeMs;
    peer.audioFreezeMsCumulative = remote.audioInterruptionMs;
    in.peers.push_back(std::move(peer));
  }
}

}  // namespace orvan::capi
