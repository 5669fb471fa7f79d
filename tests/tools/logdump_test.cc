#include <gtest/gtest.h>

#include <sys/stat.h>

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
#include "tools/tool_runner.h"

namespace {

using orvan::LogStreamCipher;
using orvan::test::ReadFile;
using orvan::test::TempDir;
using orvan::test::TestKeys;
using orvan::test::ToolRun;
using orvan::test::ToolRunSetup;

constexpr char kKeyEnvironmentVariable[] = "ORVAN_LOG_PRIVATE_KEY";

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
  // unless `keyFromEnvironment` is given; standard input from `stdinPath`.
  ToolRun run(const std::vector<std::string>& args,
              const std::optional<std::string>& keyFromEnvironment = std::nullopt,
              const std::string& stdinPath = "/dev/null") {
    ToolRunSetup setup;
    setup.scratchDir = dir_.path();
    setup.stdinPath = stdinPath;
    setup.removeEnvironment = {kKeyEnvironmentVariable};
    if (keyFromEnvironment) {
      setup.addEnvironment = {std::string(kKeyEnvironmentVariable) + "=" + *keyFromEnvironment};
    }
    std::vector<std::string> argv = {ORVAN_LOGDUMP};
    argv.insert(argv.end(), args.begin(), args.end());
    return orvan::test::RunTool(argv, setup);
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
  const std::string plain = dir_.write("orvan_plain.log", kPlainLog);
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
      {"wrong key, named", {"--key", wrongKey, encrypted, encrypted},
       "orvan_enc.log: the private key in " + wrongKey + " does not match this file", ""},
      // The key is parsed once, before any file, even when no file needs it.
      {"key file is not a private key", {"--key", notAKey, plain, encrypted},
       "the key file " + notAKey + " holds no private key", ""},
      {"key file missing", {"--key", dir_.file("none.pem"), encrypted},
       "none.pem: No such file or directory", ""},
      {"key file is a folder", {"--key", dir_.path(), encrypted}, dir_.path() + " is a folder", ""},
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

TEST_F(LogdumpTest, OnlyRegularFilesAreReadAndARefusalDoesNotHideTheOthers) {
  const std::string plain = dir_.write("orvan_plain.log", kPlainLog);
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {dir_.file("none.log"), "cannot read " + dir_.file("none.log") + ": No such file or directory"},
      {dir_.path(), dir_.path() + " is a folder"},
      {"/dev/zero", "/dev/zero is not a regular file (a character device)"},
      {fifo, fifo + " is not a regular file (a FIFO)"},  // refused without waiting for a writer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ToolRun r = run({c.path, plain});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "orvan-logdump: " + c.message + "\n");
    EXPECT_EQ(r.out, kPlainLog);
  }
}

TEST_F(LogdumpTest, DashReadsStandardInputButNotADevice) {
  const std::string key = dir_.write("key.pem", TestKeys().privatePem);
  const std::string plain = dir_.write("orvan_plain.log", kPlainLog);
  ToolRun encrypted = run({"--key", key, "-"}, std::nullopt, writeEncrypted("orvan_enc.log", kRecords));
  EXPECT_EQ(encrypted.exitCode, 0) << encrypted.err;
  EXPECT_EQ(encrypted.out, kRecordsText);
  ToolRun mixed = run({"-", "--", plain}, std::nullopt, plain);
  EXPECT_EQ(mixed.exitCode, 0) << mixed.err;
  EXPECT_EQ(mixed.out, kPlainLog + kPlainLog);
  ToolRun device = run({"-", plain}, std::nullopt, "/dev/zero");
  EXPECT_EQ(device.exitCode, 1);
  EXPECT_EQ(device.err,
            "orvan-logdump: standard input is not a regular file, pipe or terminal (a character device)\n");
  EXPECT_EQ(device.out, kPlainLog);
}

TEST_F(LogdumpTest, ControlBytesAreEscapedUnlessRaw) {
  struct Case {
    std::string record;
    std::string shown;
  };
  const Case cases[] = {
      {"\x1b[31mred\x1b[0m \x1b]0;title\x07\n", "\\x1b[31mred\\x1b[0m \\x1b]0;title\\x07\n"},
      {"cr\rover, del\x7f, bs\b\n", "cr\\x0dover, del\\x7f, bs\\x08\n"},
      {std::string("nul\0byte\n", 9), "nul\\x00byte\n"},
      {"c1 csi \xc2\x9b" "2J\n", "c1 csi \\xc2\\x9b2J\n"},
      {"not utf-8 \xff\xfe, cut \xe2\x9c\n", "not utf-8 \\xff\\xfe, cut \\xe2\\x9c\n"},
      {"kept: tab\there, \xc3\xbc \xe2\x9c\x93 \xf0\x9f\x99\x82 \\x1b\n", "kept: tab\there, \xc3\xbc \xe2\x9c\x93 \xf0\x9f\x99\x82 \\x1b\n"},
      {"multi-line\nrecord\n", "multi-line\nrecord\n"},
  };
  std::vector<std::string> records;
  std::string raw, shown;
  for (const Case& c : cases) {
    records.push_back(c.record);
    raw += c.record;
    shown += c.shown;
  }
  const std::string key = dir_.write("key.pem", TestKeys().privatePem);
  const std::string encrypted = writeEncrypted("orvan_enc.log", records);
  const std::string plain = dir_.write("orvan_plain.log", raw);
  for (const std::string& file : {encrypted, plain}) {
    SCOPED_TRACE(file);
    ToolRun escaped = run({"--key", key, file});
    EXPECT_EQ(escaped.exitCode, 0) << escaped.err;
    EXPECT_EQ(escaped.out, shown);
    ToolRun exact = run({"--key", key, "--raw", file});
    EXPECT_EQ(exact.exitCode, 0) << exact.err;
    EXPECT_EQ(exact.out, raw);
  }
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
  EXPECT_NE(help.out.find("Usage: orvan-logdump [--key PRIVATE_KEY.pem] [--raw] FILE..."),
            std::string::npos);
  EXPECT_NE(help.out.find(kKeyEnvironmentVariable), std::string::npos);
}

}  // namespace
