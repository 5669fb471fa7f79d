// Runs the real signaling server (tools/orvan-signal) as a child process on
// 127.0.0.1 with free ports, a fresh token key and a fresh admin key, and talks
// to its admin interface. The destructor stops and reaps the process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace orvan::test {

class TempDir;

struct SignalServerOptions {
  // The address the WebSocket endpoint listens on (an address of this machine).
  std::string listenAddress = "127.0.0.1";
  // wss:// with a fresh self-signed certificate for 127.0.0.1 (see caCertPath()).
  bool tls = false;
  // Members per MESH and GROUP room; 0 keeps the server's defaults (16 GROUP, 6 MESH).
  int roomLimit = 0;
  // Seconds a dropped member keeps its seat. 0 (the default here): a dropped
  // connection leaves at once; -1 keeps the server's default (30).
  int idleTimeoutSeconds = 0;
  // Largest accepted frame; 0 keeps the server's default (1 MiB).
  long long maxFrameBytes = 0;
  // TURN credentials handed out in READY and MESH JOIN_OK; none when empty.
  std::vector<std::string> turnUris;
  std::string turnUser;
  std::string turnCredential;
  // One server log line per message (type, users, length); off for load runs.
  bool verbose = true;
  // Limits; 0 (or -1 where 0 means "none" to the server) keeps the server's default.
  long long sendQueueBytes = 0;
  long long maxDescriptorBytes = 0;
  int pingIntervalSeconds = -1;  // 0: no keep-alive
  int deadTimeoutSeconds = 0;
  int joinTimeoutSeconds = -1;   // 0: never
  int maxConnectionsPerToken = -1;
  // 0 (the default here): no limit, as every test client comes from
  // 127.0.0.1; -1 keeps the server's default.
  int maxConnectionsPerAddress = 0;
  // How long an admin request waits for its room's thread before 503; 0
  // keeps the server's default (5 s).
  std::chrono::milliseconds adminTimeout{0};
  // I/O threads; 0 keeps the server's default (one per CPU it may run on, at most 4).
  int ioThreads = 0;
  // The user id that may remove other members of its room (KICK); none when empty.
  std::string roomOwnerUser;
  // Media server base URL handed out to GROUP rooms (--media-url); none when empty.
  std::string mediaUrl;
  // The media server's token key (--media-token-key-file); publish URLs carry
  // no token when empty.
  std::string mediaTokenKey;
  int publishLimit = 0;
};

// One answer of the admin interface: HTTP status (0 when the request failed
// at the socket) and the JSON body.
struct AdminResult {
  int status = 0;
  std::string body;
  bool ok() const { return status == 200; }
};

class SignalServerProcess {
 public:
  // `binaryPath`: the orvan-signal executable. Starts it and waits (up to
  // 10 s) for its ready lines; check started().
  explicit SignalServerProcess(std::string binaryPath, SignalServerOptions options = {});
  ~SignalServerProcess();
  SignalServerProcess(const SignalServerProcess&) = delete;
  SignalServerProcess& operator=(const SignalServerProcess&) = delete;

  bool started() const { return process_.running(); }
  // Why the last start failed, with the server's log.
  const std::string& startError() const { return startError_; }

  // ws://127.0.0.1:PORT/ws/signaling, or wss:// with TLS.
  std::string url() const;
  int port() const { return port_; }
  // http://127.0.0.1:PORT of the admin interface.
  std::string adminUrl() const;
  // PEM certificate that wss:// clients must trust; empty without TLS.
  const std::string& caCertPath() const { return caCertPath_; }
  const std::string& tokenKey() const { return tokenKey_; }
  pid_t pid() const { return process_.pid(); }

  // A join token signed with this server's key, valid for `ttlSeconds` from
  // now (negative: already expired).
  std::string mintToken(const std::string& vhost, const std::string& channel,
                        const std::string& user, long long ttlSeconds = 3600,
                        bool interactive = true) const;

  // Sends a server message (ADMIN_CONTROL, FORCE_LEAVE, TOKEN_WILL_EXPIRE or
  // TOKEN_EXPIRED) with an empty `from` to `user`, or to the whole room when
  // `user` is empty. `payloadJson` is a JSON object text.
  AdminResult sendServerMessage(const std::string& vhost, const std::string& channel,
                                const std::string& user, const std::string& type,
                                const std::string& payloadJson = "{}") const;
  // Closes every connection of the user with this close code and reason.
  AdminResult closeUser(const std::string& vhost, const std::string& channel,
                        const std::string& user, int code, const std::string& reason = "") const;
  // Drops the server's replies to the user's requests (only those of `types`
  // when not empty) until releaseReplies; the requests are still processed.
  // "ROOM_UPDATE" in `types` drops the room events sent to the user as well.
  AdminResult withholdReplies(const std::string& vhost, const std::string& channel,
                              const std::string& user,
                              const std::vector<std::string>& types = {}) const;
  AdminResult releaseReplies(const std::string& vhost, const std::string& channel,
                             const std::string& user) const;
  // {"rooms":[...]} and {"connections":[...]}; see tools/orvan-signal/README.md.
  AdminResult listRooms() const;
  AdminResult listConnections() const;
  // Any admin request, with the admin key.
  AdminResult adminRequest(const std::string& method, const std::string& path,
                           const std::string& body = "") const;
  // Any admin request with the given Authorization header value (empty: none).
  AdminResult rawAdminRequest(const std::string& method, const std::string& path,
                              const std::string& body, const std::string& authorization) const;

  // Stops the server (SIGTERM, then SIGKILL after 5 s) and reaps it.
  void stop();
  // Starts it again on the same ports with the same keys; false when it did not come up.
  bool restart();

  // Everything the server wrote to stderr so far.
  std::string logText() const;

  // The running server's resident memory (VmRSS of /proc/PID/status) in KiB,
  // and the processor time it used so far (user + system); -1 when unknown.
  long rssKiB() const;
  double cpuSeconds() const;
  // Sets the server's soft descriptor limit (at most its hard limit, to which
  // the server raised it at start).
  bool limitDescriptors(long count) const;

 private:
  bool start(int port, int adminPort);

  std::string binaryPath_;
  SignalServerOptions options_;
  std::unique_ptr<TempDir> dir_;
  std::string tokenKey_;
  std::string adminKey_;
  std::string caCertPath_;
  std::string keyPath_;
  std::string startError_;
  ChildProcess process_;
  int port_ = 0;
  int adminPort_ = 0;
};

}  // namespace orvan::test
