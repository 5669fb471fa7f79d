#include "rtc/network_socket_server.h"

#include <sys/socket.h>

#include <memory>

#include "rtc/datagram_socket.h"

namespace orvan::internal {

rtc::Socket* NetworkSocketServer::CreateSocket(int family, int type) {
  if (type != SOCK_DGRAM) return rtc::PhysicalSocketServer::CreateSocket(family, type);
  auto socket = std::make_unique<DatagramSocket>(this);
  return socket->Create(family, type) ? socket.release() : nullptr;
}

}  // namespace orvan::internal
