// The Linux sleep-prevention backend against a private message bus with a
// stand-in for systemd-logind, and without any system bus at all.

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sleep_prevention.h"
#include "support/log_capture.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"

namespace orvan::internal {
namespace {

constexpr const char* kCallReason = "Orvanet call in progress";
constexpr const char* kFailureLine = "OsSessionMac: failed to take the system-sleep assertion, err=";
constexpr int kStartTimeoutMs = 10000;

constexpr const char* kLogindXml =
    "<node><interface name='org.freedesktop.login1.Manager'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='h' direction='out'/></method>"
    "</interface></node>";

// Owns org.freedesktop.login1 on the given bus and answers Inhibit like
// logind: with the write end of a pipe whose read end it keeps, so it sees
// when the caller lets go.
class FakeLogind {
 public:
  using Call = std::array<std::string, 4>;  // what, who, why, mode

  explicit FakeLogind(const std::string& address) {
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(kStartTimeoutMs),
                      [&] { return started_; });
  }

  ~FakeLogind() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (loop_) g_main_loop_quit(loop_);
    }
    thread_.join();
    for (int fd : lockReadEnds_) close(fd);
  }

  bool ready() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ready_;
  }

  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

  // Read end of the last lock handed out, or -1.
  int lastLock() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lockReadEnds_.empty() ? -1 : lockReadEnds_.back();
  }

  std::atomic<int> refuseNext{0};

 private:
  void run(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kLogindXml, nullptr);
    guint registration = 0;
    bool owned = false;
    if (bus && node) {
      static const GDBusInterfaceVTable vtable = {&FakeLogind::onMethodCall, nullptr, nullptr, {}};
      registration = g_dbus_connection_register_object(bus, "/org/freedesktop/login1",
                                                       node->interfaces[0], &vtable, this,
                                                       nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kStartTimeoutMs, nullptr, nullptr);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        owned = result == 1;  // primary owner
        g_variant_unref(reply);
      }
    }
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      loop_ = loop;
      ready_ = registration != 0 && owned;
      started_ = true;
    }
    changed_.notify_all();
    if (ready_) g_main_loop_run(loop);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      loop_ = nullptr;
    }
    g_main_loop_unref(loop);
    if (registration) g_dbus_connection_unregister_object(bus, registration);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (node) g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar*, GVariant* parameters, GDBusMethodInvocation* invocation,
                           gpointer self) {
    static_cast<FakeLogind*>(self)->inhibit(parameters, invocation);
  }

  void inhibit(GVariant* parameters, GDBusMethodInvocation* invocation) {
    const gchar *what, *who, *why, *mode;
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back({what, who, why, mode});
    }
    if (refuseNext.load() > 0) {
      --refuseNext;
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.AccessDenied", "Permission denied");
      return;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "pipe");
      return;
    }
    GUnixFDList* fds = g_unix_fd_list_new();
    const gint index = g_unix_fd_list_append(fds, ends[1], nullptr);
    close(ends[1]);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lockReadEnds_.push_back(ends[0]);
    }
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation,
                                                            g_variant_new("(h)", index), fds);
    g_object_unref(fds);
  }

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool ready_ = false;
  GMainLoop* loop_ = nullptr;
  std::vector<Call> calls_;
  std::vector<int> lockReadEnds_;
};

// True once the holder of the pipe's write end has closed it.
bool LockReleased(int readEnd, int timeoutMs) {
  pollfd hangup{readEnd, POLLIN, 0};
  return poll(&hangup, 1, timeoutMs) == 1 && (hangup.revents & POLLHUP);
}

class LogindSleepInhibitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) savedAddress_ = old;
  }
  void TearDown() override {
    SetSleepAssertionBackend(nullptr);
    if (savedAddress_) {
      setenv("DBUS_SYSTEM_BUS_ADDRESS", savedAddress_->c_str(), 1);
    } else {
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }

  // Points the system bus at `address` and installs the Linux backend.
  void UseSystemBus(const std::string& address) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    SetSleepAssertionBackend(CreatePlatformSleepAssertionBackend());
  }

  std::optional<std::string> savedAddress_;
};

TEST_F(LogindSleepInhibitorTest, WithoutSystemBusARecordingStandInTakesOverAfterOneWarning) {
  test::TempDir dir;
  UseSystemBus("unix:path=" + dir.file("no-bus-here"));
  test::LogCapture log;

  SetSystemSleepPrevented(true, kCallReason);
  EXPECT_TRUE(IsSystemSleepPrevented());
  SetSystemSleepPrevented(false, nullptr);
  EXPECT_FALSE(IsSystemSleepPrevented());
  SetSystemSleepPrevented(true, kCallReason);
  EXPECT_TRUE(IsSystemSleepPrevented());

  EXPECT_EQ(log.count(kFailureLine), 1);
  EXPECT_EQ(log.count("OsSessionMac: system-sleep assertion taken (Orvanet call in progress)"), 2);
  EXPECT_EQ(log.count("OsSessionMac: system-sleep assertion released"), 1);
}

TEST_F(LogindSleepInhibitorTest, HoldsALogindBlockInhibitorUntilReleased) {
  test::PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started";
  FakeLogind logind(bus.address());
  ASSERT_TRUE(logind.ready());
  UseSystemBus(bus.address());
  test::LogCapture log;

  SetSystemSleepPrevented(true, kCallReason);
  ASSERT_TRUE(IsSystemSleepPrevented());
  const std::vector<FakeLogind::Call> expected = {
      {"idle:sleep", "OrvanetSDK", kCallReason, "block"}};
  EXPECT_EQ(logind.calls(), expected);
  const int lock = logind.lastLock();
  ASSERT_GE(lock, 0);
  EXPECT_FALSE(LockReleased(lock, 0));

  SetSystemSleepPrevented(false, nullptr);
  EXPECT_TRUE(LockReleased(lock, kStartTimeoutMs));
  EXPECT_FALSE(log.contains(kFailureLine));
}

TEST_F(LogindSleepInhibitorTest, RefusalIsReportedAndTheNextRequestAsksAgain) {
  test::PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started";
  FakeLogind logind(bus.address());
  ASSERT_TRUE(logind.ready());
  logind.refuseNext = 1;
  UseSystemBus(bus.address());
  test::LogCapture log;

  SetSystemSleepPrevented(true, kCallReason);
  EXPECT_FALSE(IsSystemSleepPrevented());
  EXPECT_EQ(log.count(kFailureLine), 1);

  SetSystemSleepPrevented(true, kCallReason);
  EXPECT_TRUE(IsSystemSleepPrevented());
  EXPECT_EQ(logind.calls().size(), 2u);
  EXPECT_GE(logind.lastLock(), 0);
}

}  // namespace
}  // namespace orvan::internal
