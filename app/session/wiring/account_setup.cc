#include "session/wiring/account_setup.h"

#include <QCoreApplication>
#include <QTimer>
#include <curl/curl.h>

#include <map>
#include <memory>
#include <thread>

#include "account/vexi_account.h"
#include "orvan/main_queue.h"
#include "platform/cross_process_notifier.h"
#include "shell/app_log.h"
#include "shell/channel_settings.h"
#include "shell/internal_config_file.h"

namespace kestov {
namespace {

constexpr int kSessionReloadMs = 1000;

bool g_setUp = false;
bool g_configured = false;
int g_lastListener = 0;
std::map<int, std::function<void()>>& Listeners() {
  static std::map<int, std::function<void()>> listeners;
  return listeners;
}

void TellListeners() {
  // A copy: a listener may remove itself.
  const auto listeners = Listeners();
  for (const auto& [id, listener] : listeners) listener();
}

// The key into the session's memory (served from there once known), then
// the listeners; a failure leaves the key empty until the next change.
void FetchPairKey() {
  if (!VexiAccount::shared().loggedIn()) {
    TellListeners();
    return;
  }
  std::thread([] {
    VexiAccountResult result = VexiAccount::shared().pairKey();
    if (!result.ok)
      AppLogf("[账号] 取配对密钥失败: %lld %s", static_cast<long long>(result.status), result.code.c_str());
    orvan::MainQueue::post([] { TellListeners(); });
  }).detach();
}

std::string StringField(const nlohmann::json& section, const char* key) {
  auto it = section.find(key);
  return it != section.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An http URL whose host, as libcurl (the client that connects) reads it, is
// 127.0.0.1, localhost or ::1. Read by the connector's own parser: a prefix
// check took "http://127.0.0.1:80@other-host/" (user info, then another host)
// for this machine.
bool IsLoopbackHttp(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string value = text;
    curl_free(text);
    return value;
  };
  const std::optional<std::string> scheme = part(CURLUPART_SCHEME);
  const std::optional<std::string> host = part(CURLUPART_HOST);
  // No user info, query or fragment either: a base address has none, and
  // another reader of the same text (the live channel's) could take them
  // for the host or port.
  if (!scheme || *scheme != "http" || !host) return false;
  for (CURLUPart extra : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
    if (part(extra)) return false;
  }
  for (const char* loopback : {"127.0.0.1", "localhost", "[::1]"}) {
    if (*host == loopback) return true;
  }
  return false;
}

}  // namespace

std::optional<AccountServiceConfig> LoadAccountServiceConfig() {
  auto section = InternalConfigSection("account");
  if (!section || !section->is_object()) return std::nullopt;
  AccountServiceConfig config;
  config.url = StringField(*section, "url");
  config.caFile = StringField(*section, "caFile");
  if (config.url.rfind("https://", 0) == 0) return config;
  if (config.url.rfind("http://", 0) == 0) {
    // Passwords and tokens cross in the clear over http: only to this machine.
    if (IsLoopbackHttp(config.url)) return config;
    AppLog("[账号] 账号服务地址是明文 http 且不在本机,不用(请改用 https://)");
    return std::nullopt;
  }
  if (!config.url.empty()) AppLog("[账号] 账号服务地址不是 http(s):// 开头,不用");
  return std::nullopt;
}

bool AccountConfigured() { return g_configured; }

std::string AccountPairKeyNow() {
  if (!g_configured || !VexiAccount::shared().loggedIn()) return {};
  return VexiAccount::shared().store().pairKey();
}

int AddAccountPairKeyListener(std::function<void()> listener) {
  Listeners()[++g_lastListener] = std::move(listener);
  return g_lastListener;
}

void RemoveAccountPairKeyListener(int id) { Listeners().erase(id); }

bool SetUpAccount(const std::string& clientDeviceId, ICrossProcessNotifier* notifier) {
  if (g_setUp) return g_configured;
  g_setUp = true;
  auto config = LoadAccountServiceConfig();
  if (!config) {
    // No built-in public address: without a configured service the account
    // features stay off rather than sending passwords somewhere unchosen.
    AppLog("[账号] 没有配置账号服务 (orvan_sdk_internal.json 的 account.url),账号功能关闭");
    return false;
  }
  VexiAccount& account = VexiAccount::shared();
  account.configure(config->url, ChannelSettings::shared().signalingVhost(), clientDeviceId, config->caFile);
  account.store().attachNotifier(notifier);
  // The shared session as the other process left it: a missed or
  // unconnected notifier costs at most a second.
  auto* timer = new QTimer(QCoreApplication::instance());
  QObject::connect(timer, &QTimer::timeout, [] { VexiAccount::shared().store().reloadFromStore(); });
  timer->start(kSessionReloadMs);
  account.store().addChangeObserver([] { FetchPairKey(); });
  g_configured = true;
  FetchPairKey();
  AppLogf("[账号] 账号服务 %s,%s", config->url.c_str(), account.loggedIn() ? "已登录" : "未登录");
  return true;
}

}  // namespace kestov
