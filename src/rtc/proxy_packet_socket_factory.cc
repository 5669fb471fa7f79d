#include "rtc/proxy_packet_socket_factory.h"

#include <sys/socket.h>

#include <utility>

#include "api/task_queue/task_queue_base.h"
#include "p2p/base/async_stun_tcp_socket.h"
#include "rtc/http_connect_proxy_socket.h"
#include "rtc_base/async_tcp_socket.h"
#include "rtc_base/logging.h"
#include "rtc_base/socket_adapters.h"
#include "rtc_base/ssl_adapter.h"

namespace orvan::internal {

ProxyPacketSocketFactory::ProxyPacketSocketFactory(rtc::SocketFactory* sockets,
                                                   std::optional<MediaProxyConfig> proxy)
    : sockets_(sockets), basic_(sockets), proxy_(std::move(proxy)) {}

ProxyPacketSocketFactory::~ProxyPacketSocketFactory() = default;

rtc::AsyncPacketSocket* ProxyPacketSocketFactory::CreateUdpSocket(const rtc::SocketAddress& address,
                                                                  uint16_t minPort, uint16_t maxPort) {
  return basic_.CreateUdpSocket(address, minPort, maxPort);
}

rtc::AsyncListenSocket* ProxyPacketSocketFactory::CreateServerTcpSocket(const rtc::SocketAddress& local,
                                                                        uint16_t minPort, uint16_t maxPort,
                                                                        int options) {
  return basic_.CreateServerTcpSocket(local, minPort, maxPort, options);
}

std::unique_ptr<webrtc::AsyncDnsResolverInterface> ProxyPacketSocketFactory::CreateAsyncDnsResolver() {
  return basic_.CreateAsyncDnsResolver();
}

rtc::Socket* ProxyPacketSocketFactory::proxySocket(const rtc::SocketAddress& local) {
  std::unique_ptr<rtc::Socket> socket(sockets_->CreateSocket(local.family(), SOCK_STREAM));
  if (!socket) return nullptr;
  // Binding picks the network; the any-address may refuse and still work.
  if (socket->Bind(rtc::SocketAddress(local.ipaddr(), 0)) < 0 && !local.IsAnyIP()) return nullptr;
  socket->SetOption(rtc::Socket::OPT_NODELAY, 1);
  return socket.release();
}

rtc::AsyncPacketSocket* ProxyPacketSocketFactory::CreateClientTcpSocket(
    const rtc::SocketAddress& local, const rtc::SocketAddress& remote, const rtc::ProxyInfo& proxyInfo,
    const std::string& userAgent, const rtc::PacketSocketTcpOptions& options) {
  std::optional<MediaProxyConfig> proxy = proxy_;
  if (proxyInfo.type == rtc::PROXY_HTTPS) {
    proxy.emplace();
    proxy->address = proxyInfo.address;
    proxy->credentials.username = proxyInfo.username;
  }
  if (!proxy) return basic_.CreateClientTcpSocket(local, remote, proxyInfo, userAgent, options);

  rtc::Socket* raw = proxySocket(local);
  if (raw == nullptr) {
    RTC_LOG(LS_ERROR) << "Cannot make a TCP socket towards the HTTP proxy";
    return nullptr;
  }
  const std::string agent = userAgent.empty() ? proxy->userAgent : userAgent;
  std::unique_ptr<rtc::Socket> socket = std::make_unique<HttpConnectProxySocket>(
      raw, [this, local] { return proxySocket(local); }, proxy->address, agent, proxy->credentials,
      webrtc::TaskQueueBase::Current());

  if (options.opts & (rtc::PacketSocketFactory::OPT_TLS | rtc::PacketSocketFactory::OPT_TLS_INSECURE)) {
    std::unique_ptr<rtc::SSLAdapter> tls(rtc::SSLAdapter::Create(socket.release()));
    if (!tls) return nullptr;
    tls->SetIgnoreBadCert(options.opts & rtc::PacketSocketFactory::OPT_TLS_INSECURE);
    tls->SetAlpnProtocols(options.tls_alpn_protocols);
    tls->SetEllipticCurves(options.tls_elliptic_curves);
    tls->SetCertVerifier(options.tls_cert_verifier);
    if (tls->StartSSL(remote.hostname()) != 0) {
      RTC_LOG(LS_ERROR) << "Cannot start TLS through the HTTP proxy";
      return nullptr;
    }
    socket = std::move(tls);
  } else if (options.opts & rtc::PacketSocketFactory::OPT_TLS_FAKE) {
    // Pseudo-TLS (ssltcp candidates): the fixed hello exchange, inside the
    // tunnel like real TLS, so it starts once the tunnel is up.
    socket = std::make_unique<rtc::AsyncSSLSocket>(socket.release());
  }

  if (socket->Connect(remote) < 0 && !socket->IsBlocking()) {
    RTC_LOG(LS_ERROR) << "Cannot connect to the HTTP proxy " << proxy->address.ToSensitiveString()
                      << ", error " << socket->GetError();
    return nullptr;
  }
  if (options.opts & rtc::PacketSocketFactory::OPT_STUN) return new cricket::AsyncStunTCPSocket(socket.release());
  return new rtc::AsyncTCPSocket(socket.release());
}

}  // namespace orvan::internal
