// The remote-control and data calls through the public interface alone: runs
// orvan-test-public-api-call (public headers only, engines from the public
// factory) against a real signaling server and a TURN server on 127.0.0.1.
//
// The public interface has no way to keep ICE on the loopback interface, so
// the program runs with configuration only: orvan_sdk_internal.json in its own
// $XDG_CONFIG_HOME makes every peer connection relay-only, and the engines'
// ICE server is the TURN server on 127.0.0.1, whose relays are on 127.0.0.1.
// libwebrtc still opens the engines' own TURN sockets on the machine's
// non-loopback interfaces (it ignores the loopback one and opens no socket
// without another), so the packets stay on this machine but carry that
// interface's address; without such an interface there is no call to test.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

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

// An interface libwebrtc gathers on: up, not loopback, IPv4 or routable IPv6.
bool HasNonLoopbackInterface() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0 ||
        (entry->ifa_flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    if (entry->ifa_addr->sa_family == AF_INET) found = true;
    if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      found = !IN6_IS_ADDR_LINKLOCAL(&address->sin6_addr);
    }
  }
  freeifaddrs(list);
  return found;
}

TEST_F(PublicApiCallTest, InputEventsDataAndCursorCrossAOneToOneCall) {
  if (!HasNonLoopbackInterface()) {
    GTEST_SKIP() << "public engines gather no ICE candidates on a loopback-only machine";
  }
  TurnServerProcess turn;
  ASSERT_TRUE(turn.started()) << turn.startError();
  TempDir dir;
  std::filesystem::create_directories(dir.file("config/OrvanetSDK"));
  dir.write("config/OrvanetSDK/orvan_sdk_internal.json",
            R"({"ice": {"transport_policy": "relay"}})");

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
