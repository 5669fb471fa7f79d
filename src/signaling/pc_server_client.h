// Client of a peer server: sign in under a name and device id over HTTP/1.0,
// keep a long-polling wait request open for presence changes and messages,
// and send text messages to other peers.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/scoped_refptr.h"
#include "api/task_queue/pending_task_safety_flag.h"
#include "internal/webrtc_compat.h"
#include "rtc_base/socket.h"
#include "rtc_base/socket_address.h"
#include "rtc_base/third_party/sigslot/sigslot.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace orvan {

struct PeerInfo {
  int32_t id = -1;
  std::string name;
  bool connected = false;
};

// Delay before reconnect attempt `attempt` (0 for the first since the last
// sign-in): 1, 2, 4 ... 32, then 60 s, plus `randomValue` % 1000 ms.
int64_t PcServerReconnectDelayMs(int32_t attempt, uint32_t randomValue);

// Thread contract: the constructor, destructor, signIn and close block on the
// "pc_signaling" thread and must not be called from it; signOut, sendToPeer,
// isSignedIn and myPeerId may be called from any thread; setCallbacks and
// setTrustedCaFile only before signIn. Callbacks run on "pc_signaling".
class PcServerClient : public sigslot::has_slots<> {
 public:
  enum State : int32_t { IDLE = 0, SIGNING_IN = 1, SIGNED_IN = 2, SIGN_OUT_PENDING = 3, SIGNING_OUT = 4 };

  using OnSignedIn = std::function<void(int32_t peerId)>;
  using OnDisconnected = std::function<void()>;
  using OnPeerList = std::function<void(const std::vector<PeerInfo>& peers)>;
  using OnPeerMessage = std::function<void(int32_t peerId, const std::string& message)>;
  using OnPeerUpdate = std::function<void(int32_t peerId, const std::string& name, bool connected)>;
  using OnError = std::function<void(int32_t code, const std::string& message)>;

  // `timeScale` multiplies the watchdog, activity and reconnect times; below 1
  // only in tests.
  explicit PcServerClient(double timeScale = 1.0);
  ~PcServerClient() override;
  PcServerClient(const PcServerClient&) = delete;
  PcServerClient& operator=(const PcServerClient&) = delete;

  void setCallbacks(OnSignedIn onSignedIn, OnDisconnected onDisconnected, OnPeerList onPeerList,
                    OnPeerMessage onPeerMessage, OnPeerUpdate onPeerUpdate, OnError onError);

  // PEM file of authorities trusted for https:// besides the system's; set
  // before signIn.
  void setTrustedCaFile(const std::string& path) { trustedCaFile_ = path; }

  // 0 when the sign-in was started, -1 when refused. `serverUrl` is
  // "http://host[:port]", "https://host[:port]" (port 443 by default; the
  // certificate and host name are verified) or "host[:port]" (plain, 8888).
  int signIn(const std::string& serverUrl, const std::string& name, const std::string& apiKey,
             const std::string& deviceId);
  void signOut();
  // Tears down without any callback; the client is not signed in again.
  void close();
  void sendToPeer(int32_t peerId, const std::string& message);

  bool isSignedIn() const { return myId_.load() != -1; }
  int32_t myPeerId() const { return myId_.load(); }

 private:
  // All below: "pc_signaling" only.
  void connect();
  void scheduleWatchdog(uint64_t generation);
  void failConnection(bool retry);
  void teardown();
  void startSignOut();
  void sendNextQueued();
  bool connectControl();
  bool connectHangingGet();
  std::unique_ptr<rtc::Socket> newSocket(bool control);
  void retire(std::unique_ptr<rtc::Socket> socket);
  void onControlConnected(rtc::Socket* socket);
  void onHangingGetConnected(rtc::Socket* socket);
  void onControlRead(rtc::Socket* socket);
  void onHangingGetRead(rtc::Socket* socket);
  void onClose(rtc::Socket* socket, int error);
  // Reads what the socket holds into `buffer`. False when the connection was
  // torn down because the response is too large or malformed.
  bool readInto(rtc::Socket* socket, std::string* buffer);
  // True when the connection was torn down.
  bool handleStatusFailure(int status);
  bool handleSignInResponse(const std::string& head, const std::string& body, int32_t pragma);
  void afterControlResponse();
  std::string messageRequest(int32_t to, const std::string& message) const;
  int64_t scaled(int64_t ms) const;
  // True when `socket` failed the TLS handshake on its certificate; then the
  // connection ends without retry and onError tells why.
  bool refusedCertificate(rtc::Socket* socket);

  const double timeScale_;
  std::unique_ptr<rtc::Thread> thread_;
  std::unique_ptr<rtc::Socket> controlSocket_;
  std::unique_ptr<rtc::Socket> hangingGetSocket_;
  std::string pendingRequest_;
  std::string controlBuffer_;
  std::string notificationBuffer_;
  std::deque<std::string> outbox_;
  int32_t state_ = IDLE;
  std::atomic<int32_t> myId_{-1};
  std::string name_;
  std::string apiKey_;
  std::string deviceId_;
  std::string bearerToken_;
  bool wantSignedIn_ = false;
  uint64_t generation_ = 0;
  int32_t reconnectAttempts_ = 0;
  int64_t lastActivityMs_ = 0;
  rtc::SocketAddress serverAddress_;
  std::string trustedCaFile_;
  // https only: the context and the name the certificate must carry.
  std::shared_ptr<SSL_CTX> tlsContext_;
  std::string tlsHost_;
  rtc::scoped_refptr<webrtc::PendingTaskSafetyFlag> taskSafety_;
  std::vector<char> readBuffer_;
  // Sockets replaced while one of their events may still be on the stack.
  std::vector<std::unique_ptr<rtc::Socket>> retiredSockets_;

  OnSignedIn onSignedIn_;
  OnDisconnected onDisconnected_;
  OnPeerList onPeerList_;
  OnPeerMessage onPeerMessage_;
  OnPeerUpdate onPeerUpdate_;
  OnError onError_;
};

}  // namespace orvan
