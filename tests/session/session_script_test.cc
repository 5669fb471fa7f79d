// scripts/session.sh as ./run.sh runs it, headless, on a machine whose
// python3 cannot run (the project's scripts use none), with its account
// server and the host signed in to the run's test account.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/run_command.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

namespace kestov {
namespace {

using orvan::test::ShellQuote;

TEST(SessionScript, RunsTheWholeSessionWithoutPython) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  orvan::test::TempDir dir;
  const std::string stub = dir.write("python3", "#!/bin/sh\necho python3 was run >&2\nexit 127\n");
  ASSERT_EQ(::chmod(stub.c_str(), 0755), 0);
  std::string out;
  const int status = orvan::test::RunCommand("env -u DISPLAY PATH=" + ShellQuote(dir.path()) + ":\"$PATH\" timeout 180 " +
                                                 ShellQuote(KESTOV_SESSION_SCRIPT) + " " + ShellQuote(KESTOV_BUILD_DIR) +
                                                 " 2>&1",
                                             out);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("python3 was run"), std::string::npos) << out;
  // What the script reads from the host's state and the session's report.
  EXPECT_NE(out.find("host: device code "), std::string::npos) << out;
  EXPECT_NE(out.find("first remote frame: "), std::string::npos) << out;
  EXPECT_NE(out.find("screenshot of the controller window: /"), std::string::npos) << out;

  // The account server runs beside the session, says where sign-up codes
  // appear, and the host signed in to the run's account lists its device
  // online there; the account's password is in no log of the run.
  EXPECT_NE(out.find("accounts: http://127.0.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find("/session-run/account-codes.txt"), std::string::npos) << out;
  const size_t codeAt = out.find("host: device code ");
  ASSERT_NE(codeAt, std::string::npos) << out;
  const std::string code = out.substr(codeAt + 18, out.find(' ', codeAt + 18) - codeAt - 18);
  ASSERT_FALSE(code.empty()) << out;
  EXPECT_NE(out.find("account: session@kestov.local"), std::string::npos) << out;
  EXPECT_NE(out.find("(" + code + ", online)"), std::string::npos) << out;
  const std::string run = std::string(KESTOV_BUILD_DIR) + "/session-run/";
  const std::string password = orvan::test::ReadFile(run + "account-password");
  ASSERT_GE(password.size(), 16u);
  for (const char* log : {"host.log", "controller.log", "account.log", "signal.log"}) {
    EXPECT_EQ(orvan::test::ReadFile(run + log).find(password.substr(0, 16)), std::string::npos) << log;
  }
  struct stat codes {};
  ASSERT_EQ(::stat((run + "account-codes.txt").c_str(), &codes), 0);
  EXPECT_EQ(codes.st_mode & 0077, 0u) << "the sign-up codes are the user's only";
}

}  // namespace
}  // namespace kestov
