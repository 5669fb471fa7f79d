// orvan-demo as ./run.sh runs it, with configurations it cannot fully use: the
// person at the terminal learns which file is wrong and why from stderr.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/run_command.h"
#include "support/temp_dir.h"

namespace {

using orvan::test::ReadFile;
using orvan::test::RunCommand;
using orvan::test::ShellQuote;
using orvan::test::TempDir;

std::vector<std::string> SdkReports(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("OrvanetSDK: ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

TEST(DemoTest, UnusableConfigurationOrLogKeyIsOneLineOnStderr) {
  TempDir dir;
  const std::string missingKey = dir.file("missing.pem");
  struct Case {
    const char* name;
    std::string config;
    std::string report;  // CONFIG stands for the configuration's path
  };
  const std::vector<Case> cases = {
      {"broken JSON", "{\n  \"proxy\": {\"token\": \"s3cret-token\n}\n",
       "OrvanetSDK: InternalConfig: failed to parse CONFIG: syntax error at line 2, column 35; "
       "its settings are not applied"},
      {"unreadable log key",
       R"({"log": {"enabled": true, "public_key_file": ")" + missingKey + "\"}}",
       "OrvanetSDK: [log].public_key_file " + missingKey +
           " cannot be read (No such file or directory); logs use the built-in key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string config = dir.write("config.json", c.config);
    const std::string errPath = dir.file("stderr.txt");
    std::string out;
    const int code = RunCommand("ORVAN_DEMO_LOG_DIR=" + ShellQuote(dir.file("logs")) + " " +
                                    ShellQuote(ORVAN_DEMO) + " " + ShellQuote(config) + " 2>" +
                                    ShellQuote(errPath),
                                out);
    EXPECT_EQ(code, 0);
    EXPECT_NE(out.find("log file: "), std::string::npos) << out;
    std::string report = c.report;
    if (const auto at = report.find("CONFIG"); at != std::string::npos) report.replace(at, 6, config);
    const std::string err = ReadFile(errPath);
    EXPECT_EQ(SdkReports(err), std::vector<std::string>{report}) << err;
    EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
  }
}

}  // namespace
