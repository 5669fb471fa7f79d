// Two engines in two processes driven through the engine classes alone
// (classes_peer) against the real orvan-signal on 127.0.0.1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/peer_server_pair.h"
#include "support/peer_server_process.h"
#include "support/run_command.h"
#include "support/sanitizers.h"
#include "support/signal_server_process.h"
#include "support/temp_dir.h"

namespace orvan::test {
namespace {

constexpr int kProgramTimeoutSeconds = 60;
constexpr int kKillAfterSeconds = 90;

class ClassesPairTest : public ::testing::Test {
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
           std::to_string(kKillAfterSeconds) + " " + ShellQuote(CLASSES_PEER) + " --" + role + " --signal " +
           ShellQuote(server_->url()) + " --channel " + ShellQuote(channel_) + " --token " +
           ShellQuote(server_->mintToken("classes", channel_, user)) + " --side-channel " +
           ShellQuote(sideChannel_) + " --side-token " + ShellQuote(server_->mintToken("classes", sideChannel_, user)) +
           " --user " + user + " --peer " + peer + " --log-dir " + ShellQuote(dir_.file("logs-" + role)) +
           " --timeout " + std::to_string(kProgramTimeoutSeconds) + " >" + ShellQuote(dir_.file(role + ".out")) +
           " 2>" + ShellQuote(dir_.file(role + ".err"));
  }

  std::unique_ptr<SignalServerProcess> server_;
  TempDir dir_;
  std::string channel_ = "classes-" + std::to_string(::getpid());
  // Longer than the first buffer its getter is read into.
  std::string sideChannel_ = "classes-side-" + std::to_string(::getpid()) + "-" + std::string(300, 'x');
};

// Join on a default and a named connection, messages, data and input events
// in order on the main thread, statistics, and no handler after a clear or a
// shutdown.
TEST_F(ClassesPairTest, CallThroughTheClassesWithHandlersOnTheMainQueue) {
  std::string codes;
  ASSERT_EQ(RunCommand(command("host", "host", "controller") + " & h=$!; " +
                           command("controller", "controller", "host") + "; c=$?; wait $h; echo \"$? $c\"",
                       codes),
            0);
  const std::string host = ReadFile(dir_.file("host.out"));
  const std::string controller = ReadFile(dir_.file("controller.out"));
  const std::string both = "---- host ----\n" + host + "---- controller ----\n" + controller;
  EXPECT_EQ(codes, "0 0\n") << both << ReadFile(dir_.file("host.err")) << ReadFile(dir_.file("controller.err"));
  const std::vector<std::string> lines = {
      "host: valid: yes\n",
      "host: join before initialize: refused\n",
      "host: initialized: yes\n",
      "host: options before the join: none\n",
      "host: joined channel '" + channel_ + "' as 'host'\n",
      "host: side joined '" + sideChannel_ + "'\n",
      "host: messages in order: yes\n",
      "host: data in order: yes\n",
      "host: input events as sent: yes\n",
      // The same user ids on both connections: each connection's peer
      // messages stay on it.
      "host: side message from 'controller': 'side hello'\n",
      "host: late messages handled: 1\n",
      "host: handler calls after shutdown: 0\n",
      "host: after shutdown: valid no, message 1, side in channel no, side engine gone, ids 0\n",
      "host: second shutdown: done\n",
      "host: handler calls off the main thread: 0\n",
      "host: ok\n",
      "controller: input events sent: yes\n",
      "controller: side message sent: 0\n",
      "controller: reply: 'ack m1', side reply: 'side ack', data reply: 'd1 back'\n",
      "controller: remote stats: yes, local stats: yes\n",
      "controller: connections: default and the side connection, whole\n",
      "controller: channel ids: " + channel_ + ", side whole; user id: controller\n",
      "controller: options: audio off\n",
      "controller: host says: 'cleared'\n",
      "controller: 'host' left",
      "controller: side: 'host' left\n",
      "controller: handler calls after shutdown: 0\n",
      "controller: handler calls off the main thread: 0\n",
      "controller: ok\n",
  };
  for (const std::string& line : lines) {
    const std::string& out = line.rfind("host:", 0) == 0 ? host : controller;
    EXPECT_NE(out.find(line), std::string::npos) << "missing: " << line << both;
  }
}

// Two programs sign in to the real peer server through the engine's
// peer-server handlers and see each other.
TEST_F(ClassesPairTest, PeerServerSignInThroughTheClasses) {
  PeerServerProcess peers(ORVAN_PEER_SERVER);
  ASSERT_TRUE(peers.started()) << peers.startError();
  const PeerServerPairRun run = RunPeerServerPair(CLASSES_PEER, peers, dir_, kProgramTimeoutSeconds, kKillAfterSeconds);
  EXPECT_EQ(run.codes, "0 0\n") << run.both;
  for (const auto* out : {&run.alice, &run.bob}) {
    for (const char* line : {": configured: yes\n", ": connect: yes\n", ": signed in to the peer server\n",
                             ": disconnect: yes\n", ": handler calls off the main thread: 0\n", ": ok\n"}) {
      EXPECT_NE(out->find(line), std::string::npos) << "missing: " << line << run.both;
    }
  }
  EXPECT_NE(run.alice.find("alice: 'bob' "), std::string::npos) << run.both;
  EXPECT_NE(run.bob.find("bob: 'alice' "), std::string::npos) << run.both;
}

}  // namespace
}  // namespace orvan::test
