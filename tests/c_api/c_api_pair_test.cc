// Two engines in two processes driven through the C interface alone
// (c_api_peer, compiled as C) against the real orvan-signal on 127.0.0.1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/run_command.h"
#include "support/sanitizers.h"
#include "support/signal_server_process.h"
#include "support/temp_dir.h"

namespace orvan::test {
namespace {

constexpr int kProgramTimeoutSeconds = 60;
constexpr int kKillAfterSeconds = 90;

class CApiPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
    server_ = std::make_unique<SignalServerProcess>(ORVAN_SIGNAL_SERVER);
    ASSERT_TRUE(server_->started()) << server_->startError();
    std::filesystem::create_directories(dir_.file("config/OrvanetSDK"));
    dir_.write("config/OrvanetSDK/orvan_sdk_internal.json", R"({"ice": {"loopback_only": true}})");
  }

  void TearDown() override {
    if (HasFailure() && server_) std::cerr << "---- orvan-signal ----\n" << server_->logText();
  }

  std::string command(const std::string& role, const std::string& user, const std::string& peer) {
    std::filesystem::create_directories(dir_.file("logs-" + role));
    return "XDG_CONFIG_HOME=" + ShellQuote(dir_.file("config")) + " timeout -s KILL " +
           std::to_string(kKillAfterSeconds) + " " + ShellQuote(C_API_PEER) + " --" + role + " --signal " +
           ShellQuote(server_->url()) + " --channel " + ShellQuote(channel_) + " --user " + user + " --peer " +
           peer + " --token " + ShellQuote(server_->mintToken("capi", channel_, user)) + " --log-dir " +
           ShellQuote(dir_.file("logs-" + role)) + " --timeout " + std::to_string(kProgramTimeoutSeconds) +
           " >" + ShellQuote(dir_.file(role + ".out")) + " 2>" + ShellQuote(dir_.file(role + ".err"));
  }

  std::unique_ptr<SignalServerProcess> server_;
  TempDir dir_;
  std::string channel_ = "capi-" + std::to_string(::getpid());
};

TEST_F(CApiPairTest, MessagesDataAndInputEventsCrossThroughTheCInterface) {
  std::string codes;
  ASSERT_EQ(RunCommand(command("host", "host", "controller") + " & h=$!; " +
                           command("controller", "controller", "host") + "; c=$?; wait $h; echo \"$? $c\"",
                       codes),
            0);
  int hostRc = -1;
  int controllerRc = -1;
  ASSERT_EQ(std::sscanf(codes.c_str(), "%d %d", &hostRc, &controllerRc), 2) << codes;
  const std::string host = ReadFile(dir_.file("host.out"));
  const std::string controller = ReadFile(dir_.file("controller.out"));
  const std::string both = "---- host ----\n" + host + "---- controller ----\n" + controller;
  EXPECT_EQ(hostRc, 0) << both << ReadFile(dir_.file("host.err"));
  EXPECT_EQ(controllerRc, 0) << both << ReadFile(dir_.file("controller.err"));

  const std::vector<std::pair<const std::string*, std::string>> lines = {
      {&host, "host: initialized: 0\n"},
      {&host, "host: joined channel '" + channel_ + "' as 'host'\n"},
      {&host, "host: message from 'controller': 'hello over C'\n"},
      {&host, "host: data from 'controller': 6 bytes, as sent\n"},
      {&host, "host: input from 'controller': mouse move to -5,360 of 1920x1080\n"},
      {&host, "host: input from 'controller': mouse button 1 down\n"},
      {&host, "host: input from 'controller': wheel 0,-120\n"},
      {&host, "host: input from 'controller': key 65 down (modifiers 2)\n"},
      {&host, "host: input from 'controller': clipboard as sent\n"},
      {&host, "host: done: 5 input events (5 as sent), 1 data (1 as sent)\n"},
      {&host, "host: after destroy: 1\n"},
      {&controller, "controller: 'host' is in the channel\n"},
      {&controller, "controller: message sent: 0\n"},
      {&controller, "controller: input events sent: 0\n"},
      {&controller, "controller: message from 'host': 'ack: hello over C'\n"},
      {&controller, "controller: data from 'host': 6 bytes, as sent\n"},
      {&controller, "controller: remote stats: 0\n"},
      {&controller, "controller: local stats: 0\n"},
      {&controller, "controller: connections: 1 'default'\n"},
      {&controller, "controller: left the channel\n"},
      {&controller, "controller: ok\n"},
  };
  for (const auto& [out, line] : lines) EXPECT_NE(out->find(line), std::string::npos) << "missing: " << line << both;
}

}  // namespace
}  // namespace orvan::test
