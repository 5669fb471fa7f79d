// The TLS client socket against a one-shot TLS server of the test's own:
// what the server sent before it closed reaches the reader, however little
// the reader takes per read event.
#include "signaling/tls_client_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal/webrtc_compat.h"
#include "rtc_base/socket_server.h"
#include "rtc_base/thread.h"
#include "rtc_base/third_party/sigslot/sigslot.h"
#include "support/test_ca.h"
#include "support/wait_until.h"

namespace orvan {
namespace {

using namespace std::chrono_literals;

// Accepts one connection, completes the handshake, writes `reply` in
// `pieces` records a little apart, then closes with close_notify and FIN.
class OneShotTlsServer {
 public:
  OneShotTlsServer(const test::IssuedCertificate& certificate, std::string reply, int pieces)
      : reply_(std::move(reply)), pieces_(pieces) {
    context_ = SSL_CTX_new(TLS_server_method());
    ok_ = SSL_CTX_use_certificate_chain_file(context_, certificate.certFile.c_str()) == 1 &&
          SSL_CTX_use_PrivateKey_file(context_, certificate.keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ok_ && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serveOne(); });
  }
  ~OneShotTlsServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(context_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  void serveOne() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      const size_t step = (reply_.size() + pieces_ - 1) / pieces_;
      for (size_t at = 0; at < reply_.size(); at += step) {
        SSL_write(ssl, reply_.data() + at, static_cast<int>(std::min(step, reply_.size() - at)));
        std::this_thread::sleep_for(5ms);
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(c);
  }

  std::string reply_;
  int pieces_;
  SSL_CTX* context_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::thread thread_;
};

// Reads `chunk` bytes per read event, as a reader with a small buffer does.
class SlowReader : public sigslot::has_slots<> {
 public:
  explicit SlowReader(size_t chunk) : chunk_(chunk) {}
  void attach(rtc::Socket* socket) {
    socket->SignalReadEvent.connect(this, &SlowReader::onRead);
    socket->SignalCloseEvent.connect(this, &SlowReader::onClose);
  }
  std::string received;  // socket thread only until closed is set
  std::atomic<bool> closed{false};

 private:
  void onRead(rtc::Socket* socket) {
    char buffer[64];
    const int n = socket->Recv(buffer, std::min(chunk_, sizeof buffer), nullptr);
    if (n > 0) received.append(buffer, static_cast<size_t>(n));
  }
  void onClose(rtc::Socket*, int) { closed = true; }

  size_t chunk_;
};

TEST(TlsClientSocketTest, DataSentBeforeTheCloseReachesASlowReader) {
  test::TestCa ca;
  const test::IssuedCertificate certificate = ca.issue("server", "IP:127.0.0.1");
  ASSERT_TRUE(ca.ok()) << ca.error();
  std::string reply;
  for (int i = 0; reply.size() < 3000; ++i) reply += "line " + std::to_string(i) + "\n";

  struct Case {
    size_t chunk;
    int pieces;
  } cases[] = {{64, 1}, {7, 1}, {64, 6}, {1, 3}};
  for (const Case& c : cases) {
    OneShotTlsServer server(certificate, reply, c.pieces);
    ASSERT_TRUE(server.ok());
    std::string error;
    std::shared_ptr<SSL_CTX> context = NewTlsClientContext(ca.caFile(), &error);
    ASSERT_TRUE(context) << error;

    std::unique_ptr<rtc::Thread> thread = rtc::Thread::CreateWithSocketServer();
    thread->Start();
    SlowReader reader(c.chunk);
    std::unique_ptr<rtc::Socket> socket;
    thread->BlockingCall([&] {
      socket = std::make_unique<TlsClientSocket>(thread->socketserver()->CreateSocket(AF_INET, SOCK_STREAM),
                                                 context, "127.0.0.1");
      reader.attach(socket.get());
      socket->Connect(rtc::SocketAddress("127.0.0.1", server.port()));
    });
    EXPECT_TRUE(test::WaitUntil([&] { return reader.closed.load(); }, 10s)) << c.chunk << "/" << c.pieces;
    thread->BlockingCall([&] {
      EXPECT_EQ(reader.received.size(), reply.size()) << c.chunk << "/" << c.pieces;
      EXPECT_EQ(reader.received, reply);
      socket.reset();
    });
    thread->Stop();
  }
}

}  // namespace
}  // namespace orvan
