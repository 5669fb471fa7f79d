// The stack's packet socket factory: libwebrtc's own, except that client TCP
// sockets (TCP candidates, TURN over TCP or TLS) go through the HTTP proxy
// when one is configured, TLS (or the pseudo-TLS hellos of ssltcp
// candidates) running inside the tunnel.
//
// Threads: called on the network thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/packet_socket_factory.h"
#include "p2p/base/basic_packet_socket_factory.h"
#include "rtc/media_proxy.h"
#include "rtc_base/socket_factory.h"

namespace orvan::internal {

class ProxyPacketSocketFactory : public rtc::PacketSocketFactory {
 public:
  // `proxy` empty: every socket as libwebrtc makes it, unless a port names
  // an https proxy of its own.
  ProxyPacketSocketFactory(rtc::SocketFactory* sockets, std::optional<MediaProxyConfig> proxy);
  ~ProxyPacketSocketFactory() override;

  rtc::AsyncPacketSocket* CreateUdpSocket(const rtc::SocketAddress& address, uint16_t minPort,
                                          uint16_t maxPort) override;
  rtc::AsyncListenSocket* CreateServerTcpSocket(const rtc::SocketAddress& local, uint16_t minPort,
                                                uint16_t maxPort, int options) override;
  rtc::AsyncPacketSocket* CreateClientTcpSocket(const rtc::SocketAddress& local,
                                                const rtc::SocketAddress& remote,
                                                const rtc::ProxyInfo& proxyInfo,
                                                const std::string& userAgent,
                                                const rtc::PacketSocketTcpOptions& options) override;
  std::unique_ptr<webrtc::AsyncDnsResolverInterface> CreateAsyncDnsResolver() override;

 private:
  // A bound TCP socket with no delay, towards the proxy; null on failure.
  rtc::Socket* proxySocket(const rtc::SocketAddress& local);

  rtc::SocketFactory* const sockets_;
  rtc::BasicPacketSocketFactory basic_;
  const std::optional<MediaProxyConfig> proxy_;
};

}  // namespace orvan::internal
