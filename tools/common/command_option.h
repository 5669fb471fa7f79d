// One row of a tool's option table: a long flag, how its value reads and
// where it is stored. The factories below bind a flag to a field of the tool's
// own settings struct, so a tool keeps its struct and only lists its flags.
#pragma once

#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace orvan::internal {

struct CommandOption {
  std::string name;                  // without dashes: "listen"
  std::vector<std::string> aliases;  // older names that still work: "key-file"
  std::string valueName;             // "HOST:PORT"; empty for a switch (no value)
  std::string help;                  // '\n' starts another help line
  bool required = false;
  bool repeatable = false;  // every occurrence adds a value (else the last one wins)
  // Stores `value` (a switch gets "true" or "false"), or returns false with
  // `why` finishing the sentence "--name ...", e.g. "must be a number from 1 to 9, not 'x'".
  std::function<bool(const std::string& value, std::string* why)> apply;

  CommandOption Alias(std::string olderName) &&;
  CommandOption Required() &&;
};

// A switch: `--name` (or `--name=true|false`) on the command line, `name = true|false`
// in a configuration file.
CommandOption SwitchOption(std::string name, std::string help, bool* out);
// Any non-empty text.
CommandOption TextOption(std::string name, std::string valueName, std::string help, std::string* out);
// Repeatable; each value appended.
CommandOption ListOption(std::string name, std::string valueName, std::string help,
                         std::vector<std::string>* out);
// One of `choices`.
CommandOption ChoiceOption(std::string name, std::string help, std::vector<std::string> choices,
                           std::string* out);
// A whole number from `min` to `max`.
CommandOption IntegerOption(std::string name, std::string valueName, std::string help, long long min,
                            long long max, std::function<void(long long)> store);
template <typename T>
CommandOption IntegerOption(std::string name, std::string valueName, std::string help, long long min,
                            long long max, T* out) {
  static_assert(std::is_integral<T>::value, "a whole-number field");
  return IntegerOption(std::move(name), std::move(valueName), std::move(help), min, max,
                       [out](long long value) { *out = static_cast<T>(value); });
}
// A duration: seconds, decimals allowed down to milliseconds ("0.5", "30").
// Durations are written this way on every tool.
CommandOption SecondsOption(std::string name, std::string help, std::chrono::milliseconds min,
                            std::chrono::milliseconds max,
                            std::function<void(std::chrono::milliseconds)> store);
CommandOption SecondsOption(std::string name, std::string help, std::chrono::milliseconds min,
                            std::chrono::milliseconds max, std::chrono::milliseconds* out);

// Parses the seconds form of SecondsOption; false when it is not one.
bool ParseSeconds(const std::string& text, std::chrono::milliseconds* out);
// Seconds as a flag would take them: "0.5", "30".
std::string FormatSeconds(std::chrono::milliseconds value);

}  // namespace orvan::internal
