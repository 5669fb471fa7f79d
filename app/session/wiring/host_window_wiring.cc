#include "session/wiring/host_window_wiring.h"

#include <QSysInfo>

#include <utility>

#include "account/device_key.h"
#include "account/vexi_account.h"
#include "account/vexi_account_live.h"
#include "orvan/orvan_rtc_connection.h"
#include "platform/cross_process_notifier.h"
#include "session/controller/main_window_controller.h"
#include "session/host/virtual_display_manager.h"
#include "session/wiring/account_setup.h"
#include "session/wiring/host_cover_upload.h"
#include "session/wiring/host_dialogs.h"
#include "session/wiring/host_login_session.h"
#include "session/wiring/host_session_backends.h"
#include "session/wiring/remote_unlock_setting.h"
#include "session/wiring/session_window_context.h"
#include "shell/app_delegate.h"
#include "shell/app_log.h"
#include "shell/channel_settings.h"
#include "shell/host_assist.h"

namespace kestov {

HostWindowWiring::HostWindowWiring(ISessionWindowContext& window, std::shared_ptr<IPreferencesStore> prefs,
                                   std::shared_ptr<ISecretStore> secrets, ISessionScheduler& scheduler, Hooks hooks)
    : window_(window), prefs_(std::move(prefs)), secrets_(std::move(secrets)), hooks_(std::move(hooks)) {
  MainWindowController& session = window_.session();
  HostSessionBackends::Hooks backendHooks;
  backendHooks.authorizedPeer = [&session] { return session.hostPairing().authorizedPeer(); };
  backendHooks.fullAccessPeer = [&session] {
    return session.hostPairing().authorizedFilesOnly() ? std::string() : session.hostPairing().authorizedPeer();
  };
  backendHooks.sendToPeer = [this](const std::string& text) {
    window_.sendToPeer(window_.session().hostPairing().authorizedPeer(), text);
  };
  backendHooks.sendCursorToPeer = [&session](const std::string& text) {
    const std::string user = session.hostPairing().authorizedPeer();
    return !user.empty() && session.engine() && session.engine()->defaultConnection()->sendMessage(text, user) == 0;
  };
  backendHooks.clipboardText = hooks_.clipboardText;
  backendHooks.status = [&session](const std::string& text) { session.updateStatus(text); };
  backends_ = std::make_unique<HostSessionBackends>(std::move(backendHooks), scheduler, &VirtualDisplayManager::shared());
  HostDialogs::Hooks dialogHooks;
  dialogHooks.fullAccessPeer = [&session] {
    return session.hostPairing().authorizedFilesOnly() ? std::string() : session.hostPairing().authorizedPeer();
  };
  dialogHooks.send = [this](const std::string& user, const std::string& text) { window_.sendToPeer(user, text); };
  dialogHooks.log = [](const std::string& line) { AppLog(line); };
  dialogs_ = std::make_unique<HostDialogs>(secrets_, scheduler, std::move(dialogHooks));
}

HostWindowWiring::~HostWindowWiring() { detach(); }

void HostWindowWiring::detach() {
  if (liveObserver_) VexiAccountLive::shared().removeObserver(liveObserver_);
  liveObserver_ = 0;
  // The bus outlives the windows (the application's services go last).
  if (observedBus_)
    for (int id : busObservers_) observedBus_->removeObserver(id);
  busObservers_.clear();
  observedBus_ = nullptr;
}

std::string HostWindowWiring::resolveChannelId() {
  HostAssist assist(prefs_, secrets_, nullptr);
  HostAssist::CodeClaim claim;
  if (AccountConfigured()) {
    claim = [](const std::string& installId, long* status, std::string* errorKey) -> std::optional<std::string> {
      VexiAccountResult result = VexiAccount::shared().claimDeviceCode(installId);
      *status = static_cast<long>(result.status);
      *errorKey = result.code;
      return result.ok ? std::optional<std::string>(result.value) : std::nullopt;
    };
  }
  auto code = assist.resolveDeviceCode(accountInstallId(), ChannelSettings::shared().signalingVhost(), claim);
  return code ? *code : window_.session().deviceId();
}

// The host's device key and the id its install goes by at the account
// service (see AccountInstallId), settled on first use.
const std::string& HostWindowWiring::accountInstallId() {
  if (accountInstallId_.empty()) {
    deviceKeyPem_ = LoadOrCreateDeviceKey(*secrets_).value_or(std::string());
    accountInstallId_ = AccountInstallId(window_.session().deviceId(), deviceKeyPem_);
  }
  return accountInstallId_;
}

void HostWindowWiring::start() {
  MainWindowController& session = window_.session();
  hostAssist_ = std::make_unique<HostAssist>(prefs_, secrets_, ProcessNotifier());
  session.setHostStatePublisher([this](const HostStateSnapshot& snapshot) {
    HostState state;
    state.pid = snapshot.pid;
    state.code = snapshot.code;
    state.pin = snapshot.pin;
    state.online = snapshot.online;
    state.controlled = snapshot.controlled;
    state.account = snapshot.account ? VexiAccount::shared().email() : std::string();
    hostAssist_->publishHostState(state);
    codeTrim_.onHostState(snapshot.online, snapshot.controlled);
    if (AppDelegate* app = AppDelegate::current()) app->onPinUpdated(snapshot.pin);
    hooks_.showCode("设备码 " + HostAssist::displayCode(snapshot.code) +
                    (snapshot.pin.empty() ? "" : "   验证码 " + snapshot.pin));
  });
  // Requests of the GUI process of this user (its home window).
  if (ICrossProcessNotifier* bus = ProcessNotifier()) {
    observedBus_ = bus;
    busObservers_.push_back(bus->addObserver(kNotifyRefreshPin, [this] {
      window_.session().hostPairing().refreshPin();
      AppLog("[host] 主窗口请求刷新验证码,已更换");
    }));
    busObservers_.push_back(bus->addObserver(kNotifyHostSendFile, [this] {
      if (auto path = hostAssist_->takeSendFileRequest()) hooks_.sendFile(*path);
    }));
    busObservers_.push_back(
        bus->addObserver(kNotifyHostDisconnect, [this] { window_.session().hostPairing().kickAuthorized(); }));
    busObservers_.push_back(bus->addObserver(kNotifyHostLockSetting, [this] { backends_->onLockSettingChanged(); }));
  }
  startLive();
}

// The host's presence on the account service while signed in; its welcome
// brings the account's pairing key, with which the account's own
// controllers pair without a PIN.
void HostWindowWiring::startLive() {
  if (!AccountConfigured()) return;
  coverUpload_ = std::make_unique<HostCoverUpload>(accountInstallId());
  LiveObserver live;
  live.onWelcome = [this](const LiveWelcome& welcome) {
    AppLog("[账号] 被控端已上线账号服务,设备码 " + welcome.deviceCode);
    moveToDeviceCode(welcome.deviceCode);
    window_.session().accountPairKeyChanged();
    coverUpload_->onWelcome(VexiAccount::shared().loggedIn() ? VexiAccount::shared().email() : std::string(),
                            welcome.previewMissing);
  };
  live.onTakeover = [this](const std::string& reqId) {
    window_.session().hostHandleTakeoverRequest();
    // Answered in every case: the requesting device joins on it.
    VexiAccountLive::shared().sendReleased(reqId);
  };
  liveObserver_ = VexiAccountLive::shared().addObserver(std::move(live));
  // The key proves this install to the account server; without one the
  // server does not take the host in (logged), and nothing else changes.
  VexiAccountLive::shared().startHost(accountInstallId(), QSysInfo::machineHostName().toStdString(), deviceKeyPem_);
}

// The service's device code for this install replaces a channel it did not
// give (none could be had at start, or one cached from another service):
// the host leaves and joins under it, and keeps it for the next start.
void HostWindowWiring::moveToDeviceCode(const std::string& code) {
  if (window_.closing() || !IsDeviceCode(code) || code == window_.channel()) return;
  MainWindowController& session = window_.session();
  AppLog("[host] 本机设备码 = " + code);
  window_.setChannel(code);
  prefs_->setValue(std::string(kDeviceCodeKeyPrefix) + ChannelSettings::shared().signalingVhost(),
                   accountInstallId() + ":" + code);
  if (session.inChannel() || session.joining()) session.leaveChannel();
  session.joinChannel(code);
}

void HostWindowWiring::followLoginSession() {
  if (!loginSession_) loginSession_ = std::make_unique<HostLoginSession>(window_.session(), backends_.get());
}

void HostWindowWiring::onAccountChanged() {
  const std::string account = VexiAccount::shared().loggedIn() ? VexiAccount::shared().email() : std::string();
  if (account_ && *account_ == account) return;
  account_ = account;
  AppLog(account.empty() ? std::string("[host] 被控端未登录,只接受设备码 + 验证码") : "[host] 被控端已登录: " + account);
}

}  // namespace kestov
