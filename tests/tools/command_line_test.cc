// The shared command line of tools/ (tools/common): flags from a table,
// --config files, durations, refusals that name the flag and the range.
#include "command_line.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "config_file.h"
#include "support/temp_dir.h"

namespace orvan::internal {
namespace {

using namespace std::chrono_literals;
using Action = CommandLineResult::Action;
using orvan::test::TempDir;

struct Settings {
  std::string listen = "127.0.0.1:8787";
  std::string keyFile;
  std::vector<std::string> turnUris;
  int roomLimit = 16;
  std::chrono::milliseconds idleTimeout = 30s;
  std::string mode = "interactive";
  bool verbose = false;
  std::vector<std::string> files;
};

CommandLine MakeCommandLine(Settings* s, size_t minFiles = 0) {
  return CommandLine({"orvan-example", "[options] [FILE...]", "Does nothing.", "Notes here."},
                     {TextOption("listen", "HOST:PORT", "where to listen", &s->listen),
                      TextOption("token-key-file", "PATH", "the key", &s->keyFile).Alias("key-file"),
                      ListOption("turn-uri", "URI", "a TURN server\n(repeatable)", &s->turnUris),
                      IntegerOption("room-limit", "N", "members", 2, 10000, &s->roomLimit),
                      SecondsOption("idle-timeout", "seat kept", 0s, 86400s, &s->idleTimeout),
                      ChoiceOption("mode", "how", {"interactive", "view"}, &s->mode),
                      SwitchOption("verbose", "more lines", &s->verbose)},
                     {"FILE", minFiles, 2, &s->files});
}

TEST(CommandLineTest, FlagsTakeTheirValueEitherWayAndStoreIt) {
  Settings s;
  const CommandLineResult result = MakeCommandLine(&s).evaluate(
      {"--listen=[::1]:0", "--key-file", "k.key", "--turn-uri", "turn:a", "--turn-uri=turn:b",
       "--room-limit=3", "--room-limit", "5", "--idle-timeout", "0.25", "--mode=view", "--verbose",
       "a.log", "--", "--not-a-flag"});
  ASSERT_EQ(result.action, Action::kRun) << result.message;
  EXPECT_EQ(s.listen, "[::1]:0");
  EXPECT_EQ(s.keyFile, "k.key");
  EXPECT_EQ(s.turnUris, (std::vector<std::string>{"turn:a", "turn:b"}));
  EXPECT_EQ(s.roomLimit, 5);
  EXPECT_EQ(s.idleTimeout, 250ms);
  EXPECT_EQ(s.mode, "view");
  EXPECT_TRUE(s.verbose);
  EXPECT_EQ(s.files, (std::vector<std::string>{"a.log", "--not-a-flag"}));
}

TEST(CommandLineTest, RefusalsNameTheFlagAndWhatItAccepts) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--bogus", "1"}, "unknown option '--bogus'"},
      {{"-x"}, "unknown option '-x'"},
      {{"--listen"}, "--listen needs a HOST:PORT"},
      {{"--listen="}, "--listen needs a HOST:PORT"},
      {{"--verbose=2"}, "--verbose must be true or false, not '2'"},
      {{"--room-limit", "1"}, "--room-limit must be a whole number from 2 to 10000, not '1'"},
      {{"--room-limit=5x"}, "--room-limit must be a whole number from 2 to 10000, not '5x'"},
      {{"--room-limit=99999999999999999999"},
       "--room-limit must be a whole number from 2 to 10000, not '99999999999999999999'"},
      {{"--idle-timeout=-1"},
       "--idle-timeout must be seconds from 0 to 86400 (decimals allowed, e.g. 0.5), not '-1'"},
      {{"--idle-timeout=86400.5"},
       "--idle-timeout must be seconds from 0 to 86400 (decimals allowed, e.g. 0.5), not '86400.5'"},
      {{"--mode", "edit\x1b[2J"}, "--mode must be one of interactive, view, not 'edit\\x1b[2J'"},
      {{"--help=1"}, "--help takes no value"},
      {{"a", "b", "c"}, "unexpected argument 'c'"},
      {{"--config"}, "--config needs a FILE"},
      {{"--config=a", "--config=b"}, "--config is given twice"},
  };
  for (const Case& c : cases) {
    Settings s;
    const CommandLineResult result = MakeCommandLine(&s).evaluate(c.args);
    EXPECT_EQ(result.action, Action::kUsageError) << c.args[0];
    EXPECT_EQ(result.message, c.message);
  }
  Settings s;
  EXPECT_EQ(MakeCommandLine(&s, 1).evaluate({}).message, "no FILE given");
  CommandLine required({"t", "", "", ""}, {TextOption("vhost", "V", "", &s.mode).Required()});
  EXPECT_EQ(required.evaluate({}).message, "--vhost is required");
}

TEST(CommandLineTest, DurationsAreSecondsWithUpToThreeDecimals) {
  struct Accepted {
    const char* text;
    long long millis;
    const char* formatted;
  };
  const Accepted accepted[] = {{"0", 0, "0"},         {"30", 30000, "30"},    {"0.5", 500, "0.5"},
                               {"1.25", 1250, "1.25"}, {"0.001", 1, "0.001"}, {"007.50", 7500, "7.5"}};
  for (const Accepted& a : accepted) {
    std::chrono::milliseconds value{};
    EXPECT_TRUE(ParseSeconds(a.text, &value)) << a.text;
    EXPECT_EQ(value.count(), a.millis) << a.text;
    EXPECT_EQ(FormatSeconds(value), a.formatted);
  }
  for (const char* refused : {"", "-1", "+1", ".5", "1.", "1e3", "0.0005", "1,5", " 1", "1 s",
                              "9999999999999"}) {
    std::chrono::milliseconds value{};
    EXPECT_FALSE(ParseSeconds(refused, &value)) << refused;
  }
}

TEST(CommandLineTest, HelpAndVersionStopTheRunAndTheHelpStatesTheConventions) {
  Settings s;
  const CommandLine cli = MakeCommandLine(&s);
  EXPECT_EQ(cli.evaluate({"--listen", "x", "--help", "--bogus"}).action, Action::kHelp);
  EXPECT_EQ(cli.evaluate({"-h"}).action, Action::kHelp);
  EXPECT_EQ(cli.evaluate({"--version"}).action, Action::kVersion);
  EXPECT_EQ(cli.versionText(), std::string("orvan-example ") + ORVAN_PROJECT_VERSION + " (OrvanetSDK)\n");
  const std::string help = cli.helpText();
  for (const char* part : {"Usage: orvan-example [options] [FILE...]\n\nDoes nothing.\n",
                           "  --listen HOST:PORT       where to listen\n",
                           "  --turn-uri URI           a TURN server\n                           (repeatable)\n",
                           "(--key-file: its older name, still accepted)",
                           "  --mode interactive|view  how\n", "  --verbose                more lines\n",
                           "  --config FILE", "  --version", "Notes here.\n",
                           "\nExit codes: 0 success, 1 runtime error, 2 usage error.\n"}) {
    EXPECT_NE(help.find(part), std::string::npos) << part << "\n" << help;
  }
}

TEST(CommandLineTest, ConfigFileUsesTheFlagNamesAndTheCommandLineWins) {
  TempDir dir;
  const std::string config = dir.write("tool.conf",
                                       "# settings of the example\n"
                                       "\n"
                                       "  listen = 0.0.0.0:9000  \r\n"
                                       "key-file=/etc/k#1\n"
                                       "turn-uri = turn:file1\n"
                                       "turn-uri = turn:file2\n"
                                       "idle-timeout = 1.5\n"
                                       "verbose = true\n"
                                       "mode = view\n");
  Settings fileOnly;
  ASSERT_EQ(MakeCommandLine(&fileOnly).evaluate({"--config", config}).action, Action::kRun);
  EXPECT_EQ(fileOnly.listen, "0.0.0.0:9000");
  EXPECT_EQ(fileOnly.keyFile, "/etc/k#1");
  EXPECT_EQ(fileOnly.turnUris, (std::vector<std::string>{"turn:file1", "turn:file2"}));
  EXPECT_EQ(fileOnly.idleTimeout, 1500ms);
  EXPECT_TRUE(fileOnly.verbose);
  EXPECT_EQ(fileOnly.mode, "view");

  Settings both;
  const CommandLineResult result = MakeCommandLine(&both).evaluate(
      {"--turn-uri=turn:cli", "--config=" + config, "--listen", "127.0.0.1:1", "--token-key-file", "cli.key",
       "--verbose=false"});
  ASSERT_EQ(result.action, Action::kRun) << result.message;
  EXPECT_EQ(both.listen, "127.0.0.1:1");
  EXPECT_EQ(both.keyFile, "cli.key");
  EXPECT_EQ(both.turnUris, std::vector<std::string>{"turn:cli"});
  EXPECT_FALSE(both.verbose);
  EXPECT_EQ(both.idleTimeout, 1500ms);

  struct Case {
    std::string text;
    Action action;
    std::string message;  // CONFIG stands for the file's path
  };
  const Case cases[] = {
      {"listen 127.0.0.1:1\n", Action::kUsageError, "CONFIG: line 1: expected name = value"},
      {"# c\n= x\n", Action::kUsageError, "CONFIG: line 2: expected name = value"},
      {"--listen = x\n", Action::kUsageError, "CONFIG: line 1: unknown setting '--listen'"},
      {"config = other.conf\n", Action::kUsageError, "CONFIG: line 1: unknown setting 'config'"},
      {"\n\nroom-limit = 1\n", Action::kUsageError,
       "CONFIG: line 3: room-limit must be a whole number from 2 to 10000, not '1'"},
      {"verbose = maybe\n", Action::kUsageError, "CONFIG: line 1: verbose must be true or false, not 'maybe'"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.write("bad.conf", c.text);
    Settings s;
    const CommandLineResult bad = MakeCommandLine(&s).evaluate({"--config", path});
    EXPECT_EQ(bad.action, c.action) << c.text;
    std::string message = c.message;
    message.replace(0, 6, path);
    EXPECT_EQ(bad.message, message);
  }
  Settings s;
  const CommandLineResult missing = MakeCommandLine(&s).evaluate({"--config", dir.file("none.conf")});
  EXPECT_EQ(missing.action, Action::kRuntimeError);
  EXPECT_EQ(missing.message, "--config: cannot read " + dir.file("none.conf") + ": No such file or directory");
  EXPECT_EQ(MakeCommandLine(&s).evaluate({"--config", dir.path()}).message, "--config: " + dir.path() + " is a folder");
}

}  // namespace
}  // namespace orvan::internal
