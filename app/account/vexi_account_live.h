// The account's live channel: one WebSocket to the account server
// (base URL with https:// -> wss://, http:// -> ws://, + "/vexi/v1/ws") held
// for as long as the account is signed in. The GUI opens it as "app" and
// receives the device list; the host opens it as "host", announces itself
// with a signature over the server's challenge by its device key (see
// device_key.h), learns its device code and pair key and receives takeover
// requests.
// Reconnects by itself with back-off, pings every 20 s, treats 45 s of
// silence as a drop, and re-authenticates (fresh access token) after a 401
// upgrade, close code 4401, "session_revoked" or "vexi_token_invalid".
//
// Threads: the connection state lives on the serial executor
// "vexi.account.live"; token fetches (which may refresh over the network)
// run on a second executor. Observers and readiness waiters run on the main
// queue (orvan::MainQueue). start/setControlled/sendReleased are
// free-threaded; whenReadyWithin is main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "account/account_records.h"

namespace orvan::internal {
class Executor;
class WsTransport;
}  // namespace orvan::internal

namespace kestov {

class VexiAccount;

inline constexpr char kLivePath[] = "/vexi/v1/ws";
inline constexpr size_t kLiveMaxMessageBytes = 1 << 20;
inline constexpr double kLivePingSeconds = 20;
inline constexpr double kLiveSilenceSeconds = 45;
// A connection up longer than this starts the back-off afresh.
inline constexpr double kLiveStableSeconds = 30;
inline constexpr uint32_t kLiveMaxBackoffBase = 15;
// A drop closes with 1000 and waits this long for the server's close.
inline constexpr int kLiveNormalClose = 1000;
inline constexpr std::chrono::milliseconds kLiveCloseWait{500};

struct LiveWelcome {
  std::string deviceCode;
  std::string pairKey;
  bool previewMissing = false;
};

// "VexiLive*Notification": each callback may be empty.
struct LiveObserver {
  std::function<void(const std::vector<VexiAccountDevice>&)> onDevices;
  std::function<void(const LiveWelcome&)> onWelcome;
  std::function<void(const std::string& reqId)> onTakeover;
  std::function<void(const std::string& reqId, bool ready)> onTakeoverResult;
  // true once a connection is open (its hello sent); false when a connection
  // or an attempt ends (the next one follows by itself while signed in).
  std::function<void(bool open)> onConnectionChanged;
};

struct LiveOptions {
  // Seconds on a monotonic scale; steady_clock when unset (tests move it).
  std::function<double()> now;
  // How often the channel looks at its state.
  std::chrono::milliseconds tickInterval{1000};
};

// The live URL of a base URL; empty for a scheme other than http(s).
std::string LiveUrlForBase(const std::string& baseUrl);

class VexiAccountLive {
 public:
  VexiAccountLive(VexiAccount& account, LiveOptions options = {});
  ~VexiAccountLive();

  // The process's channel over VexiAccount::shared(), created on first use.
  static VexiAccountLive& shared();
  VexiAccountLive(const VexiAccountLive&) = delete;
  VexiAccountLive& operator=(const VexiAccountLive&) = delete;

  // Only the first start counts, whatever its role.
  void startApp();
  // `deviceKeyPem`: the device key that proves the install to the server.
  void startHost(const std::string& installId, const std::string& name, const std::string& deviceKeyPem);
  // Host: sends "state" when the value changes while connected.
  void setControlled(bool controlled);
  // Host: answers a takeover request after giving up control.
  void sendReleased(const std::string& reqId);

  // Main thread. `done(true)` at once when ready (first "devices" or
  // "welcome" on the current connection), else when readiness comes within
  // `timeout`, else `done(false)` once.
  void whenReadyWithin(std::chrono::milliseconds timeout, std::function<void(bool)> done);

  // Observers run on the main queue.
  int addObserver(LiveObserver observer);
  void removeObserver(int id);

 private:
  struct MainSide;

  void start(bool host, const std::string& installId, const std::string& name, const std::string& deviceKeyPem);
  // On the channel's executor:
  void onTick();
  void connect();
  void opened(uint64_t gen);
  // The hello, once per connection; a host's answers `nonce`.
  void sendHello(const std::string& nonce);
  void received(uint64_t gen, const std::string& text);
  void failed(uint64_t gen, int httpStatus, int closeCode, const std::string& why);
  void drop(bool unauthorized, double retrySeconds);
  void sendJson(const std::string& text);
  double now() const;

  VexiAccount& account_;
  const LiveOptions options_;
  std::shared_ptr<orvan::internal::Executor> q_;
  std::shared_ptr<orvan::internal::Executor> token_q_;
  std::shared_ptr<MainSide> main_;

  // On q_ only.
  std::unique_ptr<orvan::internal::WsTransport> task_;
  uint64_t gen_ = 0;
  bool started_ = false;
  bool host_ = false;
  bool connecting_ = false;
  bool controlled_ = false;
  std::string install_id_;
  std::string name_;
  std::string device_key_pem_;
  // The current connection's hello went out (a host's waits for the challenge).
  bool hello_sent_ = false;
  std::string email_;
  std::string token_;
  uint32_t backoff_ = 1;
  double next_attempt_at_ = 0;
  double connected_at_ = 0;
  double last_recv_at_ = 0;
  double last_ping_at_ = 0;
};

}  // namespace kestov
