// The value of a server's `--listen HOST:PORT`: an IPv4 address, an IPv6
// address in brackets, or a host name resolved with getaddrinfo.
#pragma once

#include <string>

#include <asio/ip/tcp.hpp>

namespace orvan::internal {

inline constexpr unsigned kMaxPort = 65535;

// False with `error` saying why the value is refused: missing or non-numeric
// port, port out of range, an IPv6 address without brackets, brackets around
// something else, or a host name that does not resolve (resolver's reason).
// Port 0 asks the system for a free port. A host name binds its first IPv4
// address, or its first IPv6 address when it has no IPv4 one.
// It may block while the name is looked up: call it at start-up.
bool ResolveListenAddress(const std::string& text, asio::ip::tcp::endpoint* out,
                          std::string* error);

}  // namespace orvan::internal
