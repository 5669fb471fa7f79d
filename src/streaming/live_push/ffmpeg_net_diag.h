// Connection diagnostics for the inputs FFmpeg opens over its TCP layer
// (rtmp, rtmps, rtmpt, http, https, tcp, tls: live pulls and pushes, HLS
// playlists and segments, files served over HTTP). FFmpeg is used as the
// system installs it, so its tcp_open and parallel connect cannot write
// lines of their own. Instead, before FFmpeg opens a network address, the
// same steps run here on a connection of their own, with FFmpeg's rules
// (5 s default open timeout, a "timeout" option overriding it, at most 3
// attempts in flight, a new one no sooner than 200 ms after the previous,
// address families interleaved), and write "[tcp_open]" and "[network]"
// lines through av_log: how the address was split, what the resolver
// returned, which sockets were made and how each attempt ended. The probe
// connection is closed at once; FFmpeg's own open follows unchanged.
//
// The trace costs a connection, so it runs only while FFmpeg's log level
// shows debug lines; at lower levels FFmpeg's own error lines ("Connection
// to ... failed", "Failed to resolve hostname") say what failed. The SDK's
// log bridge discards every line of this trace (see ffmpeg_log.h).
//
// Threads: free-threaded; the trace blocks the calling thread for as long
// as FFmpeg's own connect would (the interrupt callback ends it sooner).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct AVDictionary;
struct AVIOInterruptCB;

namespace orvan::internal {

// The TCP endpoint FFmpeg connects to for `url`: "tcp://host:port", with the
// scheme's default port when none is given. Empty for addresses that do not
// go over FFmpeg's TCP layer (files, pipes, UDP).
std::optional<std::string> FFmpegTcpUriFor(const std::string& url);

// Whether the trace runs now: FFmpeg's level admits its debug lines.
bool FFmpegNetTraceWanted();

// Traces FFmpeg's open of the TCP URI `tcpUri` as described above and
// returns what that open would have returned (0, or FFmpeg's error code).
// `tcpTimeoutUs`: the "timeout" option given to the open, -1 when none.
// `interrupt` may be null.
int TraceFFmpegTcpOpen(const std::string& tcpUri, const AVIOInterruptCB* interrupt, int64_t tcpTimeoutUs);

// The hook before an FFmpeg open of `url`: traces its TCP connection when
// the trace is wanted and the address goes over TCP; otherwise nothing.
void TraceFFmpegNetworkOpen(const std::string& url, const AVIOInterruptCB* interrupt, int64_t tcpTimeoutUs);
// The same with the open's options, whose "timeout" is passed on.
void TraceFFmpegNetworkOpen(const std::string& url, const AVIOInterruptCB* interrupt, const AVDictionary* options);

}  // namespace orvan::internal
