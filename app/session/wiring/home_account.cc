#include "session/wiring/home_account.h"

#include <QInputDialog>
#include <QPointer>
#include <QSysInfo>
#include <QWidget>

#include <chrono>
#include <thread>
#include <vector>

#include "account/login_sheet.h"
#include "account/vexi_account.h"
#include "account/vexi_account_live.h"
#include "home/cover_cache.h"
#include "home/cover_fetch_plan.h"
#include "home/home_tiles.h"
#include "home/home_view.h"
#include "orvan/main_queue.h"
#include "session/wiring/account_setup.h"
#include "shell/alert_presenter.h"
#include "shell/app_log.h"
#include "shell/channel_settings.h"
#include "wire/base64.h"

namespace kestov {

constexpr const char* kDevicePlatform = "linux";

struct HomeAccount::State {
  VexiHomeView* view = nullptr;
  QPointer<QWidget> window;
  std::function<void(const std::string&)> status;
  bool enabled = false;
  std::vector<VexiAccountDevice> devices;
  bool busy = false;
  bool again = false;
  CoverFetchPlan covers;
  int changeObserver = 0;
  int liveObserver = 0;
};

namespace {

using StatePtr = std::weak_ptr<HomeAccount::State>;

// `work` on a thread of its own, `done` with its result on the main thread
// while the glue lives.
template <typename Work, typename Done>
void AccountRun(StatePtr weak, Work work, Done done) {
  std::thread([weak, work = std::move(work), done = std::move(done)]() mutable {
    VexiAccountResult result = work();
    orvan::MainQueue::post([weak, result = std::move(result), done = std::move(done)]() mutable {
      if (auto state = weak.lock()) done(*state, result);
    });
  }).detach();
}

}  // namespace

HomeAccount::HomeAccount(VexiHomeView* view, QWidget* window, std::function<void(const std::string&)> status,
                         bool enabled)
    : state_(std::make_shared<State>()) {
  state_->view = view;
  state_->window = window;
  state_->status = std::move(status);
  state_->enabled = enabled;
}

HomeAccount::~HomeAccount() {
  if (!state_->enabled) return;
  if (state_->changeObserver) VexiAccount::shared().store().removeChangeObserver(state_->changeObserver);
  if (state_->liveObserver) VexiAccountLive::shared().removeObserver(state_->liveObserver);
}

void HomeAccount::start() {
  if (!state_->enabled) {
    refreshAccountUI();
    return;
  }
  StatePtr weak = state_;
  state_->changeObserver = VexiAccount::shared().store().addChangeObserver([this, weak] {
    if (!weak.lock()) return;
    refreshAccountUI();
    refreshMyDevices();
  });
  LiveObserver live;
  live.onDevices = [this, weak](const std::vector<VexiAccountDevice>& devices) {
    // The live channel calls on the main queue; the glue may be gone.
    auto state = weak.lock();
    if (!state || !VexiAccount::shared().loggedIn()) return;
    state->devices = devices;
    showMyDevices();
  };
  state_->liveObserver = VexiAccountLive::shared().addObserver(std::move(live));
  refreshAccountUI();
  refreshMyDevices();
  VexiAccountLive::shared().startApp();
}

void HomeAccount::refreshAccountUI() {
  const bool in = state_->enabled && VexiAccount::shared().loggedIn();
  AppLog(std::string("[账号] 刷新首页账号区:") + (in ? "已登录" : "未登录"));
  state_->view->setAccount(in ? VexiAccount::shared().email() : std::string());
}

void HomeAccount::refreshMyDevices() {
  if (!state_->enabled || !VexiAccount::shared().loggedIn()) {
    state_->devices.clear();
    showMyDevices();
    return;
  }
  if (state_->busy) {
    state_->again = true;
    return;
  }
  state_->busy = true;
  AccountRun(state_, [] { return VexiAccount::shared().listDevices(); },
             [this](State& state, const VexiAccountResult& result) {
               state.busy = false;
               if (state.again) {
                 state.again = false;
                 StatePtr weak = state_;
                 orvan::MainQueue::post([this, weak] {
                   if (weak.lock()) refreshMyDevices();
                 });
               }
               if (result.ok) {
                 state.devices = result.devices;
               } else {
                 AppLogf("[账号] 拉取我的设备失败: %lld %s", static_cast<long long>(result.status), result.code.c_str());
                 if (VexiAccount::shared().loggedIn()) state.status("读取我的设备失败:" + result.errorText());
               }
               showMyDevices();
             });
}

void HomeAccount::showMyDevices() {
  State& state = *state_;
  if (!VexiAccount::shared().loggedIn()) state.devices.clear();
  ChannelSettings& settings = ChannelSettings::shared();
  const CoverCache cache;
  HomeTiles tiles = MakeHomeTiles(
      state.devices, [&settings](const std::string& id) { return settings.aliasForDevice(id).value_or(""); }, cache);
  if (!tiles.serverNames.empty()) settings.rememberDeviceNames(tiles.serverNames);
  state.view->setDeviceNames(settings.deviceNames());
  state.view->setMyDevices(tiles.tiles);
  state.view->reloadCovers();
  // What the tiles say, for the log reader (and the tests).
  std::string online;
  for (const auto& device : state.devices)
    if (device.mine && device.online) online += (online.empty() ? "" : ",") + device.deviceId;
  AppLogf("[账号] 我的设备 %zu 台,在线: %s", state.devices.size(), online.empty() ? "无" : online.c_str());

  std::vector<VexiAccountDevice> due = state.covers.due(state.devices, cache, CoverFetchPlan::Clock::now());
  if (due.empty()) return;
  StatePtr weak = state_;
  std::thread([this, weak, due = std::move(due)] {
    bool stored = false;
    const CoverCache covers;
    for (const auto& device : due) {
      VexiAccountResult result = VexiAccount::shared().devicePreview(device.deviceId);
      if (!result.ok || result.value.empty()) {
        AppLogf("[封面] 下载失败 %s 版本 %lld: %lld %s(60 秒后随设备列表刷新重试)", device.deviceId.c_str(),
                static_cast<long long>(device.previewAt), static_cast<long long>(result.status), result.code.c_str());
        continue;
      }
      std::string jpeg;
      const bool decoded = orvan::wire::Base64Decode(result.value, &jpeg);
      const bool saved = decoded && covers.saveJPEG(jpeg, device.deviceId, device.previewAt);
      AppLogf("[封面] 已下载 %s 版本 %lld:%zu 字节%s", device.deviceId.c_str(), static_cast<long long>(device.previewAt),
              jpeg.size(), saved ? "" : ",但存盘失败");
      stored = stored || saved;
    }
    if (!stored) return;
    orvan::MainQueue::post([this, weak] {
      if (weak.lock()) showMyDevices();
    });
  }).detach();
}

void HomeAccount::login() {
  if (!state_->enabled) {
    state_->status(kAccountOffText);
    return;
  }
  StatePtr weak = state_;
  LoginSheet::present(state_->window, VexiAccount::shared(), [weak](bool loggedIn) {
    auto state = weak.lock();
    if (state && loggedIn) state->status("已登录");
  });
}

void HomeAccount::logout() {
  if (!state_->enabled) return;
  AlertText alert;
  alert.message = "退出登录";
  alert.informative =
      "退出后不再显示「我的设备」,同账号的设备连这台电脑也要输验证码了(设备码 + 验证码照常能连)。\n确定退出吗?";
  alert.buttons = {"退出登录", "取消"};
  StatePtr weak = state_;
  VexiPresentAlert(alert, state_->window, [weak](int button) {
    auto state = weak.lock();
    if (!state || button != kFirstAlertButton) return;
    std::thread([] { VexiAccount::shared().logout(); }).detach();
    state->status("已退出登录");
  });
}

void HomeAccount::addMyDevice(const std::string& deviceId, const std::string& localCode) {
  if (!state_->enabled || !VexiAccount::shared().loggedIn()) {
    state_->status(state_->enabled ? "请先登录" : kAccountOffText);
    return;
  }
  const std::string name = deviceId == localCode ? QSysInfo::machineHostName().toStdString() : std::string();
  AccountRun(
      state_, [deviceId, name] { return VexiAccount::shared().saveDevice(deviceId, name, kDevicePlatform); },
      [this](State& state, const VexiAccountResult& result) {
        if (!result.ok) {
          state.status("加入我的设备失败:" + result.errorText());
          return;
        }
        state.status("已加入我的设备");
        refreshMyDevices();
      });
}

void HomeAccount::removeMyDevice(const std::string& deviceId) {
  if (!state_->enabled || !VexiAccount::shared().loggedIn()) return;
  AccountRun(
      state_, [deviceId] { return VexiAccount::shared().removeDevice(deviceId); },
      [this](State& state, const VexiAccountResult& result) {
        if (!result.ok) {
          state.status("移除失败:" + result.errorText());
          return;
        }
        refreshMyDevices();
      });
}

void HomeAccount::rename(const std::string& deviceId) {
  auto* dialog = new QInputDialog(state_->window);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setWindowTitle(QStringLiteral("重命名设备"));
  dialog->setLabelText(QString::fromStdString("设备码 " + deviceId + "\n名字只在这台电脑上显示;留空恢复原来的名字。"));
  dialog->setOkButtonText(QStringLiteral("确定"));
  dialog->setCancelButtonText(QStringLiteral("取消"));
  const auto names = ChannelSettings::shared().deviceNames();
  if (auto it = names.find(deviceId); it != names.end()) dialog->setTextValue(QString::fromStdString(it->second));
  StatePtr weak = state_;
  QObject::connect(dialog, &QInputDialog::textValueSelected, [this, weak, deviceId](const QString& text) {
    if (!weak.lock()) return;
    const std::string name = text.trimmed().toStdString();
    ChannelSettings::shared().setAlias(name, deviceId);
    AppLog("[状态] 设备 " + deviceId + " 重命名为: " + (name.empty() ? "(恢复原名)" : name));
    showMyDevices();
  });
  dialog->open();
}

}  // namespace kestov
