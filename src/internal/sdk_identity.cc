#include "internal/sdk_identity.h"

#include "internal/install_id_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "orvan/sdk_version.h"
#include "wire/json_limits.h"
#include "wire/utf8_text.h"

namespace orvan::qoe {
namespace {

constexpr char kProductFolder[] = "OrvanetSDK";
constexpr char kUserDefaultsFileName[] = "user_defaults.json";
constexpr char kCpuModelKey[] = "model name";
constexpr char kOsVersionKey[] = "VERSION_ID";
constexpr int kOsVersionParts = 3;
constexpr char kUnknownAppVersion[] = "unknown";
// The kernel keeps 15 bytes of a process name, cutting through a character
// where it falls.
constexpr size_t kProcessNameBytes = 15;

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  const size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

// The name without the start of a character the kernel's cut left at its end.
std::string WithoutCutCharacter(const std::string& name) {
  if (name.size() != kProcessNameBytes) return name;
  size_t start = name.size();
  while (start > 0 && name.size() - start < 4 && (static_cast<unsigned char>(name[start - 1]) & 0xc0) == 0x80) --start;
  if (start == 0) return name;
  --start;
  const auto lead = static_cast<unsigned char>(name[start]);
  uint32_t codePoint = 0;
  if (lead < 0xc0 || wire::Utf8SequenceLength(name, start, &codePoint) != 0) return name;
  return name.substr(0, start);
}

std::string CollapseWhiteSpace(const std::string& text) {
  std::string out;
  bool pendingSpace = false;
  for (unsigned char c : Trim(text)) {
    if (std::isspace(c)) {
      pendingSpace = true;
      continue;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// The value of the first "key<sep>value" line whose trimmed key is `key`.
std::string ValueOfLine(const std::string& text, const std::string& key, char separator) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const size_t sep = line.find(separator);
    if (sep != std::string::npos && Trim(line.substr(0, sep)) == key) return Trim(line.substr(sep + 1));
    start = end + 1;
  }
  return {};
}

std::string Unquote(const std::string& text) {
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// "12" -> "12.0.0", "22.04" -> "22.4.0"; anything but dotted numbers gives "".
std::string ToMajorMinorPatch(const std::string& version) {
  std::vector<unsigned long> parts;
  size_t start = 0;
  while (start <= version.size() && parts.size() < kOsVersionParts) {
    size_t end = version.find('.', start);
    if (end == std::string::npos) end = version.size();
    const std::string part = version.substr(start, end - start);
    if (part.empty() || part.size() > 9 || !std::all_of(part.begin(), part.end(), ::isdigit)) return {};
    parts.push_back(std::stoul(part));
    start = end + 1;
  }
  while (parts.size() < kOsVersionParts) parts.push_back(0);
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

// The first card's driver and PCI id from its uevent, e.g. "i915 8086:3E9B".
std::string ReadGpuName(const std::string& drmDir) {
  std::error_code ec;
  std::vector<std::pair<int, std::filesystem::path>> cards;
  for (const auto& entry : std::filesystem::directory_iterator(drmDir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("card", 0) != 0 || name.size() == 4) continue;
    const std::string number = name.substr(4);
    if (!std::all_of(number.begin(), number.end(), ::isdigit) || number.size() > 6) continue;
    cards.emplace_back(std::stoi(number), entry.path());
  }
  if (cards.empty()) return {};
  std::sort(cards.begin(), cards.end());
  const std::optional<std::string> uevent = ReadWholeFile((cards.front().second / "device" / "uevent").string());
  if (!uevent) return {};
  const std::string driver = ValueOfLine(*uevent, "DRIVER", '=');
  const std::string pciId = ValueOfLine(*uevent, "PCI_ID", '=');
  return CollapseWhiteSpace(driver + " " + pciId);
}

std::string NewUuidV4() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0], bytes[1],
                bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

// Replaces `path` with `text` through a user-only temporary file.
bool WriteUserOnlyFile(const std::string& path, const std::string& text) {
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return false;
    std::filesystem::permissions(parent, std::filesystem::perms::owner_all, ec);
  }
  const std::string temp = path + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t written = 0;
  while (ok && written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    ok = n > 0;
    if (ok) written += static_cast<size_t>(n);
  }
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace

QoeDeviceInfo ReadDeviceInfo(const DeviceInfoSources& sources) {
  QoeDeviceInfo info;
  if (auto text = ReadWholeFile(sources.productNameFile)) info.deviceModel = Trim(*text);
  if (auto text = ReadWholeFile(sources.osReleaseFile)) {
    info.osVersion = ToMajorMinorPatch(Unquote(ValueOfLine(*text, kOsVersionKey, '=')));
  }
  if (auto text = ReadWholeFile(sources.cpuInfoFile)) {
    info.cpuModel = CollapseWhiteSpace(ValueOfLine(*text, kCpuModelKey, ':'));
  }
  info.gpuModel = ReadGpuName(sources.drmDir);
  return info;
}

const QoeDeviceInfo& qoeReadDeviceInfo() {
  static const QoeDeviceInfo* const info = new QoeDeviceInfo(ReadDeviceInfo(DeviceInfoSources()));
  return *info;
}

QoeAppInfo qoeReadAppInfo() {
  QoeAppInfo app;
  const std::string name = WithoutCutCharacter(Trim(ReadWholeFile("/proc/self/comm").value_or("")));
  app.name = name;
  app.package = name;
  std::transform(app.package.begin(), app.package.end(), app.package.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A Linux executable carries no version of its own.
  app.version = kUnknownAppVersion;
  return app;
}

std::string DefaultUserDefaultsPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  std::string base;
  if (xdg != nullptr && *xdg != '\0') {
    base = xdg;
  } else if (home != nullptr && *home != '\0') {
    base = std::string(home) + "/.config";
  } else {
    return {};
  }
  return base + "/" + kProductFolder + "/" + kUserDefaultsFileName;
}

std::string LoadOrCreateInstallId(const std::string& defaultsPath) {
  nlohmann::json defaults = nlohmann::json::object();
  if (!defaultsPath.empty()) {
    if (auto text = ReadWholeFile(defaultsPath)) {
      nlohmann::json parsed = orvan::wire::ParseJsonBounded(*text);
      if (parsed.is_object()) defaults = std::move(parsed);
    }
  }
  auto it = defaults.find(kInstallIdKey);
  if (it != defaults.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();

  const std::string id = NewUuidV4();
  defaults[kInstallIdKey] = id;
  if (!defaultsPath.empty()) WriteUserOnlyFile(defaultsPath, defaults.dump());
  return id;
}

bool StoreInstallId(const std::string& defaultsPath, const std::string& id) {
  nlohmann::json defaults = nlohmann::json::object();
  if (auto text = ReadWholeFile(defaultsPath)) {
    nlohmann::json parsed = orvan::wire::ParseJsonBounded(*text);
    if (parsed.is_object()) defaults = std::move(parsed);
  }
  defaults[kInstallIdKey] = id;
  return WriteUserOnlyFile(defaultsPath, defaults.dump());
}

std::string qoeInstallId(const QoeAppInfo&) { return internal::InstallIdStore::instance().acquire(); }

}  // namespace orvan::qoe

namespace orvan::streaming {
namespace {

constexpr char kCompiledChannel[] = "orvanstaging";
constexpr char kFallbackChannel[] = "orvanet";
constexpr char kPlatform[] = "mac";
constexpr char kUnknown[] = "unknown";
constexpr char kFallbackVersion[] = "0.0.0";
constexpr size_t kIdLimit = 128;
constexpr size_t kVersionLimit = 64;
constexpr size_t kChannelLimit = 32;
constexpr size_t kChannelMinimum = 2;

std::string Sanitize(const std::string& text, size_t limit, const std::string& fallback) {
  std::string out;
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) out.push_back(c);
  }
  const size_t begin = out.find_first_not_of(" \t");
  out = begin == std::string::npos ? std::string() : out.substr(begin, out.find_last_not_of(" \t") - begin + 1);
  if (out.size() > limit) out.resize(limit);
  return out.empty() ? fallback : out;
}

std::string CleanChannel(const std::string& word) {
  std::string out;
  for (char c : word) {
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool kept = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '_' || lower == '-';
    if (kept) out.push_back(lower);
  }
  if (out.size() > kChannelLimit) out.resize(kChannelLimit);
  if (out.size() < kChannelMinimum || out.front() < 'a' || out.front() > 'z') return kFallbackChannel;
  return out;
}

}  // namespace

SdkIdentity MakeSdkIdentity(const SdkIdentityInputs& inputs) {
  return SdkIdentity{CleanChannel(inputs.channelWord), Sanitize(inputs.installId, kIdLimit, kUnknown),
                     Sanitize(inputs.appPackage, kIdLimit, kUnknown), kPlatform,
                     Sanitize(inputs.sdkVersion, kVersionLimit, kFallbackVersion)};
}

const SdkIdentity& sdkIdentity() {
  static const SdkIdentity* const identity = [] {
    const qoe::QoeAppInfo app = qoe::qoeReadAppInfo();
    const char* version = orvan::getSdkVersion();
    return new SdkIdentity(MakeSdkIdentity(
        {kCompiledChannel, qoe::qoeInstallId(app), app.package, version != nullptr ? version : ""}));
  }();
  return *identity;
}

}  // namespace orvan::streaming
