// The conventions every command under tools/ shares, checked on the real
// binaries: --version, --opt=value, --config FILE (the command line wins),
// exit code 2 for an unknown flag, refusals that name the flag; and for the
// servers: durations in seconds, --listen with a host name, SIGHUP logged and
// survived, /healthz.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "internal/log_stream_cipher.h"
#include "support/child_process.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"
#include "support/wait_until.h"
#include "tools/tool_runner.h"
#include "wire/join_token.h"

namespace {

using orvan::test::TempDir;
using orvan::test::TestKeys;
using orvan::test::ToolRun;

constexpr char kTokenKey[] = "k3y-for-the-tests";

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

  // --version, --help and an unknown flag, alike on every tool; returns the help text.
  std::string expectSharedFlags(const std::string& name, const std::string& path) {
    const ToolRun version = run(path, {"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, name + " " + ORVAN_PROJECT_VERSION + " (OrvanetSDK)\n");

    const ToolRun help = run(path, {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("Usage: " + name + " "), std::string::npos);
    EXPECT_NE(help.out.find("\nExit codes: 0 success, 1 runtime error, 2 usage error.\n"), std::string::npos);

    const ToolRun unknown = run(path, {"--no-such-flag=1"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_EQ(unknown.err, name + ": unknown option '--no-such-flag'\nTry '" + name + " --help'.\n");
    EXPECT_EQ(unknown.out, "");
    return help.out;
  }

  TempDir dir_;
};

TEST_F(ToolConventionsTest, EveryToolFollowsTheSharedCommandLine) {
  for (const ToolCase& c : cases()) {
    SCOPED_TRACE(c.name);
    expectSharedFlags(c.name, c.path);

    const ToolRun equals = run(c.path, c.withEquals);
    EXPECT_EQ(equals.exitCode, 0) << equals.err;
    c.checkOut(equals.out);

    std::vector<std::string> configArgs = {"--config", dir_.write("tool.conf", c.config)};
    configArgs.insert(configArgs.end(), c.withConfig.begin(), c.withConfig.end());
    const ToolRun configured = run(c.path, configArgs);
    EXPECT_EQ(configured.exitCode, 0) << configured.err;
    c.checkOut(configured.out);

    const ToolRun refused = run(c.path, c.refused);
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_EQ(refused.err, c.name + ": " + c.refusal + "\nTry '" + c.name + " --help'.\n");
  }
}

// A server: flags it needs besides --listen, its --config file, the stdout
// line that gives the port of /healthz, a refused value and a duration
// written as milliseconds.
struct ServerCase {
  std::string name;
  std::string path;
  std::vector<std::string> required;
  std::string config;
  std::string healthPrefix;
  std::vector<std::string> refused;
  std::string refusal;
  std::string millisecondFlag;
  std::string millisecondRefusal;
  // A request that needs the server's key, refused with 401 while /healthz answers without; "" if none.
  std::string keyedRequest;
};

class ServerConventionsTest : public ToolConventionsTest {
 protected:
  std::vector<ServerCase> serverCases() {
    const std::string tokenKey = dir_.write("token.key", std::string(kTokenKey) + "\n");
    const std::string adminKey = dir_.write("admin.key", "admin-k3y\n");
    // Port 1 cannot be bound: the server comes up only when --listen on the command line wins.
    const std::string listenInFile = "listen = 127.0.0.1:1\n";
    return {
        {"orvan-signal", ORVAN_SIGNAL_SERVER, {"--token-key-file=" + tokenKey},
         listenInFile + "admin-listen = localhost:0\nadmin-key-file = " + adminKey + "\n",
         "orvan-signal: admin on http://127.0.0.1:", {"--token-key-file=" + tokenKey, "--room-limit=1"},
         "--room-limit must be a whole number from 2 to 10000, not '1'", "--ping-interval=20000",
         "--ping-interval must be seconds from 0 to 3600 (decimals allowed, e.g. 0.5), not '20000'; "
         "for 20000 milliseconds write 20", "GET /rooms HTTP/1.1\r\n\r\n"},
        {"orvan-peerserver", ORVAN_PEER_SERVER, {"--wait-timeout=0.5"}, listenInFile,
         "orvan-peerserver: listening on http://127.0.0.1:", {"--listen=[127.0.0.1]:80"},
         "--listen: brackets hold an IPv6 address, not '127.0.0.1'", "--wait-timeout=30000",
         "--wait-timeout must be seconds from 0.001 to 3600 (decimals allowed, e.g. 0.5), not '30000'; "
         "for 30000 milliseconds write 30", "GET /sign_in?x&device_id=d HTTP/1.0\r\n\r\n"},
        {"orvan-devserver", ORVAN_DEV_SERVER, {"--quiet=false"}, listenInFile,
         "orvan-devserver: listening on http://127.0.0.1:", {"--listen", "127.0.0.1:65536"},
         "--listen: port 65536 is out of range (0 to 65535)", "--write-timeout=30000",
         "--write-timeout must be seconds from 0.001 to 3600 (decimals allowed, e.g. 0.5), not '30000'; "
         "for 30000 milliseconds write 30"},
        {"orvan-account", ORVAN_ACCOUNT_SERVER, {"--db=" + dir_.file("account.db")}, listenInFile,
         "orvan-account: listening on http://127.0.0.1:", {"--login-failures", "0"},
         "--login-failures must be a whole number from 1 to 1000, not '0'", "--idle-timeout=60000",
         "--idle-timeout must be seconds from 0.001 to 3600 (decimals allowed, e.g. 0.5), not '60000'; "
         "for 60000 milliseconds write 60", "GET /vexi/v1/me HTTP/1.1\r\nHost: localhost\r\n\r\n"},
        {"orvan-media", ORVAN_MEDIA, {"--token-key-file=" + tokenKey}, listenInFile,
         "orvan-media: listening on http://127.0.0.1:", {"--max-slots", "35"},
         "--max-slots must be a whole number from 1 to 34, not '35'", "--connect-timeout=30000",
         "--connect-timeout must be seconds from 1 to 3600 (decimals allowed, e.g. 0.5), not '30000'; "
         "for 30000 milliseconds write 30",
         "POST /whip/live/cam HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/sdp\r\n"
         "Content-Length: 5\r\n\r\nv=0\r\n"},
    };
  }
};

TEST_F(ServerConventionsTest, EveryServerFollowsTheSharedCommandLine) {
  for (const ServerCase& c : serverCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(expectSharedFlags(c.name, c.path).find("SIGHUP"), std::string::npos);
    const std::string tryHelp = "\nTry '" + c.name + " --help'.\n";
    const ToolRun refused = run(c.path, c.refused);
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_EQ(refused.err, c.name + ": " + c.refusal + tryHelp);
    std::vector<std::string> millisecondArgs = c.required;
    millisecondArgs.push_back(c.millisecondFlag);
    const ToolRun milliseconds = run(c.path, millisecondArgs);
    EXPECT_EQ(milliseconds.exitCode, 2);
    EXPECT_EQ(milliseconds.err, c.name + ": " + c.millisecondRefusal + tryHelp);
  }
}

TEST_F(ServerConventionsTest, ServersListenOnAHostNameAnswerHealthzAndSurviveSighup) {
  // A log line: UTC timestamp with milliseconds, then the server's name.
  const std::regex sighupLine(R"((^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z orvan-[a-z]+: SIGHUP: )");
  for (const ServerCase& c : serverCases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {c.path, "--config", dir_.write("server.conf", c.config), "--listen=localhost:0"};
    args.insert(args.end(), c.required.begin(), c.required.end());
    const std::string logPath = dir_.file(c.name + ".log");
    orvan::test::ChildProcess server;
    std::string error;
    ASSERT_TRUE(server.spawn(args, logPath, &error)) << error;
    int port = 0;
    server.readLinesUntil(
        [&](const std::string& line) {
          if (line.rfind(c.healthPrefix, 0) == 0) port = std::atoi(line.c_str() + c.healthPrefix.size());
          return port != 0;
        },
        10000);
    ASSERT_NE(port, 0) << orvan::test::ReadFile(logPath);

    const std::string healthz = "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const orvan::test::RawAnswer healthy = orvan::test::RawExchange(port, healthz);
    EXPECT_EQ(healthy.status, 200);
    EXPECT_EQ(healthy.body, "ok\n");
    if (!c.keyedRequest.empty()) EXPECT_EQ(orvan::test::RawExchange(port, c.keyedRequest).status, 401);
    EXPECT_EQ(orvan::test::RawExchange(port, "POST /healthz HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n").status, 405);

    ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
    EXPECT_TRUE(orvan::test::WaitUntil(
        [&] { return std::regex_search(orvan::test::ReadFile(logPath), sighupLine); }))
        << orvan::test::ReadFile(logPath);
    EXPECT_EQ(orvan::test::RawExchange(port, healthz).status, 200) << "gone after SIGHUP";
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

// The media server does not start open by omission: publishing needs its key
// (long enough not to be found by trying) or a deliberate --open-publish.
TEST_F(ToolConventionsTest, MediaServerStartsOnlyWithAKeyOrOpenPublishing) {
  const std::string shortKey = dir_.write("short.key", "0123456789\n");
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  } cases[] = {
      {{}, 2, "orvan-media: give --token-key-file (publishers show a token signed with it) or --open-publish\n"
              "Try 'orvan-media --help'.\n"},
      {{"--open-publish", "--play-needs-token"}, 2,
       "orvan-media: --play-needs-token needs --token-key-file\nTry 'orvan-media --help'.\n"},
      {{"--token-key-file", shortKey}, 1,
       "orvan-media: " + shortKey + " holds a key of 10 bytes; a token key needs at least 16\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun refused = run(ORVAN_MEDIA, args);
    EXPECT_EQ(refused.exitCode, c.exitCode) << refused.err;
    EXPECT_EQ(refused.err, c.err);
  }
}

// Scripts read the application's JSON files with it (scripts/session.sh).
TEST_F(ToolConventionsTest, JsonGetPrintsOneValueOrSaysWhyNot) {
  expectSharedFlags("kestov-json-get", KESTOV_JSON_GET);
  const std::string state = dir_.write(
      "prefs.json", R"({"VexiCaptureHostState":{"online":true,"code":"123456789","list":[1,{"a":"x\ny"}]}})");
  struct Case {
    std::vector<std::string> keys;
    int exitCode;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"VexiCaptureHostState", "code"}, 0, "123456789\n", ""},
      {{"VexiCaptureHostState", "online"}, 0, "true\n", ""},
      {{"VexiCaptureHostState", "list", "1"}, 0, "{\"a\":\"x\\ny\"}\n", ""},
      {{"VexiCaptureHostState", "list", "1", "a"}, 0, "x\ny\n", ""},
      {{"VexiCaptureHostState", "pin"}, 1, "",
       "kestov-json-get: " + state + " holds nothing at VexiCaptureHostState pin\n"},
      {{"VexiCaptureHostState", "list", "2"}, 1, "",
       "kestov-json-get: " + state + " holds nothing at VexiCaptureHostState list 2\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {state};
    args.insert(args.end(), c.keys.begin(), c.keys.end());
    const ToolRun got = run(KESTOV_JSON_GET, args);
    EXPECT_EQ(got.exitCode, c.exitCode) << got.err;
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
  const ToolRun notJson = run(KESTOV_JSON_GET, {dir_.write("broken.json", "{\"a\":")});
  EXPECT_EQ(notJson.exitCode, 1);
  EXPECT_NE(notJson.err.find("is not JSON"), std::string::npos) << notJson.err;
}

}  // namespace
