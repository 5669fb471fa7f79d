#include "server_options.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orvan::internal {

const char kServerUsage[] =
    "usage: orvan-signal --token-key-file PATH [options]\n"
    "\n"
    "Signaling server for OrvanetSDK: WebSocket at /ws/signaling, rooms per\n"
    "(vhost, channel), relay of offers, answers, candidates and messages.\n"
    "\n"
    "  --listen HOST:PORT           WebSocket address (default 127.0.0.1:8787; port 0 picks one)\n"
    "  --token-key-file PATH        key that signs join tokens (required)\n"
    "  --tls-cert PEM --tls-key PEM serve wss:// with this certificate chain and key\n"
    "  --admin-listen HOST:PORT     admin HTTP interface, loopback addresses only\n"
    "  --admin-key-file PATH        bearer key of the admin interface (required with --admin-listen)\n"
    "  --room-limit N               members of a GROUP and MESH room (default 16 GROUP, 6 MESH)\n"
    "  --idle-timeout SECONDS       seat kept for a dropped connection (default 30; 0: none)\n"
    "  --max-frame-bytes N          largest accepted frame (default 1048576)\n"
    "  --send-queue-bytes N         bytes queued for one client before it is closed with 1013\n"
    "                               (default 8388608)\n"
    "  --max-descriptor-bytes N     longest stored descriptor string, e.g. videoSource (default 1024)\n"
    "  --ping-interval SECONDS      ping a client quiet this long (default 20; 0: no keep-alive)\n"
    "  --dead-timeout SECONDS       close (1008) a client quiet this long; its seat is held as for\n"
    "                               a closed socket (default 60)\n"
    "  --join-timeout SECONDS       close (1008) a connection without JOIN or AUTH (default 30;\n"
    "                               0: never)\n"
    "  --max-connections-per-token N\n"
    "                               open connections per token user, more refused with HTTP 429\n"
    "                               (default 8; 0: no limit)\n"
    "  --max-connections-per-address N\n"
    "                               open connections per client address, more refused with HTTP 429\n"
    "                               (default 256; 0: no limit)\n"
    "  --io-threads N               I/O threads, each serving the rooms homed on it (default: one\n"
    "                               per CPU the process may run on; wss:// uses one)\n"
    "  --turn-uri URI               TURN server handed to clients (repeatable)\n"
    "  --turn-user NAME             TURN user name\n"
    "  --turn-credential-file PATH  TURN password\n"
    "  --verbose                    one log line per message (type, users, length)\n"
    "  --help                       this text\n"
    "\n"
    "Exit codes: 0 stopped by SIGINT/SIGTERM, 1 runtime error, 2 usage error.\n";

namespace {

bool ParseInt(const std::string& text, long long min, long long max, long long* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < min || value > max) return false;
  *out = value;
  return true;
}

}  // namespace

bool SplitHostPort(const std::string& text, std::string* host, unsigned short* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string h = text.substr(0, colon);
  if (h.front() == '[') {
    if (h.size() < 3 || h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  }
  long long p = 0;
  if (!ParseInt(text.substr(colon + 1), 0, 65535, &p)) return false;
  *host = h;
  *port = static_cast<unsigned short>(p);
  return true;
}

bool ReadKeyFile(const std::string& path, std::string* key, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::ostringstream content;
  content << in.rdbuf();
  std::string text = content.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '\t')) {
    text.pop_back();
  }
  if (text.empty()) {
    *error = path + " is empty";
    return false;
  }
  *key = std::move(text);
  return true;
}

bool ParseServerOptions(int argc, char** argv, ServerOptions* out, std::string* error) {
  bool roomLimitGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      out->help = true;
      return true;
    }
    if (arg == "--verbose") {
      out->verbose = true;
      continue;
    }
    static const char* const kValued[] = {
        "--listen", "--token-key-file", "--tls-cert", "--tls-key", "--admin-listen", "--admin-key-file",
        "--room-limit", "--idle-timeout", "--max-frame-bytes", "--turn-uri", "--turn-user",
        "--turn-credential-file", "--send-queue-bytes", "--max-descriptor-bytes", "--ping-interval",
        "--dead-timeout", "--join-timeout", "--max-connections-per-token",
        "--max-connections-per-address", "--io-threads"};
    if (std::find(std::begin(kValued), std::end(kValued), arg) == std::end(kValued)) {
      *error = (arg.rfind("-", 0) == 0 ? "unknown option " : "unexpected argument ") + arg;
      return false;
    }
    if (i + 1 >= argc) {
      *error = "missing value for " + arg;
      return false;
    }
    std::string value = argv[++i];
    long long number = 0;
    if (arg == "--listen") {
      out->listen = value;
    } else if (arg == "--token-key-file") {
      out->tokenKeyFile = value;
    } else if (arg == "--tls-cert") {
      out->tlsCert = value;
    } else if (arg == "--tls-key") {
      out->tlsKey = value;
    } else if (arg == "--admin-listen") {
      out->adminListen = value;
    } else if (arg == "--admin-key-file") {
      out->adminKeyFile = value;
    } else if (arg == "--room-limit") {
      if (!ParseInt(value, 2, 10000, &number)) {
        *error = "--room-limit must be a number from 2 to 10000";
        return false;
      }
      out->roomLimit = static_cast<int>(number);
      roomLimitGiven = true;
    } else if (arg == "--idle-timeout") {
      if (!ParseInt(value, 0, 86400, &number)) {
        *error = "--idle-timeout must be a number of seconds from 0 to 86400";
        return false;
      }
      out->idleTimeoutSeconds = static_cast<int>(number);
    } else if (arg == "--max-frame-bytes") {
      if (!ParseInt(value, 1024, 64LL << 20, &number)) {
        *error = "--max-frame-bytes must be a number from 1024 to 67108864";
        return false;
      }
      out->maxFrameBytes = static_cast<size_t>(number);
    } else if (arg == "--send-queue-bytes") {
      if (!ParseInt(value, 64 << 10, 1LL << 30, &number)) {
        *error = "--send-queue-bytes must be a number from 65536 to 1073741824";
        return false;
      }
      out->sendQueueBytes = static_cast<size_t>(number);
    } else if (arg == "--max-descriptor-bytes") {
      if (!ParseInt(value, 16, 1 << 20, &number)) {
        *error = "--max-descriptor-bytes must be a number from 16 to 1048576";
        return false;
      }
      out->maxDescriptorBytes = static_cast<size_t>(number);
    } else if (arg == "--ping-interval") {
      if (!ParseInt(value, 0, 3600, &number)) {
        *error = "--ping-interval must be a number of seconds from 0 to 3600";
        return false;
      }
      out->pingIntervalSeconds = static_cast<int>(number);
    } else if (arg == "--dead-timeout") {
      if (!ParseInt(value, 1, 86400, &number)) {
        *error = "--dead-timeout must be a number of seconds from 1 to 86400";
        return false;
      }
      out->deadTimeoutSeconds = static_cast<int>(number);
    } else if (arg == "--join-timeout") {
      if (!ParseInt(value, 0, 86400, &number)) {
        *error = "--join-timeout must be a number of seconds from 0 to 86400";
        return false;
      }
      out->joinTimeoutSeconds = static_cast<int>(number);
    } else if (arg == "--max-connections-per-token" || arg == "--max-connections-per-address") {
      if (!ParseInt(value, 0, 1000000, &number)) {
        *error = arg + " must be a number from 0 to 1000000";
        return false;
      }
      (arg == "--max-connections-per-token" ? out->maxConnectionsPerToken : out->maxConnectionsPerAddress) =
          static_cast<int>(number);
    } else if (arg == "--io-threads") {
      if (!ParseInt(value, 1, 1024, &number)) {
        *error = "--io-threads must be a number from 1 to 1024";
        return false;
      }
      out->ioThreads = static_cast<int>(number);
    } else if (arg == "--turn-uri") {
      out->turnUris.push_back(value);
    } else if (arg == "--turn-user") {
      out->turnUser = value;
    } else if (arg == "--turn-credential-file") {
      out->turnCredentialFile = value;
    }
  }
  if (roomLimitGiven) out->meshLimit = out->roomLimit;
  std::string host;
  unsigned short port = 0;
  if (out->tokenKeyFile.empty()) {
    *error = "--token-key-file is required";
  } else if (!SplitHostPort(out->listen, &host, &port)) {
    *error = "--listen must be HOST:PORT";
  } else if (out->tlsCert.empty() != out->tlsKey.empty()) {
    *error = "--tls-cert and --tls-key go together";
  } else if (!out->adminListen.empty() && !SplitHostPort(out->adminListen, &host, &port)) {
    *error = "--admin-listen must be HOST:PORT";
  } else if (out->adminListen.empty() != out->adminKeyFile.empty()) {
    *error = "--admin-listen and --admin-key-file go together";
  } else if (!out->turnUris.empty() && (out->turnUser.empty() || out->turnCredentialFile.empty())) {
    *error = "--turn-uri needs --turn-user and --turn-credential-file";
  } else if (out->pingIntervalSeconds > 0 && out->deadTimeoutSeconds <= out->pingIntervalSeconds) {
    *error = "--dead-timeout must be longer than --ping-interval";
  }
  return error->empty();
}

}  // namespace orvan::internal
