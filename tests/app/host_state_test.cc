#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/preferences_store.h"
#include "platform/secret_store.h"
#include "platform/single_instance_lock.h"
#include "shell/host_assist.h"
#include "support/temp_dir.h"

namespace kestov {
namespace {

using orvan::test::ReadFile;
using orvan::test::TempDir;

class CountingNotifier : public ICrossProcessNotifier {
 public:
  std::vector<std::string> posted;
  bool connected() const override { return true; }
  bool post(const std::string& name) override {
    posted.push_back(name);
    return true;
  }
  int addObserver(const std::string&, Handler) override { return 1; }
  void removeObserver(int) override {}
};

pid_t DeadPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

class HostStateTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<IPreferencesStore> prefs = CreateJsonPreferencesStore(dir.file("prefs.json"));
  std::shared_ptr<ISecretStore> secrets = CreateFileSecretStore(dir.file("secrets.json"));
  CountingNotifier notifier;
  HostAssist assist{prefs, secrets, &notifier};
};

TEST_F(HostStateTest, PublishingTheSameStateTwiceAnnouncesOnce) {
  HostState state{0, "123456789", "4711", true, false, "me@example.com"};
  assist.publishHostState(state);
  assist.publishHostState(state);
  EXPECT_EQ(notifier.posted, std::vector<std::string>{kNotifyHostStateChanged});
  state.controlled = true;
  assist.publishHostState(state);
  EXPECT_EQ(notifier.posted.size(), 2u);
  // The PIN is not in the shared preferences file.
  EXPECT_EQ(ReadFile(dir.file("prefs.json")).find("4711"), std::string::npos);
}

TEST_F(HostStateTest, ReaderSeesALiveOtherHostOnly) {
  // Written by this process: its own state is not a running host.
  assist.publishHostState({0, "123456789", "4711", true, true, ""});
  EXPECT_FALSE(assist.runningHostState());

  // As if another, live process had published (our parent stands in for it).
  auto other = CreateJsonPreferencesStore(dir.file("prefs.json"));
  other->setValue(kHostStateKey, {{"pid", getppid()}, {"code", "123456789"}, {"online", true},
                                  {"controlled", true}, {"account", "a"}});
  auto state = assist.runningHostState();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->code, "123456789");
  EXPECT_EQ(state->pin, "4711");
  EXPECT_TRUE(state->controlled);

  other->setValue(kHostStateKey, {{"pid", DeadPid()}, {"code", "1"}, {"controlled", true}});
  EXPECT_FALSE(assist.runningHostState());
  other->setValue(kHostStateKey, {{"pid", -4}, {"code", "1"}});
  EXPECT_FALSE(assist.runningHostState());
}

TEST_F(HostStateTest, DeviceCodeCacheAndClaim) {
  int claims = 0;
  std::string answer = "987654321";
  auto claim = [&](const std::string&, long* status, std::string* key) -> std::optional<std::string> {
    ++claims;
    *status = 500;
    *key = "server_error";
    return answer;
  };
  EXPECT_EQ(assist.resolveDeviceCode("install1", "vh", claim).value_or(""), "987654321");
  EXPECT_EQ(prefs->stringValue("VexiCaptureDeviceCode.vh"), "install1:987654321");
  EXPECT_EQ(assist.resolveDeviceCode("install1", "vh", claim).value_or(""), "987654321");
  EXPECT_EQ(claims, 1);  // cached
  // Made for another install id: claimed anew; a bad claim is not cached.
  answer = "12345678";
  EXPECT_FALSE(assist.resolveDeviceCode("install2", "vh", claim));
  answer = "12345678a";
  EXPECT_FALSE(assist.resolveDeviceCode("install2", "vh", claim));
  EXPECT_EQ(prefs->stringValue("VexiCaptureDeviceCode.vh"), "install1:987654321");
  EXPECT_FALSE(assist.resolveDeviceCode("", "vh", claim));
}

TEST(HostAssistDisplay, Codes) {
  const std::pair<const char*, const char*> cases[] = {
      {"123456789", "123 456 789"},
      {"1234", "123 4"},
      {"", ""},
      {"abcdefgh12345678", "abcdefgh12345678"},
      {"abcdefgh123456789", "abcdefgh…6789"},
  };
  for (auto& [code, shown] : cases) EXPECT_EQ(HostAssist::displayCode(code), shown) << code;
}

TEST(PlatformStores, PreferencesAreSharedBetweenInstancesAfterSynchronize) {
  TempDir dir;
  auto gui = CreateJsonPreferencesStore(dir.file("cfg/prefs.json"));
  auto host = CreateJsonPreferencesStore(dir.file("cfg/prefs.json"));
  ASSERT_TRUE(gui->setValue("a", 1));
  ASSERT_TRUE(host->setValue("b", 2));  // keeps "a": read-modify-write of the file
  EXPECT_FALSE(gui->value("b"));
  gui->synchronize();
  EXPECT_EQ(gui->value("a").value_or(0), 1);
  EXPECT_EQ(gui->value("b").value_or(0), 2);
  struct stat st{};
  ASSERT_EQ(stat(dir.file("cfg/prefs.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PlatformStores, FileSecretStoreIsUserOnly) {
  TempDir dir;
  auto store = CreateFileSecretStore(dir.file("data/secrets.json"));
  EXPECT_EQ(store->backendName(), "file");
  EXPECT_FALSE(store->secret("k"));
  ASSERT_TRUE(store->setSecret("k", "v"));
  EXPECT_EQ(store->secret("k").value_or(""), "v");
  struct stat st{};
  ASSERT_EQ(stat(dir.file("data/secrets.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.file("data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(store->removeSecret("k"));
  EXPECT_FALSE(store->secret("k"));
}

TEST(PlatformStores, SecretServiceIsNotUsedWithoutABus) {
  const char* saved = getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string keep = saved ? saved : "";
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(CreateSecretServiceStore(), nullptr);
  if (saved) setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
}

TEST(PlatformStores, SingleInstanceLockIsExclusiveAcrossProcesses) {
  TempDir dir;
  std::string path = dir.file("host.lock");
  SingleInstanceLock lock;
  ASSERT_EQ(lock.acquire(path), SingleInstanceLock::Result::kAcquired);
  pid_t pid = fork();
  if (pid == 0) {
    SingleInstanceLock second;
    _exit(second.acquire(path) == SingleInstanceLock::Result::kHeldElsewhere ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  SingleInstanceLock missing;
  EXPECT_EQ(missing.acquire(dir.file("no/such/dir/host.lock")), SingleInstanceLock::Result::kCannotOpen);
  EXPECT_EQ(missing.openErrno(), ENOENT);
}

}  // namespace
}  // namespace kestov
