#include "devserver_options.h"

#include <algorithm>
#include <cctype>

namespace orvan::internal {
namespace {

constexpr size_t kMaxRecordedLimit = 100000;

bool ParseCount(const std::string& text, size_t* out) {
  if (text.empty() || text.size() > 6 ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return false;
  }
  *out = std::stoul(text);
  return *out >= 1 && *out <= kMaxRecordedLimit;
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
                            arg == "--node-ip-answer" || arg == "--max-recorded";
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
    } else if (!ParseCount(value, &out->maxRecordedRequests)) {
      *error = "--max-recorded must be a number from 1 to " + std::to_string(kMaxRecordedLimit);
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
