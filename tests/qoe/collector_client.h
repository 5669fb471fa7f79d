// Reads what the collector (orvan-devserver) stored, through its /_dev/qoe/
// interface, and waits for records to arrive.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/dev_server_process.h"

namespace orvan::test {

inline nlohmann::json CollectorGet(const DevServerProcess& server, const std::string& path) {
  const DevHttpResult result = server.request("GET", path);
  if (!result.ok()) return nlohmann::json();
  return nlohmann::json::parse(result.body, nullptr, false);
}

inline nlohmann::json CollectorSessions(const DevServerProcess& server) {
  nlohmann::json answer = CollectorGet(server, "/_dev/qoe/sessions?limit=100");
  return answer.is_object() ? answer["sessions"] : nlohmann::json::array();
}

inline nlohmann::json CollectorRecords(const DevServerProcess& server, const std::string& sessionId) {
  nlohmann::json answer = CollectorGet(server, "/_dev/qoe/records?session=" + sessionId);
  return answer.is_object() ? answer["records"] : nlohmann::json::array();
}

// The event types of `records`, in order.
inline std::vector<std::string> EventTypes(const nlohmann::json& records) {
  std::vector<std::string> types;
  for (const nlohmann::json& r : records) {
    if (r["type"] == "event") types.push_back(r["eventType"]);
  }
  return types;
}

inline bool Has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Has the collector's remote configuration shorten the live report period to
// `periodMs` under a quality policy named `policyVersion` (default
// thresholds): a "qoeSample" without a policy would be refused whole.
inline bool SetRemoteReportPeriod(const DevServerProcess& collector, int periodMs, const std::string& policyVersion) {
  const nlohmann::json sample = {
      {"qoe_sample_interval_ms", periodMs},
      {"qualityPolicy", {{"version", policyVersion}, {"thresholds", nlohmann::json::object()}}}};
  return collector.setRemoteConfigAnswer(nlohmann::json{{"json", {{"version", 1}, {"qoeSample", sample}}}}.dump())
      .ok();
}

// The internal configuration of a program whose telemetry goes to
// `collector` with `ingestKey`, and whose remote configuration comes from it
// as the proxy; `extra` members are added at the top level.
inline std::string QoeInternalConfig(const DevServerProcess& collector, const std::string& ingestKey,
                                     const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json config = {{"qoe",
                            {{"ingest_key", ingestKey},
                             {"sdk_channel", "orvanstaging"},
                             {"upload_url", collector.baseUrl() + "/v2/qoe/batch"}}},
                           {"proxy", {{"addr", collector.baseUrl()}}}};
  config.update(extra);
  return config.dump();
}

// Polls `done` every 100 ms until it holds or `timeout` passes.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

}  // namespace orvan::test
