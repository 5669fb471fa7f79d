// One simulated member: its identity, its connection and the MESSAGE texts it
// sends. Owned by the LoadWorker that drives its socket.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "load_connection.h"
#include "stamped_message.h"

namespace orvan::bench {

struct LoadClient {
  std::string user;
  std::string token;
  uint32_t sourceAddress = 0;  // network order; 0: any
  int callType = 0;
  bool sender = false;  // sends in the broadcast phase
  std::optional<StampedMessage> direct;     // MESSAGE to its one peer
  std::optional<StampedMessage> broadcast;  // MESSAGE to every other member
  LoadConnection connection;
  size_t slot = 0;  // index in its worker, the epoll tag
  int64_t seq = 0;
  bool writeArmed = false;
  bool joined = false;
  bool ready = false;
  int peersKnown = 0;  // members named in JOIN_OK plus JOINs announced since
};

}  // namespace orvan::bench
