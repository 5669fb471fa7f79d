#include "config_file.h"

namespace orvan::internal {
namespace {

constexpr char kBlanks[] = " \t\r";

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

bool ParseConfigText(const std::string& text, std::vector<ConfigEntry>* entries, std::string* error) {
  std::vector<ConfigEntry> parsed;
  size_t start = 0;
  for (int lineNumber = 1; start < text.size(); ++lineNumber) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = Trimmed(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    const size_t equals = line.find('=');
    const std::string name = equals == std::string::npos ? std::string() : Trimmed(line.substr(0, equals));
    if (name.empty()) {
      *error = "line " + std::to_string(lineNumber) + ": expected name = value";
      return false;
    }
    parsed.push_back({name, Trimmed(line.substr(equals + 1)), lineNumber});
  }
  *entries = std::move(parsed);
  return true;
}

}  // namespace orvan::internal
