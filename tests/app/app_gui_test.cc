// The shell's windows and menus in this process, on an Xvfb display and a
// D-Bus session bus of the test's own (started by main below).
#include <unistd.h>

#include <QAction>
#include <QLabel>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QWidget>

#include <chrono>
#include <ctime>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "app_test_env.h"
#include "recording_runner.h"
#include "orvan/main_queue.h"
#include "platform/cross_process_notifier.h"
#include "platform/preferences_store.h"
#include "platform/qt_main_queue.h"
#include "platform/secret_store.h"
#include "shell/app_delegate.h"
#include "shell/host_assist.h"
#include "shell/host_status_item.h"
#include "shell/session_window.h"
#include "shell/stress_runner.h"
#include "shell/update_prompts.h"
#include "shell/wallpaper_preview.h"
#include "updater/vexi_updater.h"
#include "support/child_process.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace kestov {
namespace {

using namespace std::chrono_literals;
using orvan::test::TempDir;

// Runs the event loop until `condition` holds or `timeout` passes.
bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Row {
  std::string title;  // "-" for a separator
  bool enabled;
  bool checked = false;
};

std::vector<Row> MenuRows(QMenu* menu) {
  std::vector<Row> rows;
  for (QAction* action : menu->actions())
    rows.push_back(
        {action->isSeparator() ? "-" : action->text().toStdString(), action->isEnabled(), action->isChecked()});
  return rows;
}

TEST(HostStatusMenu, ItemsAndEnableStates) {
  bool peer = false, controlled = false;
  std::optional<bool> receiving;
  std::vector<bool> switched;
  HostMenuActions actions;
  actions.allowReceiveFiles = [&] { return receiving; };
  actions.setAllowReceiveFiles = [&](bool on) {
    switched.push_back(on);
    receiving = on;
  };
  actions.hasAuthorizedPeer = [&] { return peer; };
  actions.isControlled = [&] { return controlled; };
  actions.receiveDirectoryTitle = [] { return std::string("接收到: Downloads"); };
  HostStatusItem item(actions);
  struct Case {
    bool peer, controlled;
    std::optional<bool> receiving;
    std::string code, pin;
    std::vector<Row> rows;
    std::string title;
  };
  auto rows = [](bool send, bool disconnect, std::optional<bool> receiving, std::string device, std::string pin) {
    return std::vector<Row>{{"打开主界面", true},  {"发送文件给控制端…", send}, {"断开远程控制", disconnect},
                            {"接收到: Downloads", true},
                            {"允许接收文件", receiving.has_value(), receiving.value_or(false)},
                            {"-", true},
                            {device, true},
                            {pin, false},
                            {"-", true},
                            {"检查更新…", true},
                            {"-", true},
                            {"重新启动", true},
                            {"退出", true}};
  };
  const std::vector<Case> cases = {
      {false, false, std::nullopt, "", "",
       rows(false, false, std::nullopt, "设备ID: (初始化中)", "等待控制端连接..."), ""},
      {true, false, true, "123456789", "",
       rows(true, false, true, "设备码: 123456789  (点击复制)", "等待控制端连接..."), ""},
      {true, true, false, "123456789", "4711",
       rows(true, true, false, "设备码: 123456789  (点击复制)", "验证码: 4711"), " 4711"},
      {false, true, true, "123456789", "",
       rows(false, true, true, "设备码: 123456789  (点击复制)", "等待控制端连接..."), ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    peer = c.peer;
    controlled = c.controlled;
    receiving = c.receiving;
    if (!c.code.empty()) item.setDeviceCode(c.code);
    item.setPin(c.pin);
    item.validate();
    auto got = MenuRows(item.menu());
    ASSERT_EQ(got.size(), c.rows.size()) << "case " << i;
    for (size_t r = 0; r < got.size(); ++r) {
      EXPECT_EQ(got[r].title, c.rows[r].title) << "case " << i << " row " << r + 1;
      if (got[r].title == "-") continue;
      EXPECT_EQ(got[r].enabled, c.rows[r].enabled) << "case " << i << " row " << r + 1;
      EXPECT_EQ(got[r].checked, c.rows[r].checked) << "case " << i << " row " << r + 1;
    }
    EXPECT_EQ(item.title(), c.title) << "case " << i;
  }
  // The switch item hands the user's change on, and then shows what was stored.
  QAction* receiveSwitch = item.menu()->actions()[4];
  receiveSwitch->trigger();
  EXPECT_EQ(switched, std::vector<bool>{false});
  EXPECT_FALSE(receiveSwitch->isChecked());
  receiveSwitch->trigger();
  EXPECT_EQ(switched, (std::vector<bool>{false, true}));
  EXPECT_TRUE(receiveSwitch->isChecked());
  EXPECT_EQ(item.menu()->actions().back()->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
}

TEST(HostStatusMenu, TrayIconWhenATrayHostRuns) {
  orvan::test::ChildProcess trayer;
  std::string error;
  TempDir dir;
  ASSERT_TRUE(trayer.spawn({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                            "--width", "200", "--height", "24"},
                           dir.file("trayer.log"), &error))
      << error;
  ASSERT_TRUE(PumpUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
  HostStatusItem item({});
  item.show();
  EXPECT_TRUE(item.usesTray());
  EXPECT_EQ(item.fallbackWindow(), nullptr);
}

TEST(HostStatusMenu, WindowWithTheSameMenuWithoutATrayHost) {
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  HostStatusItem item({});
  item.show();
  EXPECT_FALSE(item.usesTray());
  QMainWindow* window = item.fallbackWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(PumpUntil([&] { return window->isVisible(); }));
  EXPECT_EQ(window->windowTitle().toStdString(), "LorrumVexi 远程协助");
  ASSERT_EQ(window->menuBar()->actions().size(), 1);
  EXPECT_EQ(window->menuBar()->actions()[0]->menu(), item.menu());
  item.setPin("1234");
  auto* label = window->findChild<QLabel*>();
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text().toStdString(), " 1234");
  // A transfer shows under the PIN until it is removed.
  item.setTransfer("接收 a.bin  1.5 MB / 3.00 GB  0%");
  EXPECT_EQ(label->text().toStdString(), " 1234\n接收 a.bin  1.5 MB / 3.00 GB  0%");
  item.setPin("5678");
  EXPECT_EQ(label->text().toStdString(), " 5678\n接收 a.bin  1.5 MB / 3.00 GB  0%");
  item.setTransfer({});
  EXPECT_EQ(label->text().toStdString(), " 5678");
}

// The GUI asks this user's host process to send a file or drop its
// controller: the request reaches the host once, and an old one never.
TEST(HostRequests, SendFileAndDisconnectReachTheHostOnce) {
  TempDir dir;
  std::shared_ptr<IPreferencesStore> prefs = CreateJsonPreferencesStore(dir.file("prefs.json"));
  std::shared_ptr<ISecretStore> secrets = CreateFileSecretStore(dir.file("secrets.json"));
  // One notifier per process; posts reach the poster's observers too.
  auto bus = CreateDbusNotifier();
  ASSERT_TRUE(bus->connected());
  ICrossProcessNotifier* guiBus = bus.get();
  ICrossProcessNotifier* hostBus = bus.get();
  HostAssist gui(prefs, secrets, guiBus);
  HostAssist host(std::shared_ptr<IPreferencesStore>(CreateJsonPreferencesStore(dir.file("prefs.json"))), secrets, hostBus);
  std::vector<std::string> sent;
  int disconnects = 0;
  hostBus->addObserver(kNotifyHostSendFile, [&] {
    if (auto path = host.takeSendFileRequest()) sent.push_back(*path);
  });
  hostBus->addObserver(kNotifyHostDisconnect, [&] { ++disconnects; });

  gui.requestHostSendFile("/home/u/报告 1.pdf");
  ASSERT_TRUE(PumpUntil([&] { return !sent.empty(); }));
  EXPECT_EQ(sent, std::vector<std::string>{"/home/u/报告 1.pdf"});
  EXPECT_FALSE(host.takeSendFileRequest()) << "taken twice";

  gui.requestHostDisconnect();
  ASSERT_TRUE(PumpUntil([&] { return disconnects == 1; }));

  // Left from a minute ago (the host was not running), or malformed.
  for (const nlohmann::json& stale :
       {nlohmann::json{{"path", "/tmp/a"}, {"at", static_cast<int64_t>(std::time(nullptr)) - 120}},
        nlohmann::json{{"path", "/tmp/a"}}, nlohmann::json{{"path", 7}, {"at", static_cast<int64_t>(std::time(nullptr))}},
        nlohmann::json("/tmp/a")}) {
    prefs->setValue(kHostSendFileRequestKey, stale);
    EXPECT_FALSE(host.takeSendFileRequest()) << stale.dump();
    prefs->synchronize();
    EXPECT_FALSE(prefs->value(kHostSendFileRequestKey)) << "left behind: " << stale.dump();
  }
}

class AppDelegateTest : public ::testing::Test {
 protected:
  AppServices services() {
    AppServices s;
    s.prefs = prefs;
    s.secrets = CreateFileSecretStore(dir.file("secrets.json"));
    s.notifier = CreateDbusNotifier();
    return s;
  }
  bool controllingPublished() {
    prefs->synchronize();
    auto state = prefs->value(kMainSessionStateKey);
    return state && (*state)["pid"] == getpid() && (*state)["controlling"] == true;
  }
  TempDir dir;
  std::shared_ptr<IPreferencesStore> prefs = CreateJsonPreferencesStore(dir.file("prefs.json"));
};

TEST_F(AppDelegateTest, ControlSessionWindowsOpenOnceEachAndPublishTheState) {
  AppDelegate gui(false, services());
  ASSERT_TRUE(gui.applicationDidFinishLaunching());
  QWidget* home = gui.mainWindowController()->window();
  ASSERT_TRUE(PumpUntil([&] { return home->isVisible(); }));
  EXPECT_FALSE(controllingPublished());
  // The host process reads the same preferences.
  AppDelegate host(true, services());
  EXPECT_FALSE(host.anyRemoteSessionActive());

  gui.openControlSessionForDevice(" 123456789\n");
  gui.openControlSessionForDevice("123456789");  // brought forward, not opened again
  ASSERT_EQ(gui.controlSessions().size(), 1u);
  gui.openControlSessionForDevice("222222222");
  gui.openControlSessionForDevice("333333333");
  ASSERT_EQ(gui.controlSessions().size(), 3u);
  QPoint third = gui.controlSessions()[2]->window()->pos();
  EXPECT_EQ(third - home->frameGeometry().topLeft(), QPoint(96, 96));
  EXPECT_EQ(gui.activeControlledDeviceIds(), (std::set<std::string>{"123456789", "222222222", "333333333"}));
  EXPECT_TRUE(controllingPublished());
  EXPECT_TRUE(host.anyRemoteSessionActive());
  EXPECT_EQ(gui.activeControlSessionForDevice("222222222"), gui.controlSessions()[1].get());

  gui.openControlSessionForDevice("");  // ignored
  EXPECT_EQ(gui.controlSessions().size(), 3u);

  while (!gui.controlSessions().empty()) {
    size_t before = gui.controlSessions().size();
    gui.controlSessions().front()->window()->close();
    ASSERT_TRUE(PumpUntil([&] { return gui.controlSessions().size() == before - 1; }));
  }
  EXPECT_FALSE(controllingPublished());
  EXPECT_FALSE(host.anyRemoteSessionActive());
  // Closing the home window neither quits nor counts as a session.
  home->close();
  EXPECT_EQ(gui.applicationWillTerminate(), 0);
}

TEST_F(AppDelegateTest, DeadGuiIsNotBusyForTheHost) {
  prefs->setValue(kMainSessionStateKey, {{"pid", 999999999}, {"controlling", true}});
  AppDelegate host(true, services());
  EXPECT_FALSE(host.anyRemoteSessionActive());
}

QMessageBox* OpenAlert() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
  return nullptr;
}

std::vector<std::string> ButtonTitles(QMessageBox* box) {
  std::vector<std::string> titles;
  for (QAbstractButton* b : box->buttons()) titles.push_back(b->text().toStdString());
  return titles;
}

UpdatePromptInput Prompt(int code, std::string running = "", std::string pending = "", std::string notes = "",
                         std::string progress = "", bool session = false) {
  UpdatePromptInput in;
  in.code = code;
  in.runningVersion = running;
  in.pendingVersion = pending;
  in.notes = notes;
  in.progressText = progress;
  in.sessionActive = session;
  return in;
}

TEST(UpdatePrompts, TextsPerCheckResult) {
  struct Case {
    UpdatePromptInput in;
    AlertText expected;
  };
  const std::string busyTail = "\n\n下载完成并校验通过后会再提示;在这之前继续用当前版本,不会断开。";
  const std::vector<Case> cases = {
      {Prompt(0, "1.2.0"), {"已是最新版本", "当前版本 1.2.0", {"好"}}},
      {Prompt(1, "1.2.0", "1.3.0", "修复"),
       {"新版本 1.3.0 已下载(当前 1.2.0)", "修复\n\n安装时会退出并重新打开 LorrumVexi。", {"立即安装", "稍后"}}},
      {Prompt(1, "1.2.0", "", "", "", true),
       {"新版本  已下载(当前 1.2.0)",
        "现在有远程会话。立即安装会断开远程连接;选「稍后」则在会话结束后自动安装。",
        {"立即安装(断开远程)", "稍后"}}},
      {Prompt(2), {"检查更新失败", "更新信息校验没有通过,稍后会自动重试。", {"好"}}},
      {Prompt(3), {"检查更新失败", "连不上更新服务器,请检查网络后再试。", {"好"}}},
      {Prompt(4, "", "", "", "42%"), {"新版本正在下载", "42%" + busyTail, {"好"}}},
      {Prompt(4), {"正在检查更新", "请稍后再试。", {"好"}}},
      {Prompt(9), {"", "", {"好"}}},
  };
  for (const auto& c : cases) {
    AlertText got = UpdateResultAlert(c.in);
    EXPECT_EQ(got.message, c.expected.message) << c.in.code;
    EXPECT_EQ(got.informative, c.expected.informative) << c.in.code;
    EXPECT_EQ(got.buttons, c.expected.buttons) << c.in.code;
  }
}

TEST_F(AppDelegateTest, UpdatePromptIsAFloatingAlert) {
  AppDelegate gui(false, services());
  ASSERT_TRUE(gui.applicationDidFinishLaunching());
  gui.openControlSessionForDevice("123456789");  // a session is active
  UpdatePromptInput ready = Prompt(1, "1.2.0", "1.3.0");
  gui.showUpdateCheckResult(ready);
  QMessageBox* box = nullptr;
  ASSERT_TRUE(PumpUntil([&] { return (box = OpenAlert()) != nullptr; }));
  EXPECT_EQ(box->parentWidget(), nullptr);
  EXPECT_TRUE(box->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(ButtonTitles(box), (std::vector<std::string>{"立即安装(断开远程)", "稍后"}));
  box->buttons()[0]->click();
  // Without an installer in this build: the refusal follows.
  QMessageBox* refusal = nullptr;
  ASSERT_TRUE(PumpUntil([&] { return (refusal = OpenAlert()) != nullptr && refusal != box; }));
  EXPECT_EQ(refusal->text().toStdString(), "没能开始安装");
  refusal->buttons()[0]->click();
}

TEST_F(AppDelegateTest, HomeWindowComesBackOnRequestAndThroughTheTrayMenu) {
  AppDelegate gui(false, services());
  ASSERT_TRUE(gui.applicationDidFinishLaunching());
  QWidget* home = gui.mainWindowController()->window();
  ASSERT_TRUE(PumpUntil([&] { return home->isVisible(); }));
  auto titles = [&] {
    std::vector<std::string> out;
    for (QAction* a : gui.dockMenu()->actions()) out.push_back(a->text().toStdString());
    return out;
  };
  const std::string check = "检查更新…(当前 " + CurrentAppVersion() + ")";
  EXPECT_EQ(titles(), std::vector<std::string>{check});
  // Closing the home window while joined ends its session (the GUI runs on).
  gui.mainWindowController()->setChannelId("123456789");
  gui.mainWindowController()->joinChannel();
  ASSERT_TRUE(gui.mainWindowController()->stressInChannel());
  home->close();
  ASSERT_TRUE(PumpUntil([&] { return !home->isVisible(); }));
  EXPECT_TRUE(PumpUntil([&] { return gui.mainWindowController()->shuttingDown(); }));
  EXPECT_FALSE(gui.mainWindowController()->stressInChannel());
  EXPECT_EQ(titles(), (std::vector<std::string>{"打开主界面", check}));
  // What the host's "打开主界面" posts, from another process, when a GUI runs.
  std::string out;
  ASSERT_EQ(orvan::test::RunCommand(std::string("dbus-send --session --type=signal /com/orvan/kestovvexi "
                                                "com.orvan.kestovvexi.Notifications.Posted string:") +
                                        kNotifyShowHome,
                                    out),
            0);
  // A fresh home window in place of the one whose session ended.
  EXPECT_TRUE(PumpUntil([&] { return gui.mainWindowController()->window()->isVisible(); }));
  EXPECT_FALSE(gui.mainWindowController()->shuttingDown());
}

TEST(WallpaperPreview, PhotoBecomesASmallJpegNoiseDoesNotFit) {
  TempDir dir;
  QImage photo(2000, 1500, QImage::Format_RGB32);
  for (int y = 0; y < photo.height(); ++y)
    for (int x = 0; x < photo.width(); ++x) photo.setPixel(x, y, qRgb(x * 255 / 2000, y * 255 / 1500, 128));
  std::string photo_path = dir.file("photo.jpg");
  ASSERT_TRUE(photo.save(QString::fromStdString(photo_path), "JPEG", 95));
  auto jpeg = WallpaperThumbnailJpeg(photo_path);
  ASSERT_TRUE(jpeg);
  EXPECT_LE(jpeg->size(), kPreviewMaxBytes);
  QImage back = QImage::fromData(QByteArray::fromStdString(*jpeg), "JPEG");
  EXPECT_EQ(back.size(), QSize(256, 144));

  QImage noise(256, 144, QImage::Format_RGB32);
  uint32_t seed = 1;
  for (int y = 0; y < noise.height(); ++y)
    for (int x = 0; x < noise.width(); ++x) noise.setPixel(x, y, (seed = seed * 1664525 + 1013904223) >> 8);
  std::string noise_path = dir.file("noise.png");
  ASSERT_TRUE(noise.save(QString::fromStdString(noise_path), "PNG"));
  EXPECT_FALSE(WallpaperThumbnailJpeg(noise_path));
  EXPECT_FALSE(WallpaperThumbnailJpeg(dir.write("not-a-picture.jpg", "text")));

  EXPECT_EQ(WallpaperSignature(dir.file("missing.jpg")), "");
  test::RecordingRunner runner;
  const std::pair<std::string, std::string> answers[] = {
      {"'file:///usr/share/backgrounds/a%20b.jpg'\n", "/usr/share/backgrounds/a b.jpg"},
      {"'https://example.com/x.jpg'\n", ""},
      {"", ""},
  };
  for (auto& [out, path] : answers) {
    runner.output = [&](const std::string&) { return out; };
    EXPECT_EQ(WallpaperPath(runner), path) << out;
  }
  EXPECT_EQ(runner.commands.back(), "gsettings get org.gnome.desktop.background picture-uri");
  std::string signature = WallpaperSignature(photo_path);
  EXPECT_EQ(signature.rfind(photo_path + "|", 0), 0u);
}

TEST(QtMainQueue, TasksPostedFromAnyThreadRunOnTheGuiThreadInOrder) {
  BindMainQueueToQt();
  std::vector<int> ran;
  bool all_on_main = true;
  const auto main_thread = std::this_thread::get_id();
  std::thread poster([&] {
    for (int i = 0; i < 50; ++i)
      orvan::MainQueue::post([&, i] {
        ran.push_back(i);
        all_on_main = all_on_main && std::this_thread::get_id() == main_thread && orvan::MainQueue::isMainThread();
      });
  });
  poster.join();
  EXPECT_TRUE(ran.empty());  // queued into the event loop, never run inside post()
  ASSERT_TRUE(PumpUntil([&] { return ran.size() == 50; }));
  std::vector<int> expected(50);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(ran, expected);
  EXPECT_TRUE(all_on_main);
  UnbindMainQueueFromQt();
}

// An updater whose answers the test sets.
class FakeUpdater : public VexiUpdater {
 public:
  CheckCode answer = CheckCode::kNoop;
  std::optional<VexiUpdateInfo> pendingUpdate;
  bool installAnswer = false;
  int installNowCalls = 0;
  int installIfIdleCalls = 0;
  std::function<bool()> busy;
  std::function<void()> onState;

  void startWithDeviceId(const std::string&) override {}
  void stop() override {}
  void checkNow(Completion completion) override { completion(answer, "detail"); }
  bool installIfIdle() override {
    ++installIfIdleCalls;
    return false;
  }
  bool installNow() override {
    ++installNowCalls;
    return installAnswer;
  }
  void setIsBusy(std::function<bool()> isBusy) override { busy = std::move(isBusy); }
  void setOnStateChanged(std::function<void()> f) override { onState = std::move(f); }
  std::optional<VexiUpdateInfo> pending() const override { return pendingUpdate; }
  bool installing() const override { return false; }
};

std::vector<QMessageBox*> OpenAlerts() {
  std::vector<QMessageBox*> boxes;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) boxes.push_back(box);
  return boxes;
}

void CloseAlerts() {
  for (QMessageBox* box : OpenAlerts()) box->buttons().back()->click();
  PumpUntil([] { return OpenAlerts().empty(); });
}

class UpdaterWiringTest : public AppDelegateTest {
 protected:
  void SetUp() override {
    AppServices s = services();
    s.makeUpdater = [this] {
      auto updater = std::make_unique<FakeUpdater>();
      fake = updater.get();
      return updater;
    };
    gui = std::make_unique<AppDelegate>(false, s);
    ASSERT_TRUE(gui->applicationDidFinishLaunching());
    ASSERT_NE(fake, nullptr);
  }
  void TearDown() override {
    CloseAlerts();
    gui.reset();
  }
  FakeUpdater* fake = nullptr;
  std::unique_ptr<AppDelegate> gui;
};

TEST_F(UpdaterWiringTest, CheckMenuShowsTheAnswerAndInstallsOnRequest) {
  EXPECT_FALSE(fake->busy());  // the busy test is the shell's
  fake->answer = CheckCode::kReady;
  fake->pendingUpdate = VexiUpdateInfo{"9.9.9", "新功能", false, ""};
  gui->onCheckUpdateMenu();
  ASSERT_TRUE(PumpUntil([] { return OpenAlerts().size() == 1; }));
  QMessageBox* box = OpenAlerts()[0];
  EXPECT_EQ(box->text().toStdString(), "新版本 9.9.9 已下载(当前 " + CurrentAppVersion() + ")");
  EXPECT_EQ(ButtonTitles(box), (std::vector<std::string>{"立即安装", "稍后"}));
  box->buttons()[0]->click();
  ASSERT_TRUE(PumpUntil([] { return OpenAlerts().size() == 1 && OpenAlerts()[0]->text() == "没能开始安装"; }));
  EXPECT_EQ(fake->installNowCalls, 1);
  // The tray menu says an update waits.
  EXPECT_EQ(gui->dockMenu()->actions()[0]->text().toStdString(), "新版本 9.9.9 已下载,会话结束后安装");
  EXPECT_FALSE(gui->dockMenu()->actions()[0]->isEnabled());
}

TEST_F(UpdaterWiringTest, ForcedUpdateWarningOncePerVersionWhileASessionRuns) {
  fake->pendingUpdate = VexiUpdateInfo{"2.0.0", "", true, ""};
  fake->onState();
  EXPECT_TRUE(OpenAlerts().empty());  // no session: nothing to warn about
  gui->openControlSessionForDevice("123456789");
  EXPECT_TRUE(fake->busy());
  fake->onState();
  ASSERT_EQ(OpenAlerts().size(), 1u);
  EXPECT_EQ(OpenAlerts()[0]->text().toStdString(), "需要更新到 2.0.0");
  fake->onState();
  EXPECT_EQ(OpenAlerts().size(), 1u);
  fake->pendingUpdate->version = "2.0.1";
  fake->onState();
  EXPECT_EQ(OpenAlerts().size(), 2u);
  // The session ends: the update may install.
  int before = fake->installIfIdleCalls;
  gui->controlSessions()[0]->window()->close();
  ASSERT_TRUE(PumpUntil([&] { return gui->controlSessions().empty(); }));
  EXPECT_GT(fake->installIfIdleCalls, before);
}

// A controller window whose pairing the test decides.
class FakeStressWindow : public ISessionWindow {
 public:
  bool paired = false;
  int screens = 0;
  std::vector<int> selectedScreens;
  std::vector<std::pair<int, int>> encoders;
  std::string channel;
  int joins = 0;
  QWidget widget;

  QWidget* window() override { return &widget; }
  std::string deviceId() override { return "0123456789abcdef0123456789abcdef"; }
  bool hasActiveSessionForDevice(const std::string&) override { return false; }
  std::string joinedChannelId() override { return {}; }
  void connectToDevice(const std::string&) override {}
  void joinChannel() override { ++joins; }
  std::string channelId() override { return channel; }
  void setChannelId(const std::string& id) override { channel = id; }
  bool hasEngine() override { return false; }
  void teardownEngine() override {}
  bool shuttingDown() override { return false; }
  void refreshRecentDevices() override {}
  std::string prepareHostChannelId() override { return {}; }
  void startHostAssist() override {}
  void enableHostAutoRejoin() override {}
  bool hostIsControlled() override { return false; }
  std::string authorizedPeer() override { return {}; }
  void hostSendFileAtPath(const std::string&) override {}
  void hostDisconnectController() override {}
  bool stressPaired() override { return paired; }
  bool stressInChannel() override { return joins > 0; }
  int stressScreenCount() override { return screens; }
  void stressSelectScreen(int index) override { selectedScreens.push_back(index); }
  void stressSelectEncoder(int r, int f) override { encoders.push_back({r % 4, f % 3}); }
  std::string stressEncoderSummary() override { return "1280x720 / 30 / 2M"; }
};

bool HasLine(const VexiStressRunner& runner, const std::string& text) {
  for (auto& line : runner.lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

TEST(StressRunner, EveryRoundTimesOutWhenTheHostNeverPairs) {
  FakeStressWindow window;
  StressSettings settings;
  settings.rounds = 3;
  settings.channel = "123456789";
  settings.joinTimeoutMs = 200;
  settings.holdMs = 10;
  bool quit = false, closed = false;
  VexiStressRunner runner(&window, settings, [&](bool q) { (q ? quit : closed) = true; });
  runner.start();
  ASSERT_TRUE(PumpUntil([&] { return !runner.isRunning(); }, 30s));
  EXPECT_TRUE(HasLine(runner, "[vexistress] ── 第 3/3 轮 ──"));
  EXPECT_TRUE(HasLine(runner, "[vexistress] [r1/3] 加入频道 123456789"));
  EXPECT_TRUE(HasLine(runner, "  × [r3/3] 没等到授权/屏幕列表(被控端没在跑?或配对没过) (超时 200ms)"));
  EXPECT_TRUE(HasLine(runner, "[vexistress] RESULT rounds=3 fail=3 secs="));
  EXPECT_EQ(window.joins, 3);
  // quit_while_joined defaults to 1: the window closes instead of quitting.
  EXPECT_TRUE(closed);
  EXPECT_FALSE(quit);
}

TEST(StressRunner, SwitchesWrapAroundAndQuitAfterTheResult) {
  FakeStressWindow window;
  window.paired = true;
  window.screens = 1;
  StressSettings settings;
  settings.rounds = 1;
  settings.screenSwitches = 2;
  settings.encSwitches = 5;
  settings.holdMs = 10;
  settings.quitWhileJoined = false;
  bool quit = false;
  VexiStressRunner runner(&window, settings, [&](bool q) { quit = q; });
  runner.start();
  ASSERT_TRUE(PumpUntil([&] { return quit; }, 30s));
  EXPECT_EQ(window.selectedScreens, (std::vector<int>{0, 0}));
  EXPECT_EQ(window.encoders.size(), 5u);
  EXPECT_EQ(window.encoders[4], std::make_pair(0, 2));  // index 4 wraps in 4 resolutions
  EXPECT_TRUE(HasLine(runner, "[r1/1] 已授权,远端 1 块屏"));
  EXPECT_TRUE(HasLine(runner, "[r1/1] 切到远端屏幕 0/1 (#2)"));
  EXPECT_TRUE(HasLine(runner, "[r1/1] 改画质 #5 -> 1280x720 / 30 / 2M"));
  EXPECT_TRUE(HasLine(runner, "RESULT rounds=1 fail=0 secs="));
}

TEST(StressRunner, EnabledOnlyByANonZeroValue) {
  const std::pair<const char*, bool> cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}};
  for (auto& [value, enabled] : cases) {
    if (value)
      setenv("VEXI_STRESS", value, 1);
    else
      unsetenv("VEXI_STRESS");
    EXPECT_EQ(VexiStressEnabled(), enabled) << (value ? value : "(unset)");
  }
  unsetenv("VEXI_STRESS");
}

}  // namespace
}  // namespace kestov

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  kestov::test::AppTestEnv env({.display = true, .bus = true});
  if (!env.error().empty()) {
    fprintf(stderr, "test environment: %s\n", env.error().c_str());
    return 1;
  }
  env.apply();
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  return RUN_ALL_TESTS();
}
