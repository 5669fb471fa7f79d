// The source a client address is counted under by every per-address bound of
// the servers (connections, requests, sign-in failures, codes): an IPv4
// address as it is (also when written as IPv4-mapped IPv6), an IPv6 address
// by its /64. One host commonly holds a whole /64, so a bound per IPv6
// address would not hold it back. Pure function, free-threaded.
#pragma once

#include <string>

namespace orvan::internal {

// "2001:db8:1:2::/64" for any address of that /64; "192.0.2.7" for
// "192.0.2.7" and "::ffff:192.0.2.7"; a text that is no address as it is.
std::string ClientSource(const std::string& address);

}  // namespace orvan::internal
