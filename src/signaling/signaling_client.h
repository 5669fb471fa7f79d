// Room-signaling client: one WebSocket to the signaling server for one channel
// session, with tracked requests, a join gate, keep-alive and reconnect.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "orvan/orvan_types.h"
#include "signaling/message_codec.h"

namespace orvan {

// Every user callback and every completion reaches the owner through the
// dispatcher, never directly on the client's threads. The one exception is the
// completion of an answered LEAVE, called on the I/O thread so that an owner
// blocking its dispatcher queue while it waits for the LEAVE still gets it.
//
// Owner threads call connect, disconnect, the setters and the send operations.
// disconnect() and the destructor join the client's threads: never call them
// from a LEAVE completion or any other code running on the client's threads.
//
// Reconnecting: after an unexpected close the attempts come with a growing
// delay inside a time window. A client that never got into the room gives up
// when the window is used up ("failed", gaveUp). Once the server has accepted
// a JOIN on it (since the last connect), the client stays with its session:
// past the window it keeps trying every 10 s, reporting "reconnecting" and
// "connecting", until it is disconnected or a close code or the policy
// forbids reconnecting.
class SignalingClient {
 public:
  using Task = std::function<void()>;
  using Dispatcher = std::function<void(Task)>;
  using Completion = std::function<void(int code, const std::string& message)>;
  using OpenCallback = std::function<void()>;
  using CloseCallback = std::function<void(int code, const std::string& reason, bool terminal)>;
  using ErrorCallback = std::function<void(int code, const std::string& message)>;
  using MessageCallback = std::function<void(const std::string& type, const std::string& text)>;

  struct CloseInfo {
    int32_t code = 0;       // close code of the most recent close; 0 after an open
    bool terminal = false;  // that code forbids reconnecting
    bool gaveUp = false;    // reconnecting was allowed but the window ran out
  };
  using StateCallback = std::function<void(ConnectionState state, const CloseInfo& info)>;

  // One tracked request.
  struct Inflight {
    std::string text;  // retransmissions send these bytes again
    std::string type;
    std::set<std::string> fields;  // payload keys; CONTROL only
    int32_t retriesLeft = 0;
    int64_t nextSendAtMs = 0;  // client clock
    bool armed = false;        // false while held by the join gate
    Completion completion;
  };

  class Impl;

  // `timeSpeed` runs the client's clock faster than real time (tests only):
  // every interval, delay and window elapses `timeSpeed` times sooner.
  // Throws std::invalid_argument for an empty dispatcher.
  SignalingClient(const std::string& url, Dispatcher dispatcher, double timeSpeed = 1.0);
  ~SignalingClient();
  SignalingClient(const SignalingClient&) = delete;
  SignalingClient& operator=(const SignalingClient&) = delete;

  // 0 when the attempt started (or the socket is already open), -1 otherwise.
  int connect();
  // Closes for good: no reconnect, every pending request and posted callback dropped.
  void disconnect();
  bool isConnected() const;

  // Take effect at the next handshake, message or close.
  void setUrl(const std::string& url);
  void setAuthToken(const std::string& token);
  void setEnvelopeContext(const EnvelopeContext& context);
  void setReconnectPolicy(bool enabled, int32_t allowance);
  void setReconnectWindow(int64_t ms);
  // PEM file of certificate authorities trusted for wss:// besides the system store.
  void setTrustedCaFile(const std::string& path);

  void setCallbacks(OpenCallback onOpen, CloseCallback onClose, ErrorCallback onError);
  void setMessageCallback(MessageCallback onMessage);
  void setStateCallback(StateCallback onState);

  // Send operations; free-threaded. 0: sent, or held by the gate until JOIN_OK
  // (tracked messages only); -1: not sent (socket write failed, message
  // not encodable, or an untracked message that the gate or a closed socket
  // stopped). A tracked message whose write failed is retransmitted.
  int sendAuth(const std::string& token);
  int sendJoin(bool reconnect, int lowStream, int publishing, Completion completion);
  int sendLeave(const std::string& reason, Completion completion);
  int sendRoomSync(const std::string& roomEpoch, int64_t needVer, bool fresh,
                   Completion completion);
  int sendBye(const std::string& targetUser);
  // Asks the server to remove `targetUser` from the room; `completion` gets
  // the server's answer (0, or the code of its ERROR).
  int sendKick(const std::string& targetUser, Completion completion);
  int sendOffer(const std::string& targetUser, const std::string& sdp, const std::string& mid);
  int sendAnswer(const std::string& targetUser, const std::string& sdp, const std::string& mid);
  int sendIceCandidate(const std::string& targetUser, const std::string& candidate,
                       const std::string& sdpMid, int sdpMLineIndex);
  int sendMessage(const std::string& message, const std::string& targetUser,
                  Completion completion, const std::string& ch, bool reliable);
  int sendControl(bool audio, bool video, const std::string& videoSource,
                  const std::string& videoOffReason, int lowStream, int publishing,
                  Completion completion);
  int sendAudioControl(bool audio);
  int sendAdminAck(const std::string& commandId, bool publishAudioAllowed,
                   bool publishVideoAllowed, const std::string& result);
  // Untracked, ignores the gate; -1 when the socket is not open.
  int sendRaw(const std::string& text);

 private:
  using Encoder = std::function<std::string(const EnvelopeContext&, int64_t seq)>;

  int64_t nowMs() const;
  void postCallback(Task task);
  void setState(ConnectionState s);
  void startWorker();
  void stopWorker();
  void workerLoop();
  void scheduleReconnect(const std::string& reason, int32_t attempt, int64_t delayMs);
  // Transport events, on the I/O thread (close also on the worker thread when
  // a reconnect cannot even start).
  void handleOpen();
  // Starts the WebSocket with the current URL, token and trust settings.
  int openTransport();
  void handleClose(int code, const std::string& reason);
  void handleError(int code, const std::string& message);
  void processMessage(const std::string& rawText);

  int sendTracked(const char* type, int32_t retries, Completion completion, const Encoder& encode);
  int sendReliable(const std::string& text, const std::string& type, int64_t seq,
                   int32_t retries, Completion completion);
  int sendOnSocket(const std::string& text);
  bool resolveInflight(const DecodedMessage& message);
  void revokeSupersededControlsLocked(const std::set<std::string>& fields);
  void flushPendingLocked(int64_t now);
  void keepAlive(int64_t now);
  void retransmitDue(int64_t now);

  std::unique_ptr<Impl> impl_;
  Dispatcher dispatcher_;
  std::shared_ptr<std::atomic<uint64_t>> callbackGeneration_;
  std::mutex connectionLock_;
  std::string url_;
  std::string authToken_;
  EnvelopeContext envelopeContext_;
  bool reconnectEnabled_;
  int32_t reconnectAllowance_;
  int64_t reconnectWindowMs_;
  int64_t windowStartMs_ = 0;
  std::atomic<bool> connected_{false};
  std::atomic<bool> joined_{false};
  // The server accepted a JOIN since connect(): an outage past the reconnect
  // window then goes on being retried instead of ending in "failed".
  std::atomic<bool> admitted_{false};
  std::atomic<bool> windowNoticeLogged_{false};
  std::atomic<bool> userClosed_{false};
  std::atomic<int32_t> reconnectAttempt_{0};
  std::atomic<int64_t> connectedAtMs_{0};
  std::atomic<int64_t> sequenceCounter_{0};
  ConnectionState state_ = CONNECTION_STATE_DISCONNECTED;
  OpenCallback onOpen_;
  CloseCallback onClose_;
  ErrorCallback onError_;
  MessageCallback onMessage_;
  StateCallback onState_;
  std::map<int64_t, Inflight> inflight_;
  std::thread worker_;
  std::atomic<bool> workerRunning_{false};
  std::condition_variable workerWake_;
  std::mutex workerLock_;
  int64_t nextPingAtMs_ = 0;
  int64_t reconnectAtMs_ = 0;
  bool reconnectPending_ = false;
  std::mutex stateLock_;
  CloseInfo lastClose_;
  std::string trustedCaFile_;
  const double timeSpeed_;
  const std::chrono::steady_clock::time_point clockOrigin_;
  const int64_t clockOriginMs_;
};

}  // namespace orvan
