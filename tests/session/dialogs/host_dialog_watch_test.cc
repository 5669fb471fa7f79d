// The host's dialog watch against a manual clock and scripted dialogs: what
// goes to the controller, when, to whom, and what a press does.
#include "session/dialogs/host_dialog_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "fake_scheduler.h"

namespace kestov {
namespace {

class ScriptedDialogs : public ISystemDialogs {
 public:
  DialogScan scan() override {
    ++scans;
    return now;
  }
  DialogPress press(const std::string& id, long index, const std::string* password) override {
    presses.push_back({id, index, password ? *password : std::string("<none>")});
    DialogPress result = pressResult;
    result.filled = password != nullptr;
    return result;
  }
  struct Press {
    std::string id;
    long index;
    std::string password;
  };
  DialogScan now;
  DialogPress pressResult{"", "lxpolkit", "认证", false, 0};
  std::vector<Press> presses;
  int scans = 0;
};

// Runs the queued work when the test says so, in order.
class ManualWorker : public IDialogWorker {
 public:
  explicit ManualWorker(ISystemDialogs& dialogs) : dialogs_(dialogs) {}
  void run(std::function<void(ISystemDialogs&)> work, std::function<void()> done) override {
    queue_.emplace_back(std::move(work), std::move(done));
  }
  void pump() {
    while (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      task.first(dialogs_);
      task.second();
    }
  }
  size_t queued() const { return queue_.size(); }

 private:
  ISystemDialogs& dialogs_;
  std::deque<std::pair<std::function<void(ISystemDialogs&)>, std::function<void()>>> queue_;
};

class HostDialogWatchTest : public ::testing::Test {
 protected:
  HostDialogWatchTest() : worker(dialogs) {
    HostDialogWatch::Hooks hooks;
    hooks.fullAccessPeer = [this] { return peer; };
    hooks.send = [this](const std::string& user, const std::string& text) { sent.push_back(user + " " + text); };
    hooks.log = [this](const std::string& line) { logged.push_back(line); };
    hooks.loginPassword = [this] { return stored; };
    watch = std::make_unique<HostDialogWatch>(worker, scheduler, std::move(hooks));
  }
  std::vector<std::string> takeSent() { return std::exchange(sent, {}); }
  void tick(double seconds) {
    scheduler.advance(seconds);
    worker.pump();
  }

  ScriptedDialogs dialogs;
  ManualWorker worker;
  testing::FakeScheduler scheduler;
  std::string peer = "ctlA";
  std::optional<std::string> stored;
  std::vector<std::string> sent;
  std::vector<std::string> logged;
  std::unique_ptr<HostDialogWatch> watch;
  const DialogEntry prompt{"77-0a1b2c3d-0", "lxpolkit", "需要认证", {"取消", "认证"}, true};
};

TEST_F(HostDialogWatchTest, ListGoesOutOnStartThenOnlyWhenItChanges) {
  watch->start();
  worker.pump();
  EXPECT_EQ(takeSent(), std::vector<std::string>{"ctlA dlg:list=[]"});
  tick(HostDialogWatch::kScanPeriodSeconds);
  EXPECT_TRUE(takeSent().empty());  // unchanged: no traffic
  dialogs.now.dialogs = {prompt};
  tick(HostDialogWatch::kScanPeriodSeconds);
  EXPECT_EQ(takeSent(), std::vector<std::string>{"ctlA " + DialogListMessage({prompt})});
  tick(HostDialogWatch::kScanPeriodSeconds);
  EXPECT_TRUE(takeSent().empty());
  dialogs.now.dialogs.clear();
  tick(HostDialogWatch::kScanPeriodSeconds);
  EXPECT_EQ(takeSent(), std::vector<std::string>{"ctlA dlg:list=[]"});  // the emptied list too
  // The count is logged, never the dialog's text.
  bool counted = false;
  for (const std::string& line : logged) {
    counted = counted || line == "[系统弹窗] 本机有 1 个系统弹窗,报给控制端";
    EXPECT_EQ(line.find("需要认证"), std::string::npos) << line;
  }
  EXPECT_TRUE(counted);
}

TEST_F(HostDialogWatchTest, GetStartsTheWatchAndForcesTheList) {
  watch->handleMessage("ctlA", "dlg:get");
  worker.pump();
  EXPECT_TRUE(watch->watching());
  // The start's scan and the forced one: both say the same, both go out.
  EXPECT_EQ(takeSent(), (std::vector<std::string>{"ctlA dlg:list=[]", "ctlA dlg:list=[]"}));
  watch->handleMessage("ctlA", "dlg:get");
  worker.pump();
  EXPECT_EQ(takeSent(), std::vector<std::string>{"ctlA dlg:list=[]"});
}

TEST_F(HostDialogWatchTest, OnlyTheFullAccessControllerIsHeard) {
  struct Case {
    std::string peer;
    std::string from;
  } cases[] = {{"ctlA", "ctlB"}, {"", "ctlA"}, {"", ""}};
  for (const Case& c : cases) {
    peer = c.peer;
    watch->handleMessage(c.from, "dlg:get");
    watch->handleMessage(c.from, "dlg:act=77-0a1b2c3d-0,1,0");
    worker.pump();
    EXPECT_TRUE(takeSent().empty()) << c.from;
    EXPECT_TRUE(dialogs.presses.empty()) << c.from;
  }
}

TEST_F(HostDialogWatchTest, StopEndsScansAndTheNextStartSendsAgain) {
  watch->start();
  worker.pump();
  takeSent();
  watch->stop();
  const int scans = dialogs.scans;
  tick(10);
  EXPECT_EQ(dialogs.scans, scans);
  watch->start();
  worker.pump();
  EXPECT_EQ(takeSent(), std::vector<std::string>{"ctlA dlg:list=[]"});
}

TEST_F(HostDialogWatchTest, PressAnswersThenSendsAFreshList) {
  dialogs.now.dialogs = {prompt};
  watch->handleMessage("ctlA", "dlg:act=77-0a1b2c3d-0,1,0");
  worker.pump();
  ASSERT_EQ(dialogs.presses.size(), 1u);
  EXPECT_EQ(dialogs.presses[0].id, "77-0a1b2c3d-0");
  EXPECT_EQ(dialogs.presses[0].index, 1);
  EXPECT_EQ(dialogs.presses[0].password, "<none>");
  EXPECT_EQ(takeSent(), std::vector<std::string>{"ctlA dlg:ok"});
  tick(HostDialogWatch::kRescanAfterPressSeconds);
  EXPECT_EQ(takeSent(), std::vector<std::string>{"ctlA " + DialogListMessage({prompt})});
  EXPECT_NE(std::find(logged.begin(), logged.end(), "[系统弹窗] 按下「lxpolkit」的「认证」 -> 0"), logged.end());
}

TEST_F(HostDialogWatchTest, FillUsesTheStoredPasswordAndNeverShowsIt) {
  struct Case {
    std::optional<std::string> stored;
    std::string fill;
    std::string reply;
    std::string pressedWith;  // "" when nothing was pressed
  } cases[] = {
      {std::nullopt, "1", "dlg:err=nopassword", ""},
      {std::string(), "1", "dlg:err=nopassword", ""},
      {std::string("s3cret-pw"), "1", "dlg:ok", "s3cret-pw"},
      {std::string("s3cret-pw"), "0", "dlg:ok", "<none>"},
      {std::nullopt, "true", "dlg:ok", "<none>"},
  };
  for (const Case& c : cases) {
    stored = c.stored;
    dialogs.presses.clear();
    watch->handleMessage("ctlA", "dlg:act=77-0a1b2c3d-0,1," + c.fill);
    worker.pump();
    EXPECT_EQ(takeSent(), std::vector<std::string>{"ctlA " + c.reply}) << c.fill;
    if (c.pressedWith.empty()) {
      EXPECT_TRUE(dialogs.presses.empty());
    } else {
      ASSERT_EQ(dialogs.presses.size(), 1u);
      EXPECT_EQ(dialogs.presses[0].password, c.pressedWith);
    }
  }
  bool filledLogged = false;
  for (const std::string& line : logged) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    filledLogged = filledLogged || line == "[系统弹窗] 按下「lxpolkit」的「认证」(已填开机密码) -> 0";
  }
  EXPECT_TRUE(filledLogged);
}

TEST_F(HostDialogWatchTest, MalformedPressesAreIgnored) {
  for (const char* text : {"dlg:act=77-0a1b2c3d-0,1", "dlg:act=77-0a1b2c3d-0,1,1,1", "dlg:act", "dlg:list=[]"}) {
    watch->handleMessage("ctlA", text);
    worker.pump();
    EXPECT_TRUE(takeSent().empty()) << text;
  }
  EXPECT_TRUE(dialogs.presses.empty());
}

TEST_F(HostDialogWatchTest, AnswersForAControllerThatLeftAreDropped) {
  dialogs.pressResult.error = "gone";
  watch->handleMessage("ctlA", "dlg:act=77-0a1b2c3d-0,0,0");
  watch->start();
  peer = "ctlB";
  worker.pump();
  tick(5);
  EXPECT_EQ(takeSent(), std::vector<std::string>{"ctlB dlg:list=[]"});
}

TEST_F(HostDialogWatchTest, ErrorsGoBackWithTheirReason) {
  for (const char* reason : {"gone", "failed"}) {
    dialogs.pressResult.error = reason;
    watch->handleMessage("ctlA", "dlg:act=77-0a1b2c3d-0,5,0");
    worker.pump();
    EXPECT_EQ(takeSent(), std::vector<std::string>{std::string("ctlA dlg:err=") + reason});
  }
}

TEST_F(HostDialogWatchTest, AHostWithoutBusListsNothingAndSaysWhyOnce) {
  dialogs.now.available = false;
  dialogs.now.unavailableReason = "no session bus";
  watch->start();
  worker.pump();
  tick(HostDialogWatch::kScanPeriodSeconds * 3);
  EXPECT_EQ(takeSent(), std::vector<std::string>{"ctlA dlg:list=[]"});
  int said = 0;
  for (const std::string& line : logged) said += line.find("no session bus") != std::string::npos;
  EXPECT_EQ(said, 1);
}

TEST_F(HostDialogWatchTest, ATimedScanWaitsForTheOneStillOut) {
  watch->start();
  scheduler.advance(HostDialogWatch::kScanPeriodSeconds * 3);  // the worker is stuck
  EXPECT_EQ(worker.queued(), 1u);
  worker.pump();
  tick(HostDialogWatch::kScanPeriodSeconds);
  EXPECT_EQ(dialogs.scans, 2);
}

}  // namespace
}  // namespace kestov
