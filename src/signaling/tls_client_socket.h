// TLS for the clients built on libwebrtc's TCP sockets (the peer-server
// client): a socket adapter that runs the handshake once the TCP connection
// is up and reports "connected" only after the server's certificate chain and
// host name have been verified. Nothing here can turn verification off.
#pragma once

#include <memory>
#include <string>

#include "rtc_base/async_socket.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

namespace orvan {

// A client context trusting the system's authorities plus, when `caFile` is
// not empty, those of that PEM file. Null with `error` filled when the file
// cannot be used.
std::shared_ptr<SSL_CTX> NewTlsClientContext(const std::string& caFile, std::string* error);

// Thread contract: the inner socket's thread only, like the socket itself.
class TlsClientSocket : public rtc::AsyncSocketAdapter {
 public:
  // Takes `inner`; `host` is the name (or IP address) the certificate must carry.
  TlsClientSocket(rtc::Socket* inner, std::shared_ptr<SSL_CTX> context, const std::string& host);
  ~TlsClientSocket() override;

  int Connect(const rtc::SocketAddress& address) override;
  int Send(const void* data, size_t size) override;
  int Recv(void* data, size_t size, int64_t* timestamp) override;
  int Close() override;
  ConnState GetState() const override;
  int GetError() const override;
  void SetError(int error) override;

  // Why the server's certificate was refused; empty when it was not.
  const std::string& certificateError() const { return certificateError_; }

 private:
  enum class Phase { kIdle, kConnecting, kHandshaking, kOpen, kClosed };

  void OnConnectEvent(rtc::Socket* socket) override;
  void OnReadEvent(rtc::Socket* socket) override;
  void OnWriteEvent(rtc::Socket* socket) override;
  void OnCloseEvent(rtc::Socket* socket, int error) override;

  void continueHandshake();
  void failHandshake(int error);
  // Moves what the inner socket holds into the TLS engine; the bytes moved.
  size_t pullCiphertext();
  // Plaintext and ciphertext the TLS engine holds that no Recv has taken.
  size_t unreadBytes() const;
  // Pulls what the socket below holds and offers the reader what is not yet
  // read, again while it takes some (a reader may take less than a record
  // holds). With `evenIfNone`, the reader hears of the event even when
  // nothing is there. False when the socket closed meanwhile.
  bool offerUnread(bool evenIfNone);
  // Sends what the TLS engine produced; keeps what the inner socket refuses
  // for now. False on a socket error.
  bool pushCiphertext();

  std::shared_ptr<SSL_CTX> context_;
  SSL* ssl_ = nullptr;
  BIO* incoming_ = nullptr;  // owned by ssl_
  BIO* outgoing_ = nullptr;  // owned by ssl_
  std::string unsent_;
  Phase phase_ = Phase::kIdle;
  int error_ = 0;
  std::string certificateError_;
};

}  // namespace orvan
