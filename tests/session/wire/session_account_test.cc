// The account between the two applications, as real processes: the account
// server, orvan-signal, a host and the GUI. A host signed in to an account
// shows as online among the account's devices on the GUI's home window, the
// same account's controller joins with the service's token and pairs with it
// without a PIN, and a sign-out ends that access.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "session/wire/session_harness.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "wire/device_claim.h"
#include "wire/ed25519_signature.h"

namespace kestov::test {
namespace {

constexpr int kStartMs = 90000;
constexpr const char* kEmail = "ann@example.org";
constexpr const char* kPassword = "correct horse 42";
constexpr const char* kSameAccountLine = "[host] 账号配对密钥对上了,同账号免验证码放行";
constexpr const char* kPinRequired = "pair:required";
// The host's device key in its secret store.
constexpr const char* kDeviceKeySecret = "VexiDeviceSigningKey";
// A 16 x 16 blue JPEG.
constexpr const char* kCoverJpegBase64 =
    "/9j/4AAQSkZJRgABAgAAAQABAAD//gAQTGF2YzU5LjM3LjEwMAD/2wBDAAgKCgsKCw0NDQ0NDRAPEBAQEBAQEBAQEBASEhIVFRUSEhIQEBIS"
    "FBQVFRcXFxUVFRUXFxkZGR4eHBwjIyQrKzP/xABLAAEBAAAAAAAAAAAAAAAAAAAABQEBAAAAAAAAAAAAAAAAAAAABhABAAAAAAAAAAAAAAAA"
    "AAAAABEBAAAAAAAAAAAAAAAAAAAAAP/AABEIABAAEAMBIgACEQADEQD/2gAMAwEAAhEDEQA/AIIB2Ov/2Q==";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(SessionAccount, ASignedInHostIsOnlineAtHomeAndItsAccountPairsWithoutAPin) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  SessionHarnessOptions options;
  options.controllerAtHome = true;
  options.accountServer = true;
  SessionHarness session(options);
  std::string error;
  ASSERT_TRUE(session.startHost(&error)) << error;
  // The host's channel is the device code the account service gave its install.
  const std::string code = session.hostCode();
  ASSERT_EQ(code.size(), 9u) << session.hostLog();
  const auto registered = session.accountServer()->registerAccount(kEmail, kPassword);
  ASSERT_FALSE(registered.body.is_null()) << registered.status << " " << registered.key();

  // Signed in once: the session is shared by the host and the GUI.
  ASSERT_TRUE(session.sendHostCommand(std::string("account login ") + kEmail + " " + kPassword));
  ASSERT_TRUE(orvan::test::WaitUntil([&] { return Contains(session.hostLog(), "[账号] 被控端已上线账号服务"); },
                                     std::chrono::milliseconds(kStartMs)))
      << session.hostLog();
  ASSERT_TRUE(orvan::test::WaitUntil(
      [&] {
        auto state = session.hostState();
        return state && state->value("account", "") == kEmail;
      },
      std::chrono::milliseconds(kStartMs)))
      << session.hostLog();

  // The host's cover, as its upload would leave it on the service: the GUI
  // downloads it into its cover cache.
  const auto codeRecord = session.preference(std::string("VexiCaptureDeviceCode.") + SessionHarness::kVhost);
  ASSERT_TRUE(codeRecord && codeRecord->is_string());
  const std::string installId = codeRecord->get<std::string>().substr(0, codeRecord->get<std::string>().find(':'));
  const auto signedIn = session.accountServer()->login(kEmail, kPassword);
  ASSERT_EQ(signedIn.status, 200) << signedIn.key();
  const auto uploaded = session.accountServer()->call(
      "POST", "/host/preview", {{"installId", installId}, {"image", kCoverJpegBase64}},
      signedIn.body.value("accessToken", ""));
  ASSERT_EQ(uploaded.status, 200) << uploaded.key();
  // The install was proven with the host's own device key: kept user-only in
  // its secret store (no Secret Service here) and never written to its log.
  const std::string secretsPath = session.file("data/KestovVexi/secrets.json");
  const auto secrets = nlohmann::json::parse(orvan::test::ReadFile(secretsPath), nullptr, false);
  const std::string deviceKey = secrets.is_object() ? secrets.value(kDeviceKeySecret, "") : "";
  EXPECT_TRUE(orvan::wire::Ed25519PublicKeyOf(deviceKey).has_value()) << secretsPath;
  struct stat secretsStat {};
  ASSERT_EQ(::stat(secretsPath.c_str(), &secretsStat), 0);
  EXPECT_EQ(secretsStat.st_mode & 0777, 0600u);
  EXPECT_FALSE(Contains(session.hostLog(), "PRIVATE KEY"));
  // ... and the install goes by an id of that key there, not by the device id
  // this machine's controllers send to every host they pair with.
  const auto deviceId = session.preference("VexiCaptureDeviceId");
  std::string sharedId = orvan::test::ReadFile("/var/lib/KestovVexi/device_id");
  EXPECT_EQ(installId.size(), 32u);
  EXPECT_EQ(sharedId.find(installId), std::string::npos);
  if (deviceId && deviceId->is_string()) EXPECT_NE(deviceId->get<std::string>(), installId);

  ASSERT_TRUE(session.startController(&error)) << error;
  ASSERT_TRUE(orvan::test::WaitUntil(
      [&] { return Contains(session.controllerLog(), "[账号] 我的设备 1 台,在线: " + code); },
      std::chrono::milliseconds(kStartMs)))
      << session.controllerLog();
  EXPECT_TRUE(Contains(session.controllerLog(), "[账号] 刷新首页账号区:已登录"));
  EXPECT_TRUE(orvan::test::WaitUntil(
      [&] { return Contains(session.controllerLog(), "[封面] 已下载 " + code + " 版本"); },
      std::chrono::milliseconds(kStartMs)))
      << session.controllerLog();
  EXPECT_FALSE(Contains(session.controllerLog(), "但存盘失败")) << session.controllerLog();

  // The code typed into the home view, as a person would.
  session.typeOnController(code);
  ASSERT_TRUE(session.waitForPairOk(kStartMs)) << session.controllerLog() << session.hostLog();
  // The host's log may trail the pairing the controller already saw.
  EXPECT_TRUE(orvan::test::WaitUntil([&] { return Contains(session.hostLog(), kSameAccountLine); },
                                     std::chrono::milliseconds(kStartMs)))
      << session.hostLog();
  EXPECT_FALSE(Contains(session.controllerLog(), kPinRequired)) << session.controllerLog();
  // Its join token came from the account service (admitted by orvan-signal
  // through the key the two share), not from the local credentials.
  EXPECT_TRUE(Contains(session.controllerLog(), "[连接] 信令 token 来自账号服务")) << session.controllerLog();
  EXPECT_FALSE(Contains(session.controllerLog(), "改用本机凭据签")) << session.controllerLog();

  // So is its renewal.
  const orvan::test::AdminResult sent = session.signalServer().sendServerMessage(
      SessionHarness::kVhost, code, "", "TOKEN_WILL_EXPIRE", R"({"seconds":30})");
  ASSERT_TRUE(sent.ok()) << sent.status << " " << sent.body;
  EXPECT_TRUE(orvan::test::WaitUntil([&] { return Contains(session.controllerLog(), "[连接] 续签成功"); },
                                     std::chrono::milliseconds(kStartMs)))
      << session.controllerLog();
  EXPECT_TRUE(Contains(session.controllerLog(), "[连接] 信令 token 还剩 30 秒,续签(来源: 账号服务)"))
      << session.controllerLog();

  // Signed out at the GUI: the host follows the shared session, drops the
  // controller the account let in and no longer claims the account.
  ASSERT_TRUE(session.sendCommand("account logout"));
  EXPECT_TRUE(orvan::test::WaitUntil(
      [&] { return Contains(session.hostLog(), "[host] 账号已变化,断开同账号免码进来的控制端"); },
      std::chrono::milliseconds(kStartMs)))
      << session.hostLog();
  EXPECT_TRUE(orvan::test::WaitUntil(
      [&] {
        auto state = session.hostState();
        return state && state->value("account", "x").empty() && !state->value("controlled", true);
      },
      std::chrono::milliseconds(kStartMs)))
      << session.hostLog();
  EXPECT_TRUE(orvan::test::WaitUntil(
      [&] { return Contains(session.controllerLog(), "[账号] 刷新首页账号区:未登录"); },
      std::chrono::milliseconds(kStartMs)))
      << session.controllerLog();
}

// Two controllers of one account and one host: the second finds the host's
// seat taken, asks the account service for it, the host lets the first go
// ("pair:taken", with the notice that it was taken over) and answers the
// service, and the second's repeated joins get in and pair.
TEST(SessionAccount, ASecondControllerOfTheAccountTakesTheHostOver) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  SessionHarnessOptions options;
  options.accountServer = true;
  SessionHarness session(options);
  std::string error;
  ASSERT_TRUE(session.startHost(&error)) << error;
  const auto registered = session.accountServer()->registerAccount(kEmail, kPassword);
  ASSERT_FALSE(registered.body.is_null()) << registered.status << " " << registered.key();
  ASSERT_TRUE(session.sendHostCommand(std::string("account login ") + kEmail + " " + kPassword));
  ASSERT_TRUE(orvan::test::WaitUntil([&] { return Contains(session.hostLog(), "[账号] 被控端已上线账号服务"); },
                                     std::chrono::milliseconds(kStartMs)))
      << session.hostLog();

  ASSERT_TRUE(session.startController(&error)) << error;
  ASSERT_TRUE(session.waitForPairOk(kStartMs)) << session.controllerLog() << session.hostLog();

  ASSERT_TRUE(session.startSecondController(&error)) << error;
  ASSERT_TRUE(orvan::test::WaitUntil(
      [&] { return Contains(session.secondControllerLog(), "<- controlled : pair:ok"); },
      std::chrono::milliseconds(kStartMs)))
      << session.secondControllerLog() << session.hostLog();
  const std::string second = session.secondControllerLog();
  EXPECT_TRUE(Contains(second, "房间已满(正被另一台设备控制)")) << second;
  EXPECT_TRUE(Contains(second, "[连接] 已请求接管 " + session.hostCode() + " reqId=")) << second;
  EXPECT_TRUE(Contains(second, "[连接] 对方已让出,入会")) << second;
  EXPECT_TRUE(Contains(second, "[连接] 接管:第 ")) << second;
  EXPECT_FALSE(Contains(second, "接管没有成功")) << second;

  const std::string host = session.hostLog();
  EXPECT_TRUE(Contains(host, "[host] 同账号的另一台设备要求接管,请出房间里的 ")) << host;
  EXPECT_TRUE(Contains(host, "(正在控制)")) << host;
  EXPECT_TRUE(Contains(host, "[状态] 已被同账号的另一台设备接管,当前控制端已断开")) << host;

  // The first one's session ended with the notice that it was taken over.
  EXPECT_TRUE(orvan::test::WaitUntil(
      [&] { return Contains(session.controllerLog(), "[提示] 控制已被接管"); }, std::chrono::milliseconds(kStartMs)))
      << session.controllerLog();
  EXPECT_TRUE(Contains(session.controllerLog(), "[连接] 被同账号的另一台设备接管,离开频道")) << session.controllerLog();
  EXPECT_TRUE(Contains(session.controllerLog(), "[状态] 已被同一账号的另一台设备接管")) << session.controllerLog();
  // Its control window, its session over, closes itself.
  EXPECT_TRUE(orvan::test::WaitUntil(
      [&] { return Contains(session.controllerLog(), "的会话已断开,关闭这个控制窗口"); }, std::chrono::milliseconds(kStartMs)))
      << session.controllerLog();
  // It is not let back in by the session key it had.
  EXPECT_FALSE(Contains(session.hostLog(), "会话密钥对上了,恢复授权")) << session.hostLog();
}

// The host's device key, written where the host keeps it when no Secret
// Service runs (before the host starts); its install id at the account service.
std::string GiveHostDeviceKey(const SessionHarness& session, const std::string& keyPem) {
  std::filesystem::create_directories(session.file("data/KestovVexi"));
  const std::string path = session.file("data/KestovVexi/secrets.json");
  std::ofstream(path) << nlohmann::json{{kDeviceKeySecret, keyPem}}.dump();
  ::chmod(path.c_str(), 0600);
  return orvan::wire::DeviceKeyInstallId(orvan::wire::Ed25519PublicKeyOf(keyPem).value_or(""));
}

// An install that went by its device id at the account service (its code
// cached under it) moves to its key's id: a device id is seen by every peer,
// so a code under it could be claimed by any of them.
TEST(SessionAccount, AnInstallThatWentByItsDeviceIdMovesToItsKeysId) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  constexpr const char* kLegacyCode = "222222222";
  std::string deviceId = orvan::test::ReadFile("/var/lib/KestovVexi/device_id");
  while (!deviceId.empty() && (deviceId.back() == '\n' || deviceId.back() == ' ')) deviceId.pop_back();
  SessionHarnessOptions options;
  options.accountServer = true;
  const std::string codeKey = std::string("VexiCaptureDeviceCode.") + SessionHarness::kVhost;
  if (deviceId.size() == 32) {
    options.preferences = {{codeKey, deviceId + ":" + kLegacyCode}};
  } else {
    deviceId = "0123456789abcdef0123456789abcdef";
    options.preferences = {{"VexiCaptureDeviceId", deviceId}, {codeKey, deviceId + ":" + kLegacyCode}};
  }
  SessionHarness session(options);
  const std::string keyId = GiveHostDeviceKey(session, orvan::wire::Ed25519GenerateKeyPem());
  std::string error;
  ASSERT_TRUE(session.startHost(&error)) << error;
  const std::string code = session.hostCode();
  EXPECT_EQ(code.size(), 9u) << session.hostLog();
  EXPECT_NE(code, kLegacyCode) << session.hostLog();
  const auto kept = session.preference(codeKey);
  ASSERT_TRUE(kept && kept->is_string());
  EXPECT_EQ(kept->get<std::string>(), keyId + ":" + code);
  EXPECT_NE(keyId, deviceId);
}

// A host that starts under a device code the account service did not give it
// (cached from another service) moves to the service's code at its welcome,
// joins under it and keeps it.
TEST(SessionAccount, TheWelcomesDeviceCodeMovesTheHostToIt) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  constexpr const char* kStaleCode = "111111111";
  const std::string deviceKey = orvan::wire::Ed25519GenerateKeyPem();
  const std::string installId =
      orvan::wire::DeviceKeyInstallId(orvan::wire::Ed25519PublicKeyOf(deviceKey).value_or(""));
  SessionHarnessOptions options;
  options.accountServer = true;
  options.controllerAtHome = true;
  options.preferences = {{std::string("VexiCaptureDeviceCode.") + SessionHarness::kVhost, installId + ":" + kStaleCode}};
  SessionHarness session(options);
  ASSERT_EQ(GiveHostDeviceKey(session, deviceKey), installId);
  std::string error;
  ASSERT_TRUE(session.startHost(&error)) << error;
  ASSERT_EQ(session.hostCode(), kStaleCode) << session.hostLog();
  const auto registered = session.accountServer()->registerAccount(kEmail, kPassword);
  ASSERT_FALSE(registered.body.is_null()) << registered.status << " " << registered.key();
  ASSERT_TRUE(session.sendHostCommand(std::string("account login ") + kEmail + " " + kPassword));

  std::string code;
  ASSERT_TRUE(orvan::test::WaitUntil(
      [&] {
        auto state = session.hostState();
        if (!state || !state->value("online", false)) return false;
        code = state->value("code", "");
        return code.size() == 9 && code != kStaleCode;
      },
      std::chrono::milliseconds(kStartMs)))
      << session.hostLog();
  EXPECT_TRUE(Contains(session.hostLog(), "[host] 本机设备码 = " + code)) << session.hostLog();
  EXPECT_TRUE(Contains(session.hostLog(), "入会成功: channel=" + code)) << session.hostLog();
  const auto kept = session.preference(std::string("VexiCaptureDeviceCode.") + SessionHarness::kVhost);
  ASSERT_TRUE(kept && kept->is_string());
  EXPECT_EQ(kept->get<std::string>(), installId + ":" + code);

  // The GUI reaches it under the new code.
  ASSERT_TRUE(session.startController(&error)) << error;
  ASSERT_TRUE(orvan::test::WaitUntil(
      [&] { return Contains(session.controllerLog(), "[账号] 我的设备 1 台,在线: " + code); },
      std::chrono::milliseconds(kStartMs)))
      << session.controllerLog();
  session.typeOnController(code);
  ASSERT_TRUE(session.waitForPairOk(kStartMs)) << session.controllerLog() << session.hostLog();
}

}  // namespace
}  // namespace kestov::test
