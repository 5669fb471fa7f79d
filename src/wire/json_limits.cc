#include "wire/json_limits.h"

namespace orvan::wire {

bool JsonNestedDeeperThan(std::string_view text, int maxDepth, JsonComments comments) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (comments == JsonComments::kAllowed && c == '/' && i + 1 < text.size()) {
      if (text[i + 1] == '/') {
        const size_t end = text.find('\n', i);
        if (end == std::string_view::npos) break;
        i = end;
        continue;
      }
      if (text[i + 1] == '*') {
        const size_t end = text.find("*/", i + 2);
        if (end == std::string_view::npos) break;
        i = end + 1;
        continue;
      }
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > maxDepth) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

nlohmann::json ParseJsonBounded(std::string_view text, int maxDepth) {
  if (JsonNestedDeeperThan(text, maxDepth)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace orvan::wire
