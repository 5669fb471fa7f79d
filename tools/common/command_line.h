// The command line every tool under tools/ shares: long flags from a table
// (`--name value` or `--name=value`), `--help`, `--version`, an optional
// `--config FILE` of `name = value` lines (flags on the command line win),
// one exit-code convention and one form of error message.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "command_option.h"

namespace orvan::internal {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitRuntimeError = 1;
inline constexpr int kExitUsageError = 2;

struct ToolDescription {
  std::string name;      // "orvan-logdump"
  std::string synopsis;  // after the name on the usage line: "[--key PEM] FILE..."
  std::string about;     // what the tool does, printed under the usage line
  std::string notes;     // after the options: environment, outputs, exit details
};

// Arguments that are not flags (after `--`, everything is one).
struct PositionalArguments {
  std::string valueName;  // "FILE"
  size_t min = 0;
  size_t max = 0;
  std::vector<std::string>* out = nullptr;
};

struct CommandLineResult {
  enum class Action { kRun, kHelp, kVersion, kUsageError, kRuntimeError };
  Action action = Action::kRun;
  std::string message;  // the error, for the two error actions
};

// Thread contract: none needed; parse() stores through the options' bindings.
class CommandLine {
 public:
  CommandLine(ToolDescription tool, std::vector<CommandOption> options,
              PositionalArguments positionals = {});

  // Reads argv (and the --config file) into the bound fields. Prints --help
  // and --version to stdout and errors to stderr. Returns the exit code when
  // the tool should stop now, nothing when it should run.
  std::optional<int> parse(int argc, const char* const* argv) const;
  // The same without printing.
  CommandLineResult evaluate(const std::vector<std::string>& arguments) const;

  std::string helpText() const;
  std::string versionText() const;
  // "name: message" and a pointer to --help on stderr; returns kExitUsageError.
  int usageError(const std::string& message) const;
  // "name: message" on stderr; returns kExitRuntimeError.
  int runtimeError(const std::string& message) const;
  const std::string& name() const { return tool_.name; }

 private:
  struct Assignment {
    size_t option;
    std::string value;
    std::string label;  // "--name" or "FILE:LINE: name", to start an error sentence
  };

  // Index of the option named `name` (or an alias), nullopt when unknown.
  std::optional<size_t> find(const std::string& name) const;
  bool readConfig(const std::string& path, std::vector<Assignment>* out, CommandLineResult* result) const;

  ToolDescription tool_;
  std::vector<CommandOption> options_;
  PositionalArguments positionals_;
};

}  // namespace orvan::internal
