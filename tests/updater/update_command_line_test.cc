// The update-check mode as a shell runs it: a real process against the
// development server, one manifest per row, the printed result and the exit
// status checked.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/run_command.h"
#include "support/temp_dir.h"
#include "update_server_fixture.h"
#include "updater/update_state.h"
#include "wire/ed25519_signature.h"

namespace kestov::test {
namespace {

using orvan::test::ReadFile;
using orvan::test::RunCommand;
using orvan::test::ShellQuote;
using orvan::test::TempDir;

struct CliRun {
  int status = -1;
  std::string out;
};

class UpdateCommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fixture_.started()) << fixture_.server().startError();
    package_ = PackageBytes(40000);
    fixture_.publish("kestovvexi-1.1.0.tar.gz", package_);
    config_ = dir_.write("orvan_sdk_internal.json",
                         nlohmann::json{{"update", {{"public_key", fixture_.publicKeyHex()}}}}.dump());
  }

  nlohmann::json goodManifest() const { return fixture_.manifestFor("1.1.0", "kestovvexi-1.1.0.tar.gz", package_); }

  CliRun run(const std::string& arguments, const std::string& stateDir) const {
    CliRun run;
    run.status = RunCommand("VEXICAP_SDK_INTERNAL_CONFIG=" + ShellQuote(config_) + " " + KESTOV_UPDATE_CHECK +
                                " --update-check --current 1.0.0 --state-dir " + ShellQuote(stateDir) + " " +
                                arguments + " 2>/dev/null",
                            run.out);
    return run;
  }

  UpdateServerFixture fixture_;
  TempDir dir_;
  std::string package_;
  std::string config_;
};

TEST_F(UpdateCommandLineTest, EachManifestGivesItsResultAndExitStatus) {
  const std::string otherKey = orvan::wire::Ed25519GenerateKeyPem();
  struct Row {
    const char* name;
    std::function<void(nlohmann::json&)> edit;
    int status;
    std::string printed;
    std::string extraArguments = "";
    std::string signingKey = "";
  };
  const std::vector<Row> rows = {
      {"good", [](nlohmann::json&) {}, 0, "READY 已下载并校验通过:"},
      {"wrong key", [](nlohmann::json&) {}, 20, "REJECT 清单签名无效", "", otherKey},
      {"older version", [](nlohmann::json& m) { m["version"] = "0.9.0"; }, 10, "NOOP 已是最新(当前 1.0.0,清单 0.9.0)"},
      {"same version", [](nlohmann::json& m) { m["version"] = "1.0.0"; }, 10, "NOOP 已是最新"},
      {"older releasedAt", [](nlohmann::json&) {}, 20,
       "REJECT 清单比上次见过的旧(2026-12-01T10:00:00Z < 2026-12-01T10:00:00.5Z)",
       "--last-seen 2026-12-01T10:00:00.5Z"},
      {"same releasedAt", [](nlohmann::json&) {}, 0, "READY", "--last-seen 2026-12-01T10:00:00.000Z"},
      {"another channel", [](nlohmann::json& m) { m["channel"] = "beta"; }, 20, "REJECT 渠道不符:清单是 beta,客户端是 stable"},
      {"channel asked for", [](nlohmann::json& m) { m["channel"] = "beta"; }, 0, "READY", "--channel beta"},
      {"another platform", [](nlohmann::json& m) { m["platforms"] = {{"macos", m["platforms"]["linux"]}}; }, 10,
       "NOOP 清单里没有 linux 平台"},
      {"platform asked for", [](nlohmann::json& m) { m["platforms"] = {{"macos", m["platforms"]["linux"]}}; }, 0,
       "READY", "--platform macos"},
      {"outside the rollout", [](nlohmann::json& m) { m["rollout"] = 0; }, 10, "NOOP 灰度未覆盖(bucket="},
      {"inside a partial rollout", [](nlohmann::json& m) { m["rollout"] = "21"; }, 0, "READY", "--device-id a"},
      {"just outside it", [](nlohmann::json& m) { m["rollout"] = 20; }, 10, "NOOP 灰度未覆盖(bucket=20,rollout=20,清单 1.1.0)",
       "--device-id a"},
      {"forced below minSupported", [](nlohmann::json& m) { m["rollout"] = 0; m["minSupported"] = "1.0.1"; }, 0,
       "READY 已下载并校验通过:"},
      {"schema as text", [](nlohmann::json& m) { m["schema"] = "1"; }, 20, "REJECT 不支持的 schema 1"},
      {"schema 2", [](nlohmann::json& m) { m["schema"] = 2; }, 20, "REJECT 不支持的 schema 2"},
      {"two-part version", [](nlohmann::json& m) { m["version"] = "1.1"; }, 20, "REJECT 版本号格式不对(清单 1.1,当前 1.0.0)"},
      {"bad releasedAt", [](nlohmann::json& m) { m["releasedAt"] = "yesterday"; }, 20, "REJECT releasedAt 格式不对:yesterday"},
      {"hash that is not hex", [](nlohmann::json& m) { m["platforms"]["linux"]["sha256"] = std::string(62, 'a') + "/."; },
       20, "REJECT 清单里平台信息不完整(urls/size/sha256)"},
      {"no size", [](nlohmann::json& m) { m["platforms"]["linux"]["size"] = 0; }, 20, "REJECT 清单里平台信息不完整"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    nlohmann::json manifest = goodManifest();
    row.edit(manifest);
    fixture_.publishManifest("stable.json", manifest.dump(2), row.signingKey);
    const TempDir state;
    const CliRun result = run("--manifest " + fixture_.url("stable.json") + " " + row.extraArguments, state.path());
    EXPECT_EQ(result.status, row.status) << result.out;
    EXPECT_EQ(result.out.rfind(row.printed, 0), 0u) << result.out;
    EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << "one line: " << result.out;
  }
}

TEST_F(UpdateCommandLineTest, SignatureIsCheckedOnTheExactBytes) {
  const TempDir state;
  const std::string manifest = goodManifest().dump();
  fixture_.publishManifest("stable.json", manifest);
  const struct {
    const char* name;
    std::string manifestText;
    std::string signatureText;
  } rows[] = {
      {"one byte added to the manifest", manifest + " ", *orvan::wire::Ed25519Sign(manifest, fixture_.privateKeyPem())},
      {"63-byte signature", manifest, orvan::wire::Ed25519Sign(manifest, fixture_.privateKeyPem())->substr(0, 63)},
      {"65-byte signature", manifest, *orvan::wire::Ed25519Sign(manifest, fixture_.privateKeyPem()) + "x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fixture_.publish("tampered.json", row.manifestText);
    fixture_.publish("tampered.json.sig", row.signatureText);
    const CliRun result = run("--manifest " + fixture_.url("tampered.json"), state.path());
    EXPECT_EQ(result.status, 20);
    EXPECT_EQ(result.out, "REJECT 清单签名无效\n");
  }
}

TEST_F(UpdateCommandLineTest, LocalManifestPathIsReadWithItsSignatureFile) {
  const std::string manifest = goodManifest().dump();
  const std::string path = dir_.write("local.json", manifest);
  dir_.write("local.json.sig", *orvan::wire::Ed25519Sign(manifest, fixture_.privateKeyPem()));
  const TempDir state;
  EXPECT_EQ(run("--manifest " + ShellQuote(path), state.path()).status, 0);
  EXPECT_EQ(run("--manifest " + ShellQuote("file://" + path), state.path()).out.rfind("READY ", 0), 0u);
  const CliRun missing = run("--manifest " + ShellQuote(dir_.file("none.json")), state.path());
  EXPECT_EQ(missing.status, 30);
  EXPECT_EQ(missing.out, "NETWORK 拉取清单失败:读不到 " + dir_.file("none.json") + "(.sig)\n");
}

TEST_F(UpdateCommandLineTest, UnreachableServerIsANetworkFailure) {
  const TempDir state;
  fixture_.publishManifest("stable.json", goodManifest().dump());
  const CliRun missingSignature = run("--manifest " + fixture_.url("nothing.json"), state.path());
  EXPECT_EQ(missingSignature.status, 30);
  EXPECT_EQ(missingSignature.out.rfind("NETWORK 拉取清单失败:HTTP 404 ", 0), 0u) << missingSignature.out;
  const std::string url = fixture_.url("stable.json");
  fixture_.server().stop();
  const CliRun down = run("--manifest " + url, state.path());
  EXPECT_EQ(down.status, 30);
  EXPECT_EQ(down.out.rfind("NETWORK 拉取清单失败:", 0), 0u) << down.out;
}

TEST_F(UpdateCommandLineTest, SecondCheckOnTheSameStateFolderSkips) {
  const TempDir state;
  fixture_.publishManifest("stable.json", goodManifest().dump());
  const UpdateLock held(state.path());
  ASSERT_TRUE(held.held());
  const CliRun result = run("--manifest " + fixture_.url("stable.json"), state.path());
  EXPECT_EQ(result.status, 10);
  EXPECT_EQ(result.out, "NOOP 另一个进程正在检查更新,这次跳过\n");
}

TEST_F(UpdateCommandLineTest, SelfTestRunsAloneWhereverItStands) {
  const TempDir state;
  const CliRun result = run("--manifest " + fixture_.url("stable.json") + " --selftest", state.path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out.find("FAIL"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("PASS bucket(\"设备-001\") = 45 (期望 45)\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("PASS 1.9.0 vs 1.10.0 更新=0 (期望 0)\n"), std::string::npos) << result.out;
  size_t lines = 0;
  for (const char c : result.out) lines += c == '\n';
  EXPECT_EQ(lines, 12u);
  EXPECT_TRUE(fixture_.server().requests("/update/stable.json").empty());
}

TEST_F(UpdateCommandLineTest, OptionWithoutValueIsIgnored) {
  const TempDir state;
  fixture_.publishManifest("stable.json", goodManifest().dump());
  // The value-less --manifest at the end leaves the one before in force.
  const CliRun result = run("--manifest " + fixture_.url("stable.json") + " --manifest", state.path());
  EXPECT_EQ(result.status, 0) << result.out;
}

TEST_F(UpdateCommandLineTest, ManifestSignedWithTheToolIsAccepted) {
  const TempDir keys;
  const std::string keyPath = keys.file("update.pem");
  std::string publicKey, out;
  ASSERT_EQ(RunCommand(std::string(KESTOV_UPDATE_SIGN) + " --generate-key " + ShellQuote(keyPath), publicKey), 0);
  EXPECT_EQ(RunCommand(std::string(KESTOV_UPDATE_SIGN) + " --generate-key " + ShellQuote(keyPath) + " 2>/dev/null", out), 1)
      << "an existing key is never replaced";
  ASSERT_EQ(RunCommand(std::string(KESTOV_UPDATE_SIGN) + " --key " + ShellQuote(keyPath) + " --print-public-key", out), 0);
  EXPECT_EQ(out, publicKey);
  ASSERT_EQ(publicKey.size(), 65u);
  publicKey.pop_back();

  const std::string manifest = dir_.write("tool.json", goodManifest().dump(2));
  ASSERT_EQ(RunCommand(std::string(KESTOV_UPDATE_SIGN) + " --key " + ShellQuote(keyPath) + " " + ShellQuote(manifest) +
                           " 2>/dev/null",
                       out),
            0);
  EXPECT_EQ(ReadFile(manifest + ".sig").size(), 64u);
  const std::string notJson = dir_.write("broken.json", "{");
  EXPECT_EQ(RunCommand(std::string(KESTOV_UPDATE_SIGN) + " --key " + ShellQuote(keyPath) + " " + ShellQuote(notJson) +
                           " 2>/dev/null",
                       out),
            1);
  EXPECT_EQ(ReadFile(notJson + ".sig"), "");

  // The tool's key is trusted once it is the configured one, and only then.
  const TempDir state;
  EXPECT_EQ(run("--manifest " + ShellQuote(manifest), state.path()).out, "REJECT 清单签名无效\n");
  dir_.write("orvan_sdk_internal.json", nlohmann::json{{"update", {{"public_key", publicKey}}}}.dump());
  EXPECT_EQ(run("--manifest " + ShellQuote(manifest), state.path()).status, 0);
}

}  // namespace
}  // namespace kestov::test
