// The remote-control and data calls through the public interface alone: runs
// orvan-test-public-api-call (public headers only, engines from the public
// factory) against a real signaling server and a TURN server on 127.0.0.1.
//
// The program runs with configuration only: orvan_sdk_internal.json in its own
// $XDG_CONFIG_HOME keeps peer connections on the loopback interface and makes
// them relay-only, and the engines' ICE server is the TURN server on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine_host_fixture.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/turn_server_process.h"

namespace orvan::test {
namespace {

constexpr char kVhost[] = "public";
// The program's own waits end well before this.
constexpr int kProgramTimeoutSeconds = 240;

using PublicApiCallTest = EngineHostFixture;

TEST_F(PublicApiCallTest, InputEventsDataAndCursorCrossAOneToOneCall) {
  TurnServerProcess turn;
  ASSERT_TRUE(turn.started()) << turn.startError();
  TempDir dir;
  std::filesystem::create_directories(dir.file("config/OrvanetSDK"));
  dir.write("config/OrvanetSDK/orvan_sdk_internal.json",
            R"({"ice": {"transport_policy": "relay", "loopback_only": true}})");

  const std::string command =
      "XDG_CONFIG_HOME=" + ShellQuote(dir.file("config")) + " timeout " +
      std::to_string(kProgramTimeoutSeconds) + " " + ShellQuote(ORVAN_PUBLIC_API_CALL) +
      " --signal " + ShellQuote(server_->url()) + " --channel " + ShellQuote(channel_) +
      " --alice-token " + ShellQuote(server_->mintToken(kVhost, channel_, "alice")) +
      " --bob-token " + ShellQuote(server_->mintToken(kVhost, channel_, "bob")) + " --turn " +
      ShellQuote(turn.url()) + " --turn-user " + ShellQuote(turn.user()) + " --turn-password " +
      ShellQuote(turn.password()) + " --log-dir " + ShellQuote(dir.file("logs")) + " 2>&1";
  std::string output;
  const int rc = RunCommand(command, output);
  EXPECT_EQ(rc, 0) << output << "\n---- TURN server ----\n" << turn.logText();
  EXPECT_NE(output.find("PASSED: 0 failed checks"), std::string::npos) << output;
}

}  // namespace
}  // namespace orvan::test
