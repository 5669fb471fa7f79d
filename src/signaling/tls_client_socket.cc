#include "signaling/tls_client_socket.h"

#include <errno.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "rtc_base/ip_address.h"

namespace orvan {
namespace {

constexpr size_t kChunkBytes = 16 * 1024;

std::string OpenSslErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

std::shared_ptr<SSL_CTX> NewTlsClientContext(const std::string& caFile, std::string* error) {
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!context) {
    *error = OpenSslErrorText();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(context.get());
  if (!caFile.empty() && SSL_CTX_load_verify_locations(context.get(), caFile.c_str(), nullptr) != 1) {
    *error = "cannot load the trusted authorities of " + caFile + ": " + OpenSslErrorText();
    return nullptr;
  }
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  return context;
}

TlsClientSocket::TlsClientSocket(rtc::Socket* inner, std::shared_ptr<SSL_CTX> context,
                                 const std::string& host)
    : rtc::AsyncSocketAdapter(inner), context_(std::move(context)) {
  ssl_ = SSL_new(context_.get());
  incoming_ = BIO_new(BIO_s_mem());
  outgoing_ = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl_, incoming_, outgoing_);
  SSL_set_connect_state(ssl_);
  rtc::IPAddress ip;
  if (rtc::IPFromString(host, &ip)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    SSL_set1_host(ssl_, host.c_str());
  }
}

TlsClientSocket::~TlsClientSocket() { SSL_free(ssl_); }

int TlsClientSocket::Connect(const rtc::SocketAddress& address) {
  phase_ = Phase::kConnecting;
  const int result = rtc::AsyncSocketAdapter::Connect(address);
  error_ = result == 0 ? 0 : GetSocket()->GetError();
  return result;
}

int TlsClientSocket::Send(const void* data, size_t size) {
  if (phase_ != Phase::kOpen) {
    error_ = ENOTCONN;
    return -1;
  }
  if (size == 0) return 0;
  // A memory BIO takes all of it; what the socket refuses waits in unsent_.
  const int written = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
  if (written <= 0 || !pushCiphertext()) {
    error_ = EPIPE;
    return -1;
  }
  return written;
}

int TlsClientSocket::Recv(void* data, size_t size, int64_t* timestamp) {
  if (timestamp) *timestamp = -1;
  if (phase_ != Phase::kOpen) {
    error_ = EWOULDBLOCK;
    return -1;
  }
  // Pull until the socket has nothing more: ciphertext pulled but not yet
  // decrypted would never raise another read event, and a close right after
  // it would lose the end of the peer's data.
  for (;;) {
    const int read = SSL_read(ssl_, data, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
    if (read > 0) return read;
    const int reason = SSL_get_error(ssl_, read);
    if (reason == SSL_ERROR_ZERO_RETURN) return 0;
    if (reason != SSL_ERROR_WANT_READ) {
      error_ = ECONNRESET;
      return -1;
    }
    if (pullCiphertext() == 0) break;
  }
  error_ = EWOULDBLOCK;
  return -1;
}

int TlsClientSocket::Close() {
  phase_ = Phase::kClosed;
  unsent_.clear();
  return rtc::AsyncSocketAdapter::Close();
}

rtc::Socket::ConnState TlsClientSocket::GetState() const {
  switch (phase_) {
    case Phase::kIdle:
      return GetSocket()->GetState();
    case Phase::kConnecting:
    case Phase::kHandshaking:
      return CS_CONNECTING;
    case Phase::kOpen:
      return GetSocket()->GetState() == CS_CLOSED ? CS_CLOSED : CS_CONNECTED;
    case Phase::kClosed:
      return CS_CLOSED;
  }
  return CS_CLOSED;
}

int TlsClientSocket::GetError() const { return error_; }

void TlsClientSocket::SetError(int error) { error_ = error; }

void TlsClientSocket::OnConnectEvent(rtc::Socket*) {
  if (phase_ != Phase::kConnecting) return;
  phase_ = Phase::kHandshaking;
  continueHandshake();
}

void TlsClientSocket::OnReadEvent(rtc::Socket*) {
  if (phase_ == Phase::kHandshaking) {
    pullCiphertext();
    continueHandshake();
  } else if (phase_ == Phase::kOpen) {
    // The socket below signals again only once it has been read and new
    // bytes come: pulling re-arms it. Otherwise the end of a reply waited
    // for the next bytes or the close.
    offerUnread(/*evenIfNone=*/true);
  }
}

void TlsClientSocket::OnWriteEvent(rtc::Socket*) {
  if (phase_ != Phase::kHandshaking && phase_ != Phase::kOpen) return;
  if (!pushCiphertext()) {
    if (phase_ == Phase::kHandshaking) {
      failHandshake(EPIPE);
    } else {
      phase_ = Phase::kClosed;
      SignalCloseEvent(this, EPIPE);
    }
    return;
  }
  if (phase_ == Phase::kOpen && unsent_.empty()) SignalWriteEvent(this);
}

void TlsClientSocket::OnCloseEvent(rtc::Socket*, int error) {
  if (phase_ == Phase::kConnecting || phase_ == Phase::kHandshaking) {
    failHandshake(error != 0 ? error : ECONNRESET);
    return;
  }
  if (phase_ == Phase::kClosed) return;
  // What the peer sent before it closed is still its to read: a reader that
  // took less than was there hears of the rest before the close.
  if (error == 0 && phase_ == Phase::kOpen && !offerUnread(/*evenIfNone=*/false)) return;
  phase_ = Phase::kClosed;
  SignalCloseEvent(this, error);
}

void TlsClientSocket::continueHandshake() {
  const int result = SSL_do_handshake(ssl_);
  if (!pushCiphertext()) {
    failHandshake(EPIPE);
    return;
  }
  if (result == 1) {
    phase_ = Phase::kOpen;
    SignalConnectEvent(this);
    // Application bytes that came with the end of the handshake.
    if (phase_ == Phase::kOpen && SSL_pending(ssl_) > 0) SignalReadEvent(this);
    return;
  }
  if (SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ) return;
  const long verdict = SSL_get_verify_result(ssl_);
  if (verdict != X509_V_OK) {
    certificateError_ = X509_verify_cert_error_string(verdict);
  } else {
    ERR_clear_error();
  }
  failHandshake(ECONNABORTED);
}

void TlsClientSocket::failHandshake(int error) {
  phase_ = Phase::kClosed;
  error_ = error;
  rtc::AsyncSocketAdapter::Close();
  SignalCloseEvent(this, error);
}

size_t TlsClientSocket::unreadBytes() const {
  return static_cast<size_t>(SSL_pending(ssl_)) + BIO_ctrl_pending(incoming_);
}

bool TlsClientSocket::offerUnread(bool evenIfNone) {
  pullCiphertext();
  size_t left = unreadBytes();
  if (left == 0 && !evenIfNone) return true;
  for (;;) {
    SignalReadEvent(this);
    if (phase_ != Phase::kOpen) return false;
    const size_t now = unreadBytes();
    if (now == 0 || now >= left) return true;  // all read, or the reader takes no more
    left = now;
  }
}

size_t TlsClientSocket::pullCiphertext() {
  char buffer[kChunkBytes];
  size_t pulled = 0;
  for (;;) {
    const int received = GetSocket()->Recv(buffer, sizeof buffer, nullptr);
    if (received <= 0) return pulled;
    BIO_write(incoming_, buffer, received);
    pulled += static_cast<size_t>(received);
  }
}

bool TlsClientSocket::pushCiphertext() {
  char buffer[kChunkBytes];
  for (int n; (n = BIO_read(outgoing_, buffer, sizeof buffer)) > 0;) unsent_.append(buffer, static_cast<size_t>(n));
  while (!unsent_.empty()) {
    const int sent = GetSocket()->Send(unsent_.data(), unsent_.size());
    if (sent > 0) {
      unsent_.erase(0, static_cast<size_t>(sent));
      continue;
    }
    return rtc::IsBlockingError(GetSocket()->GetError());
  }
  return true;
}

}  // namespace orvan
