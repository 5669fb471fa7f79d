// The socket server of the SDK's WebRTC network threads.
#pragma once

#include "rtc_base/physical_socket_server.h"

namespace orvan::internal {

// libwebrtc's socket server whose UDP sockets are DatagramSockets; every
// other kind is libwebrtc's own. Hand it to webrtc::Thread's constructor.
class NetworkSocketServer : public rtc::PhysicalSocketServer {
 public:
  // Threads: called on the network thread.
  rtc::Socket* CreateSocket(int family, int type) override;
};

}  // namespace orvan::internal
