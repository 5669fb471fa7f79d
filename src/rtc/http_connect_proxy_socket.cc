#include "rtc/http_connect_proxy_socket.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "rtc_base/logging.h"

namespace orvan::internal {
namespace {

constexpr size_t kReadChunk = 4096;
constexpr char kTag[] = "HttpConnectProxySocket: ";

}  // namespace

HttpConnectProxySocket::HttpConnectProxySocket(rtc::Socket* socket, SocketMaker makeSocket,
                                               const rtc::SocketAddress& proxy, std::string userAgent,
                                               HttpProxyCredentials credentials, webrtc::TaskQueueBase* queue,
                                               webrtc::TimeDelta timeout)
    : makeSocket_(std::move(makeSocket)),
      proxy_(proxy),
      userAgent_(std::move(userAgent)),
      credentials_(std::move(credentials)),
      queue_(queue),
      timeout_(timeout) {
  attach(socket);
}

HttpConnectProxySocket::~HttpConnectProxySocket() { timer_.reset(); }

void HttpConnectProxySocket::attach(rtc::Socket* socket) {
  socket_.reset(socket);
  if (!socket_) return;
  socket_->SignalConnectEvent.connect(this, &HttpConnectProxySocket::onConnect);
  socket_->SignalReadEvent.connect(this, &HttpConnectProxySocket::onRead);
  socket_->SignalWriteEvent.connect(this, &HttpConnectProxySocket::onWrite);
  socket_->SignalCloseEvent.connect(this, &HttpConnectProxySocket::onClose);
}

rtc::SocketAddress HttpConnectProxySocket::GetLocalAddress() const {
  return socket_ ? socket_->GetLocalAddress() : rtc::SocketAddress();
}

int HttpConnectProxySocket::Bind(const rtc::SocketAddress& address) {
  error_ = 0;
  return socket_ ? socket_->Bind(address) : -1;
}

int HttpConnectProxySocket::Connect(const rtc::SocketAddress& destination) {
  if (!socket_ || state_ != State::kIdle) {
    SetError(EALREADY);
    return -1;
  }
  RTC_LOG(LS_INFO) << kTag << "connecting to " << destination.ToSensitiveString() << " through proxy "
                   << proxy_.ToSensitiveString();
  destination_ = destination;
  handshake_.emplace(destination.ToString(), destination.HostAsURIString(), userAgent_, credentials_);
  state_ = State::kConnecting;
  timer_ = std::make_unique<webrtc::ScopedTaskSafety>();
  if (queue_ != nullptr) {
    queue_->PostDelayedTask(webrtc::SafeTask(timer_->flag(), [this] { onTimeout(); }), timeout_);
  }
  error_ = 0;
  const int result = socket_->Connect(proxy_);
  if (result < 0) state_ = State::kClosed;
  return result;
}

int HttpConnectProxySocket::Send(const void* data, size_t size) {
  if (state_ != State::kTunnel) {
    SetError(state_ == State::kClosed ? ENOTCONN : EWOULDBLOCK);
    return -1;
  }
  error_ = 0;
  return socket_->Send(data, size);
}

int HttpConnectProxySocket::SendTo(const void* data, size_t size, const rtc::SocketAddress&) {
  return Send(data, size);
}

int HttpConnectProxySocket::Recv(void* data, size_t size, int64_t* timestamp) {
  if (state_ != State::kTunnel) {
    SetError(state_ == State::kClosed ? ENOTCONN : EWOULDBLOCK);
    return -1;
  }
  if (earlyRead_ < early_.size()) {
    const size_t take = std::min(size, early_.size() - earlyRead_);
    std::memcpy(data, early_.data() + earlyRead_, take);
    earlyRead_ += take;
    if (earlyRead_ == early_.size()) {
      early_.clear();
      earlyRead_ = 0;
    }
    if (timestamp != nullptr) *timestamp = -1;
    return static_cast<int>(take);
  }
  error_ = 0;
  return socket_->Recv(data, size, timestamp);
}

int HttpConnectProxySocket::RecvFrom(void* data, size_t size, rtc::SocketAddress* address,
                                     int64_t* timestamp) {
  const int result = Recv(data, size, timestamp);
  if (result >= 0 && address != nullptr) *address = destination_;
  return result;
}

int HttpConnectProxySocket::Listen(int) {
  SetError(EOPNOTSUPP);
  return -1;
}

rtc::Socket* HttpConnectProxySocket::Accept(rtc::SocketAddress*) {
  SetError(EOPNOTSUPP);
  return nullptr;
}

int HttpConnectProxySocket::Close() {
  timer_.reset();
  state_ = State::kClosed;
  handshake_.reset();
  early_.clear();
  return socket_ ? socket_->Close() : 0;
}

int HttpConnectProxySocket::GetError() const {
  if (error_ != 0 || !socket_) return error_;
  return socket_->GetError();
}

void HttpConnectProxySocket::SetError(int error) { error_ = error; }

rtc::Socket::ConnState HttpConnectProxySocket::GetState() const {
  switch (state_) {
    case State::kConnecting:
    case State::kHandshaking:
      return CS_CONNECTING;
    case State::kTunnel:
      return CS_CONNECTED;
    case State::kIdle:
    case State::kClosed:
      break;
  }
  return CS_CLOSED;
}

int HttpConnectProxySocket::GetOption(Option option, int* value) {
  return socket_ ? socket_->GetOption(option, value) : -1;
}

int HttpConnectProxySocket::SetOption(Option option, int value) {
  return socket_ ? socket_->SetOption(option, value) : -1;
}

void HttpConnectProxySocket::onConnect(rtc::Socket* socket) {
  if (socket != socket_.get() || state_ != State::kConnecting) return;
  state_ = State::kHandshaking;
  sendRequest();
}

bool HttpConnectProxySocket::sendRequest() {
  std::string request = handshake_->request();
  const int sent = socket_->Send(request.data(), request.size());
  WipeText(request);  // may carry the answer to a challenge
  if (sent != static_cast<int>(request.size())) {
    RTC_LOG(LS_WARNING) << kTag << "could not send the CONNECT request to the proxy";
    fail(sent < 0 ? socket_->GetError() : EMSGSIZE);
    return false;
  }
  return true;
}

void HttpConnectProxySocket::onRead(rtc::Socket* socket) {
  if (socket != socket_.get()) return;
  if (state_ == State::kTunnel) {
    SignalReadEvent(this);
    return;
  }
  if (state_ != State::kHandshaking) return;
  uint8_t buffer[kReadChunk];
  while (state_ == State::kHandshaking) {
    const int read = socket_->Recv(buffer, sizeof(buffer), nullptr);
    if (read <= 0) return;  // would block; a close comes as its own event
    size_t offset = 0;
    while (offset < static_cast<size_t>(read) && state_ == State::kHandshaking) {
      size_t consumed = 0;
      const auto step = handshake_->feed(buffer + offset, read - offset, &consumed);
      offset += consumed;
      switch (step) {
        case HttpConnectHandshake::Step::kNeedMore:
          break;
        case HttpConnectHandshake::Step::kTunnel:
          RTC_LOG(LS_INFO) << kTag << "tunnel to " << destination_.ToSensitiveString() << " open";
          timer_.reset();
          state_ = State::kTunnel;
          early_.assign(buffer + offset, buffer + read);
          earlyRead_ = 0;
          handshake_.reset();
          SignalConnectEvent(this);
          // The owner may have closed this socket from the connect event.
          if (state_ == State::kTunnel && !early_.empty()) SignalReadEvent(this);
          return;
        case HttpConnectHandshake::Step::kResend:
          RTC_LOG(LS_INFO) << kTag << "answering the proxy's challenge on the same connection";
          if (!sendRequest()) return;
          break;
        case HttpConnectHandshake::Step::kReconnect:
          reconnect();
          return;
        case HttpConnectHandshake::Step::kFailed:
          RTC_LOG(LS_ERROR) << kTag << "proxy " << proxy_.ToSensitiveString() << ": "
                            << handshake_->reason() << " (error " << handshake_->error() << ")";
          fail(handshake_->error());
          return;
      }
    }
  }
}

bool HttpConnectProxySocket::reconnect() {
  if (++reconnects_ > kMaxReconnects) {
    RTC_LOG(LS_ERROR) << kTag << "proxy keeps closing after its challenges; giving up";
    fail(ECONNABORTED);
    return false;
  }
  RTC_LOG(LS_INFO) << kTag << "answering the proxy's challenge on a new connection";
  // The fresh socket is made while the old one still holds its descriptor:
  // the old one is inside its own read event, and the socket server drops a
  // closed descriptor from its watch list only after the event, which would
  // take a reused descriptor number with it.
  rtc::Socket* fresh = makeSocket_ ? makeSocket_() : nullptr;
  if (fresh == nullptr) {
    fail(ECONNABORTED);
    return false;
  }
  // Its events are ignored from now on (disconnecting here would wait for
  // the lock of the very signal that is calling).
  std::unique_ptr<rtc::Socket> old = std::move(socket_);
  attach(fresh);
  if (queue_ != nullptr) {
    queue_->PostTask([old = std::move(old)] { old->Close(); });
  } else {
    old->Close();
    retired_.push_back(std::move(old));
  }
  state_ = State::kConnecting;
  if (socket_->Connect(proxy_) < 0) {
    fail(socket_->GetError());
    return false;
  }
  return true;
}

void HttpConnectProxySocket::onWrite(rtc::Socket* socket) {
  if (socket == socket_.get() && state_ == State::kTunnel) SignalWriteEvent(this);
}

void HttpConnectProxySocket::onClose(rtc::Socket* socket, int error) {
  if (socket != socket_.get() || state_ == State::kClosed || state_ == State::kIdle) return;
  if (state_ != State::kTunnel) {
    RTC_LOG(LS_WARNING) << kTag << "proxy " << proxy_.ToSensitiveString()
                        << " closed the connection before the tunnel opened (error " << error << ")";
    fail(error != 0 ? error : ECONNRESET);
    return;
  }
  state_ = State::kClosed;
  timer_.reset();
  SignalCloseEvent(this, error);
}

void HttpConnectProxySocket::onTimeout() {
  if (state_ != State::kConnecting && state_ != State::kHandshaking) return;
  RTC_LOG(LS_ERROR) << kTag << "proxy " << proxy_.ToSensitiveString() << " did not open the tunnel within "
                    << timeout_.ms() << " ms";
  fail(ETIMEDOUT);
}

void HttpConnectProxySocket::fail(int error) {
  timer_.reset();
  state_ = State::kClosed;
  handshake_.reset();
  if (socket_) socket_->Close();
  error_ = error;
  SignalCloseEvent(this, error);
}

}  // namespace orvan::internal
