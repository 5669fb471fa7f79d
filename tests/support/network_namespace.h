// Network faults for tests that run real processes: a network namespace of
// the test's own (so that its faults touch nothing else on the machine and
// tests run side by side), and packet loss inside it.
#pragma once

#include <string>
#include <vector>

namespace orvan::test {

// Moves the calling thread into a new network namespace whose only interface
// is the loopback one, up, and a mount namespace with /tmp and /var/lib/xkb
// of its own (where X servers keep their sockets, locks and keymaps); the
// entries of /tmp holding the running program and the working folder stay.
// Processes it starts from then on live there too.
// Needs root (CAP_SYS_ADMIN); false with `whyNot` set otherwise.
bool EnterOwnNetworkNamespace(std::string* whyNot);

// Adds IPv6 `addresses` (each with its prefix, "fd00:1::2/64") to lo in the
// calling thread's network namespace (one of its own: EnterOwnNetworkNamespace),
// usable at once (no duplicate address detection). False with `error` set
// when one is refused.
bool AddLoopbackAddresses(const std::vector<std::string>& addresses, std::string* error);

// Drops every UDP datagram sent in the calling thread's network namespace
// (nftables, a table of our own) until UnblockAll. False with `error` set
// when nftables is missing or refuses.
bool BlockUdp(std::string* error);
// Drops every TCP segment except those to or from `keepPort` (a server that
// must stay reachable) until UnblockAll.
bool BlockTcpExceptPort(int keepPort, std::string* error);
// Removes what the Block functions added.
bool UnblockAll(std::string* error);

}  // namespace orvan::test
