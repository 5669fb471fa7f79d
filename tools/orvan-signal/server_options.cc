#include "server_options.h"
#include <cctype>

#include "listen_address.h"

namespace orvan::internal {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr long long kMaxTimeoutSeconds = 86400;
constexpr long long kMaxConnectionLimit = 1000000;

}  // namespace

CommandLine ServerCommandLine(ServerOptions* out) {
  return CommandLine(
      {"orvan-signal", "--token-key-file PATH [options]",
       "Signaling server for OrvanetSDK: WebSocket at /ws/signaling, rooms per\n"
       "(vhost, channel), relay of offers, answers, candidates and messages.\n"
       "Durations are in seconds; --ping-interval, --dead-timeout and --admin-timeout take\n"
       "decimals (0.5).",
       "Prints \"orvan-signal: listening on ws://HOST:PORT/ws/signaling\" (and the admin\n"
       "address) on stdout when ready. Logs go to stderr, one line per event with a UTC\n"
       "timestamp; SIGHUP is logged and ignored (there is no log file to reopen),\n"
       "SIGINT and SIGTERM close every connection (1001) and stop with exit code 0.\n"
       "GET /healthz on the admin address answers 200 \"ok\" without the admin key."},
      {TextOption("listen", "HOST:PORT",
                  "WebSocket address (default 127.0.0.1:8787; port 0 picks one);\n"
                  "HOST is an IPv4 address, [IPv6] or a host name",
                  &out->listen),
       TextOption("token-key-file", "PATH", "key that signs join tokens", &out->tokenKeyFile).Required(),
       TextOption("tls-cert", "PEM", "serve wss:// with this certificate chain (with --tls-key)", &out->tlsCert),
       TextOption("tls-key", "PEM", "... and this private key", &out->tlsKey),
       TextOption("admin-listen", "HOST:PORT", "admin HTTP interface, loopback addresses only", &out->adminListen),
       TextOption("admin-key-file", "PATH", "bearer key of the admin interface (required with --admin-listen)",
                  &out->adminKeyFile),
       SecondsOption("admin-timeout", "an admin request its room's thread has not answered this long\ngets 503 (default 5)",
                     milliseconds(1), seconds(3600), &out->adminTimeout),
       IntegerOption("room-limit", "N", "members of a GROUP and MESH room (default 16 GROUP, 6 MESH)", 2, 10000,
                     [out](long long value) { out->roomLimit = out->meshLimit = static_cast<int>(value); }),
       IntegerOption("idle-timeout", "SECONDS",
                     "seat kept for a dropped connection, whole seconds as clients are\ntold it "
                     "(default 30; 0: none)",
                     0, kMaxTimeoutSeconds, &out->idleTimeoutSeconds),
       IntegerOption("max-frame-bytes", "N", "largest accepted frame (default 1048576)", 1024, 64LL << 20,
                     &out->maxFrameBytes),
       IntegerOption("send-queue-bytes", "N",
                     "bytes queued for one client before it is closed with 1013\n(default 8388608)", 64 << 10,
                     1LL << 30, &out->sendQueueBytes),
       IntegerOption("max-descriptor-bytes", "N", "longest stored descriptor string, e.g. videoSource (default 1024)",
                     16, 1 << 20, &out->maxDescriptorBytes),
       SecondsOption("ping-interval", "ping a client quiet this long (default 20; 0: no keep-alive)", milliseconds(0),
                     seconds(3600), &out->pingInterval),
       SecondsOption("dead-timeout",
                     "close (1008) a client quiet this long; its seat is held as for\na closed socket (default 60)",
                     milliseconds(1), seconds(kMaxTimeoutSeconds), &out->deadTimeout),
       IntegerOption("join-timeout", "SECONDS",
                     "close (1008) a connection without JOIN or AUTH, whole seconds\n(default 30; 0: never)", 0,
                     kMaxTimeoutSeconds, &out->joinTimeoutSeconds),
       TextOption("room-owner-user", "USER",
                  "a member with this user id may remove the others of its room\n"
                  "(KICK); none by default",
                  &out->roomOwnerUser),
       TextOption("media-url", "URL",
                  "WHIP/WHEP media server (http://HOST:PORT) whose publish and play\n"
                  "URLs GROUP members get; none by default",
                  &out->mediaUrl),
       TextOption("media-token-key-file", "PATH",
                  "the media server's token key (its --token-key-file): a GROUP\n"
                  "member's publish and play URLs carry a token for its stream only",
                  &out->mediaTokenKeyFile),
       IntegerOption("publish-limit", "N", "publishers a GROUP room announces (default 0: no limit)", 0, 10000,
                     &out->publishLimit),
       IntegerOption("max-connections-per-token", "N",
                     "open connections per token user, more refused with HTTP 429\n(default 8; 0: no limit)", 0,
                     kMaxConnectionLimit, &out->maxConnectionsPerToken),
       IntegerOption("max-connections-per-address", "N",
                     "open connections per client address (an IPv6 /64 is one), more\nrefused with HTTP 429 (default 256; 0: no limit)",
                     0, kMaxConnectionLimit, &out->maxConnectionsPerAddress),
       IntegerOption("io-threads", "N",
                     "I/O threads, each serving the rooms homed on it (default 0: one per\n"
                     "CPU the server may run on, as taskset or a cgroup allows, at most 4)",
                     0, 1024, &out->ioThreads),
       ListOption("turn-uri", "URI", "TURN server handed to clients (repeatable)", &out->turnUris),
       TextOption("turn-user", "NAME", "TURN user name", &out->turnUser),
       TextOption("turn-credential-file", "PATH", "TURN password", &out->turnCredentialFile),
       SwitchOption("verbose", "one log line per message (type, users, length)", &out->verbose)});
}

// A scheme and an authority only: the server adds the paths itself.
static bool MediaUrlUsable(const std::string& url) {
  std::string rest;
  if (url.rfind("http://", 0) == 0) {
    rest = url.substr(7);
  } else if (url.rfind("https://", 0) == 0) {
    rest = url.substr(8);
  } else {
    return false;
  }
  if (rest.empty()) return false;
  for (const char c : rest) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
                    c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

bool CheckServerOptions(ServerOptions* options, std::string* error) {
  std::string why;
  if (options->tlsCert.empty() != options->tlsKey.empty()) {
    *error = "--tls-cert and --tls-key go together";
  } else if (options->adminListen.empty() != options->adminKeyFile.empty()) {
    *error = "--admin-listen and --admin-key-file go together";
  } else if (!options->turnUris.empty() && (options->turnUser.empty() || options->turnCredentialFile.empty())) {
    *error = "--turn-uri needs --turn-user and --turn-credential-file";
  } else if (options->pingInterval.count() > 0 && options->deadTimeout <= options->pingInterval) {
    *error = "--dead-timeout must be longer than --ping-interval";
  } else if (!ResolveListenAddress(options->listen, &options->listenAt, &why)) {
    *error = "--listen: " + why;
  } else if (!options->adminListen.empty() && !ResolveListenAddress(options->adminListen, &options->adminAt, &why)) {
    *error = "--admin-listen: " + why;
  } else if (!options->mediaUrl.empty() && !MediaUrlUsable(options->mediaUrl)) {
    *error = "--media-url: expected http://HOST[:PORT] or https://HOST[:PORT] without a path";
  } else if (!options->mediaTokenKeyFile.empty() && options->mediaUrl.empty()) {
    *error = "--media-token-key-file needs --media-url";
  }
  return error->empty();
}

}  // namespace orvan::internal
