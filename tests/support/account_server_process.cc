#include "support/account_server_process.h"

#include <curl/curl.h>

#include <cstdlib>
#include <sstream>

#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace orvan::test {
namespace {

constexpr int kReadyTimeoutMs = 30000;  // a loaded machine starts slowly
constexpr int kStopTimeoutMs = 5000;
constexpr long kRequestTimeoutMs = 15000;
constexpr char kListeningPrefix[] = "orvan-account: listening on ";

size_t AppendTo(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

std::string AccountAnswer::key() const {
  if (status >= 200 && status < 300) return {};
  if (body.is_object() && body.contains("message") && body["message"].is_string()) return body["message"];
  return {};
}

AccountServerProcess::AccountServerProcess(std::string binaryPath, AccountServerOptions options)
    : binaryPath_(std::move(binaryPath)), options_(std::move(options)), dir_(std::make_unique<TempDir>()) {
  if (options_.tls) {
    caCertPath_ = dir_->file("cert.pem");
    keyPath_ = dir_->file("key.pem");
    std::string output;
    if (!WriteSelfSignedCertificate("orvan-account test", caCertPath_, keyPath_, &output)) {
      startError_ = "cannot make a TLS certificate: " + output;
      return;
    }
  }
  start();
}

AccountServerProcess::~AccountServerProcess() { stop(); }

bool AccountServerProcess::start() {
  port_ = 0;
  // Every test client comes from 127.0.0.1: the per-address limits are
  // raised unless a test sets them itself (later flags win).
  std::vector<std::string> args = {binaryPath_, "--listen", options_.listenHost + ":0", "--db", dir_->file("account.db"),
                                   "--code-file", dir_->file("codes.txt"), "--vhost", options_.vhost,
                                   "--open-requests-per-minute", "100000", "--max-connections-per-address", "0"};
  if (options_.tls) args.insert(args.end(), {"--tls-cert", caCertPath_, "--tls-key", keyPath_});
  if (!options_.tokenKey.empty()) args.insert(args.end(), {"--token-key-file", dir_->write("token.key", options_.tokenKey)});
  args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());
  if (!process_.spawn(args, dir_->file("server.log"), &startError_)) return false;
  const std::string prefix = std::string(kListeningPrefix) + (options_.tls ? "https" : "http") + "://" + options_.listenHost + ":";
  process_.readLinesUntil(
      [&](const std::string& line) {
        if (line.rfind(prefix, 0) == 0) port_ = std::atoi(line.c_str() + prefix.size());
        return port_ != 0;
      },
      kReadyTimeoutMs);
  if (port_ == 0) {
    stop();
    startError_ = "orvan-account did not become ready; its log:\n" + logText();
    return false;
  }
  return true;
}

void AccountServerProcess::stop() { process_.stop(kStopTimeoutMs); }

std::string AccountServerProcess::baseUrl() const {
  return std::string(options_.tls ? "https" : "http") + "://" + options_.listenHost + ":" + std::to_string(port_);
}

std::string AccountServerProcess::liveUrl() const {
  return std::string(options_.tls ? "wss" : "ws") + "://" + options_.listenHost + ":" + std::to_string(port_) +
         "/vexi/v1/ws";
}

std::string AccountServerProcess::logText() const { return ReadFile(dir_->file("server.log")); }

std::string AccountServerProcess::dbPath() const { return dir_->file("account.db"); }

AccountAnswer AccountServerProcess::call(const std::string& method, const std::string& path,
                                         const nlohmann::json& body, const std::string& bearer) const {
  AccountAnswer answer;
  CURL* curl = curl_easy_init();
  if (!curl) return answer;
  curl_slist* headers = nullptr;
  const std::string text = body.is_null() ? "" : body.dump();
  if (!body.is_null()) headers = curl_slist_append(headers, "Content-Type: application/json");
  const std::string authorization = "Authorization: Bearer " + bearer;
  if (!bearer.empty()) headers = curl_slist_append(headers, authorization.c_str());
  const std::string url = baseUrl() + "/vexi/v1" + path;
  std::string received;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.is_null()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (!caCertPath_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caCertPath_.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendTo);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  if (curl_easy_perform(curl) == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    answer.status = static_cast<int>(status);
    answer.body = nlohmann::json::parse(received, nullptr, false);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

std::string AccountServerProcess::lastCode(const std::string& email, const std::string& purpose) const {
  std::istringstream lines(ReadFile(dir_->file("codes.txt")));
  std::string line;
  std::string code;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string e, p, c;
    if (fields >> e >> p >> c && e == email && p == purpose) code = c;
  }
  return code;
}

AccountAnswer AccountServerProcess::registerAccount(const std::string& email, const std::string& password,
                                                    const std::string& clientDeviceId) {
  const std::string vhost = options_.vhost;
  AccountAnswer sent = call("POST", "/auth/code", {{"vhost", vhost}, {"email", email}, {"purpose", "register"}});
  if (sent.status != 200) return sent;
  AccountAnswer verified = call("POST", "/auth/verify-code",
                                {{"vhost", vhost}, {"email", email}, {"purpose", "register"},
                                 {"code", lastCode(email, "register")}});
  if (verified.status != 200) return verified;
  return call("POST", "/auth/register",
              {{"vhost", vhost}, {"email", email}, {"ticket", verified.body["ticket"]}, {"password", password},
               {"clientDeviceId", clientDeviceId}});
}

AccountAnswer AccountServerProcess::login(const std::string& email, const std::string& password,
                                          const std::string& clientDeviceId) const {
  return call("POST", "/auth/login",
              {{"vhost", options_.vhost}, {"email", email}, {"password", password}, {"clientDeviceId", clientDeviceId}});
}

}  // namespace orvan::test
