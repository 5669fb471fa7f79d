#include "support/dev_server_process.h"

#include <curl/curl.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace orvan::test {
namespace {

constexpr int kReadyTimeoutMs = 30000;  // a loaded machine starts slowly
constexpr int kStopTimeoutMs = 5000;
constexpr long kRequestTimeoutMs = 10000;
constexpr char kListeningPrefix[] = "orvan-devserver: listening on ";

size_t AppendTo(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return {};
}

bool RecordedRequest::hasHeader(const std::string& name) const {
  for (const auto& field : headers) {
    if (field.first == name) return true;
  }
  return false;
}

DevServerProcess::DevServerProcess(std::string binaryPath, DevServerProcessOptions options,
                                   std::vector<std::string> extraArgs)
    : binaryPath_(std::move(binaryPath)), options_(std::move(options)), extraArgs_(std::move(extraArgs)), dir_(std::make_unique<TempDir>()) {
  if (options_.tls) {
    caCertPath_ = dir_->file("cert.pem");
    keyPath_ = dir_->file("key.pem");
    std::string output;
    if (!WriteSelfSignedCertificate("orvan-devserver test", caCertPath_, keyPath_, &output)) {
      startError_ = "cannot make a TLS certificate: " + output;
      return;
    }
  }
  start();
}

DevServerProcess::~DevServerProcess() { stop(); }

bool DevServerProcess::start() {
  std::vector<std::string> args = {binaryPath_, "--listen", "127.0.0.1:0"};
  if (options_.tls) args.insert(args.end(), {"--tls-cert", caCertPath_, "--tls-key", keyPath_});
  for (const std::string& answer : options_.nodeIpAnswers) args.insert(args.end(), {"--node-ip-answer", answer});
  args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());

  if (!process_.spawn(args, dir_->file("server.log"), &startError_)) return false;

  const std::string prefix = std::string(kListeningPrefix) + (options_.tls ? "https" : "http") + "://127.0.0.1:";
  process_.readLinesUntil(
      [&](const std::string& line) {
        if (line.rfind(prefix, 0) == 0) port_ = std::atoi(line.c_str() + prefix.size());
        return port_ != 0;
      },
      kReadyTimeoutMs);
  if (port_ == 0) {
    stop();
    startError_ = "orvan-devserver did not become ready; its log:\n" + logText();
    return false;
  }
  return true;
}

void DevServerProcess::stop() { process_.stop(kStopTimeoutMs); }

std::string DevServerProcess::baseUrl() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string DevServerProcess::logText() const { return ReadFile(dir_->file("server.log")); }

DevHttpResult DevServerProcess::request(const std::string& method, const std::string& path,
                                        const std::string& body,
                                        const std::vector<std::string>& headerLines) const {
  DevHttpResult result;
  CURL* curl = curl_easy_init();
  if (!curl) return result;
  curl_slist* headers = nullptr;
  for (const std::string& line : headerLines) headers = curl_slist_append(headers, line.c_str());
  const std::string url = baseUrl() + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty() || method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (!caCertPath_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caCertPath_.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendTo);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  if (curl_easy_perform(curl) == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    result.status = static_cast<int>(status);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

DevHttpResult DevServerProcess::setNodeIpAnswer(const std::string& answerJson) const {
  return request("POST", "/_dev/node-ip", answerJson, {"Content-Type: application/json"});
}

DevHttpResult DevServerProcess::resetNodeIpAnswers() const { return request("DELETE", "/_dev/node-ip"); }

DevHttpResult DevServerProcess::setRemoteConfigAnswer(const std::string& answerJson) const {
  return request("POST", "/_dev/remote-config", answerJson, {"Content-Type: application/json"});
}

DevHttpResult DevServerProcess::resetRemoteConfigAnswer() const { return request("DELETE", "/_dev/remote-config"); }

DevHttpResult DevServerProcess::clearRequests() const { return request("DELETE", "/_dev/requests"); }

std::vector<RecordedRequest> DevServerProcess::requests(const std::string& path) const {
  std::vector<RecordedRequest> out;
  char* escaped = curl_easy_escape(nullptr, path.c_str(), static_cast<int>(path.size()));
  const DevHttpResult answer = request("GET", "/_dev/requests" + (path.empty() ? "" : "?path=" + std::string(escaped)));
  curl_free(escaped);
  const nlohmann::json json = nlohmann::json::parse(answer.body, nullptr, false);
  if (!answer.ok() || !json.is_object() || !json.contains("requests")) return out;
  for (const nlohmann::json& entry : json["requests"]) {
    RecordedRequest r;
    r.method = entry.value("method", "");
    r.path = entry.value("path", "");
    r.query = entry.value("query", "");
    r.body = entry.value("body", "");
    for (const nlohmann::json& field : entry["headers"]) {
      r.headers.emplace_back(field.value("name", ""), field.value("value", ""));
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace orvan::test
