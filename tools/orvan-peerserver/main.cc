// orvan-peerserver: the peer server of the SDK's peer-server mode. See
// README.md and --help.
#include <signal.h>

#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include <asio/signal_set.hpp>

#include "command_line.h"
#include "hangup_logger.h"
#include "http_server.h"
#include "http_server_options.h"
#include "input_file.h"
#include "listen_address.h"
#include "peer_server.h"
#include "tool_log.h"

namespace {

using namespace orvan::internal;
using std::chrono::milliseconds;

struct Options {
  std::string listen = "127.0.0.1:8888";
  std::string apiKeyFile;
  PeerServerSettings settings;
};

CommandLine MakeCommandLine(Options* out) {
  PeerServerSettings& s = out->settings;
  s.http.maxConnections = 2048;
  ToolDescription tool{"orvan-peerserver", "[options]",
       "The peer server of OrvanetSDK's peer-server mode: HTTP/1.0 long polling.\n"
       "Devices sign in (GET /sign_in?<name>&device_id=<id>, X-Api-Key), keep a\n"
       "wait request open (GET /wait?peer_id=N), send text messages\n"
       "(POST /message?peer_id=N&to=M) and sign out (GET /sign_out?peer_id=N).\n"
       "GET /healthz answers 200 \"ok\" without a key. Durations are in seconds\n"
       "(decimals allowed).",
       "Prints \"orvan-peerserver: listening on http://HOST:PORT\" (https:// with\n"
       "--tls-cert and --tls-key) on stdout when ready.\n"
       "Logs go to stderr, one line per event with a UTC timestamp; SIGHUP is logged\n"
       "and ignored (there is no log file to reopen); SIGINT and SIGTERM stop it."};
  std::vector<CommandOption> options{
      TextOption("listen", "HOST:PORT",
                  "where to listen (default 127.0.0.1:8888; port 0 picks one);\n"
                  "HOST is an IPv4 address, [IPv6] or a host name",
                  &out->listen),
       TextOption("api-key-file", "PATH",
                  "file holding the API key clients must send; without it\nany non-empty key is accepted",
                  &out->apiKeyFile),
       SecondsOption("wait-timeout", "answer an idle wait request empty after this long (default 30)",
                     milliseconds(1), kMaxServerTimeout, &s.waitTimeout),
       SecondsOption("peer-timeout", "sign out a peer without a wait request after this long (default 60)",
                     milliseconds(1), kMaxServerTimeout, &s.peerTimeout),
       TextOption("tls-cert", "PEM", "serve https with this certificate chain (with --tls-key)",
                  &s.http.tlsCertFile),
       TextOption("tls-key", "PEM", "... and this private key", &s.http.tlsKeyFile),
       IntegerOption("max-peers", "N", "peers signed in at once; beyond, sign-in answers 503 (default 1000)", 1,
                     kMaxServerCount, &s.maxPeers),
       IntegerOption("max-queued-bytes", "N",
                     "message bytes waiting in all queues together; beyond, a message\nanswers 503 "
                     "(default 67108864)",
                     1, kMaxServerCount, &s.maxQueuedBytes),
  };
  std::vector<CommandOption> limits = HttpLimitOptions(&s.http);
  options.insert(options.end(), std::make_move_iterator(limits.begin()), std::make_move_iterator(limits.end()));
  return CommandLine(std::move(tool), std::move(options));
}

int Run(const CommandLine& cli, Options& options) {
  PeerServerSettings& settings = options.settings;
  std::string error;
  if (!options.apiKeyFile.empty()) {
    if (!ReadKeyText(options.apiKeyFile, &settings.apiKey, &error)) return cli.runtimeError(error);
    // Clients send it in one header line.
    if (settings.apiKey.find_first_of("\r\n") != std::string::npos) {
      return cli.runtimeError(options.apiKeyFile + " must hold one line");
    }
  }
  asio::ip::tcp::endpoint at;
  if (!ResolveListenAddress(options.listen, &at, &error)) return cli.usageError("--listen: " + error);
  asio::io_context io;
  PeerServer server(io, settings);
  if (!server.listen(at, &error)) return cli.runtimeError("cannot listen on " + options.listen + ": " + error);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](std::error_code ec, int signal) {
    if (ec) return;
    WriteLogLine(cli.name(), "signal " + std::to_string(signal) + ", stopping");
    io.stop();
  });
  HangupLogger hangups(io, cli.name());
  if (settings.apiKey.empty()) WriteLogLine(cli.name(), "no --api-key-file: any API key is accepted");
  std::cout << "orvan-peerserver: listening on " << server.scheme() << "://" << HostForUrl(at) << ':' << server.port() << std::endl;
  io.run();
  return kExitSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const CommandLine cli = MakeCommandLine(&options);
  if (std::optional<int> exitCode = cli.parse(argc, argv)) return *exitCode;
  if (options.settings.http.tlsCertFile.empty() != options.settings.http.tlsKeyFile.empty()) {
    return cli.usageError("--tls-cert and --tls-key go together");
  }
  signal(SIGPIPE, SIG_IGN);
  try {
    return Run(cli, options);
  } catch (const std::exception& e) {
    return cli.runtimeError(std::string("fatal: ") + e.what());
  }
}
