// Multi-process engine tests: a real signaling server on 127.0.0.1 and engine
// host processes (orvan-test-engine-host) started against it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/engine_host_process.h"
#include "support/sanitizers.h"
#include "support/signal_server_process.h"
#include "support/wait_until.h"

namespace orvan::test {

// True once `host` reports the control data channel to `peer` open, within `wait`.
inline bool DataChannelOpen(EngineHostProcess& host, const std::string& peer,
                            std::chrono::milliseconds wait) {
  return WaitUntil(
      [&] {
        for (const nlohmann::json& p : host.request({{"cmd", "peers"}}).value("peers", nlohmann::json::array())) {
          if (p.value("peer", "") == peer && p.value("dataChannel", false)) return true;
        }
        return false;
      },
      wait);
}

class EngineHostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
    server_ = std::make_unique<SignalServerProcess>(ORVAN_SIGNAL_SERVER, serverOptions());
    ASSERT_TRUE(server_->started()) << server_->startError();
  }

  // What the server is started with.
  virtual SignalServerOptions serverOptions() const { return {}; }
  // What every host of the test is initialised with besides the defaults.
  virtual nlohmann::json hostSettings() const { return nlohmann::json::object(); }

  // On failure the logs of every process, to tell which side went wrong.
  void TearDown() override {
    if (!HasFailure()) return;
    for (const auto& host : hosts_) std::cerr << host->logText();
    if (server_) std::cerr << "---- signaling server ----\n" << server_->logText();
  }

  // A started, initialised host; `settings` adds to or overrides the defaults.
  EngineHostProcess& startHost(const std::string& name,
                               nlohmann::json settings = nlohmann::json::object()) {
    hosts_.push_back(std::make_unique<EngineHostProcess>(ORVAN_ENGINE_HOST, name));
    EngineHostProcess& host = *hosts_.back();
    EXPECT_TRUE(host.started());
    nlohmann::json init = {{"signalUrl", server_->url()},
                           {"camera", {{"width", 160}, {"height", 96}, {"fps", 10}}}};
    init.update(hostSettings());
    init.update(settings);
    const nlohmann::json reply = host.init(init);
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
    return host;
  }

  // Joins `host` to the fixture's channel as `user` with a token of `vhost`;
  // the reply to the join command.
  nlohmann::json requestJoin(EngineHostProcess& host, const std::string& vhost,
                             const std::string& user, int callType) {
    return host.request({{"cmd", "join"},
                         {"channel", channel_},
                         {"user", user},
                         {"token", server_->mintToken(vhost, channel_, user)},
                         {"callType", callType}});
  }

  // requestJoin, then waits until the server accepted the join.
  void joinChannel(EngineHostProcess& host, const std::string& vhost, const std::string& user,
                   int callType) {
    const size_t mark = host.eventCount();
    const nlohmann::json reply = requestJoin(host, vhost, user, callType);
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    ASSERT_FALSE(host.waitFor(EngineHostProcess::is("joinSuccess"), std::chrono::seconds(30), mark)
                     .is_null())
        << host.name();
  }

  std::unique_ptr<SignalServerProcess> server_;
  std::vector<std::unique_ptr<EngineHostProcess>> hosts_;
  std::string channel_ = "room-" + std::to_string(::getpid());
};

}  // namespace orvan::test
