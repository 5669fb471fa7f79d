#include "devserver_options.h"

#include <algorithm>
#include <cctype>

namespace orvan::internal {
namespace {

constexpr size_t kMaxRecordedLimit = 100000;
constexpr unsigned long long kMaxSetting = 999999999999ull;
constexpr unsigned long long kMaxTimeoutMs = 999999999ull;

// A whole number from 1 to `most`.
bool ParseCount(const std::string& text, unsigned long long most, unsigned long long* out) {
  if (text.empty() || text.size() > 12 ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return false;
  }
  *out = std::stoull(text);
  return *out >= 1 && *out <= most;
}

// `--name VALUE` for a count: false with `error` set when VALUE is out of range.
template <class T>
bool ReadCount(const std::string& name, const std::string& value, unsigned long long most, T* out,
               std::string* error) {
  unsigned long long parsed = 0;
  if (!ParseCount(value, most, &parsed)) {
    *error = name + " must be a number from 1 to " + std::to_string(most);
    return false;
  }
  *out = static_cast<T>(parsed);
  return true;
}

}  // namespace

const char kDevServerUsage[] =
    "Usage: orvan-devserver [options]\n"
    "The development server of the HTTP services OrvanetSDK talks to (the Tarvik proxy's node\n"
    "lookup, GET /live/sdk/node-ip), with a control interface under /_dev/ for tests.\n"
    "\n"
    "Options:\n"
    "  --listen IP:PORT            address to listen on (default 127.0.0.1:8080; port 0: any free port)\n"
    "  --tls-cert PEM              serve https with this certificate chain\n"
    "  --tls-key PEM               ... and this private key\n"
    "  --node-ip-answer SPEC       answer of the node lookup, repeatable; SPEC is\n"
    "                              [MEDIA_TYPE=]HOST[:PORT] (no media type: every type), or a JSON\n"
    "                              object as POST /_dev/node-ip takes\n"
    "  --max-recorded N            requests kept for GET /_dev/requests (default 1000)\n"
    "  --max-recorded-bytes N      ... and no more than about N bytes of them (default 16777216)\n"
    "  --max-connections N         connections open at once; beyond, a new one is closed (default 1024)\n"
    "  --max-connections-per-address N\n"
    "                              the same from one IP address (default 256)\n"
    "  --request-timeout MS        time a client has to send its request (default 10000)\n"
    "  --write-timeout MS          time a client has to take in its answer; then the\n"
    "                              connection is closed (default 30000)\n"
    "  --quiet                     no line per request on stderr\n"
    "  --help                      this text\n"
    "\n"
    "Prints \"orvan-devserver: listening on http://IP:PORT\" on stdout when ready; logs to stderr.\n"
    "Endpoints are listed in README.md.\n";

bool ParseDevServerOptions(int argc, char** argv, DevServerOptions* out, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      out->help = true;
      continue;
    }
    if (arg == "--quiet") {
      out->quiet = true;
      continue;
    }
    const bool takesValue = arg == "--listen" || arg == "--tls-cert" || arg == "--tls-key" ||
                            arg == "--node-ip-answer" || arg == "--max-recorded" ||
                            arg == "--max-recorded-bytes" || arg == "--max-connections" ||
                            arg == "--max-connections-per-address" || arg == "--request-timeout" ||
                            arg == "--write-timeout";
    if (!takesValue) {
      *error = "unknown option " + arg;
      return false;
    }
    if (i + 1 >= argc) {
      *error = arg + " needs a value";
      return false;
    }
    const std::string value = argv[++i];
    if (arg == "--listen") {
      out->listen = value;
    } else if (arg == "--tls-cert") {
      out->tlsCert = value;
    } else if (arg == "--tls-key") {
      out->tlsKey = value;
    } else if (arg == "--node-ip-answer") {
      out->nodeIpAnswers.push_back(value);
    } else if (arg == "--max-recorded") {
      if (!ReadCount(arg, value, kMaxRecordedLimit, &out->maxRecordedRequests, error)) return false;
    } else if (arg == "--max-recorded-bytes") {
      if (!ReadCount(arg, value, kMaxSetting, &out->maxRecordedBytes, error)) return false;
    } else if (arg == "--max-connections") {
      if (!ReadCount(arg, value, kMaxSetting, &out->maxConnections, error)) return false;
    } else if (arg == "--max-connections-per-address") {
      if (!ReadCount(arg, value, kMaxSetting, &out->maxConnectionsPerAddress, error)) return false;
    } else if (arg == "--request-timeout") {
      if (!ReadCount(arg, value, kMaxTimeoutMs, &out->requestTimeoutMs, error)) return false;
    } else if (!ReadCount(arg, value, kMaxTimeoutMs, &out->writeTimeoutMs, error)) {
      return false;
    }
  }
  if (out->tlsCert.empty() != out->tlsKey.empty()) {
    *error = "--tls-cert and --tls-key go together";
    return false;
  }
  return true;
}

}  // namespace orvan::internal
