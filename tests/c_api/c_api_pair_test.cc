// Two engines in two processes driven through the C interface alone
// (c_api_peer, compiled as C) against the real orvan-signal on 127.0.0.1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/peer_server_pair.h"
#include "support/run_command.h"
#include "support/sanitizers.h"
#include "support/signal_server_process.h"
#include "support/peer_server_process.h"
#include "support/temp_dir.h"
// Xlib last: its macros must not reach the headers above.
#include "support/xvfb_display.h"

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

  // Runs the host and the controller side by side (with `extra` arguments);
  // both must succeed and print every line of `lines` (each starts with the
  // role that prints it).
  void runPair(const std::string& extra, const std::vector<std::string>& lines) {
    std::string codes;
    ASSERT_EQ(RunCommand(command("host", "host", "controller", extra) + " & h=$!; " +
                             command("controller", "controller", "host", extra) + "; c=$?; wait $h; echo \"$? $c\"",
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
    for (const std::string& line : lines) {
      const std::string& out = line.rfind("host:", 0) == 0 ? host : controller;
      EXPECT_NE(out.find(line), std::string::npos) << "missing: " << line << both;
    }
  }

  std::string command(const std::string& role, const std::string& user, const std::string& peer,
                      const std::string& extra = "") {
    std::filesystem::create_directories(dir_.file("logs-" + role));
    return "XDG_CONFIG_HOME=" + ShellQuote(dir_.file("config")) + " timeout -s KILL " +
           std::to_string(kKillAfterSeconds) + " " + ShellQuote(C_API_PEER) + " --" + role + " --signal " +
           ShellQuote(server_->url()) + " --channel " + ShellQuote(channel_) + " --user " + user + " --peer " +
           peer + " --token " + ShellQuote(server_->mintToken("capi", channel_, user)) + " --log-dir " +
           ShellQuote(dir_.file("logs-" + role)) + " --timeout " + std::to_string(kProgramTimeoutSeconds) + extra +
           " >" + ShellQuote(dir_.file(role + ".out")) + " 2>" + ShellQuote(dir_.file(role + ".err"));
  }

  std::unique_ptr<SignalServerProcess> server_;
  TempDir dir_;
  std::string channel_ = "capi-" + std::to_string(::getpid());
};

TEST_F(CApiPairTest, MessagesDataAndInputEventsCrossThroughTheCInterface) {
  runPair("", {
      "host: initialized: 0\n",
      "host: joined channel '" + channel_ + "' as 'host'\n",
      "host: message from 'controller': 'hello over C'\n",
      "host: data from 'controller': 6 bytes, as sent\n",
      "host: input from 'controller': mouse move to -5,360 of 1920x1080\n",
      "host: input from 'controller': mouse button 1 down\n",
      "host: input from 'controller': wheel 0,-120\n",
      "host: input from 'controller': key 65 down (modifiers 2)\n",
      "host: input from 'controller': clipboard as sent\n",
      "host: done: 5 input events (5 as sent), 1 data (1 as sent)\n",
      "host: after destroy: 1\n",
      "controller: 'host' is in the channel\n",
      "controller: message sent: 0\n",
      "controller: input events sent: 0\n",
      "controller: message from 'host': 'ack: hello over C'\n",
      "controller: data from 'host': 6 bytes, as sent\n",
      "controller: remote stats: 0\n",
      "controller: local stats: 0\n",
      "controller: connections: 1 'default'\n",
      "controller: left the channel\n",
      "controller: ok\n",
  });
}

// Each side draws the other's fake camera into an X11 window bound through
// the C interface and gets its frames through the frame callback; the host
// also runs a screen capture of the Xvfb screen.
TEST_F(CApiPairTest, ViewsFramesAndScreenCaptureThroughTheCInterface) {
  XvfbDisplay x(1024, 768);
  ASSERT_TRUE(x.ok()) << x.error();
  const char* display = std::getenv("DISPLAY");
  const std::string previousDisplay = display != nullptr ? display : "";
  setenv("DISPLAY", x.name().c_str(), 1);
  setenv("ORVAN_FAKE_CAMERAS", "cam0|Fake Camera|320x240|15-15", 1);
  setenv("ORVAN_RENDERER", "avsamplelayer", 1);
  runPair(" --video", {
      "host: remote view bound: 0\n",
      "host: frame callback set: 0\n",
      "host: frames from 'controller': 320x240\n",
      "host: view drawn: yes",
      "host: screens: 1, first 1024x768\n",
      "host: screen capture started: 0, capturing 1\n",
      "host: screen capture stopped: 0\n",
      "host: capturing after stop: 0\n",
      "host: view cleared: 0\n",
      "host: ok\n",
      "controller: frames from 'host': 320x240\n",
      "controller: view drawn: yes",
      "controller: ok\n",
  });
  unsetenv("ORVAN_RENDERER");
  unsetenv("ORVAN_FAKE_CAMERAS");
  if (previousDisplay.empty()) unsetenv("DISPLAY");
  else setenv("DISPLAY", previousDisplay.c_str(), 1);
}

// Two C programs sign in to the real peer server and see each other.
TEST_F(CApiPairTest, PeerServerSignInThroughTheCInterface) {
  PeerServerProcess peers(ORVAN_PEER_SERVER);
  ASSERT_TRUE(peers.started()) << peers.startError();
  const PeerServerPairRun run = RunPeerServerPair(C_API_PEER, peers, dir_, kProgramTimeoutSeconds, kKillAfterSeconds);
  EXPECT_EQ(run.codes, "0 0\n") << run.both;
  for (const auto* out : {&run.alice, &run.bob}) {
    for (const char* line : {": configured: 0\n", ": connect: 0\n", ": signed in to the peer server\n",
                             ": disconnect: 0\n", ": ok\n"}) {
      EXPECT_NE(out->find(line), std::string::npos) << "missing: " << line << run.both;
    }
  }
  EXPECT_TRUE(run.alice.find("alice: 'bob' ") != std::string::npos) << run.both;
  EXPECT_TRUE(run.bob.find("bob: 'alice' ") != std::string::npos) << run.both;
}

}  // namespace
}  // namespace orvan::test
