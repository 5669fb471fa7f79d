// examples/remote_call run as its README runs it: orvan-signal on 127.0.0.1,
// tokens from orvan-signal-token, then orvan-example-call --host and
// --controller as two processes. Checks what each printed and how it exited.
//
// The processes get an $XDG_CONFIG_HOME whose orvan_sdk_internal.json keeps
// peer connections on the loopback interface.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/run_command.h"
#include "support/sanitizers.h"
#include "support/signal_server_process.h"
#include "support/temp_dir.h"

namespace orvan::test {
namespace {

constexpr char kVhost[] = "examples";
// The program's own bound; the shell's `timeout` is only a safety net.
constexpr int kProgramTimeoutSeconds = 60;
constexpr int kKillAfterSeconds = 90;

struct Outcome {
  int rc = -1;
  std::string out;  // stdout
  std::string err;
};

class ExampleCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(ORVAN_EXAMPLE_CALL).empty()) {
      GTEST_SKIP() << "orvan-example-call is not built: it links liborvanet.so, which needs "
                      "the release libwebrtc (scripts/webrtc-release.sh)";
    }
    ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
    server_ = std::make_unique<SignalServerProcess>(ORVAN_SIGNAL_SERVER);
    ASSERT_TRUE(server_->started()) << server_->startError();
    std::filesystem::create_directories(dir_.file("config/OrvanetSDK"));
    dir_.write("config/OrvanetSDK/orvan_sdk_internal.json", R"({"ice": {"loopback_only": true}})");
    dir_.write("token.key", server_->tokenKey() + "\n");
    dir_.write("other.key", "not the server's key\n");
  }

  void TearDown() override {
    if (HasFailure() && server_) std::cerr << "---- orvan-signal ----\n" << server_->logText();
  }

  // A token from orvan-signal-token, as the README mints it.
  std::string token(const std::string& user, long long ttlSeconds = 3600,
                    const std::string& keyFile = "token.key") {
    std::string out;
    const int rc = RunCommand(ShellQuote(ORVAN_SIGNAL_TOKEN) + " --key-file " +
                                  ShellQuote(dir_.file(keyFile)) + " --vhost " + kVhost +
                                  " --channel " + ShellQuote(channel_) + " --user " +
                                  ShellQuote(user) + " --ttl " + std::to_string(ttlSeconds),
                              out);
    EXPECT_EQ(rc, 0) << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // The shell command of one side; its output goes to <role>.out and .err.
  std::string command(const std::string& role, const std::string& user,
                      const std::string& token) const {
    return "XDG_CONFIG_HOME=" + ShellQuote(dir_.file("config")) + " timeout -s KILL " +
           std::to_string(kKillAfterSeconds) + " " + ShellQuote(ORVAN_EXAMPLE_CALL) + " --" +
           role + " --signal " + ShellQuote(server_->url()) + " --channel " +
           ShellQuote(channel_) + " --user " + ShellQuote(user) + " --token " +
           ShellQuote(token) + " --timeout " + std::to_string(kProgramTimeoutSeconds) + " >" +
           ShellQuote(dir_.file(role + ".out")) + " 2>" + ShellQuote(dir_.file(role + ".err"));
  }

  Outcome collect(const std::string& role, int rc) const {
    return {rc, ReadFile(dir_.file(role + ".out")), ReadFile(dir_.file(role + ".err"))};
  }

  std::unique_ptr<SignalServerProcess> server_;
  TempDir dir_;
  std::string channel_ = "example-" + std::to_string(::getpid());
};

std::string Show(const std::string& role, const Outcome& run) {
  return "---- " + role + " (exit " + std::to_string(run.rc) + ") ----\n" + run.out +
         "---- its stderr, last part ----\n" +
         run.err.substr(run.err.size() > 6000 ? run.err.size() - 6000 : 0);
}

TEST_F(ExampleCallTest, HostAndControllerExchangeInputEventsAndData) {
  const std::string hostToken = token("host");
  const std::string controllerToken = token("controller");
  // Host in the background, controller in the foreground, then both exit codes.
  std::string codes;
  ASSERT_EQ(RunCommand(command("host", "host", hostToken) + " & h=$!; " +
                           command("controller", "controller", controllerToken) +
                           "; c=$?; wait $h; echo \"$? $c\"",
                       codes),
            0);
  int hostRc = -1;
  int controllerRc = -1;
  ASSERT_EQ(std::sscanf(codes.c_str(), "%d %d", &hostRc, &controllerRc), 2) << codes;
  const Outcome host = collect("host", hostRc);
  const Outcome controller = collect("controller", controllerRc);
  const std::string both = Show("host", host) + Show("controller", controller);
  EXPECT_EQ(host.rc, 0) << both;
  EXPECT_EQ(controller.rc, 0) << both;

  const std::string joined = "joined channel '" + channel_ + "' as ";
  const std::vector<std::pair<const Outcome*, std::string>> lines = {
      {&host, "host: " + joined + "'host'\n"},
      {&host, "host: input from 'controller': mouse move to 640,360 of 1920x1080\n"},
      {&host, "host: input from 'controller': mouse button 0 down\n"},
      {&host, "host: input from 'controller': mouse button 0 up\n"},
      {&host, "host: input from 'controller': key 65 down (modifiers 0)\n"},
      {&host, "host: input from 'controller': key 65 up (modifiers 0)\n"},
      {&host, "host: data from 'controller': 'hello from the controller' (25 bytes)\n"},
      {&host, "host: ack sent to 'controller'\n"},
      {&host, "host: 'controller' left"},
      {&host, "host: done: 5 input events, 1 data messages\n"},
      {&controller, "controller: " + joined + "'controller'\n"},
      {&controller, "controller: 'host' is in the channel\n"},
      {&controller, "controller: call connected\n"},
      {&controller, "controller: input events sent to 'host': 5\n"},
      {&controller, "controller: ack from 'host': 'ack: hello from the controller'\n"},
  };
  for (const auto& [run, line] : lines) {
    EXPECT_NE(run->out.find(line), std::string::npos) << "missing: " << line << "\n" << both;
  }
  for (const Outcome* run : {&host, &controller}) {
    EXPECT_EQ(run->out.find("failed"), std::string::npos) << both;
    EXPECT_EQ(run->out.find("error"), std::string::npos) << both;
  }
}

// A token the server refuses ends the program at once with the reason, not
// at its timeout.
TEST_F(ExampleCallTest, RefusedTokenEndsTheRunWithTheReason) {
  struct Case {
    const char* name;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"expired", token("controller", -60)},
      {"not a token", "not-a-token"},
      {"signed with another key", token("controller", 3600, "other.key")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string code;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(RunCommand(command("controller", "controller", c.token) + "; echo $?", code), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    const Outcome run = collect("controller", std::atoi(code.c_str()));
    EXPECT_EQ(run.rc, 1) << Show("controller", run);
    EXPECT_LT(took, std::chrono::seconds(kProgramTimeoutSeconds / 2)) << Show("controller", run);
    EXPECT_NE(run.out.find("controller: error 300: "), std::string::npos) << Show("controller", run);
    EXPECT_NE(run.out.find("controller: failed: "), std::string::npos) << Show("controller", run);
    EXPECT_EQ(run.out.find("joined channel"), std::string::npos) << Show("controller", run);
  }
}

// Linked to liborvanet.so alone: the SDK's entry points are imported, and
// neither the SDK nor libwebrtc is compiled into the program.
TEST_F(ExampleCallTest, TheProgramUsesTheSharedLibraryOnly) {
  std::string needed;
  ASSERT_EQ(RunCommand("readelf -d " + ShellQuote(ORVAN_EXAMPLE_CALL), needed), 0);
  EXPECT_NE(needed.find("Shared library: [liborvanet.so"), std::string::npos) << needed;

  std::string symbols;
  ASSERT_EQ(RunCommand("nm -C " + ShellQuote(ORVAN_EXAMPLE_CALL), symbols), 0);
  EXPECT_NE(symbols.find(" U orvan::createInteractiveEngine()"), std::string::npos);
  EXPECT_NE(symbols.find(" U orvan_set_local_log_enabled"), std::string::npos);
  for (const char* defined : {" T orvan::createInteractiveEngine", " T orvan::parseInputEvent",
                              " T webrtc::", " T rtc::", " T orvan::internal::"}) {
    EXPECT_EQ(symbols.find(defined), std::string::npos) << defined;
  }
}

}  // namespace
}  // namespace orvan::test
