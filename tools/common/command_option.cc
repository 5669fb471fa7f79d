#include "command_option.h"

#include <algorithm>
#include <cctype>

#include "wire/terminal_text.h"

namespace orvan::internal {
namespace {

constexpr int kMaxDecimals = 3;  // milliseconds
// Larger values of seconds are refused before they can overflow the count.
constexpr size_t kMaxSecondsDigits = 12;
constexpr size_t kMaxIntegerDigits = 18;

std::string Quoted(const std::string& value) {
  return "'" + wire::EscapeControlBytes(value, wire::LineBreaks::kEscape) + "'";
}

bool AllDigits(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

CommandOption Named(std::string name, std::string valueName, std::string help) {
  CommandOption option;
  option.name = std::move(name);
  option.valueName = std::move(valueName);
  option.help = std::move(help);
  return option;
}

bool ParseInteger(const std::string& text, long long* out) {
  const bool negative = !text.empty() && text.front() == '-';
  const std::string digits = negative ? text.substr(1) : text;
  if (!AllDigits(digits)) return false;
  const size_t firstNonZero = std::min(digits.find_first_not_of('0'), digits.size());
  if (digits.size() - firstNonZero > kMaxIntegerDigits) return false;
  const long long magnitude = std::stoll(digits);
  *out = negative ? -magnitude : magnitude;
  return true;
}

}  // namespace

CommandOption CommandOption::Alias(std::string olderName) && {
  aliases.push_back(std::move(olderName));
  return std::move(*this);
}

CommandOption CommandOption::Required() && {
  required = true;
  return std::move(*this);
}

CommandOption SwitchOption(std::string name, std::string help, bool* out) {
  CommandOption option = Named(std::move(name), "", std::move(help));
  option.apply = [out](const std::string& value, std::string* why) {
    if (value == "true" || value == "yes" || value == "on" || value == "1") {
      *out = true;
    } else if (value == "false" || value == "no" || value == "off" || value == "0") {
      *out = false;
    } else {
      *why = "must be true or false, not " + Quoted(value);
      return false;
    }
    return true;
  };
  return option;
}

CommandOption TextOption(std::string name, std::string valueName, std::string help, std::string* out) {
  CommandOption option = Named(std::move(name), std::move(valueName), std::move(help));
  const std::string shown = option.valueName;
  option.apply = [out, shown](const std::string& value, std::string* why) {
    if (value.empty()) {
      *why = "needs a " + shown;
      return false;
    }
    *out = value;
    return true;
  };
  return option;
}

CommandOption ListOption(std::string name, std::string valueName, std::string help,
                         std::vector<std::string>* out) {
  CommandOption option = Named(std::move(name), std::move(valueName), std::move(help));
  option.repeatable = true;
  const std::string shown = option.valueName;
  option.apply = [out, shown](const std::string& value, std::string* why) {
    if (value.empty()) {
      *why = "needs a " + shown;
      return false;
    }
    out->push_back(value);
    return true;
  };
  return option;
}

CommandOption ChoiceOption(std::string name, std::string help, std::vector<std::string> choices,
                           std::string* out) {
  std::string valueName;
  for (const std::string& choice : choices) valueName += (valueName.empty() ? "" : "|") + choice;
  CommandOption option = Named(std::move(name), std::move(valueName), std::move(help));
  option.apply = [out, choices](const std::string& value, std::string* why) {
    if (std::find(choices.begin(), choices.end(), value) == choices.end()) {
      std::string list;
      for (const std::string& choice : choices) list += (list.empty() ? "" : ", ") + choice;
      *why = "must be one of " + list + ", not " + Quoted(value);
      return false;
    }
    *out = value;
    return true;
  };
  return option;
}

CommandOption IntegerOption(std::string name, std::string valueName, std::string help, long long min,
                            long long max, std::function<void(long long)> store) {
  CommandOption option = Named(std::move(name), std::move(valueName), std::move(help));
  option.apply = [min, max, store](const std::string& value, std::string* why) {
    long long number = 0;
    if (!ParseInteger(value, &number) || number < min || number > max) {
      *why = "must be a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
             ", not " + Quoted(value);
      return false;
    }
    store(number);
    return true;
  };
  return option;
}

bool ParseSeconds(const std::string& text, std::chrono::milliseconds* out) {
  const size_t dot = text.find('.');
  const std::string whole = text.substr(0, dot);
  const std::string fraction = dot == std::string::npos ? std::string() : text.substr(dot + 1);
  if (!AllDigits(whole) || (dot != std::string::npos && !AllDigits(fraction)) ||
      fraction.size() > kMaxDecimals) {
    return false;
  }
  const size_t firstNonZero = std::min(whole.find_first_not_of('0'), whole.size());
  if (whole.size() - firstNonZero > kMaxSecondsDigits) return false;
  long long millis = std::stoll(whole) * 1000;
  if (!fraction.empty()) millis += std::stoll((fraction + "00").substr(0, kMaxDecimals));
  *out = std::chrono::milliseconds(millis);
  return true;
}

std::string FormatSeconds(std::chrono::milliseconds value) {
  const long long millis = value.count();
  std::string text = std::to_string(millis / 1000);
  if (millis % 1000 != 0) {
    std::string fraction = std::to_string(1000 + millis % 1000).substr(1);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text;
}

CommandOption SecondsOption(std::string name, std::string help, std::chrono::milliseconds min,
                            std::chrono::milliseconds max, std::chrono::milliseconds* out) {
  return SecondsOption(std::move(name), std::move(help), min, max,
                       [out](std::chrono::milliseconds value) { *out = value; });
}

CommandOption SecondsOption(std::string name, std::string help, std::chrono::milliseconds min,
                            std::chrono::milliseconds max,
                            std::function<void(std::chrono::milliseconds)> store) {
  CommandOption option = Named(std::move(name), "SECONDS", std::move(help));
  option.apply = [min, max, store](const std::string& value, std::string* why) {
    std::chrono::milliseconds duration{};
    const bool parsed = ParseSeconds(value, &duration);
    if (!parsed || duration < min || duration > max) {
      *why = "must be seconds from " + FormatSeconds(min) + " to " + FormatSeconds(max) +
             " (decimals allowed, e.g. 0.5), not " + Quoted(value);
      // A whole number too large as seconds may have been written as milliseconds.
      const std::chrono::milliseconds asMillis = duration / 1000;
      if (parsed && AllDigits(value) && duration > max && asMillis >= min && asMillis <= max) {
        *why += "; for " + value + " milliseconds write " + FormatSeconds(asMillis);
      }
      return false;
    }
    store(duration);
    return true;
  };
  return option;
}

}  // namespace orvan::internal
