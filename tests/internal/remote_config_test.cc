#include "internal/remote_config.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/logger.h"
#include "internal/sdk_runtime.h"
#include "support/dev_server_process.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace orvan::streaming {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr char kConfigPath[] = "/live/sdk/config";

using test::WaitUntil;

TEST(RemoteConfigUrlTest, HardwareValueRule) {
  const std::pair<std::string, std::string> cases[] = {
      {"Unknown", ""}, {"  N/A \t", ""}, {"none", ""}, {" \r\n ", ""}, {"", ""},
      {" MacBook Pro \n", "MacBook Pro"}, {"n/a-ish", "n/a-ish"}};
  for (const auto& [raw, expected] : cases) EXPECT_EQ(remoteConfigHardwareValue(raw), expected) << raw;
}

TEST(RemoteConfigUrlTest, Building) {
  struct Case {
    const char* name;
    std::string proxy, device, cpu, gpu, os, kind;
    int64_t timeMs;
    std::string expected;
  };
  const Case cases[] = {
      {"no proxy", "", "d", "c", "g", "1.2.3", "", 0, ""},
      {"trailing slashes, every hardware value", "http://h:8//", "Mac14,2", "Apple M2 Max", "Apple M2", "14.1.0",
       "", 0,
       "http://h:8/live/sdk/config?install_id=id%201&sdk_type=windows&device_model=Mac14%2C2"
       "&cpu_model=Apple%20M2%20Max&gpu_model=Apple%20M2&os_version=14.1.0&log_state=app_off&log_files=3"},
      {"blank hardware values left out", "http://h", "Unknown", " N/A ", "none", "  ", "", 0,
       "http://h/live/sdk/config?install_id=id%201&sdk_type=windows&log_state=app_off&log_files=3"},
      {"incident upper-cased with its time", "http://h", "", "", "", "", "native_crash", 1700000000123,
       "http://h/live/sdk/config?install_id=id%201&sdk_type=windows&log_state=app_off&log_files=3"
       "&log_incident=NATIVE_CRASH&log_incident_ts=1700000000123"},
      {"incident at time 0 left out", "http://h", "", "", "", "", "NATIVE_CRASH", 0,
       "http://h/live/sdk/config?install_id=id%201&sdk_type=windows&log_state=app_off&log_files=3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildRemoteConfigUrl(c.proxy, "id 1", c.device, c.cpu, c.gpu, c.os, "app_off", 3, c.kind, c.timeMs),
              c.expected);
  }
}

// What the hooks were handed, in order.
struct HookRecord {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::shared_ptr<const json> sample;
  std::optional<CrashIncident> incident;

  void add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(calls, {});
  }
};

class RemoteConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.started()) << server_.startError(); }

  RemoteConfigDeps deps() {
    RemoteConfigDeps d;
    d.runtime = &runtime_;
    d.logger = &logger_;
    d.proxyAddress = [this] {
      std::lock_guard<std::mutex> lock(fetchMutex_);
      fetchTimes_.push_back(Clock::now());
      return server_.baseUrl() + "/";
    };
    d.installId = [] { return "inst id/\xC3\xBC"; };
    d.deviceInfo = [] {
      qoe::QoeDeviceInfo info;
      info.deviceModel = "Box 1";
      info.cpuModel = "AMD EPYC 7B13";
      info.gpuModel = " unknown ";
      info.osVersion = "12.0.0";
      return info;
    };
    d.hooks = [this] {
      RemoteConfigHooks hooks;
      hooks.logUploadCheck = [this](const json& runtime) { record_.add("upload " + runtime.dump()); };
      hooks.crashReportSwitch = [this](const json& runtime) { record_.add("crash " + runtime.dump()); };
      hooks.qoeOptionalFields = [this](const std::string& fields) { record_.add("fields " + fields); };
      hooks.qoeSample = [this](std::shared_ptr<const json> sample) {
        record_.add(sample ? "sample " + sample->dump() : "sample none");
      };
      hooks.currentIncident = [this] {
        std::lock_guard<std::mutex> lock(record_.mutex);
        return record_.incident;
      };
      hooks.localLogFileCount = [] { return 2; };
      return hooks;
    };
    d.timeout = 400ms;
    return d;
  }

  void answer(const json& control) { ASSERT_TRUE(server_.setRemoteConfigAnswer(control.dump()).ok()); }

  size_t fetches() {
    std::lock_guard<std::mutex> lock(fetchMutex_);
    return fetchTimes_.size();
  }
  std::vector<Clock::time_point> fetchTimes() {
    std::lock_guard<std::mutex> lock(fetchMutex_);
    return fetchTimes_;
  }

  test::DevServerProcess server_{ORVAN_DEV_SERVER};
  internal::SdkRuntime runtime_;
  Logger logger_;
  HookRecord record_;
  std::mutex fetchMutex_;
  std::vector<Clock::time_point> fetchTimes_;
};

TEST_F(RemoteConfigTest, RequestLeavesAsSpecified) {
  {
    std::lock_guard<std::mutex> lock(record_.mutex);
    record_.incident = CrashIncident{"native_crash", 1700000000123};
  }
  EXPECT_TRUE(RefreshRemoteConfigWith(deps()));

  const auto requests = server_.requests(kConfigPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].query,
            "install_id=inst%20id%2F%C3%BC&sdk_type=windows&device_model=Box%201&cpu_model=AMD%20EPYC%207B13"
            "&os_version=12.0.0&log_state=off&log_files=2&log_incident=NATIVE_CRASH&log_incident_ts=1700000000123");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
}

TEST_F(RemoteConfigTest, AnswerIsAppliedAndHandedOn) {
  test::LogCapture log;
  answer({{"json",
           {{"version", 7},
            {"runtime", {{"force_software_decoder", true}, {"log_persist", true}, {"log_persist_level", "error"}}},
            {"qoeSample", {{"qoe_custom_fields", "a,b"}, {"rate", 1}}},
            {"extra", "ignored"}}}});
  ASSERT_TRUE(RefreshRemoteConfigWith(deps()));

  EXPECT_EQ(runtime_.remoteConfigVersion(), 7);
  EXPECT_EQ(runtime_.remoteSoftwareDecoder(), std::optional<bool>(true));
  EXPECT_EQ(requestedVideoDecodeStrategy(runtime_), "SOFTWARE_ONLY");
  EXPECT_TRUE(logger_.isLocalLogEnabled());
  EXPECT_EQ(logger_.severity(), webrtc::LS_ERROR);
  const std::string runtimeText = R"({"force_software_decoder":true,"log_persist":true,"log_persist_level":"error"})";
  EXPECT_EQ(record_.taken(), (std::vector<std::string>{"upload " + runtimeText, "crash " + runtimeText, "fields a,b",
                                                       R"(sample {"qoe_custom_fields":"a,b","rate":1})"}));
  EXPECT_TRUE(log.contains("[RemoteConfig] 已更新 version=7 force_software_decoder=true"));
}

TEST_F(RemoteConfigTest, ValuesOfTheWrongTypeCountAsAbsent) {
  struct Case {
    const char* name;
    json body;
    int version;
    std::optional<bool> decoder;
    std::vector<std::string> calls;
    const char* logged;
  };
  const Case cases[] = {
      {"no runtime", {{"version", 7}}, 7, std::nullopt, {"sample none"}, "force_software_decoder=(未下发)"},
      {"decoder as text", {{"version", 3}, {"runtime", {{"force_software_decoder", "true"}}}}, 3, std::nullopt,
       {"upload {\"force_software_decoder\":\"true\"}", "crash {\"force_software_decoder\":\"true\"}", "sample none"},
       "version=3"},
      {"floating version, runtime not an object", {{"version", 7.5}, {"runtime", 1}, {"qoeSample", "x"}}, 0,
       std::nullopt, {"sample none"}, "version=0"},
      {"version beyond 32 bits", {{"version", 4294967303LL}, {"runtime", {{"force_software_decoder", false}}}}, 0,
       false, {"upload {\"force_software_decoder\":false}", "crash {\"force_software_decoder\":false}", "sample none"},
       "force_software_decoder=false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    answer({{"json", c.body}});
    ASSERT_TRUE(RefreshRemoteConfigWith(deps()));
    EXPECT_EQ(runtime_.remoteConfigVersion(), c.version);
    EXPECT_EQ(runtime_.remoteSoftwareDecoder(), c.decoder);
    EXPECT_EQ(requestedVideoDecodeStrategy(runtime_), c.decoder.value_or(false) ? "SOFTWARE_ONLY" : "AUTO");
    EXPECT_EQ(record_.taken(), c.calls);
    EXPECT_TRUE(log.contains(c.logged));
  }
}

TEST_F(RemoteConfigTest, FailedFetchKeepsThePreviousConfiguration) {
  answer({{"json", {{"version", 9}, {"runtime", {{"force_software_decoder", true}}}}}});
  ASSERT_TRUE(RefreshRemoteConfigWith(deps()));

  struct Case {
    const char* name;
    json control;
    const char* warning;
  };
  const Case cases[] = {
      {"404", {{"status", 404}, {"body", "{}"}}, "[RemoteConfig] 拉取失败 status=404，保留上一次的配置"},
      {"time-out", {{"delay_ms", 3000}, {"json", {{"version", 1}}}}, "[RemoteConfig] 拉取失败 status=-1，保留上一次的配置"},
      {"array", {{"json", json::array({1, 2})}}, "[RemoteConfig] 响应不是合法 JSON 对象，保留上一次的配置"},
      {"not JSON", {{"body", "version=1"}}, "[RemoteConfig] 响应不是合法 JSON 对象，保留上一次的配置"},
      {"JSON with a comment", {{"body", "{\"version\":1 /* c */}"}}, "响应不是合法 JSON 对象"},
      {"a sample nested 100,000 levels deep",
       {{"body", R"({"version":1,"qoeSample":{"a":)" + std::string(100000, '[') + std::string(100000, ']') + "}}"}},
       "响应不是合法 JSON 对象"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    answer(c.control);
    EXPECT_FALSE(RefreshRemoteConfigWith(deps()));
    EXPECT_EQ(runtime_.remoteConfigVersion(), 9);
    EXPECT_EQ(runtime_.remoteSoftwareDecoder(), std::optional<bool>(true));
    EXPECT_TRUE(log.contains(c.warning));
  }
}

TEST_F(RemoteConfigTest, NoProxySkipsTheFetch) {
  test::LogCapture log;
  RemoteConfigDeps d = deps();
  d.proxyAddress = [] { return std::string(); };
  EXPECT_FALSE(RefreshRemoteConfigWith(d));
  EXPECT_EQ(runtime_.remoteConfigVersion(), 0);
  EXPECT_EQ(requestedVideoDecodeStrategy(runtime_), "AUTO");
  EXPECT_TRUE(log.contains("[RemoteConfig] 未配置 proxy 地址，跳过拉取（orvan_set_proxy_address() 或 "
                           "orvan_sdk_internal.json 的 [proxy].addr）"));
  EXPECT_TRUE(server_.requests(kConfigPath).empty());
}

// The proxy as the area above hands it in.
class FixedProxy : public internal::IProxyAddressSource {
 public:
  explicit FixedProxy(std::string address) : address_(std::move(address)) {}
  std::string getProxyAddress() override { return address_; }

 private:
  const std::string address_;
};

TEST_F(RemoteConfigTest, ProcessFetchesAskTheHandedProxy) {
  RemoteConfigDeps d = deps();
  d.proxyAddress = ProcessRemoteConfigDeps().proxyAddress;
  test::LogCapture log;
  EXPECT_FALSE(RefreshRemoteConfigWith(d));
  EXPECT_TRUE(log.contains("[RemoteConfig] 未配置 proxy 地址，跳过拉取"));

  FixedProxy proxy(server_.baseUrl());
  setRemoteConfigProxySource(&proxy);
  answer({{"json", {{"version", 4}}}});
  EXPECT_TRUE(RefreshRemoteConfigWith(d));
  EXPECT_EQ(runtime_.remoteConfigVersion(), 4);
  EXPECT_EQ(server_.requests(kConfigPath).size(), 1u);

  setRemoteConfigProxySource(nullptr);
  EXPECT_FALSE(RefreshRemoteConfigWith(d));
  EXPECT_EQ(server_.requests(kConfigPath).size(), 1u);
}

TEST_F(RemoteConfigTest, LogSwitch) {
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  struct Case {
    const char* name;
    json runtime;
    bool enabledAfter;
    webrtc::LoggingSeverity severityAfter;
    bool expiredLine;
  };
  // Each case starts from the previous one's state.
  const Case cases[] = {
      {"no expiry switches on", {{"log_persist", true}}, true, webrtc::LS_WARNING, false},
      {"past expiry switches off", {{"log_persist", true}, {"log_persist_expire_at", now - 1}}, false,
       webrtc::LS_WARNING, true},
      {"future expiry switches on", {{"log_persist", true}, {"log_persist_expire_at", int64_t(now) + 3600}}, true,
       webrtc::LS_WARNING, false},
      {"absent leaves the logger alone", {{"crash_report_enabled", true}}, true, webrtc::LS_WARNING, false},
      {"false switches off", {{"log_persist", false}}, false, webrtc::LS_WARNING, false},
      {"expiry as text does not expire", {{"log_persist", true}, {"log_persist_expire_at", "1"}}, true,
       webrtc::LS_WARNING, false},
      {"verbose is raised to info", {{"log_persist", true}, {"log_persist_level", "verbose"}}, true, webrtc::LS_INFO,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    answer({{"json", {{"runtime", c.runtime}}}});
    ASSERT_TRUE(RefreshRemoteConfigWith(deps()));
    EXPECT_EQ(logger_.isLocalLogEnabled(), c.enabledAfter);
    EXPECT_EQ(logger_.severity(), c.severityAfter);
    EXPECT_EQ(log.contains("[RemoteConfig] log_persist 已过期，关闭落盘"), c.expiredLine);
  }
}

TEST_F(RemoteConfigTest, RefresherFetchesAtStartAndThenEveryPeriod) {
  RefresherTiming timing;
  timing.period = 240ms;  // 240 s at a time scale of 1000
  ConfigRefresher refresher(deps(), timing);
  refresher.ensureStarted();
  refresher.ensureStarted();
  ASSERT_TRUE(WaitUntil([&] { return fetches() >= 3; }));
  refresher.stop();
  const auto times = fetchTimes();
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 240ms) << i;
}

TEST_F(RemoteConfigTest, CrashBurstIsScheduledOnceAndFetchesWithTheIncident) {
  test::LogCapture log;
  {
    std::lock_guard<std::mutex> lock(record_.mutex);
    record_.incident = CrashIncident{"NATIVE_CRASH", 42};
  }
  RefresherTiming timing;
  timing.period = 1h;
  // Spaced so that a slow fetch on a loaded machine does not spend the next point.
  timing.crashBurst = {0ms, 500ms, 1000ms, 1500ms};
  ConfigRefresher refresher(deps(), timing);
  // As at start-up: the crash reporter reports before the first fetch, which
  // spends the point due at once; the three later points fetch again.
  refresher.onCrashIncident();
  refresher.onCrashIncident();
  refresher.ensureStarted();
  ASSERT_TRUE(WaitUntil([&] { return fetches() >= 4; }));
  std::this_thread::sleep_for(200ms);  // room for a wrong fifth fetch
  refresher.stop();
  EXPECT_EQ(fetches(), 4u);
  EXPECT_EQ(log.count("[RemoteConfig] 出事补拉:已排 4 拍"), 1);
  EXPECT_EQ(log.count("[RemoteConfig] 出事补拉:拉一次"), 3);
  for (const auto& request : server_.requests(kConfigPath)) {
    EXPECT_NE(request.query.find("&log_incident=NATIVE_CRASH&log_incident_ts=42"), std::string::npos);
  }
}

TEST_F(RemoteConfigTest, BurstEndsWhenTheIncidentIsGoneAndClearingFetchesAtOnce) {
  test::LogCapture log;
  RefresherTiming timing;
  timing.period = 1h;
  timing.crashBurst = {0ms, 60ms, 180ms, 600ms};
  ConfigRefresher refresher(deps(), timing);
  refresher.ensureStarted();
  ASSERT_TRUE(WaitUntil([&] { return fetches() == 1; }));
  refresher.onCrashIncident();  // no incident any more: the burst ends at its first point
  ASSERT_TRUE(log.waitFor("[RemoteConfig] 出事补拉:标记已不在,停止"));
  EXPECT_EQ(fetches(), 1u);

  refresher.onCrashIncidentCleared();
  ASSERT_TRUE(WaitUntil([&] { return fetches() == 2; }));
  refresher.stop();
  EXPECT_EQ(log.count("出事补拉:标记已不在"), 1);
}

TEST_F(RemoteConfigTest, RuntimeStopEndsAHangingFetchWithinItsTimeOut) {
  answer({{"delay_ms", 30000}});
  RemoteConfigDeps d = deps();
  const auto timeout = d.timeout;
  ConfigRefresher refresher(d, RefresherTiming());
  refresher.ensureStarted();
  ASSERT_TRUE(WaitUntil([&] { return server_.requests(kConfigPath).size() == 1; }));

  const auto before = Clock::now();
  runtime_.stop();
  EXPECT_LT(Clock::now() - before, timeout + 3s);

  refresher.ensureStarted();  // the runtime is stopping: no new worker
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fetches(), 1u);
}

}  // namespace
}  // namespace orvan::streaming
