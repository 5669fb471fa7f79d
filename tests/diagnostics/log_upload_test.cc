// Log upload requested through the remote configuration, against the real
// development server: the archive's content, the result reports, the record
// of handled requests.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/crash_reporter.h"
#include "diagnostics/log_collector.h"
#include "diagnostics/log_upload_task.h"
#include "diagnostics/remote_config_link.h"
#include "internal/internal_config.h"
#include "internal/logger.h"
#include "internal/remote_config.h"
#include "internal/sdk_runtime.h"
#include "tarvik/tarvik_manager.h"
#include "support/log_capture.h"
#include "support/tcp_relay.h"
#include "support/dev_server_process.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "wire/base64.h"

namespace orvan::test {
namespace {

// The internal configuration `settings` while it lives.
class ScopedInternalConfig {
 public:
  explicit ScopedInternalConfig(const nlohmann::json& settings) {
    orvan::internal::InternalConfig::instance().setConfigPath(dir_.write("config.json", settings.dump()));
  }
  ~ScopedInternalConfig() { orvan::internal::InternalConfig::instance().setConfigPath(""); }
  ScopedInternalConfig(const ScopedInternalConfig&) = delete;
  ScopedInternalConfig& operator=(const ScopedInternalConfig&) = delete;

 private:
  TempDir dir_;
};

class LogUploadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new TempDir();
    setenv("XDG_CONFIG_HOME", home_->path().c_str(), 1);
    logs_ = new TempDir();
    ASSERT_TRUE(Logger::getInstance().initFileLogging(logs_->path(), 5));
    logs_->write("orvan_20261201_101010.log", "an older log file\n");
    logs_->write("notes.txt", "not a log file\n");
    diagnostics::SetLogUploadRetryDelaysForTesting(10, 10, 10);
    diagnostics::ConnectToRemoteConfig();
  }
  // The log folder stays: the logger writes there until the process ends.
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }

  void SetUp() override { ASSERT_TRUE(server_.started()) << server_.startError(); }

  // Serves one request in the runtime object and applies it; `more` adds
  // members to the request or replaces them.
  void Request(const std::string& id, const nlohmann::json& more = nlohmann::json::object()) {
    nlohmann::json runtime = {{"log_upload_request", id},
                              {"log_upload_endpoint", server_.baseUrl() + "/sdk/log-upload?name=" + id + ".zip"},
                              {"log_upload_report", server_.baseUrl() + "/sdk/log-upload-report"}};
    runtime.update(more);
    ASSERT_TRUE(server_.setRemoteConfigAnswer(nlohmann::json{{"json", {{"version", 1}, {"runtime", runtime}}}}.dump()).ok());
    streaming::RemoteConfigDeps deps = streaming::ProcessRemoteConfigDeps();
    deps.proxyAddress = [this] { return server_.baseUrl(); };
    ASSERT_TRUE(streaming::RefreshRemoteConfigWith(deps));
  }

  std::vector<nlohmann::json> Uploads(const std::string& kind) const { return UploadsAt(server_, kind); }
  static std::vector<nlohmann::json> UploadsAt(const DevServerProcess& server, const std::string& kind) {
    std::vector<nlohmann::json> found;
    const DevHttpResult answer = server.request("GET", "/_dev/uploads");
    if (!answer.ok()) return found;
    const nlohmann::json listing = nlohmann::json::parse(answer.body);
    for (const nlohmann::json& upload : listing["uploads"]) {
      if (upload["kind"] == kind) found.push_back(upload);
    }
    return found;
  }

  // The SHA-256 of the certificate an https server shows, as a pin.
  static std::string Fingerprint(const DevServerProcess& tls) {
    std::string fingerprint;
    EXPECT_EQ(RunCommand("openssl x509 -in " + ShellQuote(tls.caCertPath()) + " -outform DER | sha256sum | cut -c1-64",
                         fingerprint),
              0);
    return fingerprint.substr(0, 64);
  }

  static std::string Body(const nlohmann::json& upload) {
    std::string body;
    EXPECT_TRUE(wire::Base64Decode(upload["body_base64"].get<std::string>(), &body));
    return body;
  }

  static TempDir* home_;
  static TempDir* logs_;
  DevServerProcess server_{ORVAN_DEV_SERVER};
};

TempDir* LogUploadTest::home_ = nullptr;
TempDir* LogUploadTest::logs_ = nullptr;

TEST_F(LogUploadTest, RequestUploadsTheLogFilesOnceAsAZip) {
  Request("req-ok");
  ASSERT_TRUE(WaitUntil([&] { return !Uploads("logs").empty(); }, std::chrono::seconds(20)));
  const std::vector<nlohmann::json> uploads = Uploads("logs");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["name"], "req-ok.zip");

  // A real unzip reads the archive: every SDK log file, nothing else.
  TempDir work;
  const std::string zip = work.write("a.zip", Body(uploads[0]));
  std::string listing;
  ASSERT_EQ(RunCommand("unzip -Z1 " + ShellQuote(zip), listing), 0) << listing;
  EXPECT_NE(listing.find("orvan_20261201_101010.log"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("notes.txt"), std::string::npos) << listing;
  std::istringstream names(listing);
  int entries = 0;
  for (std::string name; std::getline(names, name); ++entries) {
    EXPECT_TRUE(name.rfind("orvan_", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".log") << name;
  }
  EXPECT_GE(entries, 2) << listing;  // the running SDK's own log file too
  std::string content;
  ASSERT_EQ(RunCommand("unzip -p " + ShellQuote(zip) + " orvan_20261201_101010.log", content), 0);
  EXPECT_EQ(content, "an older log file\n");
  ASSERT_EQ(RunCommand("unzip -tq " + ShellQuote(zip), content), 0) << content;

  // Handled: the same request later starts nothing; success sends no report.
  Request("req-ok");
  WaitUntil([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(Uploads("logs").size(), 1u);
  EXPECT_TRUE(Uploads("report").empty());
}

TEST_F(LogUploadTest, CrashScopeCarriesTheStoredReportAndClearsItsIncident) {
  const std::filesystem::path crash = std::filesystem::path(logs_->path()) / "crash";
  std::filesystem::create_directories(crash);
  logs_->write("crash/orvan_crash_20261201_101010_7.crash", "Crash Report v1\n");
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  logs_->write("crash/incident.json", R"({"file":"crash/orvan_crash_20261201_101010_7.crash","incident":"NATIVE_CRASH","launchTs":)" +
                                          std::to_string(now - 60000) + ",\"ts\":" + std::to_string(now - 1000) + "}");
  diagnostics::internal::SetIncidentLogDirectoryForTesting(logs_->path());
  Request("req-crash", {{"log_upload_scope", "crash"}});
  ASSERT_TRUE(WaitUntil([&] { return !Uploads("logs").empty(); }, std::chrono::seconds(20)));
  TempDir work;
  const std::string zip = work.write("c.zip", Body(Uploads("logs")[0]));
  std::string content;
  ASSERT_EQ(RunCommand("unzip -p " + ShellQuote(zip) + " crash/orvan_crash_20261201_101010_7.crash", content), 0);
  EXPECT_EQ(content, "Crash Report v1\n");
  EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(crash / "incident.json"); }));
  diagnostics::internal::SetIncidentLogDirectoryForTesting("");
}

TEST_F(LogUploadTest, HttpsUploadGoesOnlyToACertificateThatMatchesAPin) {
  DevServerProcessOptions options;
  options.tls = true;
  DevServerProcess tls(ORVAN_DEV_SERVER, options);
  ASSERT_TRUE(tls.started()) << tls.startError();
  const std::string fingerprint = Fingerprint(tls);
  const ScopedInternalConfig config(nlohmann::json{{"http", {{"ca_file", tls.caCertPath()}}}});

  auto request = [&](const std::string& id, const std::string& pin) {
    const nlohmann::json runtime = {{"log_upload_request", id},
                                    {"log_upload_endpoint", tls.baseUrl() + "/sdk/log-upload?name=" + id + ".zip"},
                                    {"log_upload_report", server_.baseUrl() + "/sdk/log-upload-report"},
                                    {"log_upload_cert_sha256", pin}};
    ASSERT_TRUE(server_.setRemoteConfigAnswer(nlohmann::json{{"json", {{"runtime", runtime}}}}.dump()).ok());
    streaming::RemoteConfigDeps deps = streaming::ProcessRemoteConfigDeps();
    deps.proxyAddress = [this] { return server_.baseUrl(); };
    ASSERT_TRUE(streaming::RefreshRemoteConfigWith(deps));
  };
  // A pin of another certificate: every attempt refused, reported with what the server showed.
  request("req-tls-bad", std::string(64, 'b'));
  EXPECT_TRUE(WaitUntil([&] { return !Uploads("report").empty(); }, std::chrono::seconds(20)));
  // The server's own fingerprint, written with colons in upper case: accepted.
  std::string colons;
  for (size_t i = 0; i < 64; i += 2) colons += (i ? ":" : "") + fingerprint.substr(i, 2);
  for (char& c : colons) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  request("req-tls-good", colons);
  std::vector<nlohmann::json> arrived;
  EXPECT_TRUE(WaitUntil([&] {
    arrived = UploadsAt(tls, "logs");
    return !arrived.empty();
  }, std::chrono::seconds(20)));

  const std::vector<nlohmann::json> reports = Uploads("report");
  ASSERT_EQ(reports.size(), 1u);
  const nlohmann::json report = nlohmann::json::parse(Body(reports[0]));
  EXPECT_EQ(report["requestId"], "req-tls-bad");
  EXPECT_EQ(report["reason"], "tls_failed");
  EXPECT_EQ(report["seenCertSha256"], fingerprint);
  EXPECT_EQ(report["attempts"], 4);
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0]["name"], "req-tls-good.zip");
}

// A pinned https upload goes only where a pin is checked: a redirect to http
// is refused (nothing goes out in the clear), and a redirect to another https
// server is checked against the pins again.
TEST_F(LogUploadTest, APinnedUploadIsNotRedirectedPastItsPins) {
  DevServerProcessOptions options;
  options.tls = true;
  DevServerProcess tls(ORVAN_DEV_SERVER, options);
  DevServerProcess other(ORVAN_DEV_SERVER, options);
  ASSERT_TRUE(tls.started()) << tls.startError();
  ASSERT_TRUE(other.started()) << other.startError();
  // Both certificates pass the usual checks; only the first one is pinned.
  TempDir authorities;
  std::string both;
  for (const DevServerProcess* server : {&tls, &other}) {
    std::ifstream in(server->caCertPath());
    both += std::string(std::istreambuf_iterator<char>(in), {});
  }
  const ScopedInternalConfig config(nlohmann::json{{"http", {{"ca_file", authorities.write("both.pem", both)}}}});

  struct Case {
    const char* id;
    const DevServerProcess* target;
    const char* reason;
  };
  const Case cases[] = {{"req-to-http", &server_, "upload_failed"}, {"req-to-other", &other, "tls_failed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string path = std::string("/sdk/log-upload?name=") + c.id + ".zip";
    ASSERT_TRUE(tls.request("POST", "/_dev/uploads",
                            nlohmann::json{{"status", 307}, {"location", c.target->baseUrl() + path}}.dump())
                    .ok());
    Request(c.id, {{"log_upload_endpoint", tls.baseUrl() + path}, {"log_upload_cert_sha256", Fingerprint(tls)}});
    nlohmann::json report;
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (const nlohmann::json& upload : Uploads("report")) {
            const nlohmann::json sent = nlohmann::json::parse(Body(upload));
            if (sent["requestId"] == c.id) report = sent;
          }
          return !report.is_null();
        },
        std::chrono::seconds(20)));
    EXPECT_TRUE(UploadsAt(*c.target, "logs").empty()) << "the archive went past its pins";
    EXPECT_EQ(report["reason"], c.reason);
    EXPECT_EQ(report["attempts"], 4);
  }
}

// Uploads through the proxy take the proxy the rest of the SDK uses: the
// address the application set (orvan_set_proxy_address) before the one of
// the internal configuration.
TEST_F(LogUploadTest, UploadsThroughTheProxyTakeTheApplicationsAddress) {
  TcpRelay proxy(server_.port());
  ASSERT_TRUE(proxy.started());
  // Nothing listens on the configured proxy.
  const ScopedInternalConfig config(nlohmann::json{{"proxy", {{"addr", "http://127.0.0.1:9"}}}});
  internal::TarvikManager& tarvik = internal::TarvikManager::getInstance();
  tarvik.setProxyAddress(proxy.url());
  streaming::setRemoteConfigProxySource(&tarvik);
  struct Restore {
    ~Restore() {
      streaming::setRemoteConfigProxySource(nullptr);
      internal::TarvikManager::getInstance().setProxyAddress("");
    }
  } restore;

  // The upload server's own host is never asked: only the path goes on.
  Request("req-proxy", {{"log_upload_via_proxy", true},
                        {"log_upload_endpoint", "https://upload.invalid/sdk/log-upload?name=req-proxy.zip"},
                        {"log_upload_report", "https://upload.invalid/sdk/log-upload-report"}});
  ASSERT_TRUE(WaitUntil([&] { return !Uploads("logs").empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(Uploads("logs")[0]["name"], "req-proxy.zip");
  const std::vector<std::string> lines = proxy.requestLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "PUT /sdk/log-upload?name=req-proxy.zip HTTP/1.1"), lines.end())
      << ::testing::PrintToString(lines);
}

// What ends an upload is a transfer that stops moving, not one that takes
// long. The stall limit is scaled down to 2 s: an archive the server reads at
// a slow but steady pace for several seconds goes through, and one whose
// server never answers ends seconds after its last byte moved.
TEST_F(LogUploadTest, AnUploadEndsWhenItStopsMovingNotWhenItTakesLong) {
  constexpr size_t kArchiveBytes = 6 << 20;
  constexpr size_t kBytesPerSecond = 1 << 20;
  LogCapture log;
  const ScopedInternalConfig config(nlohmann::json{{"log_upload", {{"stall_seconds", 2}}}});
  DevServerProcess slow(ORVAN_DEV_SERVER, {}, {"--max-body-bytes", std::to_string(2 * kArchiveBytes)});
  ASSERT_TRUE(slow.started()) << slow.startError();
  const auto endpoint = [&](const std::string& id) {
    return nlohmann::json{{"log_upload_endpoint", slow.baseUrl() + "/sdk/log-upload?name=" + id + ".zip"}};
  };

  // The server takes the archive and holds its answer back for ten minutes.
  ASSERT_TRUE(slow.request("POST", "/_dev/uploads", R"({"status":0,"delay_ms":600000})").ok());
  Request("req-stalled", endpoint("req-stalled"));
  EXPECT_TRUE(log.waitFor("[LogCollector] 上传 req-stalled 第 1 次 (直连) http=-1", 1, std::chrono::seconds(30)));
  ASSERT_TRUE(slow.request("POST", "/_dev/uploads", R"({"status":0})").ok());
  ASSERT_TRUE(log.waitFor("[LogCollector] 任务 req-stalled 结束: uploaded", 1, std::chrono::seconds(30)));

  // A log file that does not compress makes an archive of its size.
  std::string noise(kArchiveBytes, '\0');
  uint64_t state = 88172645463325252ull;
  for (char& c : noise) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state);
  }
  const std::string large = logs_->write("orvan_20261130_090000.log", noise);
  struct Remove {
    std::string path;
    ~Remove() { std::filesystem::remove(path); }
  } remove{large};
  const nlohmann::json pace = {{"status", 0}, {"read_bytes_per_second", kBytesPerSecond}};
  ASSERT_TRUE(slow.request("POST", "/_dev/uploads", pace.dump()).ok());
  const auto start = std::chrono::steady_clock::now();
  Request("req-steady", endpoint("req-steady"));
  ASSERT_TRUE(log.waitFor("[LogCollector] 任务 req-steady 结束", 1, std::chrono::seconds(60)));
  EXPECT_TRUE(log.contains("[LogCollector] 上传 req-steady 第 1 次 (直连) http=201"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(kArchiveBytes / kBytesPerSecond - 1));
  bool arrived = false;
  for (const nlohmann::json& upload : UploadsAt(slow, "logs")) {
    arrived |= upload["name"] == "req-steady.zip" && upload["bytes"].get<size_t>() > kArchiveBytes;
  }
  EXPECT_TRUE(arrived);
}


// Stopping the SDK ends a process for good, so this runs in a child process.
TEST_F(LogUploadTest, StopAbortsAStalledUploadWithoutAReportOrARecord) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The result as an exit code, 0 when it is right.
  const auto stopDuringTheUpload = [this]() -> int {
    LogCapture log;
    diagnostics::SetLogUploadRetryDelaysForTesting(30000, 60000, 120000);
    // The server takes the archive but holds its answer back far beyond the
    // upload's 60 s timeout.
    if (!server_.request("POST", "/_dev/uploads", R"({"status":0,"delay_ms":600000})").ok()) return 10;
    Request("req-stall");
    if (!WaitUntil([&] { return !server_.requests("/sdk/log-upload").empty(); }, std::chrono::seconds(20))) return 11;
    const auto stopAt = std::chrono::steady_clock::now();
    orvan::internal::SdkRuntime::instance().stop();
    if (std::chrono::steady_clock::now() - stopAt > std::chrono::seconds(20)) return 12;
    // The aborted attempt is transient, and the stop ends the retries: no
    // report, no record, so a later start carries the request out again.
    if (!log.contains("[LogCollector] 上传 req-stall 第 1 次 (直连) http=-1")) return 13;
    if (!log.contains("[LogCollector] 收到退出信号，放弃重试 requestId=req-stall")) return 14;
    if (!Uploads("report").empty()) return 15;
    std::ifstream in(logs_->file(".orvan_logupload_state"));
    std::string state;
    std::getline(in, state, '\0');
    return state.find("req-stall") != std::string::npos ? 16 : 0;
  };
  EXPECT_EXIT(
      {
        const int code = stopDuringTheUpload();
        server_.stop();  // its process would hold the death test's pipe open
        _exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

struct FailureCase {
  const char* id;
  const char* failure;
  const char* reason;
  int httpStatus;
  int attempts;  // 0: not in the report
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.id; }

class LogUploadFailureTest : public LogUploadTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LogUploadFailureTest, FailedUploadIsReportedAsFailed) {
  const FailureCase& c = GetParam();
  // The failure switch answers the archive only: the report that follows goes through.
  ASSERT_TRUE(server_.request("POST", "/_dev/uploads", c.failure).ok());
  Request(c.id);
  ASSERT_TRUE(WaitUntil([&] { return !Uploads("report").empty(); }, std::chrono::seconds(20)));
  EXPECT_TRUE(Uploads("logs").empty());
  const nlohmann::json report = nlohmann::json::parse(Body(Uploads("report")[0]));
  EXPECT_EQ(report["requestId"], c.id);
  EXPECT_EQ(report["reason"], c.reason);
  EXPECT_EQ(report["httpStatus"], c.httpStatus);
  EXPECT_EQ(report["scope"], "main");
  EXPECT_EQ(report["sdkVersion"], "3.0.3.3");
  EXPECT_EQ(report["platform"], "mac");
  if (c.attempts > 0) {
    EXPECT_EQ(report["attempts"], c.attempts);
  } else {
    EXPECT_FALSE(report.contains("attempts"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, LogUploadFailureTest,
    ::testing::Values(FailureCase{"req-404", R"({"status":404,"count":1})", "upload_rejected", 404, 0},
                      FailureCase{"req-503", R"({"status":503,"count":4})", "upload_failed", 503, 4}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.id).substr(4); });

TEST(LogUploadRules, BudgetSelectionKeepsOrderAndKeptFiles) {
  struct Case {
    std::vector<int64_t> sizes;
    std::vector<bool> keep;
    int64_t budget;
    std::vector<bool> expected;
  };
  const Case cases[] = {
      {{60, 30, 20}, {}, 100, {true, true, false}},
      {{150, 10}, {}, 100, {true, false}},
      {{150, 10}, {false, true}, 100, {false, true}},
      {{150, 10}, {}, 0, {true, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(diagnostics::SelectWithinBudgetKeeping(c.sizes, c.keep, c.budget), c.expected);
  }
}

TEST(LogUploadRules, FingerprintsAndProxyRouting) {
  const std::string lower(64, 'a');
  std::string colons;
  for (int i = 0; i < 32; ++i) colons += std::string(i ? ":" : "") + "AA";
  EXPECT_EQ(diagnostics::NormalizeFingerprint(colons), lower);
  EXPECT_EQ(diagnostics::NormalizeFingerprint(std::string(63, 'a')), "");
  EXPECT_EQ(diagnostics::NormalizeFingerprint(std::string(65, 'a')), "");
  EXPECT_EQ(diagnostics::NormalizeFingerprint(std::string(32, 'a') + "-" + std::string(32, 'a')), "");

  bool routed = false;
  EXPECT_EQ(diagnostics::EffectiveUploadUrl("https://up.example/bucket/a.zip?sig=x", "http://127.0.0.1:9/", true, &routed),
            "http://127.0.0.1:9/bucket/a.zip?sig=x");
  EXPECT_TRUE(routed);
  EXPECT_EQ(diagnostics::EffectiveUploadUrl("https://up.example", "http://127.0.0.1:9", true, &routed),
            "https://up.example");
  EXPECT_FALSE(routed);
  EXPECT_EQ(diagnostics::EffectiveUploadUrl("https://up.example/a", "127.0.0.1:9", true, &routed), "https://up.example/a");
  EXPECT_EQ(diagnostics::EffectiveUploadUrl("https://up.example/a", "http://h/?q", true, &routed), "https://up.example/a");
  EXPECT_FALSE(routed);
}

}  // namespace
}  // namespace orvan::test
