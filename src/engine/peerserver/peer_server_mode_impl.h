// The peer-server mode over the engine's context; see peer_server_mode.h.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/engine_context.h"
#include "engine/peerserver/peer_server_mode.h"
#include "signaling/pc_server_client.h"

namespace orvan {

struct PeerCallMessage;

class PeerServerModeImpl final : public IPeerServerMode {
 public:
  // `timeSpeed`: how much faster than real time the engine's clock runs
  // (tests reach the ringing window sooner).
  PeerServerModeImpl(IEngineContext& context, double timeSpeed);
  ~PeerServerModeImpl() override;

  ErrorCode configure(const std::string& deviceId) override;
  void connect(const std::string& serverUrl, const std::string& deviceName,
               const std::string& apiKey, const std::string& caFile) override;
  void disconnect() override;
  void call(int32_t peerId, const ChannelMediaOptions& options) override;
  void answer(int32_t peerId, bool accept) override;
  void hangup() override;

  bool hasClient() const override;
  bool isCallPeer(const std::string& peerId) const override;
  bool routeOffer(const std::string& peerId, const std::string& sdp) override;
  bool routeAnswer(const std::string& peerId, const std::string& sdp) override;
  bool routeIceCandidate(const std::string& peerId, const std::string& candidate,
                         const std::string& sdpMid, int sdpMLineIndex) override;
  void onCallConnectionState(const std::string& peerId, ConnectionState state,
                             bool ended) override;
  void onCallNotRecovered(const std::string& peerId) override;
  std::unique_ptr<PcServerClient> release() override;

 private:
  using SessionPtr = IEngineContext::SessionPtr;

  // All below run on "engine_ctrl".
  void connectOnCtrl(const std::string& serverUrl, const std::string& deviceName,
                     const std::string& apiKey, const std::string& caFile);
  void disconnectOnCtrl();
  // Closes and drops a client whose sign-out was asked for.
  void dropSigningOut(PcServerClient* client);
  void callOnCtrl(int32_t peerId, const ChannelMediaOptions& options);
  void answerOnCtrl(int32_t peerId, bool accept);
  void hangupOnCtrl();
  void setupCallbacks(PcServerClient& client);
  void onMessage(int32_t from, const std::string& text);
  void onOffer(int32_t from, const PeerCallMessage& message);
  void onAnswer(int32_t from, const PeerCallMessage& message);
  void onIce(int32_t from, const std::string& text, const PeerCallMessage& message);
  void onPeerState(int32_t peerId, const std::string& name, bool connected);
  // The ringing numbered `ring` ends by itself when its window is over (the
  // check comes again later when the engine's clock says it is not yet).
  void armRingingTimeout(uint64_t ring);
  void onRingingTimeout(uint64_t ring);
  // The call's session goes in channel (or out), with what that starts and stops.
  void enterCall(const SessionPtr& session);
  void leaveCall(const SessionPtr& session, const std::string& formerPeer);
  bool sendToCallPeer(const std::string& peerId, const std::string& message);
  void notifyError(ErrorCode code, const std::string& message);
  void post(std::function<void()> task);

  IEngineContext& context_;
  const double timeSpeed_;
  std::unique_ptr<PcServerClient> client_;
  // Former clients between a disconnect's sign-out and its confirmation.
  std::vector<std::unique_ptr<PcServerClient>> signingOut_;
  std::string deviceId_;
  int32_t activePeerId_ = -1;
  std::string callSessionId_;
  // Ringing while not empty: the incoming offer not answered yet.
  std::string pendingOffer_;
  std::deque<std::string> pendingCandidates_;
  int64_t ringingSinceMs_ = 0;
  // Numbers each ringing, so that the timeout of an earlier one does nothing.
  uint64_t ringSerial_ = 0;
};

}  // namespace orvan
