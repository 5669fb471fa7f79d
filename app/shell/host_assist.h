// The bridge between the GUI and host processes: the host publishes its
// state (device code, PIN, online, controlled, account) in the shared
// preferences and announces it; the GUI reads it back, asks for a new PIN,
// and obtains the host's 9-digit device code. The PIN is kept in the secret
// store, not in the preferences file. Main thread unless noted.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/cross_process_notifier.h"
#include "platform/preferences_store.h"
#include "platform/secret_store.h"

namespace kestov {

inline constexpr const char* kHostStateKey = "VexiCaptureHostState";
inline constexpr const char* kHostPinSecret = "VexiCaptureHostState.pin";
inline constexpr const char* kMainSessionStateKey = "VexiMainSessionState";
inline constexpr const char* kDeviceCodeKeyPrefix = "VexiCaptureDeviceCode.";
inline constexpr const char* kNotifyHostStateChanged = "com.orvan.kestovvexi.host.stateChanged";
inline constexpr const char* kNotifyRefreshPin = "com.orvan.kestovvexi.host.refreshPin";
inline constexpr const char* kNotifyShowHome = "com.orvan.kestovvexi.showHome";
inline constexpr const char* kNotifyHostSendFile = "com.orvan.kestovvexi.host.sendFile";
inline constexpr const char* kNotifyHostDisconnect = "com.orvan.kestovvexi.host.disconnect";
// The file the GUI asks the host to send ({path, at}): a notification carries
// a name only.
inline constexpr const char* kHostSendFileRequestKey = "VexiHostSendFileRequest";

struct HostState {
  int pid = 0;
  std::string code;
  std::string pin;
  bool online = false;
  bool controlled = false;
  std::string account;
  bool operator==(const HostState&) const = default;
};

// A published process id counts when positive and alive (signal 0 succeeds
// or fails only for lack of permission) and, with `excludeSelf`, not ours.
bool PublishedPidAlive(const nlohmann::json& pid, bool excludeSelf);

class HostAssist {
 public:
  // Claims a new device code from the account service (blocking); nullopt
  // on failure, with the HTTP status and error key for the log.
  using CodeClaim = std::function<std::optional<std::string>(const std::string& installId,
                                                             long* status, std::string* errorKey)>;

  HostAssist(std::shared_ptr<IPreferencesStore> prefs, std::shared_ptr<ISecretStore> secrets,
             ICrossProcessNotifier* notifier);

  // Publishes unless equal to what this process published last.
  void publishHostState(const HostState& state);
  // The running host's state, or nullopt (none, ourselves, or dead).
  std::optional<HostState> runningHostState();
  void requestPinRefresh();
  // GUI: asks the running host to send `path` to its controller, or to drop
  // its controller. The host answers nothing; its published state tells.
  void requestHostSendFile(const std::string& path);
  void requestHostDisconnect();
  // Host: the path of a send-file request made in the last minute, once (an
  // older one is dropped, so a restart never replays a request).
  std::optional<std::string> takeSendFileRequest();

  // The cached code for (installId, vhost), else a claimed one (cached when
  // it is 9 digits). Blocking; any thread.
  std::optional<std::string> resolveDeviceCode(const std::string& installId,
                                               const std::string& vhost, const CodeClaim& claim);

  // Digits grouped in threes ("123 456 789"); other codes of 17 characters
  // or more shortened to first 8 + "…" + last 4.
  static std::string displayCode(const std::string& code);

 private:
  const std::shared_ptr<IPreferencesStore> prefs_;
  const std::shared_ptr<ISecretStore> secrets_;
  ICrossProcessNotifier* const notifier_;
  std::optional<HostState> last_published_;
};

// Exactly 9 ASCII digits.
bool IsDeviceCode(const std::string& code);

}  // namespace kestov
