// A network namespace of the test's own: the calling thread, and every
// process it starts afterwards (servers, engine hosts), see only a loopback
// interface of their own, so packet filters can cut traffic there without
// touching the machine's. Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN) and
// nft (Debian's nftables).
#pragma once

#include <string>

namespace orvan::test {

class PrivateNetwork {
 public:
  // Moves the calling thread into a fresh namespace with loopback up. False,
  // with the reason in `why`, when that is not possible here.
  bool enter(std::string* why);
  // Drops every UDP datagram sent inside the namespace (both directions, as
  // everything is loopback) until allowUdp(); TCP goes on.
  bool blockUdp();
  bool allowUdp();

 private:
  bool entered_ = false;
};

}  // namespace orvan::test
