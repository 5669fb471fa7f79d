#include "devserver_options.h"

#include <iterator>

#include "http_server_options.h"

namespace orvan::internal {
namespace {

constexpr long long kMaxRecordedLimit = 100000;

}  // namespace

CommandLine DevServerCommandLine(DevServerOptions* out) {
  ToolDescription tool{
      "orvan-devserver", "[options]",
      "The development server of the HTTP services OrvanetSDK talks to (the Tarvik proxy's node\n"
      "lookup, GET /live/sdk/node-ip), with a control interface under /_dev/ for tests.\n"
      "GET /healthz answers 200 \"ok\" (not recorded). Durations are in seconds (decimals allowed).",
      "Prints \"orvan-devserver: listening on http://HOST:PORT\" on stdout when ready. Logs go\n"
      "to stderr with a UTC timestamp; SIGHUP is logged and ignored (there is no log file to\n"
      "reopen); SIGINT and SIGTERM stop it. Endpoints are listed in README.md."};
  std::vector<CommandOption> options{
      TextOption("listen", "HOST:PORT",
                 "address to listen on (default 127.0.0.1:8080; port 0: any free port);\n"
                 "HOST is an IPv4 address, [IPv6] or a host name",
                 &out->listen),
      TextOption("tls-cert", "PEM", "serve https with this certificate chain (with --tls-key)", &out->http.tlsCertFile),
      TextOption("tls-key", "PEM", "... and this private key", &out->http.tlsKeyFile),
      ListOption("node-ip-answer", "SPEC",
                 "answer of the node lookup, repeatable; SPEC is\n[MEDIA_TYPE=]HOST[:PORT] (no media type: every "
                 "type), or a JSON\nobject as POST /_dev/node-ip takes",
                 &out->nodeIpAnswers),
      TextOption("publish-key-file", "FILE",
                 "signing key of publish URLs, first line of FILE (mode 600); POST\n/live/rtmp/on-publish checks t and token=md5(name+t+key) against it",
                 &out->publishKeyFile),
      TextOption("update-dir", "DIR",
                 "serve the files of DIR as GET /update/NAME (update manifests,\ntheir .sig files, packages; ranges "
                 "answered)",
                 &out->updateDir),
      TextOption("qoe-db", "FILE",
                 "keep the quality-telemetry records POST /v2/qoe/batch takes in this\nSQLite file (created 0600; default: in memory, lost at exit)",
                 &out->qoeDb),
      TextOption("qoe-channel", "NAME", "channel the record ids are checked with (default orvanstaging)",
                 &out->qoeChannel),
      TextOption("qoe-ingest-key-file", "FILE",
                 "the X-QoE-Key every batch must carry, first line of FILE (mode 600);\nwithout it any non-empty key is taken",
                 &out->qoeIngestKeyFile),
      IntegerOption("qoe-max-records", "N", "records kept, the oldest forgotten first (default 100000)", 1,
                    100000000, &out->qoeMaxRecords),
      IntegerOption("max-recorded", "N", "requests kept for GET /_dev/requests (default 1000)", 1, kMaxRecordedLimit,
                    &out->maxRecordedRequests),
      IntegerOption("max-recorded-bytes", "N", "... and no more than about N bytes of them (default 16777216)", 1,
                    kMaxServerCount, &out->maxRecordedBytes),
      IntegerOption("max-body-bytes", "N",
                    "largest request body taken (log archives of up to 20 MiB need\nmore); a larger announced one is answered 413 (default 1048576)",
                    1, kMaxServerCount, &out->http.maxBodyBytes),
      SwitchOption("quiet", "no line per request on stderr", &out->quiet)};
  std::vector<CommandOption> limits = HttpLimitOptions(&out->http);
  options.insert(options.end() - 1, std::make_move_iterator(limits.begin()), std::make_move_iterator(limits.end()));
  return CommandLine(std::move(tool), std::move(options));
}

}  // namespace orvan::internal
