// Two (and three) real processes over one user's stores and session bus.
#include <gtest/gtest.h>

#include <string>

#include "app_test_env.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kestov {
namespace {

using orvan::test::ChildProcess;
using orvan::test::ReadFile;

class SharedSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(env.error(), "");
    env.apply();
  }

  // Starts the peer and waits for `until` on its output.
  void run(ChildProcess& peer, std::vector<std::string> args, const std::string& until) {
    args.insert(args.begin(), ACCOUNT_STORE_PEER);
    std::string error;
    ASSERT_TRUE(peer.spawn(args, env.home() + "/peer.log", &error)) << error;
    EXPECT_TRUE(nextLine(peer, until));
  }

  // The peer's next line equals `want` (within a generous time).
  bool nextLine(ChildProcess& peer, const std::string& want) {
    std::string got;
    peer.readLinesUntil(
        [&](const std::string& line) {
          got = line;
          return true;
        },
        20000);
    EXPECT_EQ(got, want);
    return got == want;
  }

  test::AppTestEnv env{{}};
};

TEST_F(SharedSessionTest, SignInAndSignOutInOneProcessReachTheOther) {
  ChildProcess host;
  run(host, {"watch"}, "ready");

  ChildProcess gui;
  run(gui, {"signin", "me@example.com", "ACCESS1", "REFRESH1"}, "changed 1 me@example.com");
  EXPECT_TRUE(nextLine(gui, "done"));
  EXPECT_TRUE(nextLine(host, "changed 1 me@example.com"));

  // A token refresh elsewhere changes nothing anyone sees: the next thing the
  // host reports is the sign-out.
  ChildProcess refresher;
  run(refresher, {"signin", "me@example.com", "ACCESS2", "REFRESH2"}, "done");
  ChildProcess revoker;
  run(revoker, {"signout"}, "changed 0 me@example.com");
  EXPECT_TRUE(nextLine(revoker, "done"));
  EXPECT_TRUE(nextLine(host, "changed 0 me@example.com"));
  EXPECT_TRUE(nextLine(gui, "changed 0 me@example.com"));

  // The tokens were only ever in the secret store (a 0600 file here: no
  // Secret Service on this bus); the session file holds the e-mail.
  const std::string sessionFile = ReadFile(env.dataDir() + "/account.json");
  EXPECT_NE(sessionFile.find("me@example.com"), std::string::npos);
  for (const char* secret : {"ACCESS", "REFRESH"}) {
    EXPECT_EQ(sessionFile.find(secret), std::string::npos);
    EXPECT_EQ(ReadFile(env.home() + "/peer.log").find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace kestov
