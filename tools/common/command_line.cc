#include "command_line.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "config_file.h"
#include "input_file.h"
#include "wire/terminal_text.h"

#ifndef ORVAN_TOOLS_VERSION
#error "ORVAN_TOOLS_VERSION is set by tools/common/CMakeLists.txt from the project version"
#endif

namespace orvan::internal {
namespace {

constexpr char kExitCodeLine[] = "Exit codes: 0 success, 1 runtime error, 2 usage error.\n";
constexpr size_t kMaxConfigBytes = 1 << 20;
constexpr size_t kMaxFlagColumn = 30;

using Action = CommandLineResult::Action;

std::string Quoted(const std::string& value) {
  return "'" + wire::EscapeControlBytes(value, wire::LineBreaks::kEscape) + "'";
}

CommandLineResult Usage(std::string message) { return {Action::kUsageError, std::move(message)}; }

struct HelpRow {
  std::string flag;
  std::string help;
};

void AppendRows(const std::vector<HelpRow>& rows, std::string* out) {
  size_t column = 0;
  for (const HelpRow& row : rows) column = std::max(column, row.flag.size());
  column = std::min(column, kMaxFlagColumn) + 2;
  for (const HelpRow& row : rows) {
    *out += row.flag;
    size_t start = 0;
    bool first = true;
    do {
      const size_t end = std::min(row.help.find('\n', start), row.help.size());
      const size_t used = first ? row.flag.size() : 0;
      if (used >= column) {
        *out += "\n";
        *out += std::string(column, ' ');
      } else {
        *out += std::string(column - used, ' ');
      }
      *out += row.help.substr(start, end - start) + "\n";
      start = end + 1;
      first = false;
    } while (start < row.help.size());
  }
}

std::string WithNewline(std::string text) {
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

}  // namespace

CommandLine::CommandLine(ToolDescription tool, std::vector<CommandOption> options,
                         PositionalArguments positionals)
    : tool_(std::move(tool)), options_(std::move(options)), positionals_(std::move(positionals)) {}

std::optional<size_t> CommandLine::find(const std::string& name) const {
  for (size_t i = 0; i < options_.size(); ++i) {
    const CommandOption& option = options_[i];
    if (option.name == name ||
        std::find(option.aliases.begin(), option.aliases.end(), name) != option.aliases.end()) {
      return i;
    }
  }
  return std::nullopt;
}

bool CommandLine::readConfig(const std::string& path, std::vector<Assignment>* out,
                             CommandLineResult* result) const {
  InputFileRules rules;
  rules.acceptPipes = true;
  rules.maxBytes = kMaxConfigBytes;
  std::string text;
  std::string error;
  if (!ReadInputFile(path, rules, &text, &error)) {
    *result = {Action::kRuntimeError, "--config: " + error};
    return false;
  }
  std::vector<ConfigEntry> entries;
  if (!ParseConfigText(text, &entries, &error)) {
    *result = Usage(path + ": " + error);
    return false;
  }
  for (const ConfigEntry& entry : entries) {
    const std::string where = path + ": line " + std::to_string(entry.line) + ": ";
    const std::optional<size_t> index = find(entry.name);
    if (!index) {
      *result = Usage(where + "unknown setting " + Quoted(entry.name));
      return false;
    }
    out->push_back({*index, entry.value, where + entry.name});
  }
  return true;
}

CommandLineResult CommandLine::evaluate(const std::vector<std::string>& arguments) const {
  std::vector<Assignment> fromArguments;
  std::vector<std::string> positionals;
  std::optional<std::string> configPath;
  bool optionsEnded = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      positionals.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") return {Action::kHelp, {}};
    if (arg == "--version") return {Action::kVersion, {}};
    const size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    const bool inlineValue = equals != std::string::npos;
    if (name.compare(0, 2, "--") != 0 || name.size() == 2) return Usage("unknown option " + Quoted(arg));
    if (name == "--help" || name == "--version") return Usage(name + " takes no value");
    if (name == "--config") {
      if (!inlineValue && i + 1 >= arguments.size()) return Usage("--config needs a FILE");
      std::string value = inlineValue ? arg.substr(equals + 1) : arguments[++i];
      if (value.empty()) return Usage("--config needs a FILE");
      if (configPath) return Usage("--config is given twice");
      configPath = std::move(value);
      continue;
    }
    const std::optional<size_t> index = find(name.substr(2));
    if (!index) return Usage("unknown option " + Quoted(name));
    const CommandOption& option = options_[*index];
    std::string value;
    if (option.valueName.empty()) {
      // `--name=false` lets the command line switch off what a --config file switched on.
      value = inlineValue ? arg.substr(equals + 1) : "true";
    } else if (inlineValue) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < arguments.size()) {
      value = arguments[++i];
    } else {
      return Usage(name + " needs a " + option.valueName);
    }
    fromArguments.push_back({*index, std::move(value), name});
  }

  if (positionals.size() > positionals_.max) {
    return Usage("unexpected argument " + Quoted(positionals[positionals_.max]));
  }
  if (positionals.size() < positionals_.min) return Usage("no " + positionals_.valueName + " given");

  std::vector<Assignment> fromConfig;
  CommandLineResult failure;
  if (configPath && !readConfig(*configPath, &fromConfig, &failure)) return failure;

  // The command line wins: a flag given there replaces every line of the file
  // that names it (repeatable flags included).
  std::set<size_t> onCommandLine;
  for (const Assignment& a : fromArguments) onCommandLine.insert(a.option);
  std::set<size_t> given = onCommandLine;
  std::vector<const Assignment*> ordered;
  for (const Assignment& a : fromConfig) {
    if (onCommandLine.count(a.option) == 0) ordered.push_back(&a);
    given.insert(a.option);
  }
  for (const Assignment& a : fromArguments) ordered.push_back(&a);
  for (const Assignment* a : ordered) {
    std::string why;
    if (!options_[a->option].apply(a->value, &why)) return Usage(a->label + " " + why);
  }
  for (size_t i = 0; i < options_.size(); ++i) {
    if (options_[i].required && given.count(i) == 0) return Usage("--" + options_[i].name + " is required");
  }
  if (positionals_.out) *positionals_.out = std::move(positionals);
  return {Action::kRun, {}};
}

std::optional<int> CommandLine::parse(int argc, const char* const* argv) const {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  const CommandLineResult result = evaluate(arguments);
  switch (result.action) {
    case Action::kRun:
      return std::nullopt;
    case Action::kHelp:
      std::fputs(helpText().c_str(), stdout);
      return kExitSuccess;
    case Action::kVersion:
      std::fputs(versionText().c_str(), stdout);
      return kExitSuccess;
    case Action::kUsageError:
      return usageError(result.message);
    case Action::kRuntimeError:
      return runtimeError(result.message);
  }
  return kExitRuntimeError;
}

std::string CommandLine::helpText() const {
  std::string text = "Usage: " + tool_.name + " " + tool_.synopsis + "\n";
  if (!tool_.about.empty()) text += "\n" + WithNewline(tool_.about);
  std::vector<HelpRow> rows;
  for (const CommandOption& option : options_) {
    HelpRow row{"  --" + option.name + (option.valueName.empty() ? "" : " " + option.valueName),
                option.help};
    for (const std::string& alias : option.aliases) {
      row.help += "\n(--" + alias + ": its older name, still accepted)";
    }
    rows.push_back(std::move(row));
  }
  rows.push_back({"  --config FILE",
                  "read settings from FILE: 'name = value' lines, names as the\n"
                  "flags without dashes, '#' starts a comment line, switches\n"
                  "take true or false; flags given on the command line win\n"
                  "(--switch=false turns off a switch the file turned on)"});
  rows.push_back({"  --help", "show this text"});
  rows.push_back({"  --version", "show the version"});
  text += "\nOptions:\n";
  AppendRows(rows, &text);
  if (!tool_.notes.empty()) text += "\n" + WithNewline(tool_.notes);
  text += "\n";
  text += kExitCodeLine;
  return text;
}

std::string CommandLine::versionText() const {
  return tool_.name + " " + ORVAN_TOOLS_VERSION + " (OrvanetSDK)\n";
}

int CommandLine::usageError(const std::string& message) const {
  std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", tool_.name.c_str(), message.c_str(), tool_.name.c_str());
  return kExitUsageError;
}

int CommandLine::runtimeError(const std::string& message) const {
  std::fprintf(stderr, "%s: %s\n", tool_.name.c_str(), message.c_str());
  return kExitRuntimeError;
}

}  // namespace orvan::internal
