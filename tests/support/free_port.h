// A port of this machine that was free a moment ago (not reserved: another
// process may take it before the caller binds it).
#pragma once

#include <sys/types.h>

#include <string>

namespace orvan::test {

// `socketType` SOCK_STREAM or SOCK_DGRAM, on the IPv4 address `ip`; 0 when
// none could be had.
int FreePort(int socketType, const std::string& ip = "127.0.0.1");

// A TCP socket listening on 127.0.0.1 at a port the system chose, stored in
// `*port`; -1 when none could be had.
int ListenOnLoopback(int backlog, int* port);

// Whether process `pid` itself holds a TCP socket listening on `port` (IPv4
// or IPv6, any address). A connect that succeeds proves only that someone
// listens there: another test's server may have taken a port found free
// before the process meant for it bound it.
bool ProcessListensOn(pid_t pid, int port);

}  // namespace orvan::test
