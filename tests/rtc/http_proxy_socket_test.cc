// TCP packet sockets made by the stack's packet socket factory through real
// HTTP proxies: tinyproxy with Basic credentials, squid with Digest ones. The
// tunnel carries framed packets to an echo server and back; a wrong password
// or none ends the socket with EACCES, a silent proxy with ETIMEDOUT.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rtc/http_connect_proxy_socket.h"
#include "rtc/proxy_packet_socket_factory.h"
#include "rtc_base/async_packet_socket.h"
#include "rtc_base/socket_adapters.h"
#include "rtc_base/thread.h"
#include "support/http_proxy_process.h"
#include "support/log_capture.h"

namespace orvan::test {
namespace {

using namespace std::chrono_literals;

// Echoes every byte of every connection on 127.0.0.1, or accepts and stays
// silent, or speaks pseudo-TLS first (takes the fixed client hello, answers
// with the fixed server hello, then echoes; a wrong hello closes), until
// destroyed.
class TcpServer {
 public:
  enum class Mode { kEcho, kSilent, kPseudoTls };
  explicit TcpServer(bool echo) : TcpServer(echo ? Mode::kEcho : Mode::kSilent) {}
  explicit TcpServer(Mode mode) : mode_(mode) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_, 8) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~TcpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : clients_) ::close(fd);
    ::close(listen_);
  }
  int port() const { return port_; }

 private:
  void run() {
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) clients_.push_back(::accept(listen_, nullptr, nullptr));
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) serve(fds[i].fd, std::string(buffer, static_cast<size_t>(n)));
      }
    }
  }

  void serve(int fd, std::string bytes) {
    if (mode_ == Mode::kSilent) return;
    if (mode_ == Mode::kPseudoTls) {
      const rtc::ArrayView<const uint8_t> hello = rtc::AsyncSSLSocket::SslClientHello();
      std::string& got = helloBytes_[fd];
      if (got.size() < hello.size()) {
        const size_t take = std::min(hello.size() - got.size(), bytes.size());
        got += bytes.substr(0, take);
        bytes.erase(0, take);
        if (got.size() < hello.size()) return;
        if (got != std::string(hello.begin(), hello.end())) {
          ::shutdown(fd, SHUT_RDWR);
          return;
        }
        const rtc::ArrayView<const uint8_t> answer = rtc::AsyncSSLSocket::SslServerHello();
        (void)!::write(fd, answer.data(), answer.size());
      }
    }
    if (!bytes.empty()) (void)!::write(fd, bytes.data(), bytes.size());
  }

  const Mode mode_;
  std::map<int, std::string> helloBytes_;  // pseudo-TLS: the hello so far, per connection
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> clients_;
  std::thread thread_;
};

// One client TCP packet socket on its own network thread: sends a packet
// once connected and reports the echo, or the close and its error.
class Client : public sigslot::has_slots<> {
 public:
  struct Outcome {
    bool echoed = false;
    int closeError = -1;  // -1: not closed
  };

  explicit Client(std::optional<internal::MediaProxyConfig> proxy) : thread_(rtc::Thread::CreateWithSocketServer()) {
    thread_->Start();
    factory_ = std::make_unique<internal::ProxyPacketSocketFactory>(thread_->socketserver(), std::move(proxy));
  }
  ~Client() {
    thread_->BlockingCall([this] { socket_.reset(); });
    thread_->Stop();
  }

  // `opts`: the factory's TCP options (rtc::PacketSocketFactory::OPT_...).
  Outcome call(int port, std::chrono::seconds wait, int opts = 0) {
    auto result = done_.get_future();
    const bool made = thread_->BlockingCall([&] {
      rtc::PacketSocketTcpOptions options;
      options.opts = opts;
      socket_.reset(factory_->CreateClientTcpSocket(rtc::SocketAddress("127.0.0.1", 0),
                                                    rtc::SocketAddress("127.0.0.1", port), rtc::ProxyInfo(), "",
                                                    options));
      if (!socket_) return false;
      socket_->SignalConnect.connect(this, &Client::onConnect);
      socket_->SignalReadPacket.connect(this, &Client::onRead);
      socket_->SubscribeClose(this, [this](rtc::AsyncPacketSocket*, int error) { finish(false, error); });
      return true;
    });
    if (!made) return {};
    if (result.wait_for(wait) != std::future_status::ready) return {};
    return result.get();
  }

 private:
  void onConnect(rtc::AsyncPacketSocket* socket) {
    rtc::PacketOptions options;
    socket->Send(kPacket, sizeof(kPacket) - 1, options);
  }
  void onRead(rtc::AsyncPacketSocket*, const char* data, size_t size, const rtc::SocketAddress&, const int64_t&) {
    if (std::string(data, size) == kPacket) finish(true, -1);
  }
  void finish(bool echoed, int error) {
    if (finished_) return;
    finished_ = true;
    done_.set_value({echoed, error});
  }

  static constexpr char kPacket[] = "through the tunnel";
  std::unique_ptr<rtc::Thread> thread_;
  std::unique_ptr<internal::ProxyPacketSocketFactory> factory_;
  std::unique_ptr<rtc::AsyncPacketSocket> socket_;
  std::promise<Outcome> done_;
  bool finished_ = false;
};

internal::MediaProxyConfig ProxyConfig(const HttpProxyProcess& proxy, const std::string& user,
                                       const std::string& password) {
  internal::MediaProxyConfig config;
  std::string error;
  EXPECT_TRUE(internal::ParseMediaProxyAddress(proxy.url(), &config.address, &error)) << error;
  config.credentials.username = user;
  config.credentials.password = internal::SecretText(password);
  return config;
}

constexpr char kUser[] = "relay-user";
constexpr char kPassword[] = "c0rrect-horse";

TEST(HttpProxySocketTest, TunnelCarriesPacketsWithRightCredentialsAndRefusesWrongOnes) {
  struct Case {
    const char* what;
    HttpProxyProcess::Kind kind;
    std::string user;
    std::string password;
    bool echoed;
    int closeError;
  };
  const std::vector<Case> cases = {
      {"tinyproxy, Basic", HttpProxyProcess::Kind::kTinyproxyBasic, kUser, kPassword, true, -1},
      {"tinyproxy, wrong password", HttpProxyProcess::Kind::kTinyproxyBasic, kUser, "wrong", false, EACCES},
      {"tinyproxy, no credentials", HttpProxyProcess::Kind::kTinyproxyBasic, "", "", false, EACCES},
      {"squid, Digest", HttpProxyProcess::Kind::kSquidDigest, kUser, kPassword, true, -1},
      {"squid, wrong password", HttpProxyProcess::Kind::kSquidDigest, kUser, "wrong", false, EACCES},
  };
  TcpServer echo(true);
  ASSERT_GT(echo.port(), 0);
  for (const Case& c : cases) {
    HttpProxyProcess proxy(c.kind, kUser, kPassword);
    ASSERT_TRUE(proxy.started()) << c.what << ": " << proxy.startError();
    LogCapture log;
    Client client(ProxyConfig(proxy, c.user, c.password));
    const Client::Outcome outcome = client.call(echo.port(), 30s);
    if (outcome.echoed != c.echoed) {
      for (const std::string& line : log.matching("Proxy")) std::cerr << line;
    }
    EXPECT_EQ(outcome.echoed, c.echoed) << c.what << "\n" << proxy.logText();
    EXPECT_EQ(outcome.closeError, c.closeError) << c.what;
    for (const std::string& line : log.lines()) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << "password in the log: " << line;
    }
  }
}

// Pseudo-TLS (ssltcp candidates) runs inside the tunnel: the fixed hellos
// cross the proxy once it is open, then packets flow. Through a peer that
// does not answer with the server hello no packet ever flows.
TEST(HttpProxySocketTest, PseudoTlsRunsInsideTheTunnel) {
  struct Case {
    const char* what;
    TcpServer::Mode server;
    bool echoed;
    std::chrono::seconds wait;
  };
  const std::vector<Case> cases = {
      {"pseudo-TLS server", TcpServer::Mode::kPseudoTls, true, 30s},
      // It echoes the client hello, shorter than a server hello: the socket
      // waits for the rest and never connects.
      {"plain echo server", TcpServer::Mode::kEcho, false, 5s},
  };
  HttpProxyProcess proxy(HttpProxyProcess::Kind::kTinyproxyBasic, kUser, kPassword);
  ASSERT_TRUE(proxy.started()) << proxy.startError();
  for (const Case& c : cases) {
    TcpServer server(c.server);
    ASSERT_GT(server.port(), 0);
    Client client(ProxyConfig(proxy, kUser, kPassword));
    const Client::Outcome outcome = client.call(server.port(), c.wait, rtc::PacketSocketFactory::OPT_TLS_FAKE);
    EXPECT_EQ(outcome.echoed, c.echoed) << c.what << "\n" << proxy.logText();
  }
}

TEST(HttpProxySocketTest, SilentProxyTimesOut) {
  TcpServer silent(false);
  ASSERT_GT(silent.port(), 0);
  TcpServer echo(true);
  // The socket itself, with a short time-out, on a network thread.
  auto thread = rtc::Thread::CreateWithSocketServer();
  thread->Start();
  std::promise<int> closed;
  struct Receiver : sigslot::has_slots<> {
    std::promise<int>* closed;
    void onClose(rtc::Socket*, int error) { closed->set_value(error); }
  } receiver;
  receiver.closed = &closed;
  std::unique_ptr<internal::HttpConnectProxySocket> socket;
  thread->BlockingCall([&] {
    rtc::Socket* raw = thread->socketserver()->CreateSocket(AF_INET, SOCK_STREAM);
    socket = std::make_unique<internal::HttpConnectProxySocket>(
        raw, nullptr, rtc::SocketAddress("127.0.0.1", silent.port()), "", internal::HttpProxyCredentials{},
        webrtc::TaskQueueBase::Current(), webrtc::TimeDelta::Millis(300));
    socket->SignalCloseEvent.connect(&receiver, &Receiver::onClose);
    socket->Connect(rtc::SocketAddress("127.0.0.1", echo.port()));
  });
  auto result = closed.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), ETIMEDOUT);
  thread->BlockingCall([&] { socket.reset(); });
  thread->Stop();
}

}  // namespace
}  // namespace orvan::test
