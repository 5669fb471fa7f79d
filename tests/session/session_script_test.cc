// scripts/session.sh as ./run.sh runs it, headless, on a machine whose
// python3 cannot run (the project's scripts use none).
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
}

}  // namespace
}  // namespace kestov
