// libsrtp's crypto, kept loaded for the life of the process.
//
// Debian's libsrtp2 runs its ciphers over NSS and opens an NSS context for
// every cipher it allocates (two per SRTP stream: each new SSRC of a session
// is a stream), closing it when the cipher goes. With no other context open,
// each of these starts NSS from nothing (its softoken loaded with dlopen, a
// SQLite handle opened) and the last close unloads it again: 20-40 ms on the
// network thread, where SRTP sessions are made, per stream. A media server
// forwarding to many slots, or a member joining a room, paid that once per
// stream while every packet of every other connection waited. One context
// held open makes the later ones cheap.
#pragma once

namespace orvan::internal {

// Opens the process's one held NSS context, once, when the libsrtp this
// process runs is built over NSS (NSS is then loaded already); otherwise
// does nothing. Free-threaded; never closed (NSS would unload at exit anyway).
void KeepSrtpCryptoLoaded();

}  // namespace orvan::internal
