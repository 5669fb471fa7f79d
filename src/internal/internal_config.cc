#include "internal/internal_config.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "internal/config_problem.h"
#include "internal/webrtc_compat.h"
#include "wire/hmac_hex.h"
#include "wire/json_limits.h"

namespace orvan::internal {
namespace {

using nlohmann::json;

constexpr char kProductFolder[] = "OrvanetSDK";
constexpr char kUserConfigFallback[] = "/.config";
constexpr char kServerSection[] = "server";
constexpr int32_t kDefaultExpireSeconds = 172800;

// The user's folder before the system one: the first file found is the one
// used, so a user's file overrides the system's (the XDG order). A relative
// XDG_CONFIG_HOME is invalid by that convention and ignored.
std::vector<std::string> DefaultLocations(const std::string& systemFolder) {
  const std::string tail = std::string(kProductFolder) + "/" + kInternalConfigFileName;
  std::vector<std::string> locations;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    locations.push_back(std::string(xdg) + "/" + tail);
  } else if (home != nullptr && *home != '\0') {
    locations.push_back(std::string(home) + kUserConfigFallback + "/" + tail);
  }
  locations.push_back(systemFolder + "/" + tail);
  return locations;
}

bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Line and column (both from 1) of the byte the parser stopped at, `offset`
// counted from 1; at the end of the text, the place just after it. A reason
// that quotes nothing from the file.
std::string SyntaxErrorAt(const std::string& text, size_t offset) {
  size_t line = 1;
  size_t column = 1;
  for (size_t i = 0; i + 1 < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "syntax error at line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Decimal text as the C library reads it: leading white space and a sign, then
// digits up to the first other character. No digits, or a value outside 32
// bits, gives nothing.
std::optional<int32_t> ParseDecimalInt(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE) return std::nullopt;
  if (value < std::numeric_limits<int32_t>::min() ||
      value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

// A JSON integer that does not fit 32 bits is absent, never wrapped.
std::optional<int32_t> IntegerValue(const json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
    return static_cast<int32_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<int64_t>();
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
      return std::nullopt;
    }
    return static_cast<int32_t>(v);
  }
  if (value.is_string()) return ParseDecimalInt(value.get<std::string>());
  return std::nullopt;
}

std::string ToLowerAscii(std::string word) {
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return word;
}

void ReadAudioWord(const std::string& word, bool& microphone, bool& desktop) {
  const std::string lower = ToLowerAscii(word);
  if (lower == "microphone" || lower == "mic") microphone = true;
  if (lower == "desktop" || lower == "loopback" || lower == "system") desktop = true;
}

// An address inside this library, for the loader's lookup.
void ModuleAnchor() {}

}  // namespace

InternalConfig& InternalConfig::instance() {
  static InternalConfig* const config = new InternalConfig();
  return *config;
}

InternalConfig::InternalConfig(std::string systemConfigFolder)
    : systemConfigFolder_(std::move(systemConfigFolder)) {}

void InternalConfig::setConfigPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  path_ = path;
  resolved_ = !path.empty();
  cannotOpenReported_ = false;
  RTC_LOG(LS_INFO) << "InternalConfig: path set to '" << path << "'";
}

std::string InternalConfig::configPath() {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

nlohmann::json InternalConfig::loadLocked() {
  if (!resolved_) {
    for (const std::string& candidate : DefaultLocations(systemConfigFolder_)) {
      if (!Exists(candidate)) continue;
      std::string text;
      std::string reason;
      if (ReadSettingsFile(candidate, text, reason)) {
        path_ = candidate;
        RTC_LOG(LS_WARNING) << "InternalConfig: using '" << path_ << "'";
        break;
      }
      ReportSettingsProblem("InternalConfig: cannot read '" + candidate + "': " + reason +
                            "; skipped");
    }
    resolved_ = true;
  }
  if (path_.empty()) return json::object();

  std::string text;
  std::string reason;
  if (!ReadSettingsFile(path_, text, reason)) {
    if (!cannotOpenReported_.exchange(true)) {
      ReportSettingsProblem("InternalConfig: cannot open '" + path_ + "': " + reason +
                            "; its settings are not applied");
    }
    return json::object();
  }
  if (text.empty()) return json::object();
  return ParseLenient(text, path_);
}

std::optional<nlohmann::json> InternalConfig::lookup(const std::string& section,
                                                     const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const json root = loadLocked();
  const json* value = FindMember(root, section, key);
  if (value == nullptr) return std::nullopt;
  return *value;
}

std::optional<std::string> InternalConfig::getString(const std::string& section,
                                                     const std::string& key) {
  const auto value = lookup(section, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> InternalConfig::getBool(const std::string& section, const std::string& key) {
  const auto value = lookup(section, key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<int32_t> InternalConfig::getInt(const std::string& section,
                                              const std::string& key) {
  const auto value = lookup(section, key);
  if (!value) return std::nullopt;
  return IntegerValue(*value);
}

std::optional<std::string> InternalConfig::getStringFor(const std::string& section,
                                                        const std::string& key) {
  if (!section.empty()) {
    auto value = getString(section, key);
    if (value && !value->empty()) return value;
  }
  return getString(kServerSection, key);
}

std::optional<int32_t> InternalConfig::getIntFor(const std::string& section,
                                                 const std::string& key) {
  if (!section.empty()) {
    if (auto value = getInt(section, key)) return value;
  }
  return getInt(kServerSection, key);
}

std::string InternalConfig::nodeType(const std::string& section) {
  return getStringFor(section, "node_type").value_or("");
}

std::string InternalConfig::serverDomain(const std::string& section) {
  return getStringFor(section, "domain").value_or("");
}

std::string InternalConfig::serverKey(const std::string& section) {
  return getStringFor(section, "key").value_or("");
}

int32_t InternalConfig::serverHttpPort(const std::string& section) {
  if (auto port = getIntFor(section, "http_port")) return *port;
  const std::string host = getStringFor(section, "host").value_or("");
  const auto colon = host.find(':');
  if (colon == std::string::npos) return 0;
  return ParseDecimalInt(host.substr(colon + 1)).value_or(0);
}

int32_t InternalConfig::serverExpireSeconds(const std::string& section) {
  const std::string text = getStringFor(section, "expire_seconds").value_or("");
  if (text.empty()) return kDefaultExpireSeconds;
  return ParseDecimalInt(text).value_or(kDefaultExpireSeconds);
}

std::string InternalConfig::proxyAddr() {
  std::string addr = getString("proxy", "addr").value_or("");
  while (!addr.empty() && addr.back() == '/') addr.pop_back();
  return addr;
}

std::optional<std::string> InternalConfig::audioSourceMode() {
  const auto value = lookup("audio", "sources");
  if (!value) return std::nullopt;
  bool microphone = false;
  bool desktop = false;
  if (value->is_string()) {
    ReadAudioWord(value->get<std::string>(), microphone, desktop);
  } else if (value->is_array()) {
    for (const json& element : *value) {
      if (element.is_string()) ReadAudioWord(element.get<std::string>(), microphone, desktop);
    }
  } else {
    return std::nullopt;
  }
  if (microphone && desktop) return "mixed";
  if (desktop) return "desktop";
  if (microphone) return "microphone";
  return std::nullopt;
}

std::optional<bool> InternalConfig::logPersist() {
  std::lock_guard<std::mutex> lock(mutex_);
  const json root = loadLocked();
  if (!root.is_object()) return std::nullopt;
  const auto section = root.find("log");
  if (section == root.end() || !section->is_object() || section->empty()) return std::nullopt;
  for (const char* key : {"enabled", "persist"}) {
    const auto value = section->find(key);
    if (value != section->end() && value->is_boolean()) return value->get<bool>();
  }
  return true;
}

std::string InternalConfig::moduleDir() {
  Dl_info info{};
  link_map* image = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&ModuleAnchor), &info, reinterpret_cast<void**>(&image),
              RTLD_DL_LINKMAP) == 0) {
    return "";
  }
  std::string path = info.dli_fname != nullptr ? info.dli_fname : "";
  // Linked into the program itself, the loader names the image after argv[0],
  // which may be relative or bare; the kernel knows the real file.
  if (image != nullptr && (image->l_name == nullptr || image->l_name[0] == '\0')) {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0) path.assign(exe, static_cast<size_t>(n));
  }
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return path.substr(0, slash);
}

nlohmann::json ParseLenient(const std::string& text, const std::string& path) {
  if (wire::JsonNestedDeeperThan(text, wire::kMaxJsonNesting, wire::JsonComments::kAllowed)) {
    ReportSettingsProblem("InternalConfig: " + path + " nests deeper than " +
                          std::to_string(wire::kMaxJsonNesting) + " levels; its settings are not applied");
    return json::object();
  }
  // A leading byte-order mark is skipped by the parser itself.
  try {
    return json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/true);
  } catch (const json::parse_error& e) {
    // e.what() may quote the text around the error, which can be a key or a
    // password: only the position is reported.
    ReportSettingsProblem("InternalConfig: failed to parse " + path + ": " +
                          SyntaxErrorAt(text, e.byte) + "; its settings are not applied");
  } catch (const json::exception&) {
    ReportSettingsProblem("InternalConfig: failed to parse " + path +
                          ": not valid JSON; its settings are not applied");
  }
  return json::object();
}

const nlohmann::json* FindMember(const nlohmann::json& root, const std::string& section,
                                 const std::string& key) {
  if (!root.is_object()) return nullptr;
  const auto s = root.find(section);
  if (s == root.end() || !s->is_object()) return nullptr;
  const auto k = s->find(key);
  if (k == s->end()) return nullptr;
  return &*k;
}

std::string Md5Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1) return "";
  return wire::HexEncode(digest, length);
}

bool ComputeNginxAuth(const std::string& name, const std::string& key, int64_t lifetimeSeconds,
                      std::string& expiresOut, std::string& tokenOut) {
  if (name.empty() || key.empty()) return false;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  int64_t lifetime = lifetimeSeconds < 0 ? 0 : lifetimeSeconds;
  if (lifetime > std::numeric_limits<int64_t>::max() - now) {
    lifetime = std::numeric_limits<int64_t>::max() - now;
  }
  const std::string expires = std::to_string(now + lifetime);
  const std::string token = Md5Hex(name + expires + key);
  if (token.empty()) return false;
  expiresOut = expires;
  tokenOut = token;
  return true;
}

}  // namespace orvan::internal
