#include "update_check.h"

#include <cstdlib>

#include "fetch_small.h"
#include "iso_date.h"
#include "package_phase.h"
#include "rollout_bucket.h"
#include "files/user_file.h"
#include "update_files.h"
#include "update_state.h"
#include "version_text.h"
#include "wire/ed25519_signature.h"
#include "wire/hmac_hex.h"
#include "wire/json_limits.h"
#include "wire/percent_encoding.h"

namespace kestov {
namespace {

constexpr char kSignatureSuffix[] = ".sig";
constexpr int kSchema = 1;
constexpr char kNoMinimumVersion[] = "0.0.0";
constexpr size_t kSha256HexLength = 64;

CheckResult Result(CheckCode code, std::string detail) { return CheckResult{code, std::move(detail), std::nullopt}; }

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A value as the detail texts show it: strings bare, other values as JSON.
std::string Describe(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "(null)";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string StringMember(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The local path of a "file://" URL or a plain path.
std::string LocalManifestPath(const std::string& manifest) {
  if (!StartsWith(manifest, "file://")) return manifest;
  std::string rest = manifest.substr(7);
  if (StartsWith(rest, "localhost/")) rest = rest.substr(9);
  return orvan::wire::PercentDecode(rest, false);
}

bool FetchManifest(const VexiUpdateConfig& config, const std::string& userAgent, std::string* manifest,
                   std::string* signature, std::string* error) {
  if (StartsWith(config.manifest, "http://") || StartsWith(config.manifest, "https://")) {
    std::optional<std::string> body = FetchSmall(config.manifest, userAgent, config.caFile, error);
    if (!body) return false;
    std::optional<std::string> sig = FetchSmall(config.manifest + kSignatureSuffix, userAgent, config.caFile, error);
    if (!sig) return false;
    *manifest = std::move(*body);
    *signature = std::move(*sig);
    return true;
  }
  const std::string path = LocalManifestPath(config.manifest);
  std::optional<std::string> body = ReadUserFile(path);
  std::optional<std::string> sig = ReadUserFile(path + kSignatureSuffix);
  if (!body || !sig || body->size() > kMaxSmallFetchBytes) {
    *error = "读不到 " + path + "(.sig)";
    return false;
  }
  *manifest = std::move(*body);
  *signature = std::move(*sig);
  return true;
}

bool SignatureValid(const VexiUpdateConfig& config, const std::string& manifest, const std::string& signature) {
  const std::optional<std::string> key = orvan::wire::HexDecode(config.publicKeyHex);
  return key && orvan::wire::Ed25519Verify(manifest, signature, *key);
}

// The integer value of a number or of a numeric string's leading digits; 0 otherwise.
int64_t IntegerValue(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  if (it->is_string()) return std::strtoll(it->get<std::string>().c_str(), nullptr, 10);
  return 0;
}

// Everything after the lock and the fetch.
CheckResult CheckManifest(const VexiUpdateConfig& config, const std::string& userAgent, const std::string& text) {
  const nlohmann::json manifest = orvan::wire::ParseJsonBounded(text);
  if (!manifest.is_object()) return Result(CheckCode::kReject, "清单不是 JSON 对象");

  const auto schema = manifest.find("schema");
  if (schema == manifest.end() || !schema->is_number() || static_cast<int64_t>(schema->get<double>()) != kSchema) {
    return Result(CheckCode::kReject, "不支持的 schema " + Describe(manifest, "schema"));
  }
  const std::string channel = StringMember(manifest, "channel");
  if (channel != config.channel) {
    return Result(CheckCode::kReject, "渠道不符:清单是 " + channel + ",客户端是 " + config.channel);
  }
  const std::string releasedAt = StringMember(manifest, "releasedAt");
  const std::optional<IsoInstant> released = ParseISODate(releasedAt);
  if (!released) return Result(CheckCode::kReject, "releasedAt 格式不对:" + Describe(manifest, "releasedAt"));

  // Rollback guard: a manifest never goes back in time.
  const UpdateStateFile stateFile(config.stateDir);
  nlohmann::json state = stateFile.read();
  const std::string lastSeen = config.lastSeenOverride ? *config.lastSeenOverride : StringMember(state, "lastSeenReleasedAt");
  const std::optional<IsoInstant> seen = ParseISODate(lastSeen);
  if (seen && *released < *seen) {
    return Result(CheckCode::kReject, "清单比上次见过的旧(" + releasedAt + " < " + lastSeen + ")");
  }
  if (!seen || *released > *seen) {
    state["lastSeenReleasedAt"] = releasedAt;
    stateFile.write(state);
  }

  const std::string version = StringMember(manifest, "version");
  const int64_t order = CompareVersion(version, config.currentVersion);
  if (order == kVersionsNotComparable) {
    return Result(CheckCode::kReject, "版本号格式不对(清单 " + version + ",当前 " + config.currentVersion + ")");
  }
  if (order != 1) return Result(CheckCode::kNoop, "已是最新(当前 " + config.currentVersion + ",清单 " + version + ")");

  const auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object() || !platforms->contains(config.platform) ||
      !(*platforms)[config.platform].is_object()) {
    return Result(CheckCode::kNoop, "清单里没有 " + config.platform + " 平台");
  }
  const nlohmann::json& entry = (*platforms)[config.platform];
  PackageOffer offer;
  if (const auto urls = entry.find("urls"); urls != entry.end() && urls->is_array()) {
    for (const nlohmann::json& url : *urls) offer.urls.push_back(url.is_string() ? url.get<std::string>() : "");
  }
  if (const auto size = entry.find("size"); size != entry.end() && size->is_number()) {
    offer.size = size->is_number_integer() ? size->get<int64_t>() : static_cast<int64_t>(size->get<double>());
  }
  offer.sha256 = StringMember(entry, "sha256");
  for (char& c : offer.sha256) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The hash names the partial file: hex digits only, so it cannot leave its folder.
  if (offer.urls.empty() || offer.size < 1 || offer.sha256.size() != kSha256HexLength ||
      !orvan::wire::IsLowerHex(offer.sha256)) {
    return Result(CheckCode::kReject, "清单里平台信息不完整(urls/size/sha256)");
  }

  const auto minimum = manifest.find("minSupported");
  const std::string minSupported =
      minimum != manifest.end() && minimum->is_string() ? minimum->get<std::string>() : kNoMinimumVersion;
  offer.forced = CompareVersion(config.currentVersion, minSupported) == -1;
  offer.bucket = RolloutBucket(config.deviceId);
  offer.rollout = IntegerValue(manifest, "rollout");
  offer.version = version;
  offer.notes = StringMember(manifest, "notes");
  if (!offer.forced && offer.bucket >= offer.rollout) {
    return Result(CheckCode::kNoop, "灰度未覆盖(bucket=" + std::to_string(offer.bucket) +
                                        ",rollout=" + std::to_string(offer.rollout) + ",清单 " + version + ")");
  }
  return RunPackagePhase(config, offer, userAgent);
}

}  // namespace

const char* CheckCodeName(CheckCode code) {
  switch (code) {
    case CheckCode::kReady:
      return "READY";
    case CheckCode::kReject:
      return "REJECT";
    case CheckCode::kNetwork:
      return "NETWORK";
    case CheckCode::kNoop:
    case CheckCode::kBusy:
      break;
  }
  return "NOOP";
}

std::string UpdateUserAgent(const std::string& currentVersion) {
  return "KestovVexi/" + currentVersion + " (linux; x86_64)";
}

CheckResult RunCheck(const VexiUpdateConfig& config) {
  try {
    // The command line's default folder sits in the shared temporary folder,
    // where another user may have made it first, or planted a link there.
    if (!MakeUserOnlyDirs(config.stateDir) || !IsPrivateFolder(config.stateDir)) {
      return Result(CheckCode::kNetwork, "状态目录 " + config.stateDir + " 不是本用户独占的(属主不对、别人可写或是别人的链接),不用它");
    }
    const UpdateLock lock(config.stateDir);
    if (!lock.held()) return Result(CheckCode::kBusy, "另一个进程正在检查更新,这次跳过");
    const std::string userAgent = UpdateUserAgent(config.currentVersion);
    std::string manifest, signature, error;
    if (!FetchManifest(config, userAgent, &manifest, &signature, &error)) {
      return Result(CheckCode::kNetwork, "拉取清单失败:" + (error.empty() ? std::string("未知") : error));
    }
    if (!SignatureValid(config, manifest, signature)) return Result(CheckCode::kReject, "清单签名无效");
    return CheckManifest(config, userAgent, manifest);
  } catch (const std::exception& e) {
    return Result(CheckCode::kNetwork, std::string("检查更新出错:") + e.what());
  }
}

}  // namespace kestov
