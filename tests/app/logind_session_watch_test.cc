// The login-session watch against a private message bus with a stand-in for
// systemd-logind (a session with its Active property and Lock/Unlock
// signals, a user with its graphical session), and the host's automatic
// rejoin it drives.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_scheduler.h"
#include "platform/logind_session_watch.h"
#include "session/recovery/host_auto_rejoin.h"
#include "session/wiring/host_login_session.h"
#include "support/private_bus.h"

namespace kestov {
namespace {

constexpr int kStartTimeoutMs = 10000;
constexpr int kWaitMs = 5000;
constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_32";
// The user's next login after a logout.
constexpr const char* kNextSessionPath = "/org/freedesktop/login1/session/_33";
constexpr const char* kUserPath = "/org/freedesktop/login1/user/_1000";
constexpr uint32_t kUid = 1000;

constexpr const char* kLogindXml =
    "<node>"
    "<interface name='org.freedesktop.login1.Manager'>"
    "<method name='GetSession'><arg type='s' direction='in'/><arg type='o' direction='out'/></method>"
    "<method name='GetSessionByPID'><arg type='u' direction='in'/><arg type='o' direction='out'/></method>"
    "<method name='GetUser'><arg type='u' direction='in'/><arg type='o' direction='out'/></method>"
    "<signal name='SessionNew'><arg type='s'/><arg type='o'/></signal>"
    "<signal name='SessionRemoved'><arg type='s'/><arg type='o'/></signal>"
    "</interface>"
    "<interface name='org.freedesktop.login1.Session'>"
    "<property name='Active' type='b' access='read'/>"
    "<signal name='Lock'/><signal name='Unlock'/>"
    "</interface>"
    "<interface name='org.freedesktop.login1.User'>"
    "<property name='Display' type='(so)' access='read'/>"
    "</interface>"
    "</node>";

GDBusConnection* Connect(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

void EmitActiveChange(GDBusConnection* bus, bool active, bool withValue) {
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  GVariantBuilder invalidated;
  g_variant_builder_init(&invalidated, G_VARIANT_TYPE("as"));
  if (withValue)
    g_variant_builder_add(&changed, "{sv}", "Active", g_variant_new_boolean(active));
  else
    g_variant_builder_add(&invalidated, "s", "Active");
  g_dbus_connection_emit_signal(bus, nullptr, kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, &invalidated),
                                nullptr);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

// Owns org.freedesktop.login1 on the bus and answers as logind does for one
// session "2" of user 1000, on a thread of its own.
class FakeLogind {
 public:
  struct Setup {
    bool sessionForPid = false;  // the asking process belongs to the session
    bool userHasDisplay = true;  // the user's graphical session is "2"
    bool active = true;
  };

  FakeLogind(const std::string& address, Setup setup) : setup_(setup) {
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(kStartTimeoutMs), [&] { return started_; });
  }
  ~FakeLogind() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (loop_) g_main_loop_quit(loop_);
    }
    thread_.join();
  }
  bool ready() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ready_;
  }

  enum class Tell { kWithValue, kInvalidated, kNothing };
  void setActive(bool active, Tell tell) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      setup_.active = active;
    }
    if (tell != Tell::kNothing) EmitActiveChange(bus_, active, tell == Tell::kWithValue);
  }
  // A logout: the session ends and the user has no graphical session.
  void endSession() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      setup_.userHasDisplay = false;
      setup_.active = false;
    }
    managerSignal("SessionRemoved", "2", kSessionPath);
  }
  // The user's next login: a new session, the user's graphical one.
  void newSession(bool active) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      nextSession_ = true;
      nextActive_ = active;
    }
    managerSignal("SessionNew", "3", kNextSessionPath);
  }
  void setNextActive(bool active) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      nextActive_ = active;
    }
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "Active", g_variant_new_boolean(active));
    g_dbus_connection_emit_signal(bus_, nullptr, kNextSessionPath, "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr),
                                  nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }
  void sendSignal(const char* name) {
    g_dbus_connection_emit_signal(bus_, nullptr, kSessionPath, "org.freedesktop.login1.Session", name, nullptr,
                                  nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  void managerSignal(const char* name, const char* id, const char* path) {
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", name,
                                  g_variant_new("(so)", id, path), nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

  void run(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    bus_ = Connect(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kLogindXml, nullptr);
    std::vector<guint> registrations;
    bool owned = false;
    if (bus_ && node) {
      static const GDBusInterfaceVTable vtable = {&FakeLogind::onMethodCall, &FakeLogind::onGetProperty, nullptr, {}};
      const char* paths[] = {"/org/freedesktop/login1", kSessionPath, kNextSessionPath, kUserPath};
      const int interfaces[] = {0, 1, 1, 2};
      for (int i = 0; i < 4; ++i) {
        registrations.push_back(g_dbus_connection_register_object(bus_, paths[i], node->interfaces[interfaces[i]],
                                                                  &vtable, this, nullptr, nullptr));
      }
      GVariant* reply = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          kStartTimeoutMs, nullptr, nullptr);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        owned = result == 1;
        g_variant_unref(reply);
      }
    }
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    bool ready = owned;
    for (guint id : registrations) ready = ready && id != 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      loop_ = loop;
      ready_ = ready;
      started_ = true;
    }
    changed_.notify_all();
    if (ready) g_main_loop_run(loop);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      loop_ = nullptr;
    }
    g_main_loop_unref(loop);
    for (guint id : registrations)
      if (id) g_dbus_connection_unregister_object(bus_, id);
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (node) g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer opaque) {
    auto* self = static_cast<FakeLogind*>(opaque);
    std::lock_guard<std::mutex> lock(self->mutex_);
    const std::string name = method;
    if (name == "GetSession") {
      const gchar* id = nullptr;
      g_variant_get(parameters, "(&s)", &id);
      if (std::string(id) == "2") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kSessionPath));
        return;
      }
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.login1.NoSuchSession", "No session");
    } else if (name == "GetSessionByPID") {
      if (self->setup_.sessionForPid) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kSessionPath));
        return;
      }
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.login1.NoSessionForPID",
                                                 "PID does not belong to any known session");
    } else if (name == "GetUser") {
      guint32 uid = 0;
      g_variant_get(parameters, "(u)", &uid);
      if (uid == kUid) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kUserPath));
        return;
      }
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.login1.NoSuchUser", "No user");
    }
  }

  static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                                 const gchar* property, GError**, gpointer opaque) {
    auto* self = static_cast<FakeLogind*>(opaque);
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (std::string(property) == "Active")
      return g_variant_new_boolean(std::string(path) == kNextSessionPath ? self->nextActive_ : self->setup_.active);
    if (self->nextSession_) return g_variant_new("(so)", "3", kNextSessionPath);
    return self->setup_.userHasDisplay ? g_variant_new("(so)", "2", kSessionPath) : g_variant_new("(so)", "", "/");
  }

  Setup setup_;
  bool nextSession_ = false;
  bool nextActive_ = true;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool ready_ = false;
  GMainLoop* loop_ = nullptr;
};

// Runs the Qt event loop until `done` or the time is up.
bool Spin(const std::function<bool()>& done, int ms = kWaitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

void SpinFor(int ms) { Spin([] { return false; }, ms); }

// A watch on the bus with what it reports and logs.
struct Watched {
  Watched(const std::string& address, LoginSessionWhere where) {
    watch = CreateLogindSessionWatch(
        address, std::move(where), [this](bool active) { changes.push_back(active); },
        [this](const std::string& line) { log.push_back(line); });
    watch->start();
  }
  bool following() { return Spin([&] { return !watch->sessionPath().empty() || watch->failed(); }); }
  std::string logText() const {
    std::string all;
    for (const std::string& line : log) all += line + "\n";
    return all;
  }
  std::unique_ptr<ILoginSessionWatch> watch;
  std::vector<bool> changes;
  std::vector<std::string> log;
};

LoginSessionWhere Where(std::string sessionId) { return {std::move(sessionId), 4242, kUid}; }

class LogindSessionWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bus_.address().empty()) GTEST_SKIP() << "no dbus-daemon to make a private bus";
  }
  // A fake logind on the bus; the test fails when it could not start.
  std::unique_ptr<FakeLogind> logind(FakeLogind::Setup setup) {
    auto fake = std::make_unique<FakeLogind>(bus_.address(), setup);
    EXPECT_TRUE(fake->ready());
    return fake;
  }
  orvan::test::PrivateBus bus_;
};

// Each way of finding the session: its id, this process, the user's
// graphical session (a user service belongs to no session).
TEST_F(LogindSessionWatchTest, FindsTheSessionByItsIdThisProcessOrTheUsersGraphicalSession) {
  struct Case {
    const char* name;
    std::string sessionId;
    FakeLogind::Setup setup;
  };
  const Case cases[] = {
      {"XDG_SESSION_ID", "2", {false, false, true}},
      {"a stale id, then this process", "7", {true, false, true}},
      {"the user's graphical session", "", {false, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = logind(c.setup);
    Watched watched(bus_.address(), Where(c.sessionId));
    ASSERT_TRUE(watched.following());
    EXPECT_FALSE(watched.watch->failed()) << watched.logText();
    EXPECT_EQ(watched.watch->sessionPath(), kSessionPath);
    SpinFor(100);
    EXPECT_TRUE(watched.changes.empty()) << "an active session is no change";
    fake->setActive(false, FakeLogind::Tell::kWithValue);
    ASSERT_TRUE(Spin([&] { return watched.changes.size() == 1; }));
    EXPECT_FALSE(watched.changes[0]);
  }
}

// The state arrives with the change, or only its name (read again); a
// session inactive at start is reported at once; a repeated value is none.
TEST_F(LogindSessionWatchTest, ReportsEachChangeOfTheActiveProperty) {
  auto fake = logind({true, true, false});
  Watched watched(bus_.address(), Where(""));
  ASSERT_TRUE(Spin([&] { return watched.changes.size() == 1; })) << watched.logText();
  EXPECT_FALSE(watched.changes[0]);
  fake->setActive(false, FakeLogind::Tell::kWithValue);
  fake->setActive(true, FakeLogind::Tell::kInvalidated);
  ASSERT_TRUE(Spin([&] { return watched.changes.size() == 2; }));
  EXPECT_TRUE(watched.changes[1]);
  fake->setActive(false, FakeLogind::Tell::kWithValue);
  ASSERT_TRUE(Spin([&] { return watched.changes.size() == 3; }));
  EXPECT_EQ(watched.changes, (std::vector<bool>{false, true, false}));
  EXPECT_FALSE(watched.watch->active());
}

// Lock and Unlock make the watch read the state again: a lock alone does not
// make the session inactive; one that came with a switch does.
TEST_F(LogindSessionWatchTest, LockAndUnlockReadTheStateAgain) {
  auto fake = logind({true, true, true});
  Watched watched(bus_.address(), Where("2"));
  ASSERT_TRUE(watched.following());
  fake->sendSignal("Lock");
  SpinFor(200);
  EXPECT_TRUE(watched.changes.empty());
  fake->setActive(false, FakeLogind::Tell::kNothing);
  fake->sendSignal("Lock");
  ASSERT_TRUE(Spin([&] { return watched.changes.size() == 1; })) << watched.logText();
  fake->setActive(true, FakeLogind::Tell::kNothing);
  fake->sendSignal("Unlock");
  ASSERT_TRUE(Spin([&] { return watched.changes.size() == 2; }));
  EXPECT_EQ(watched.changes, (std::vector<bool>{false, true}));
}

// A logout ends the followed session: the watch reports it inactive and
// follows the user's next graphical session from its login on, whichever
// way the first one was found; that session's changes are reported, the old
// one's no longer.
TEST_F(LogindSessionWatchTest, ASessionThatEndsGivesWayToTheUsersNextLogin) {
  for (const char* id : {"", "2"}) {
    SCOPED_TRACE(*id ? "found by its id" : "the user's graphical session");
    auto fake = logind({false, true, true});
    Watched watched(bus_.address(), Where(id));
    ASSERT_TRUE(watched.following());
    fake->endSession();
    ASSERT_TRUE(Spin([&] { return watched.changes.size() == 1; })) << watched.logText();
    EXPECT_FALSE(watched.changes[0]);
    EXPECT_TRUE(watched.watch->sessionPath().empty());
    SpinFor(100);
    fake->newSession(true);
    ASSERT_TRUE(Spin([&] { return watched.watch->sessionPath() == kNextSessionPath; })) << watched.logText();
    ASSERT_TRUE(Spin([&] { return watched.changes.size() == 2; })) << watched.logText();
    EXPECT_TRUE(watched.changes[1]);
    fake->setActive(false, FakeLogind::Tell::kWithValue);
    SpinFor(100);
    EXPECT_EQ(watched.changes.size(), 2u) << "a change of the ended session";
    fake->setNextActive(false);
    ASSERT_TRUE(Spin([&] { return watched.changes.size() == 3; }));
    EXPECT_EQ(watched.changes, (std::vector<bool>{false, true, false}));
  }
}

// A user with no graphical session when the host starts is followed from
// the first login on.
TEST_F(LogindSessionWatchTest, AUserWithoutAGraphicalSessionIsFollowedFromTheFirstLogin) {
  auto fake = logind({false, false, true});
  Watched watched(bus_.address(), Where(""));
  ASSERT_TRUE(watched.following());
  EXPECT_TRUE(watched.watch->failed());
  fake->newSession(false);
  ASSERT_TRUE(Spin([&] { return watched.watch->sessionPath() == kNextSessionPath; })) << watched.logText();
  EXPECT_FALSE(watched.watch->failed());
  ASSERT_TRUE(Spin([&] { return watched.changes.size() == 1; }));
  EXPECT_FALSE(watched.changes[0]);
  fake->setNextActive(true);
  ASSERT_TRUE(Spin([&] { return watched.changes.size() == 2; }));
}

// Only logind speaks for the session: another client's signal on the same
// path and interface is ignored.
TEST_F(LogindSessionWatchTest, AnotherClientCannotChangeTheSessionState) {
  auto fake = logind({true, true, true});
  Watched watched(bus_.address(), Where("2"));
  ASSERT_TRUE(watched.following());
  GDBusConnection* other = Connect(bus_.address());
  ASSERT_NE(other, nullptr);
  EmitActiveChange(other, false, true);
  g_dbus_connection_emit_signal(other, nullptr, kSessionPath, "org.freedesktop.login1.Session", "Lock", nullptr,
                                nullptr);
  g_dbus_connection_flush_sync(other, nullptr, nullptr);
  SpinFor(300);
  EXPECT_TRUE(watched.changes.empty());
  EXPECT_TRUE(watched.watch->active());
  g_dbus_connection_close_sync(other, nullptr, nullptr);
  g_object_unref(other);
}

// No logind on the bus, a user without a graphical session, or no bus at
// all: the watch says so once and reports nothing.
TEST_F(LogindSessionWatchTest, WithoutLogindOrASessionNothingIsReported) {
  {
    Watched watched(bus_.address(), Where("2"));
    ASSERT_TRUE(watched.following());
    EXPECT_TRUE(watched.watch->failed());
    EXPECT_NE(watched.logText().find("[host] 找不到登录会话(logind 不在"), std::string::npos) << watched.logText();
  }
  {
    auto fake = logind({false, false, true});
    Watched watched(bus_.address(), Where(""));
    ASSERT_TRUE(watched.following());
    EXPECT_TRUE(watched.watch->failed());
    EXPECT_NE(watched.logText().find("本用户没有图形会话"), std::string::npos) << watched.logText();
  }
  {
    Watched watched("unix:path=/nonexistent/orvan-no-bus", Where("2"));
    ASSERT_TRUE(watched.following());
    EXPECT_TRUE(watched.watch->failed());
    EXPECT_EQ(watched.log.size(), 1u) << watched.logText();
    EXPECT_TRUE(watched.changes.empty());
  }
}

struct RejoinTarget : IHostRejoinTarget {
  bool shuttingDown() const override { return false; }
  bool inChannel() const override { return false; }
  bool engineReady() const override { return true; }
  bool reallyInChannel() const override { return false; }
  bool joinPending() const override { return false; }
  double lastJoinStartedAt() const override { return 0; }
  void rejoin() override { ++rejoins; }
  int rejoins = 0;
};

// The host's automatic rejoin follows the session as the host wires it:
// while another session is active no rejoin is attempted; when the session
// comes back a check runs at once.
TEST_F(LogindSessionWatchTest, TheHostRejoinPausesWhileTheSessionIsAwayAndChecksAtOnceOnReturn) {
  auto fake = logind({false, true, true});
  testing::FakeScheduler scheduler;
  RejoinTarget target;
  std::vector<std::string> rejoinLog;
  HostAutoRejoin rejoin(scheduler, target, [&](const std::string& line) { rejoinLog.push_back(line); },
                        [] { return 3; });
  rejoin.enable();
  auto watch = CreateLogindSessionWatch(
      bus_.address(), Where(""), [&](bool active) { rejoin.loginSessionActiveChanged(active); }, nullptr);
  watch->start();
  ASSERT_TRUE(Spin([&] { return !watch->sessionPath().empty(); }));

  fake->setActive(false, FakeLogind::Tell::kWithValue);
  ASSERT_TRUE(Spin([&] { return !rejoin.sessionActive(); }));
  EXPECT_EQ(rejoinLog.back(), "[host] 登录会话已切走(快速用户切换),暂停自动重进");
  rejoin.schedule();
  scheduler.advance(600);
  EXPECT_EQ(target.rejoins, 0) << "a rejoin while another session is active";

  fake->setActive(true, FakeLogind::Tell::kWithValue);
  ASSERT_TRUE(Spin([&] { return rejoin.sessionActive(); }));
  EXPECT_NE(std::find(rejoinLog.begin(), rejoinLog.end(), "[host] 登录会话回来了,恢复自动重进"), rejoinLog.end());
  scheduler.advance(0);
  EXPECT_EQ(target.rejoins, 1);
}

// The host's own wiring: on a switch to another session the privacy shields
// go off first, then the rejoin pauses; on return only the rejoin resumes;
// a logout counts as a switch.
TEST_F(LogindSessionWatchTest, TheHostTurnsPrivacyOffBeforePausingOnASwitch) {
  auto fake = logind({true, false, true});
  std::vector<std::string> steps;
  HostLoginSession host([&] { steps.push_back("privacy off"); },
                        [&](bool active) { steps.push_back(active ? "resume" : "pause"); }, bus_.address());
  SpinFor(300);
  EXPECT_TRUE(steps.empty());
  fake->setActive(false, FakeLogind::Tell::kWithValue);
  ASSERT_TRUE(Spin([&] { return steps.size() == 2; }));
  fake->setActive(true, FakeLogind::Tell::kWithValue);
  ASSERT_TRUE(Spin([&] { return steps.size() == 3; }));
  fake->endSession();
  ASSERT_TRUE(Spin([&] { return steps.size() == 5; }));
  EXPECT_EQ(steps, (std::vector<std::string>{"privacy off", "pause", "resume", "privacy off", "pause"}));
}

}  // namespace
}  // namespace kestov

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
