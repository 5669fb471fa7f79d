// orvan-media: the WHIP/WHEP media server that live push, playback and group
// calls run against. See README.md and --help.
#include <signal.h>

#include <algorithm>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include <asio/signal_set.hpp>

#include "command_line.h"
#include "forwarding_codecs.h"
#include "hangup_logger.h"
#include "http_server_options.h"
#include "input_file.h"
#include "internal/webrtc_compat.h"
#include "listen_address.h"
#include "media_front.h"
#include "media_router.h"
#include "platform/codec_threads.h"
#include "tool_log.h"
#include "system_wrappers/include/field_trial.h"

namespace {

using namespace orvan::internal;
using orvan::media::MediaFrontSettings;
using orvan::media::MediaRouterSettings;

constexpr char kToolName[] = "orvan-media";
// The default number of libwebrtc stacks follows the usable cores, at least this.
constexpr int kMinDefaultStacks = 4;
// A forwarding server sends many streams, and waking per packet was most of
// its CPU (futex and scheduling on the pacer, network and send-controller
// threads). Every peer connection's send controller and pacer run on the one
// worker thread instead of two threads of their own each, so a packet sent
// and its sent-notification no longer wake two more threads per viewer; and
// the forwarded frames' QP is not parsed out of their bitstream per viewer
// (no quality scaling happens here). With burst pacing (the default) the
// viewers' pacers also send bursts of up to 20 ms and sleep at least 5 ms (or
// 3 packets) between wake-ups. The strings must outlive the process's WebRTC
// use.
#define ORVAN_MEDIA_SHARED_TRIALS "WebRTC-SendPacketsOnWorkerThread/Enabled/WebRTC-QpParsingKillSwitch/Enabled/"
constexpr char kForwardingFieldTrials[] = ORVAN_MEDIA_SHARED_TRIALS;
constexpr char kBurstForwardingFieldTrials[] = ORVAN_MEDIA_SHARED_TRIALS
    "WebRTC-BurstyPacer/burst:20ms/WebRTC-TaskQueuePacer/holdback_window:5ms,holdback_packets:3/";
#undef ORVAN_MEDIA_SHARED_TRIALS

struct Options {
  std::string listen = "127.0.0.1:8890";
  std::string answerForm = "plain";
  std::string webrtcLog = "none";
  std::string pacing = "burst";
  std::string tokenKeyFile;
  std::string allowedOrigins = "*";
  MediaRouterSettings router;
  MediaFrontSettings front;
};

CommandLine MakeCommandLine(Options* out) {
  MediaRouterSettings& r = out->router;
  MediaFrontSettings& f = out->front;
  f.http.maxBodyBytes = 256 * 1024;
  // A stack per usable core: members joining together negotiate side by
  // side, each stack's signaling thread applying one offer at a time.
  r.stacks = static_cast<size_t>(
      std::clamp(orvan::internal::UsableCpuCount(), kMinDefaultStacks, static_cast<int>(orvan::media::kMaxStacks)));
  ToolDescription tool{
      kToolName, "[options]",
      "The media server of OrvanetSDK: WHIP ingest (POST /whip/APP/STREAM), WHEP\n"
      "playback (POST /whep/APP/STREAM) and multi-slot WHEP sessions\n"
      "(POST /whep/APP/session?session=1, then slot requests on the resource).\n"
      "Video is forwarded as the publisher encoded it: nothing is decoded or\n"
      "encoded again, so scrambled payloads reach viewers unchanged.\n"
      "The /index/api/whip and /index/api/whep forms (?app=&stream=) answer JSON.\n"
      "GET /streams lists what is published (with --play-needs-token, only to a\n"
      "token for every stream, --channel '*'); GET /healthz answers 200 \"ok\".\n"
      "Publishing needs \"Authorization: Bearer TOKEN\" (or ?token=TOKEN), a token\n"
      "signed with --token-key-file in orvan-signal's join-token form (orvan-signal-token\n"
      "mints them): --channel names the stream (or *), --user the publisher, --mode view\n"
      "a token that may only play. --open-publish lets anyone publish instead.\n"
      "Durations are in seconds (decimals allowed).",
      "Prints \"orvan-media: listening on http://HOST:PORT\" (https:// with --tls-cert\n"
      "and --tls-key) on stdout when ready. Logs go to stderr, one line per event\n"
      "with a UTC timestamp; SIGHUP is logged and ignored; SIGINT and SIGTERM stop it."};
  std::vector<CommandOption> options{
      TextOption("listen", "HOST:PORT",
                 "where to listen (default 127.0.0.1:8890; port 0 picks one);\n"
                 "HOST is an IPv4 address, [IPv6] or a host name",
                 &out->listen),
      ChoiceOption("video-codec", "the preferred video codec (default H264): a session's slots are\n"
                   "answered in it, and a publisher offering several sends it; streams\n"
                   "published in H264, VP8 or H265 are forwarded to their viewers as they came",
                   {"H264", "VP8", "H265"}, &r.videoCodec),
      ChoiceOption("answer-form", "SDP answers as the body (plain, default) or as JSON\n{\"code\":0,\"id\":...,\"sdp\":...}",
                   {"plain", "json"}, &out->answerForm),
      SwitchOption("refuse-sessions", "answer session offers (?session=1) with 404: players fall\nback to one "
                   "connection per stream or to an anchor stream",
                   &r.refuseSessions),
      SwitchOption("no-slot-api", "answer slot requests with 405 (a server without slots)", &r.noSlotApi),
      SwitchOption("no-renegotiation", "answer renegotiation (PATCH with an offer) with 405, and binds\nof "
                   "slots not yet negotiated with 409",
                   &r.noRenegotiation),
      TextOption("play-host", "NAME",
                 "serve players (WHEP offers, sessions and their resources) only\nunder this virtual host: 'Host: NAME[:PORT]'; others get 421",
                 &f.playHost),
      TextOption("token-key-file", "PATH",
                 "key that signs publish and play tokens (at least 16 bytes;\nits bytes without trailing white space)",
                 &out->tokenKeyFile),
      SwitchOption("open-publish", "anyone who reaches the server may publish, without a token\n(a trusted network only)",
                   &f.access.openPublish),
      SwitchOption("play-needs-token", "players and sessions need a token too (with --token-key-file),\n"
                   "and GET /streams a token for every stream ('*')",
                   &f.access.playNeedsToken),
      TextOption("allowed-origins", "LIST",
                 "web pages whose scripts may read the answers, comma-separated\n"
                 "scheme://host[:port] origins, or * for any (default *)",
                 &out->allowedOrigins),
      SwitchOption("loopback-only", "gather ICE candidates on the loopback interface only", &r.loopbackOnly),
      SwitchOption("tcp-candidates",
                   "every answer carries the server's TCP candidates; without it only\n"
                   "answers to offers whose candidates are all TCP do",
                   &r.tcpCandidatesAlways),
      IntegerOption("max-sessions", "N", "publishers, players and sessions at once; beyond, 503 (default 200)", 1,
                    100000, &r.limits.maxResources),
      IntegerOption("max-unconnected", "N",
                    "resources whose connection is not up yet; beyond, 503 (default 100)", 1, 100000,
                    &r.limits.maxUnconnected),
      IntegerOption("max-unconnected-per-address", "N",
                    "... of them made for one client address (an IPv6 /64 is one;\ndefault 32)", 1, 100000,
                    &r.limits.maxUnconnectedPerAddress),
      IntegerOption("max-streams", "N", "streams published at once; beyond, 503 (default 100)", 1, 100000,
                    &r.limits.maxStreams),
      IntegerOption("max-viewers-per-stream", "N",
                    "players and slots bound to one stream; beyond, 503 (default 100)", 1, 100000,
                    &r.limits.maxViewersPerStream),
      IntegerOption("max-slots", "N", "slots of one session (default 34, the most)", 1, orvan::media::kMaxSlots,
                    &r.limits.maxSlotsPerSession),
      IntegerOption("max-body-bytes", "N", "largest request body (an SDP offer; default 262144)", 1024,
                    16 * 1024 * 1024, &f.http.maxBodyBytes),
      IntegerOption("max-waiting-requests", "N",
                    "requests waiting for the media side; beyond, 503 (default 64)", 1, 100000,
                    &f.maxWaitingRequests),
      IntegerOption("stacks", "N",
                    "libwebrtc stacks (each its own signaling, worker and network\n"
                    "threads) the resources are spread over (default: the usable cores,\n"
                    "4 to 16)",
                    1, orvan::media::kMaxStacks, &r.stacks),
      IntegerOption("control-threads", "N",
                    "negotiations run at once, each resource's one at a time in the\n"
                    "order they came (default 8)",
                    1, 64, &f.controlThreads),
      SecondsOption("connect-timeout", "end a resource whose connection is not up after this long (default 30)",
                    std::chrono::milliseconds(1000), kMaxServerTimeout, &r.connectTimeout),
      ChoiceOption("pacing", "how viewers' packets leave: in bursts of up to 20 ms (burst,\ndefault: far fewer wake-ups per stream) or spread by libwebrtc's pacer (smooth)",
                   {"burst", "smooth"}, &out->pacing),
      ChoiceOption("webrtc-log", "libwebrtc's own log lines on stderr (default none)",
                   {"none", "error", "warning", "info"}, &out->webrtcLog),
      TextOption("tls-cert", "PEM", "serve https with this certificate chain (with --tls-key)", &f.http.tlsCertFile),
      TextOption("tls-key", "PEM", "... and this private key", &f.http.tlsKeyFile),
  };
  std::vector<CommandOption> limits = HttpLimitOptions(&f.http);
  options.insert(options.end(), std::make_move_iterator(limits.begin()), std::make_move_iterator(limits.end()));
  return CommandLine(std::move(tool), std::move(options));
}

void SetWebrtcLogging(const std::string& level) {
  webrtc::LoggingSeverity severity = webrtc::LS_NONE;
  if (level == "error") severity = webrtc::LS_ERROR;
  if (level == "warning") severity = webrtc::LS_WARNING;
  if (level == "info") severity = webrtc::LS_INFO;
  webrtc::LogMessage::LogToDebug(severity);
  webrtc::LogMessage::LogTimestamps(severity != webrtc::LS_NONE);
}

int Run(const CommandLine& cli, Options& options) {
  std::string error;
  asio::ip::tcp::endpoint at;
  if (!ResolveListenAddress(options.listen, &at, &error)) return cli.usageError("--listen: " + error);
  SetWebrtcLogging(options.webrtcLog);
  options.router.logName = kToolName;
  options.front.http.logName = kToolName;
  options.front.http.healthz = true;
  options.front.jsonAnswers = options.answerForm == "json";
  options.front.refuseSessions = options.router.refuseSessions;
  options.front.noSlotApi = options.router.noSlotApi;
  // Before the stack is built: its pacers read them once.
  webrtc::field_trial::InitFieldTrialsFromString(options.pacing == "burst" ? kBurstForwardingFieldTrials
                                                                          : kForwardingFieldTrials);
  auto router = orvan::media::CreateRtcMediaRouter(options.router);
  if (!router) return cli.runtimeError("cannot start the WebRTC stack");
  asio::io_context io;
  auto front = std::make_unique<orvan::media::MediaFront>(io, options.front, std::move(router));
  if (!front->listen(at, &error)) return cli.runtimeError("cannot listen on " + options.listen + ": " + error);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](std::error_code ec, int signal) {
    if (ec) return;
    WriteLogLine(cli.name(), "signal " + std::to_string(signal) + ", stopping");
    io.stop();
  });
  HangupLogger hangups(io, cli.name());
  std::string modes;
  if (options.router.refuseSessions) modes += " refuse-sessions";
  if (options.router.noSlotApi) modes += " no-slot-api";
  if (options.router.noRenegotiation) modes += " no-renegotiation";
  WriteLogLine(cli.name(), "video codec " + options.router.videoCodec + " preferred, H264, VP8 and H265 forwarded" +
                               (modes.empty() ? "" : ", modes:" + modes));
  const auto& access = options.front.access;
  // The key's length only: it is a secret.
  WriteLogLine(cli.name(), std::string(access.openPublish ? "anyone may publish" : "publishers need a token") +
                               (access.playNeedsToken ? ", players need a token" : ", anyone may play") +
                               (access.key.empty() ? "" : " (token key " + std::to_string(access.key.size()) + " bytes)"));
  std::cout << kToolName << ": listening on " << front->scheme() << "://" << HostForUrl(at) << ':' << front->port()
            << std::endl;
  io.run();
  front.reset();
  return kExitSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const CommandLine cli = MakeCommandLine(&options);
  if (std::optional<int> exitCode = cli.parse(argc, argv)) return *exitCode;
  if (options.front.http.tlsCertFile.empty() != options.front.http.tlsKeyFile.empty()) {
    return cli.usageError("--tls-cert and --tls-key go together");
  }
  std::string originsError;
  if (!orvan::media::ParseAllowedOrigins(options.allowedOrigins, &options.front.cors, &originsError)) {
    return cli.usageError("--allowed-origins: " + originsError);
  }
  if (options.tokenKeyFile.empty() && !options.front.access.openPublish) {
    return cli.usageError("give --token-key-file (publishers show a token signed with it) or --open-publish");
  }
  if (options.tokenKeyFile.empty() && options.front.access.playNeedsToken) {
    return cli.usageError("--play-needs-token needs --token-key-file");
  }
  if (!options.tokenKeyFile.empty()) {
    std::string error;
    std::string& key = options.front.access.key;
    if (!ReadKeyText(options.tokenKeyFile, &key, &error)) return cli.runtimeError(error);
    if (key.size() < orvan::media::kMinTokenKeyBytes) {
      // Anyone could find a short key by trying, and then publish anything.
      return cli.runtimeError(options.tokenKeyFile + " holds a key of " + std::to_string(key.size()) +
                              " bytes; a token key needs at least " +
                              std::to_string(orvan::media::kMinTokenKeyBytes));
    }
  }
  signal(SIGPIPE, SIG_IGN);
  try {
    return Run(cli, options);
  } catch (const std::exception& e) {
    return cli.runtimeError(std::string("fatal: ") + e.what());
  }
}
