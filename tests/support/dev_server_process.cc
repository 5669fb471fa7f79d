#include "support/dev_server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/run_command.h"
#include "support/temp_dir.h"

extern char** environ;

namespace orvan::test {
namespace {

constexpr int kReadyTimeoutMs = 10000;
constexpr int kStopTimeoutMs = 5000;
constexpr long kRequestTimeoutMs = 10000;
constexpr char kListeningPrefix[] = "orvan-devserver: listening on ";

using Clock = std::chrono::steady_clock;

// Reads one line of the child's stdout into `line`, keeping the rest in
// `pending`. False at end of stream or past the deadline.
bool ReadLine(int fd, std::string* pending, std::string* line, Clock::time_point deadline) {
  for (;;) {
    const size_t eol = pending->find('\n');
    if (eol != std::string::npos) {
      *line = pending->substr(0, eol);
      pending->erase(0, eol + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending->append(buffer, static_cast<size_t>(n));
  }
}

size_t AppendTo(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A self-signed certificate for 127.0.0.1 that is its own authority.
bool WriteSelfSignedCertificate(const std::string& certPath, const std::string& keyPath, std::string* error) {
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
      " -subj '/CN=orvan-devserver test' -addext subjectAltName=IP:127.0.0.1"
      " -keyout " + ShellQuote(keyPath) + " -out " + ShellQuote(certPath) + " 2>&1";
  return RunCommand(command, *error) == 0;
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

DevServerProcess::DevServerProcess(std::string binaryPath, DevServerProcessOptions options)
    : binaryPath_(std::move(binaryPath)), options_(std::move(options)), dir_(std::make_unique<TempDir>()) {
  if (options_.tls) {
    caCertPath_ = dir_->file("cert.pem");
    keyPath_ = dir_->file("key.pem");
    std::string output;
    if (!WriteSelfSignedCertificate(caCertPath_, keyPath_, &output)) {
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

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    startError_ = "pipe failed";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, dir_->file("server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, binaryPath_.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    startError_ = "cannot start " + binaryPath_ + ": " + std::strerror(rc);
    return false;
  }
  pid_ = pid;
  stdoutFd_ = out[0];

  const std::string prefix = std::string(kListeningPrefix) + (options_.tls ? "https" : "http") + "://127.0.0.1:";
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
  std::string pending;
  std::string line;
  while (port_ == 0 && ReadLine(stdoutFd_, &pending, &line, deadline)) {
    if (line.rfind(prefix, 0) == 0) port_ = std::atoi(line.c_str() + prefix.size());
  }
  if (port_ == 0) {
    stop();
    startError_ = "orvan-devserver did not become ready; its log:\n" + logText();
    return false;
  }
  return true;
}

void DevServerProcess::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kStopTimeoutMs);
    bool reaped = false;
    while (!reaped && Clock::now() < deadline) {
      reaped = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
  stdoutFd_ = -1;
}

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
