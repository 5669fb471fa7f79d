// orvan-peerserver: the peer server of the SDK's peer-server mode. See
// README.md and --help.
#include <signal.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <asio/signal_set.hpp>

#include "http_server.h"
#include "peer_server.h"

namespace {

using namespace orvan::internal;

constexpr char kUsage[] =
    "Usage: orvan-peerserver [options]\n"
    "\n"
    "The peer server of OrvanetSDK's peer-server mode: HTTP/1.0 long polling.\n"
    "Devices sign in (GET /sign_in?<name>&device_id=<id>, X-Api-Key), keep a\n"
    "wait request open (GET /wait?peer_id=N), send text messages\n"
    "(POST /message?peer_id=N&to=M) and sign out (GET /sign_out?peer_id=N).\n"
    "\n"
    "Options:\n"
    "  --listen ADDR:PORT      where to listen (default 127.0.0.1:8888; port 0 picks one)\n"
    "  --api-key-file PATH     file holding the API key clients must send; without it\n"
    "                          any non-empty key is accepted\n"
    "  --wait-timeout MS       answer an idle wait request empty after MS ms (default 30000)\n"
    "  --peer-timeout MS       sign out a peer without a wait request after MS ms (default 60000)\n"
    "  --max-peers N           peers signed in at once; beyond, sign-in answers 503 (default 1000)\n"
    "  --max-queued-bytes N    message bytes waiting in all queues together; beyond, a message\n"
    "                          answers 503 (default 67108864)\n"
    "  --max-connections N     connections open at once; beyond, a new one is closed (default 2048)\n"
    "  --max-connections-per-address N\n"
    "                          the same from one IP address (default 256)\n"
    "  --request-timeout MS    time a client has to send its request (default 10000)\n"
    "  --write-timeout MS      close a connection whose client has not taken its answer\n"
    "                          after MS ms (default 30000)\n"
    "  --help                  this text\n"
    "\n"
    "Prints \"orvan-peerserver: listening on http://HOST:PORT\" on stdout when ready;\n"
    "logs to stderr.\n";

struct Options {
  std::string listen = "127.0.0.1:8888";
  std::string apiKeyFile;
  long long waitTimeoutMs = 30000;
  long long peerTimeoutMs = 60000;
  long long requestTimeoutMs = 10000;
  long long writeTimeoutMs = 30000;
  size_t maxPeers = 1000;
  size_t maxQueuedBytes = 64u << 20;
  size_t maxConnections = 2048;
  size_t maxConnectionsPerAddress = 256;
  bool help = false;
};

// A count or byte size from 1 to 999,999,999,999.
bool ParseCount(const std::string& text, size_t* out) {
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *out = static_cast<size_t>(std::stoull(text));
  return *out > 0;
}

bool ParseMs(const std::string& text, long long* out) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *out = std::stoll(text);
  return *out > 0;
}

bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      options->help = true;
      continue;
    }
    if (i + 1 >= argc) {
      *error = arg.rfind("--", 0) == 0 ? arg + " needs a value" : "unknown argument " + arg;
      return false;
    }
    const std::string value = argv[++i];
    if (arg == "--listen") {
      options->listen = value;
    } else if (arg == "--api-key-file") {
      options->apiKeyFile = value;
    } else if (arg == "--wait-timeout") {
      if (!ParseMs(value, &options->waitTimeoutMs)) {
        *error = "--wait-timeout: a positive number of milliseconds";
        return false;
      }
    } else if (arg == "--peer-timeout") {
      if (!ParseMs(value, &options->peerTimeoutMs)) {
        *error = "--peer-timeout: a positive number of milliseconds";
        return false;
      }
    } else if (arg == "--request-timeout" || arg == "--write-timeout") {
      if (!ParseMs(value, arg == "--request-timeout" ? &options->requestTimeoutMs : &options->writeTimeoutMs)) {
        *error = arg + ": a positive number of milliseconds";
        return false;
      }
    } else if (arg == "--max-peers" || arg == "--max-queued-bytes" || arg == "--max-connections" ||
               arg == "--max-connections-per-address") {
      size_t* target = arg == "--max-peers"          ? &options->maxPeers
                       : arg == "--max-queued-bytes" ? &options->maxQueuedBytes
                       : arg == "--max-connections"  ? &options->maxConnections
                                                     : &options->maxConnectionsPerAddress;
      if (!ParseCount(value, target)) {
        *error = arg + ": a positive whole number, not " + value;
        return false;
      }
    } else {
      *error = "unknown option " + arg;
      return false;
    }
  }
  return true;
}

bool ReadKey(const std::string& path, std::string* key, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  *key = text.str();
  while (!key->empty() && (key->back() == '\n' || key->back() == '\r' || key->back() == ' ')) key->pop_back();
  if (key->empty() || key->find_first_of("\r\n") != std::string::npos) {
    *error = path + " must hold one non-empty line";
    return false;
  }
  return true;
}

int Run(const Options& options) {
  PeerServerSettings settings;
  settings.waitTimeout = std::chrono::milliseconds(options.waitTimeoutMs);
  settings.peerTimeout = std::chrono::milliseconds(options.peerTimeoutMs);
  settings.maxPeers = options.maxPeers;
  settings.maxQueuedBytes = options.maxQueuedBytes;
  settings.http.maxConnections = options.maxConnections;
  settings.http.maxConnectionsPerAddress = options.maxConnectionsPerAddress;
  settings.http.requestTimeout = std::chrono::milliseconds(options.requestTimeoutMs);
  settings.http.writeTimeout = std::chrono::milliseconds(options.writeTimeoutMs);
  std::string error;
  if (!options.apiKeyFile.empty() && !ReadKey(options.apiKeyFile, &settings.apiKey, &error)) {
    std::cerr << "orvan-peerserver: --api-key-file: " << error << '\n';
    return 2;
  }
  if (settings.apiKey.empty()) std::cerr << "orvan-peerserver: no --api-key-file: any API key is accepted\n";
  asio::ip::tcp::endpoint at;
  if (!ParseEndpoint(options.listen, &at, &error)) {
    std::cerr << "orvan-peerserver: --listen: " << error << '\n';
    return 2;
  }
  asio::io_context io;
  PeerServer server(io, settings);
  if (!server.listen(at, &error)) {
    std::cerr << "orvan-peerserver: cannot listen on " << options.listen << ": " << error << '\n';
    return 1;
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](std::error_code ec, int signal) {
    if (ec) return;
    std::cerr << "orvan-peerserver: signal " << signal << ", stopping\n";
    io.stop();
  });
  std::cout << "orvan-peerserver: listening on http://" << HostForUrl(at) << ':' << server.port() << std::endl;
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, &options, &error)) {
    std::cerr << "orvan-peerserver: " << error << "\n\n" << kUsage;
    return 2;
  }
  if (options.help) {
    std::cout << kUsage;
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);
  try {
    return Run(options);
  } catch (const std::exception& e) {
    std::cerr << "orvan-peerserver: fatal: " << e.what() << '\n';
    return 1;
  }
}
