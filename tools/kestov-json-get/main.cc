// kestov-json-get: prints one value of a JSON file, so that scripts read the
// application's state (preferences, session reports) without an interpreter.
// See README.md.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_line.h"
#include "input_file.h"
#include "wire/json_limits.h"

namespace {

using namespace orvan::internal;

// Preferences and reports are small; a larger file is refused.
constexpr size_t kMaxFileBytes = 64 << 20;

CommandLine MakeCommandLine(std::vector<std::string>* arguments) {
  return CommandLine(
      {"kestov-json-get", "FILE [KEY]...",
       "Prints the value of the JSON file FILE that the KEYs lead to: each KEY names a member of an\n"
       "object, or, a whole number, an element of an array. A string is printed as its text, any\n"
       "other value as compact JSON, one line either way. Without a KEY, the whole file.",
       "Exit status 1 also when FILE is not JSON (or nests deeper than 64 levels) or holds nothing\n"
       "where the KEYs lead; nothing is printed on stdout then."},
      {}, {"FILE [KEY]", 1, 1000, arguments});
}

// The element `key` names in `value`; nothing when there is none.
const nlohmann::json* Step(const nlohmann::json& value, const std::string& key) {
  if (value.is_object()) {
    const auto member = value.find(key);
    return member == value.end() ? nullptr : &*member;
  }
  if (!value.is_array() || key.empty() || key.find_first_not_of("0123456789") != std::string::npos ||
      key.size() > 9) {
    return nullptr;
  }
  const size_t index = std::stoul(key);
  return index < value.size() ? &value[index] : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments;
  const CommandLine cli = MakeCommandLine(&arguments);
  if (std::optional<int> exitCode = cli.parse(argc, argv)) return *exitCode;
  const std::string& path = arguments.front();
  std::string text, error;
  if (!ReadInputFile(path, {false, kMaxFileBytes}, &text, &error)) return cli.runtimeError(error);
  const nlohmann::json document = orvan::wire::ParseJsonBounded(text);
  if (document.is_discarded()) return cli.runtimeError(path + " is not JSON (or nests deeper than 64 levels)");
  const nlohmann::json* value = &document;
  std::string walked;
  for (size_t i = 1; i < arguments.size(); ++i) {
    walked += (walked.empty() ? "" : " ") + arguments[i];
    value = Step(*value, arguments[i]);
    if (value == nullptr) return cli.runtimeError(path + " holds nothing at " + walked);
  }
  std::cout << (value->is_string() ? value->get<std::string>()
                                   : value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
            << "\n";
  return kExitSuccess;
}
