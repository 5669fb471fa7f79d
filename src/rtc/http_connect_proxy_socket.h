// A TCP socket that reaches its destination through an HTTP proxy's CONNECT
// tunnel, answering the proxy's authentication challenges. Until the tunnel
// is up it reports connecting and its reads and writes would block; then it
// behaves as a plain socket connected to the destination. A proxy that
// closes after a challenge is connected to again on a fresh socket.
//
// Threads: everything runs on the network thread that owns the sockets,
// through their events; the time-out is a task on that thread's queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/task_queue/pending_task_safety_flag.h"
#include "api/task_queue/task_queue_base.h"
#include "api/units/time_delta.h"
#include "rtc/http_connect_handshake.h"
#include "rtc_base/socket.h"
#include "rtc_base/socket_address.h"
#include "rtc_base/third_party/sigslot/sigslot.h"

namespace orvan::internal {

class HttpConnectProxySocket : public rtc::Socket, public sigslot::has_slots<> {
 public:
  // Makes a fresh socket towards the proxy (bound, not connected); null
  // when none can be made.
  using SocketMaker = std::function<rtc::Socket*()>;

  // The longest the proxy may take from Connect to an open tunnel.
  static constexpr webrtc::TimeDelta kDefaultTimeout = webrtc::TimeDelta::Seconds(15);
  // Fresh connections to the proxy per Connect (after challenges).
  static constexpr int kMaxReconnects = 3;

  // Takes `socket` (not yet connected); `queue` runs the time-out (the
  // network thread's).
  HttpConnectProxySocket(rtc::Socket* socket, SocketMaker makeSocket, const rtc::SocketAddress& proxy,
                         std::string userAgent, HttpProxyCredentials credentials,
                         webrtc::TaskQueueBase* queue, webrtc::TimeDelta timeout = kDefaultTimeout);
  ~HttpConnectProxySocket() override;

  rtc::SocketAddress GetLocalAddress() const override;
  // The destination, not the proxy.
  rtc::SocketAddress GetRemoteAddress() const override { return destination_; }
  int Bind(const rtc::SocketAddress& address) override;
  int Connect(const rtc::SocketAddress& destination) override;
  int Send(const void* data, size_t size) override;
  int SendTo(const void* data, size_t size, const rtc::SocketAddress& address) override;
  int Recv(void* data, size_t size, int64_t* timestamp) override;
  int RecvFrom(void* data, size_t size, rtc::SocketAddress* address, int64_t* timestamp) override;
  int Listen(int backlog) override;
  rtc::Socket* Accept(rtc::SocketAddress* address) override;
  int Close() override;
  int GetError() const override;
  void SetError(int error) override;
  ConnState GetState() const override;
  int GetOption(Option option, int* value) override;
  int SetOption(Option option, int value) override;

 private:
  enum class State { kIdle, kConnecting, kHandshaking, kTunnel, kClosed };

  void attach(rtc::Socket* socket);
  void onConnect(rtc::Socket* socket);
  void onRead(rtc::Socket* socket);
  void onWrite(rtc::Socket* socket);
  void onClose(rtc::Socket* socket, int error);
  // False when the proxy connection failed (the close event was signalled).
  bool sendRequest();
  bool reconnect();
  void onTimeout();
  // Ends the attempt and signals the close event with `error`; `this` may be
  // gone afterwards.
  void fail(int error);

  std::unique_ptr<rtc::Socket> socket_;
  std::vector<std::unique_ptr<rtc::Socket>> retired_;  // closed connections to the proxy
  const SocketMaker makeSocket_;
  const rtc::SocketAddress proxy_;
  const std::string userAgent_;
  const HttpProxyCredentials credentials_;
  webrtc::TaskQueueBase* const queue_;
  const webrtc::TimeDelta timeout_;

  State state_ = State::kIdle;
  rtc::SocketAddress destination_;
  std::optional<HttpConnectHandshake> handshake_;
  int reconnects_ = 0;
  std::vector<uint8_t> early_;  // the destination's bytes read with the reply
  size_t earlyRead_ = 0;
  int error_ = 0;
  std::unique_ptr<webrtc::ScopedTaskSafety> timer_;
};

}  // namespace orvan::internal
