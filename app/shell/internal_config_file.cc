#include "shell/internal_config_file.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "files/user_file.h"
#include "wire/json_limits.h"

namespace kestov {

std::string StripJsonComments(std::string_view text) {
  enum class State { kNormal, kString, kLineComment, kBlockComment };
  State state = State::kNormal;
  std::string out;
  out.reserve(text.size());
  // Where a comma was copied in normal state, while only white space and
  // comments followed it: it is dropped if a "}" or "]" comes next. Done in
  // the scanner, not over the whole text, so that ", }" inside a string stays.
  size_t open_comma = std::string::npos;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    switch (state) {
      case State::kNormal:
        if (c == '/' && next == '/') {
          state = State::kLineComment;
          ++i;
        } else if (c == '/' && next == '*') {
          state = State::kBlockComment;
          ++i;
        } else {
          if ((c == '}' || c == ']') && open_comma != std::string::npos) out.erase(open_comma, 1);
          if (c == ',') {
            open_comma = out.size();
          } else if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
            open_comma = std::string::npos;
          }
          out.push_back(c);
          if (c == '"') {
            state = State::kString;
            escaped = false;
          }
        }
        break;
      case State::kString:
        out.push_back(c);
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          state = State::kNormal;
        }
        break;
      case State::kLineComment:
        if (c == '\n') {
          out.push_back(c);
          state = State::kNormal;
        }
        break;
      case State::kBlockComment:
        if (c == '*' && next == '/') {
          state = State::kNormal;
          ++i;
        }
        break;
    }
  }
  return out;
}

ParsedConfig ParseInternalConfigText(std::string_view text) {
  ParsedConfig result;
  if (text.empty()) return result;
  const std::string plain = StripJsonComments(text);
  if (orvan::wire::JsonNestedDeeperThan(plain)) {
    result.error = "嵌套超过 " + std::to_string(orvan::wire::kMaxJsonNesting) + " 层";
    return result;
  }
  try {
    nlohmann::json parsed = nlohmann::json::parse(plain);
    if (parsed.is_object())
      result.object = std::move(parsed);
    else
      result.error = "格式不是对象";
  } catch (const nlohmann::json::exception& e) {
    result.error = e.what();
  }
  return result;
}

std::string DefaultInternalConfigPath() {
  const char* env = std::getenv(kInternalConfigEnv);
  if (env && *env) return env;
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n > 0) {
    std::string exe(buffer, static_cast<size_t>(n));
    std::string candidate = exe.substr(0, exe.rfind('/') + 1) + kInternalConfigFileName;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
  }
  return {};
}

std::optional<nlohmann::json> InternalConfigSection(const std::string& section) {
  std::string path = DefaultInternalConfigPath();
  if (path.empty()) return std::nullopt;
  const std::optional<std::string> text = ReadUserFile(path);
  if (!text) return std::nullopt;
  ParsedConfig parsed = ParseInternalConfigText(*text);
  if (!parsed.object) return std::nullopt;
  auto it = parsed.object->find(section);
  if (it == parsed.object->end() || !it->is_object()) return std::nullopt;
  return *it;
}

}  // namespace kestov
