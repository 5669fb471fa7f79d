// Reader of the deployment override file orvan_sdk_internal.json.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace orvan::internal {

inline constexpr char kInternalConfigFileName[] = "orvan_sdk_internal.json";

// Process-wide, never destroyed. Keeps only the file's path: every lookup reads
// and parses the file again, so edits apply at the next lookup. Lookups never
// throw; a missing file, a broken file or a value of another JSON type answers
// absent (an unreadable or broken file is also reported on stderr).
// The file: the path the application sets, else the first one found of
// $XDG_CONFIG_HOME/OrvanetSDK/ (default ~/.config) and /etc/xdg/OrvanetSDK/.
// Free-threaded; lookups are serialised by one mutex.
class InternalConfig {
 public:
  static InternalConfig& instance();

  // An empty path makes the next lookup search the default locations again.
  void setConfigPath(const std::string& path);
  // The path in use (empty when none has been settled or found).
  std::string configPath();

  std::optional<std::string> getString(const std::string& section, const std::string& key);
  std::optional<bool> getBool(const std::string& section, const std::string& key);
  // JSON integers in 32-bit range, or strings holding a decimal number.
  std::optional<int32_t> getInt(const std::string& section, const std::string& key);

  // push/pull lookups with the "server" section as fallback.
  std::optional<std::string> getStringFor(const std::string& section, const std::string& key);
  std::optional<int32_t> getIntFor(const std::string& section, const std::string& key);

  std::string nodeType(const std::string& section);
  std::string serverDomain(const std::string& section);
  std::string serverKey(const std::string& section);
  int32_t serverHttpPort(const std::string& section);
  int32_t serverExpireSeconds(const std::string& section);
  std::string proxyAddr();
  // "microphone", "desktop" or "mixed".
  std::optional<std::string> audioSourceMode();
  // The local log-file switch of the [log] section.
  std::optional<bool> logPersist();

  // Folder of the binary that holds the SDK; empty when unknown.
  static std::string moduleDir();

  // For tests: a reader that is not the process one, optionally with another
  // system-wide folder than /etc/xdg.
  InternalConfig() = default;
  explicit InternalConfig(std::string systemConfigFolder);
  InternalConfig(const InternalConfig&) = delete;
  InternalConfig& operator=(const InternalConfig&) = delete;

 private:
  // Reads and parses the file with mutex_ held; an empty object when none.
  nlohmann::json loadLocked();
  std::optional<nlohmann::json> lookup(const std::string& section, const std::string& key);

  std::mutex mutex_;
  std::atomic<bool> cannotOpenReported_{false};
  const std::string systemConfigFolder_ = "/etc/xdg";
  std::string path_;
  bool resolved_ = false;
};

// Parses the file text (comments and a leading byte-order mark allowed);
// reports the file (`path`) and the error's position, in the log and on
// stderr, and returns an empty object when it is broken.
nlohmann::json ParseLenient(const std::string& text, const std::string& path);
// root[section][key] when both levels are objects holding them.
const nlohmann::json* FindMember(const nlohmann::json& root, const std::string& section,
                                 const std::string& key);

// 32 lower-case hexadecimal characters of the MD5 digest; empty on failure.
std::string Md5Hex(const std::string& data);

// Media URL signing: expires = now + lifetime (seconds, negative as 0),
// token = hex MD5 of name + expires + key. False (outputs untouched) when the
// name or key is empty.
bool ComputeNginxAuth(const std::string& name, const std::string& key, int64_t lifetimeSeconds,
                      std::string& expiresOut, std::string& tokenOut);

}  // namespace orvan::internal
