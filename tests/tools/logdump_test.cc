#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "internal/log_stream_cipher.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

extern char** environ;

namespace {

using orvan::LogStreamCipher;
using orvan::test::ReadFile;
using orvan::test::TempDir;
using orvan::test::TestKeys;

constexpr char kKeyEnvironmentVariable[] = "ORVAN_LOG_PRIVATE_KEY";

struct ToolRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

std::string OtherPrivateKeyPem() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!key ||
      !PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    return {};
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

class LogdumpTest : public ::testing::Test {
 protected:
  // Runs the tool with this process's environment, minus the key variable
  // unless `keyFromEnvironment` is given.
  ToolRun run(const std::vector<std::string>& args,
              const std::optional<std::string>& keyFromEnvironment = std::nullopt) {
    const std::string keyPrefix = std::string(kKeyEnvironmentVariable) + "=";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (!std::string_view(*e).starts_with(keyPrefix)) env.emplace_back(*e);
    }
    if (keyFromEnvironment) env.push_back(keyPrefix + *keyFromEnvironment);

    std::vector<std::string> argStrings = {ORVAN_LOGDUMP};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string outPath = dir_.file("stdout.txt");
    const std::string errPath = dir_.file("stderr.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, ORVAN_LOGDUMP, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ToolRun result;
    if (spawned != 0) return result;
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    result.out = ReadFile(outPath);
    result.err = ReadFile(errPath);
    return result;
  }

  std::string writeEncrypted(const std::string& name, const std::vector<std::string>& records) {
    LogStreamCipher cipher(TestKeys().publicPem);
    std::string bytes = cipher.beginFile();
    for (const auto& record : records) bytes += cipher.encryptFrame(record);
    return dir_.write(name, bytes);
  }

  TempDir dir_;
};

const std::string kPlainLog =
    "========================================\nOrvanSDK Log File\n"
    "Created: 2025-01-02 03:04:05.067\n========================================\n\n"
    "[2025-01-02 03:04:05.068] [INFO] started\n";
const std::vector<std::string> kRecords = {"[2025-01-02 03:04:05.067] [WARN] first\n", "",
                                           "[2025-01-02 03:04:05.070] [ERROR] second\n"};
const std::string kRecordsText = kRecords[0] + kRecords[1] + kRecords[2];

TEST_F(LogdumpTest, PrintsPlainAndEncryptedFilesInOrder) {
  const std::string plain = dir_.write("orvan_plain.log", kPlainLog);
  const std::string encrypted = writeEncrypted("orvan_enc.log", kRecords);
  const std::string key = dir_.write("key.pem", TestKeys().privatePem);

  ToolRun plainOnly = run({plain});
  EXPECT_EQ(plainOnly.exitCode, 0) << plainOnly.err;
  EXPECT_EQ(plainOnly.out, kPlainLog);
  EXPECT_EQ(plainOnly.err, "");

  ToolRun both = run({"--key", key, plain, encrypted});
  EXPECT_EQ(both.exitCode, 0) << both.err;
  EXPECT_EQ(both.out, kPlainLog + kRecordsText);

  ToolRun viaEnvironment = run({encrypted}, key);
  EXPECT_EQ(viaEnvironment.exitCode, 0) << viaEnvironment.err;
  EXPECT_EQ(viaEnvironment.out, kRecordsText);
}

TEST_F(LogdumpTest, TruncatedTailPrintsCompleteRecordsAndWarns) {
  const std::string full = ReadFile(writeEncrypted("full.log", kRecords));
  const std::string cut = dir_.write("cut.log", full.substr(0, full.size() - 5));
  ToolRun r = run({"--key=" + dir_.write("key.pem", TestKeys().privatePem), cut});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, kRecords[0] + kRecords[1]);
  EXPECT_NE(r.err.find("warning"), std::string::npos) << r.err;
}

TEST_F(LogdumpTest, FailuresExitOneWithAMessageAndNoKeyMaterial) {
  const std::string encrypted = writeEncrypted("orvan_enc.log", kRecords);
  const std::string rightKey = dir_.write("right.pem", TestKeys().privatePem);
  const std::string wrongPem = OtherPrivateKeyPem();
  ASSERT_FALSE(wrongPem.empty());
  const std::string wrongKey = dir_.write("wrong.pem", wrongPem);
  const std::string notAKey = dir_.write("public.pem", TestKeys().publicPem);
  std::string corruptBytes = ReadFile(encrypted);
  corruptBytes[corruptBytes.size() - 3] ^= 0x01;  // inside the last frame's ciphertext
  const std::string corrupt = dir_.write("corrupt.log", corruptBytes);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
    std::string out;
  };
  const Case cases[] = {
      {"key missing", {encrypted}, "--key", ""},
      {"wrong key", {"--key", wrongKey, encrypted}, "does not match", ""},
      {"key file is not a private key", {"--key", notAKey, encrypted}, "cannot be parsed", ""},
      {"key file missing", {"--key", dir_.file("none.pem"), encrypted}, "none.pem", ""},
      {"log file missing", {dir_.file("none.log")}, "none.log", ""},
      {"corrupt frame", {"--key", rightKey, corrupt}, "authentication", kRecords[0] + kRecords[1]},
  };
  const std::string keyLine =
      TestKeys().privatePem.substr(TestKeys().privatePem.find('\n') + 1, 64);
  const std::string wrongKeyLine = wrongPem.substr(wrongPem.find('\n') + 1, 64);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun r = run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, c.out);
    for (const auto& text : {r.out, r.err}) {
      EXPECT_EQ(text.find(keyLine), std::string::npos);
      EXPECT_EQ(text.find(wrongKeyLine), std::string::npos);
    }
  }
}

TEST_F(LogdumpTest, OneUnreadableFileDoesNotHideTheOthers) {
  const std::string plain = dir_.write("orvan_plain.log", kPlainLog);
  ToolRun r = run({dir_.file("none.log"), plain});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, kPlainLog);
}

TEST_F(LogdumpTest, UsageErrorsExitTwoAndHelpExitsZero) {
  const std::string plain = dir_.write("orvan_plain.log", kPlainLog);
  const std::vector<std::vector<std::string>> usageErrors = {
      {}, {"--verbose", plain}, {plain, "--key"}, {"--key="}, {"--key", dir_.file("k.pem")}};
  for (const auto& args : usageErrors) {
    ToolRun r = run(args);
    EXPECT_EQ(r.exitCode, 2) << (args.empty() ? "(no arguments)" : args[0]);
    EXPECT_NE(r.err.find("--help"), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
  ToolRun help = run({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("Usage: orvan-logdump [--key PRIVATE_KEY.pem] FILE..."),
            std::string::npos);
  EXPECT_NE(help.out.find(kKeyEnvironmentVariable), std::string::npos);
}

}  // namespace
