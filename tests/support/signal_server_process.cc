#include "support/signal_server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <algorithm>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "wire/hmac_hex.h"
#include "wire/join_token.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace orvan::test {
namespace {

constexpr int kReadyTimeoutMs = 30000;  // a loaded machine starts slowly
constexpr int kStopTimeoutMs = 5000;
constexpr int kAdminTimeoutMs = 5000;
constexpr char kListeningPrefix[] = "orvan-signal: listening on ";
constexpr char kAdminPrefix[] = "orvan-signal: admin on http://127.0.0.1:";

using Clock = std::chrono::steady_clock;

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  return wire::HexEncode(raw);
}

// A self-signed certificate for 127.0.0.1 (also its own authority), with a
// fresh RSA key, written as PEM to the two paths.
bool WriteSelfSignedCertificate(const std::string& certPath, const std::string& keyPath) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return false;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::time(nullptr)));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("orvan-signal test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::pair<int, const char*> extensions[] = {
      {NID_subject_alt_name, "IP:127.0.0.1"},
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign"},
  };
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) return false;

  std::unique_ptr<FILE, decltype(&fclose)> certFile(fopen(certPath.c_str(), "w"), fclose);
  std::unique_ptr<FILE, decltype(&fclose)> keyFile(fopen(keyPath.c_str(), "w"), fclose);
  if (!certFile || !keyFile) return false;
  return PEM_write_X509(certFile.get(), cert.get()) == 1 &&
         PEM_write_PrivateKey(keyFile.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

// The port number that follows `prefix` at the start of `line`; 0 when the
// line does not start with it.
int PortAfter(const std::string& line, const std::string& prefix) {
  if (line.rfind(prefix, 0) != 0) return 0;
  return std::atoi(line.c_str() + prefix.size());
}

}  // namespace

SignalServerProcess::SignalServerProcess(std::string binaryPath, SignalServerOptions options)
    : binaryPath_(std::move(binaryPath)), options_(std::move(options)),
      dir_(std::make_unique<TempDir>()), tokenKey_(RandomHex(32)), adminKey_(RandomHex(32)) {
  if (options_.tls) {
    caCertPath_ = dir_->file("cert.pem");
    keyPath_ = dir_->file("key.pem");
    if (!WriteSelfSignedCertificate(caCertPath_, keyPath_)) {
      startError_ = "cannot make a TLS certificate";
      return;
    }
  }
  start(0, 0);
}

SignalServerProcess::~SignalServerProcess() { stop(); }

bool SignalServerProcess::start(int port, int adminPort) {
  startError_.clear();
  std::string tokenKeyFile = dir_->write("token.key", tokenKey_);
  std::string adminKeyFile = dir_->write("admin.key", adminKey_);
  std::vector<std::string> args = {binaryPath_,
                                   "--listen", options_.listenAddress + ":" + std::to_string(port),
                                   "--token-key-file", tokenKeyFile,
                                   "--admin-listen", "127.0.0.1:" + std::to_string(adminPort),
                                   "--admin-key-file", adminKeyFile};
  if (options_.verbose) args.push_back("--verbose");
  if (options_.tls) {
    args.insert(args.end(), {"--tls-cert", caCertPath_, "--tls-key", keyPath_});
  }
  if (options_.roomLimit > 0) args.insert(args.end(), {"--room-limit", std::to_string(options_.roomLimit)});
  if (options_.idleTimeoutSeconds >= 0) {
    args.insert(args.end(), {"--idle-timeout", std::to_string(options_.idleTimeoutSeconds)});
  }
  if (!options_.roomOwnerUser.empty()) args.insert(args.end(), {"--room-owner-user", options_.roomOwnerUser});
  if (!options_.mediaUrl.empty()) args.insert(args.end(), {"--media-url", options_.mediaUrl});
  if (!options_.mediaTokenKey.empty()) {
    args.insert(args.end(), {"--media-token-key-file", dir_->write("media-token.key", options_.mediaTokenKey)});
  }
  if (options_.publishLimit > 0) args.insert(args.end(), {"--publish-limit", std::to_string(options_.publishLimit)});
  if (options_.maxFrameBytes > 0) {
    args.insert(args.end(), {"--max-frame-bytes", std::to_string(options_.maxFrameBytes)});
  }
  auto flag = [&args](const char* name, long long value) { args.insert(args.end(), {name, std::to_string(value)}); };
  if (options_.sendQueueBytes > 0) flag("--send-queue-bytes", options_.sendQueueBytes);
  if (options_.maxDescriptorBytes > 0) flag("--max-descriptor-bytes", options_.maxDescriptorBytes);
  if (options_.pingIntervalSeconds >= 0) flag("--ping-interval", options_.pingIntervalSeconds);
  if (options_.deadTimeoutSeconds > 0) flag("--dead-timeout", options_.deadTimeoutSeconds);
  if (options_.joinTimeoutSeconds >= 0) flag("--join-timeout", options_.joinTimeoutSeconds);
  if (options_.maxConnectionsPerToken >= 0) flag("--max-connections-per-token", options_.maxConnectionsPerToken);
  if (options_.maxConnectionsPerAddress >= 0) {
    flag("--max-connections-per-address", options_.maxConnectionsPerAddress);
  }
  if (options_.ioThreads > 0) flag("--io-threads", options_.ioThreads);
  if (options_.adminTimeout.count() > 0) {
    args.insert(args.end(), {"--admin-timeout", SecondsArgument(options_.adminTimeout)});
  }
  if (!options_.turnUris.empty()) {
    for (const auto& uri : options_.turnUris) args.insert(args.end(), {"--turn-uri", uri});
    args.insert(args.end(), {"--turn-user", options_.turnUser, "--turn-credential-file",
                             dir_->write("turn.credential", options_.turnCredential)});
  }

  if (!process_.spawn(args, dir_->file("server.log"), &startError_)) return false;

  const std::string wsPrefix = std::string(kListeningPrefix) + (options_.tls ? "wss" : "ws") + "://" + options_.listenAddress + ":";
  int gotPort = 0;
  int gotAdmin = 0;
  process_.readLinesUntil(
      [&](const std::string& line) {
        if (int p = PortAfter(line, wsPrefix)) gotPort = p;
        if (int p = PortAfter(line, kAdminPrefix)) gotAdmin = p;
        return gotPort != 0 && gotAdmin != 0;
      },
      kReadyTimeoutMs);
  if (gotPort == 0 || gotAdmin == 0) {
    stop();
    startError_ = "orvan-signal did not become ready; its log:\n" + logText();
    return false;
  }
  port_ = gotPort;
  adminPort_ = gotAdmin;
  return true;
}

void SignalServerProcess::stop() { process_.stop(kStopTimeoutMs); }

bool SignalServerProcess::restart() {
  stop();
  return start(port_, adminPort_);
}

std::string SignalServerProcess::url() const {
  return std::string(options_.tls ? "wss" : "ws") + "://" + options_.listenAddress + ":" + std::to_string(port_) +
         "/ws/signaling";
}

std::string SignalServerProcess::adminUrl() const {
  return "http://127.0.0.1:" + std::to_string(adminPort_);
}

std::string SignalServerProcess::logText() const { return ReadFile(dir_->file("server.log")); }

long SignalServerProcess::rssKiB() const {
  if (!started()) return -1;
  std::string status = ReadFile("/proc/" + std::to_string(pid()) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

double SignalServerProcess::cpuSeconds() const {
  if (!started()) return -1;
  std::string stat = ReadFile("/proc/" + std::to_string(pid()) + "/stat");
  // Fields after the parenthesised command name; utime and stime are the
  // 14th and 15th of the line.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool SignalServerProcess::limitDescriptors(long count) const {
  if (!started()) return false;
  rlimit limit{};
  if (prlimit(pid(), RLIMIT_NOFILE, nullptr, &limit) != 0) return false;
  limit.rlim_cur = std::min(static_cast<rlim_t>(count), limit.rlim_max);
  return prlimit(pid(), RLIMIT_NOFILE, &limit, nullptr) == 0;
}

std::string SignalServerProcess::mintToken(const std::string& vhost, const std::string& channel,
                                           const std::string& user, long long ttlSeconds,
                                           bool interactive) const {
  wire::JoinToken token;
  token.vhost = vhost;
  token.channel = channel;
  token.user = user;
  token.expire = static_cast<int64_t>(std::time(nullptr)) + ttlSeconds;
  token.interactive = interactive;
  return wire::MintJoinToken(token, tokenKey_);
}

AdminResult SignalServerProcess::rawAdminRequest(const std::string& method, const std::string& path,
                                                 const std::string& body,
                                                 const std::string& authorization) const {
  AdminResult result;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(adminPort_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return result;
  }
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
  request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\nConnection: close\r\n\r\n" + body;
  bool sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  std::string response;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kAdminTimeoutMs);
  while (sent) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    response.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t headEnd = response.find("\r\n\r\n");
  if (response.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos) return result;
  result.status = std::atoi(response.c_str() + 9);
  result.body = response.substr(headEnd + 4);
  return result;
}

AdminResult SignalServerProcess::adminRequest(const std::string& method, const std::string& path,
                                              const std::string& body) const {
  return rawAdminRequest(method, path, body, "Bearer " + adminKey_);
}

AdminResult SignalServerProcess::sendServerMessage(const std::string& vhost, const std::string& channel,
                                                   const std::string& user, const std::string& type,
                                                   const std::string& payloadJson) const {
  nlohmann::json request = {{"vhost", vhost}, {"channel", channel}, {"type", type}};
  if (!user.empty()) request["user"] = user;
  request["payload"] = nlohmann::json::parse(payloadJson, nullptr, false);
  return adminRequest("POST", "/send", request.dump());
}

AdminResult SignalServerProcess::closeUser(const std::string& vhost, const std::string& channel,
                                           const std::string& user, int code,
                                           const std::string& reason) const {
  nlohmann::json request = {{"vhost", vhost}, {"channel", channel}, {"user", user},
                            {"code", code}, {"reason", reason}};
  return adminRequest("POST", "/close", request.dump());
}

AdminResult SignalServerProcess::withholdReplies(const std::string& vhost, const std::string& channel,
                                                 const std::string& user,
                                                 const std::vector<std::string>& types) const {
  nlohmann::json request = {{"vhost", vhost}, {"channel", channel}, {"user", user}};
  if (!types.empty()) request["types"] = types;
  return adminRequest("POST", "/withhold", request.dump());
}

AdminResult SignalServerProcess::releaseReplies(const std::string& vhost, const std::string& channel,
                                                const std::string& user) const {
  nlohmann::json request = {{"vhost", vhost}, {"channel", channel}, {"user", user}};
  return adminRequest("POST", "/release", request.dump());
}

AdminResult SignalServerProcess::listRooms() const { return adminRequest("GET", "/rooms"); }

AdminResult SignalServerProcess::listConnections() const { return adminRequest("GET", "/connections"); }

}  // namespace orvan::test
