// The conventions every command under tools/ shares, checked on the real
// binaries: --version, --opt=value, --config FILE (the command line wins),
// exit code 2 for an unknown flag, refusals that name the flag.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/log_stream_cipher.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"
#include "tools/tool_runner.h"
#include "wire/join_token.h"

namespace {

using orvan::test::TempDir;
using orvan::test::TestKeys;
using orvan::test::ToolRun;

constexpr char kTokenKey[] = "k3y";

struct ToolCase {
  std::string name;
  std::string path;
  // A run that passes a flag as --name=value, and what its stdout must satisfy.
  std::vector<std::string> withEquals;
  // A run with --config FILE (FILE holding `config`) plus these arguments.
  std::string config;
  std::vector<std::string> withConfig;
  std::function<void(const std::string& out)> checkOut;
  // A value the tool refuses, and the refusal's message.
  std::vector<std::string> refused;
  std::string refusal;
};

// The token's user when `out` is a token signed with kTokenKey, else "".
std::string TokenUser(std::string out) {
  while (!out.empty() && out.back() == '\n') out.pop_back();
  orvan::wire::JoinToken token;
  const auto check = orvan::wire::VerifyJoinToken(out, kTokenKey, orvan::wire::UnixSecondsNow(), &token);
  return check == orvan::wire::JoinTokenCheck::kOk ? token.user : "";
}

class ToolConventionsTest : public ::testing::Test {
 protected:
  ToolRun run(const std::string& path, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), args.begin(), args.end());
    orvan::test::ToolRunSetup setup;
    setup.scratchDir = dir_.path();
    setup.removeEnvironment = {"ORVAN_LOG_PRIVATE_KEY", "ORVAN_DEMO_LOG_DIR"};
    return orvan::test::RunTool(argv, setup);
  }

  std::vector<ToolCase> cases() {
    const std::string pem = dir_.write("log.pem", TestKeys().privatePem);
    orvan::LogStreamCipher cipher(TestKeys().publicPem);
    std::string bytes = cipher.beginFile();  // before the frame: it makes the file key
    bytes += cipher.encryptFrame("first\n");
    const std::string log = dir_.write("enc.log", bytes);
    const std::string tokenKey = dir_.write("token.key", std::string(kTokenKey) + "\n");
    const std::string logs = dir_.file("logs");
    // The SDK configuration is given, so that no user or system file is read.
    const std::string sdkConfig = dir_.write("sdk.json", "{}");
    return {
        {"orvan-logdump", ORVAN_LOGDUMP, {"--key=" + pem, log}, "key = " + pem + "\nraw = true\n", {log},
         [](const std::string& out) { EXPECT_EQ(out, "first\n"); },
         {"--raw=maybe", log}, "--raw must be true or false, not 'maybe'"},
        {"orvan-signal-token", ORVAN_SIGNAL_TOKEN,
         {"--token-key-file=" + tokenKey, "--vhost=v", "--channel=c", "--user=u", "--ttl=60"},
         "# minted for tests\ntoken-key-file = " + tokenKey + "\nvhost = v\nchannel = c\nuser = file-user\n",
         {"--user=u"}, [](const std::string& out) { EXPECT_EQ(TokenUser(out), "u") << out; },
         {"--key-file", tokenKey, "--vhost=v", "--channel=c", "--user=u", "--ttl=1.5"},
         "--ttl must be a whole number from -315360000 to 315360000, not '1.5'"},
        {"orvan-demo", ORVAN_DEMO, {"--log-dir=" + logs, sdkConfig}, "log-dir = " + dir_.file("other") + "\n",
         {"--log-dir", logs, sdkConfig},
         [logs](const std::string& out) { EXPECT_NE(out.find("log file: " + logs + "/"), std::string::npos) << out; },
         {"--log-dir="}, "--log-dir needs a PATH"},
    };
  }

  TempDir dir_;
};

TEST_F(ToolConventionsTest, EveryToolFollowsTheSharedCommandLine) {
  for (const ToolCase& c : cases()) {
    SCOPED_TRACE(c.name);
    const ToolRun version = run(c.path, {"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, c.name + " " + ORVAN_PROJECT_VERSION + " (OrvanetSDK)\n");

    const ToolRun help = run(c.path, {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("Usage: " + c.name + " "), std::string::npos);
    EXPECT_NE(help.out.find("\nExit codes: 0 success, 1 runtime error, 2 usage error.\n"), std::string::npos);

    const ToolRun equals = run(c.path, c.withEquals);
    EXPECT_EQ(equals.exitCode, 0) << equals.err;
    c.checkOut(equals.out);

    std::vector<std::string> configArgs = {"--config", dir_.write("tool.conf", c.config)};
    configArgs.insert(configArgs.end(), c.withConfig.begin(), c.withConfig.end());
    const ToolRun configured = run(c.path, configArgs);
    EXPECT_EQ(configured.exitCode, 0) << configured.err;
    c.checkOut(configured.out);

    const ToolRun unknown = run(c.path, {"--no-such-flag=1"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_EQ(unknown.err, c.name + ": unknown option '--no-such-flag'\nTry '" + c.name + " --help'.\n");
    EXPECT_EQ(unknown.out, "");

    const ToolRun refused = run(c.path, c.refused);
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_EQ(refused.err, c.name + ": " + c.refusal + "\nTry '" + c.name + " --help'.\n");
  }
}

TEST_F(ToolConventionsTest, TokenToolKeepsItsOlderKeyFlagAndNamesAnUnreadableKey) {
  const std::string key = dir_.write("token.key", std::string(kTokenKey) + "\n");
  const ToolRun older = run(ORVAN_SIGNAL_TOKEN, {"--key-file", key, "--vhost", "v", "--channel", "c", "--user", "old"});
  EXPECT_EQ(older.exitCode, 0) << older.err;
  EXPECT_EQ(TokenUser(older.out), "old");

  const ToolRun folder = run(ORVAN_SIGNAL_TOKEN, {"--token-key-file", dir_.path(), "--vhost=v", "--channel=c", "--user=u"});
  EXPECT_EQ(folder.exitCode, 1);
  EXPECT_EQ(folder.err, "orvan-signal-token: " + dir_.path() + " is a folder\n");
  const ToolRun missing = run(ORVAN_SIGNAL_TOKEN, {"--vhost=v", "--channel=c", "--user=u"});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_NE(missing.err.find("--token-key-file is required"), std::string::npos) << missing.err;
}

}  // namespace
