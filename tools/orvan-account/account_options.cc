#include "account_options.h"

#include "http_server_options.h"

namespace orvan::internal {
namespace {

constexpr std::chrono::milliseconds kShortest{1};
constexpr std::chrono::milliseconds kLongest{std::chrono::hours(24 * 366)};

CommandOption Duration(const char* name, const char* help, std::chrono::milliseconds* out) {
  return SecondsOption(name, help, kShortest, kLongest, out);
}

}  // namespace

CommandLine AccountCommandLine(AccountOptions* out) {
  ToolDescription tool{
      "orvan-account", "[options]",
      "The account server of KestovVexi: the JSON API under /vexi/v1 (e-mail codes, registration,\n"
      "sign-in, tokens, devices, device codes, signaling tokens, takeover, pair key, covers) and the\n"
      "live channel (WebSocket /vexi/v1/ws) on one port, http/ws or https/wss. Everything it must\n"
      "keep is in one SQLite file. No mail is sent: verification codes go to the log and to\n"
      "--code-file. Durations are in seconds (decimals allowed).",
      "Prints \"orvan-account: listening on http://HOST:PORT\" on stdout when ready. Logs go to\n"
      "stderr with a UTC timestamp; no password, token, ticket or pair key is logged, only the\n"
      "development verification-code line. SIGHUP is logged and ignored (there is no log file to\n"
      "reopen); SIGINT and SIGTERM stop it. See README.md."};
  return CommandLine(
      std::move(tool),
      {TextOption("listen", "HOST:PORT", "address to listen on (default 127.0.0.1:8089; port 0: any free port)",
                  &out->listen),
       TextOption("tls-cert", "PEM", "serve https and wss with this certificate chain (with --tls-key)",
                  &out->tlsCertFile),
       TextOption("tls-key", "PEM", "... and this private key", &out->tlsKeyFile),
       TextOption("db", "FILE", "SQLite database (default orvan-account.db in the working folder;\ncreated 0600)",
                  &out->databaseFile),
       TextOption("vhost", "NAME", "the tenant served and put in signaling tokens (default orvan)", &out->vhost),
       TextOption("token-key-file", "PATH",
                  "orvan-signal's token key (its --token-key-file); without it\nPOST /devices/ID/token answers 503",
                  &out->tokenKeyFile),
       TextOption("code-file", "PATH", "append \"EMAIL PURPOSE CODE\" lines here (mode 0600) for development",
                  &out->codeFile),
       Duration("access-ttl", "life of an access token (default 900)", &out->accessTtl),
       Duration("refresh-ttl", "life of a session's refresh token (default 2592000)", &out->refreshTtl),
       Duration("signal-token-ttl", "life of a signaling token (default 3600)", &out->signalTokenTtl),
       Duration("code-ttl", "life of a verification code (default 600)", &out->codeTtl),
       Duration("ticket-ttl", "life of a verified-code ticket (default 600)", &out->ticketTtl),
       Duration("code-interval", "least time between two codes for one e-mail to one client (default 60)", &out->codeInterval),
       IntegerOption("login-failures", "N",
                     "failed sign-ins of one e-mail from one address that refuse it\nthere (default 5)", 1, 1000,
                     &out->loginFailures),
       IntegerOption("login-failures-per-address", "N",
                     "failed sign-ins of any e-mail from one address that refuse\nthat address (default 50)", 1,
                     1000000, &out->loginFailuresPerAddress),
       Duration("login-lock", "... counted over, and refused for, this long (default 900)", &out->loginLockWindow),
       IntegerOption("open-requests-per-minute", "N",
                     "requests without a token from one address a minute (default 60)", 1, 1000000,
                     &out->openRequestsPerMinute),
       IntegerOption("max-body-bytes", "N", "largest request body (default 65536)", 1024, 16 << 20,
                     &out->maxBodyBytes),
       IntegerOption("max-frame-bytes", "N", "largest live-channel message (default 65536)", 256, 1 << 20,
                     &out->maxFrameBytes),
       IntegerOption("max-connections", "N", "connections open at once, HTTP and live (default 20000)", 1,
                     kMaxServerCount, &out->maxConnections),
       IntegerOption("max-connections-per-address", "N", "... from one IP address; 0: no limit (default 256)", 0,
                     kMaxServerCount, &out->maxConnectionsPerAddress),
       IntegerOption("max-live-per-account", "N", "live channels of one account (default 200)", 1, 1000000,
                     &out->maxLivePerAccount),
       SecondsOption("request-timeout", "time to send a whole request or say hello (default 10)", kShortest,
                     kMaxServerTimeout, &out->requestTimeout),
       SecondsOption("idle-timeout", "close a live channel silent this long (default 60)", kShortest,
                     kMaxServerTimeout, &out->idleTimeout),
       SwitchOption("quiet", "no line per request on stderr", &out->quiet)});
}

}  // namespace orvan::internal
